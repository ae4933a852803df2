/*
 * Checks a store of typed values under string keys, both through its interface and through the
 * typed helper functions. The fixture fills a new store before each test with an integer, a flag,
 * a string and a byte array. The tests then read sizes and values back, ask with the wrong type or
 * too little room, and overwrite entries. Reading treats strings and byte arrays differently: a
 * string is cut to fit, while a byte array that does not fit is refused.
 */
#include <cstring>

#include "host_test_support.h"
#include "hostkit/registry/attributes.h"

namespace hostkit {
namespace {

class AttributesTest : public testing::HostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(attributes_);
    ASSERT_EQ(SetInteger(attributes_.get(), "CompressLevel", -3), tav::kOk);
    ASSERT_EQ(SetFlag(attributes_.get(), "Fast", true), tav::kOk);
    ASSERT_EQ(SetString(attributes_.get(), "Name", "Standard"), tav::kOk);
    const uint8_t types[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(SetBytes(attributes_.get(), "PlenkTypes", types, sizeof types), tav::kOk);
  }
  // Drops the reference before the base class's TearDown runs. Left to the member's destructor,
  // the store would still be alive at that point.
  void TearDown() override {
    attributes_.Reset();
    HostTest::TearDown();
  }

  tav::Ref<tav::HostAttributes> attributes_{NewAttributes(host_)};
};

TEST_F(AttributesTest, StoredSizes) {
  // "Name" takes 9 bytes because the 8 letters are stored with their NUL.
  const std::pair<const char*, uint32_t> cases[] = {{"CompressLevel", 4}, {"Fast", 1}, {"Name", 9}, {"PlenkTypes", 5}};
  for (const auto& [key, expected] : cases) {
    uint32_t size = 0;
    EXPECT_EQ(attributes_->GetValueSize(key, &size), tav::kOk) << key;
    EXPECT_EQ(size, expected) << key;
  }
  uint32_t size = 77;
  EXPECT_EQ(attributes_->GetValueSize("Speed", &size), tav::kErrNotFound);
}

TEST_F(AttributesTest, GetValueChecksTypeKeyAndRoom) {
  struct Case {
    const char* key;
    uint32_t type;
    uint32_t size;
    tav::Result expected;
  };
  // Bytes need room for the whole value, so 4 is refused for a value of 5. A string of size 0 is
  // refused as well, since not even the NUL would fit.
  const Case cases[] = {
      {"CompressLevel", tav::kAttrInteger, 0, tav::kOk},  // fixed sizes ignore `size`
      {"Fast", tav::kAttrFlag, 0, tav::kOk},
      {"PlenkTypes", tav::kAttrBytes, 5, tav::kOk},
      {"PlenkTypes", tav::kAttrBytes, 4, tav::kErrBadParameter},
      {"Name", tav::kAttrString, 0, tav::kErrBadParameter},
      {"Name", tav::kAttrInteger, 4, tav::kErrBadParameter},
      {"CompressLevel", tav::kAttrString, 64, tav::kErrBadParameter},
      {"Speed", tav::kAttrInteger, 4, tav::kErrNotFound},
  };
  for (const Case& c : cases) {
    uint8_t dest[64] = {};
    EXPECT_EQ(attributes_->GetValue(c.type, dest, c.size, c.key), c.expected) << c.key << " as type " << c.type;
  }
  EXPECT_EQ(GetInteger(attributes_.get(), "CompressLevel"), -3);
  EXPECT_EQ(GetFlag(attributes_.get(), "Fast"), true);
  EXPECT_EQ(GetBytes(attributes_.get(), "PlenkTypes"), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(GetString(attributes_.get(), "CompressLevel"), std::nullopt);
}

TEST_F(AttributesTest, StringsAreCutAndAlwaysTerminated) {
  // The size counts the NUL: 9 holds all of "Standard", 8 leaves room for 7 letters, and 1 holds
  // the NUL alone.
  const std::pair<uint32_t, std::string> cases[] = {{64, "Standard"}, {9, "Standard"}, {8, "Standar"}, {1, ""}};
  for (const auto& [size, expected] : cases) {
    char dest[64];
    // Filled with a letter so that a missing NUL shows up as trailing x's instead of being hidden
    // by zeros.
    std::memset(dest, 'x', sizeof dest);
    ASSERT_EQ(attributes_->GetValue(tav::kAttrString, dest, size, "Name"), tav::kOk);
    EXPECT_EQ(std::string(dest), expected) << "size " << size;
  }
  // A sized string stops at its NUL or its size, whichever is first.
  ASSERT_EQ(attributes_->SetValue(tav::kAttrString, "abcdef", 3, "Short"), tav::kOk);
  EXPECT_EQ(GetString(attributes_.get(), "Short"), "abc");
  ASSERT_EQ(attributes_->SetValue(tav::kAttrString, "ab\0cd", 5, "Short"), tav::kOk);
  EXPECT_EQ(GetString(attributes_.get(), "Short"), "ab");
}

TEST_F(AttributesTest, SetValueReplacesAndRefusesBadSizes) {
  // Setting a key again replaces its type along with its value, so the integer can no longer be
  // read.
  ASSERT_EQ(SetString(attributes_.get(), "CompressLevel", "nine"), tav::kOk);
  EXPECT_EQ(GetString(attributes_.get(), "CompressLevel"), "nine");
  EXPECT_EQ(GetInteger(attributes_.get(), "CompressLevel"), std::nullopt);
  const int32_t number = 5;
  // An integer must come with exactly its 4 bytes here; 2 is refused.
  EXPECT_EQ(attributes_->SetValue(tav::kAttrInteger, &number, 2, "Speed"), tav::kErrBadParameter);
  EXPECT_EQ(attributes_->SetValue(tav::kAttrInteger, nullptr, 0, "Speed"), tav::kErrBadParameter);
  EXPECT_EQ(attributes_->SetValue(tav::kAttrInteger, &number, 4, nullptr), tav::kErrBadParameter);
  // Null is accepted for bytes of size 0. The key then holds an empty value, which differs from
  // the nullopt of a key that cannot be read.
  EXPECT_EQ(attributes_->SetValue(tav::kAttrBytes, nullptr, 0, "Empty"), tav::kOk);
  EXPECT_EQ(GetBytes(attributes_.get(), "Empty"), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace hostkit
