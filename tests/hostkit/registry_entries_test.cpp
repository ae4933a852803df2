/*
 * Covers the list of classes that the host's registry keeps: adding entries, walking them with a
 * callback, and removing them by class. The fixture adds three entries and numbers them through an
 * "Order" attribute. The callback checks that number against its own count of visits, which ties
 * the attributes handed over to the entry being visited. Further tests look at how an entry's
 * attributes relate to the dictionary passed in when it was added.
 */
#include <vector>

#include "host_test_support.h"
#include "hostkit/registry/attributes.h"
#include "hostkit/registry/registry.h"

namespace hostkit {
namespace {

using testing::HostTest;

constexpr tav::TavId kClassA{0xa, 0, 0, {}};
constexpr tav::TavId kClassB{0xb, 0, 0, {}};
constexpr tav::TavId kClassC{0xc, 0, 0, {}};

// Passed to Record through the untyped context pointer. A stopAt of 0 stops nowhere, as the three
// test classes have nonzero data1.
struct Visit {
  std::vector<uint32_t> seen;  // data1 of each class visited
  uint32_t stopAt = 0;
};

tav::Result Record(tav::HostAttributes* attributes, const tav::TavId& clsid, const tav::TavId&, void* context) {
  auto* visit = static_cast<Visit*>(context);
  visit->seen.push_back(clsid.data1);
  // The class has just been pushed, so the count is already 1 on the first visit, matching the
  // "Order" values that start at 1.
  EXPECT_EQ(GetInteger(attributes, "Order"), static_cast<int32_t>(visit->seen.size()));
  return clsid.data1 == visit->stopAt ? tav::kErrNotHandled : tav::kOk;
}

class RegistryTest : public HostTest {
 protected:
  void SetUp() override {
    int32_t order = 0;
    // B goes in before A, so a registry that sorted by id would fail the order test.
    for (const tav::TavId& clsid : {kClassB, kClassA, kClassC}) {
      tav::HostAttributes* entry = nullptr;
      ASSERT_EQ(host_.registry()->AddEntry(nullptr, clsid, tav::kIID_ITavGeneralCompressor, &entry), tav::kOk);
      ASSERT_EQ(SetInteger(entry, "Order", ++order), tav::kOk);
    }
  }
};

TEST_F(RegistryTest, VisitsInInsertionOrderAndStopsAtTheFirstFailure) {
  // The entry whose callback fails is itself recorded: stopping at 0xa leaves {0xb, 0xa}.
  const std::pair<uint32_t, std::vector<uint32_t>> cases[] = {{0, {0xb, 0xa, 0xc}}, {0xa, {0xb, 0xa}}, {0xb, {0xb}}};
  for (const auto& [stopAt, expected] : cases) {
    Visit visit{{}, stopAt};
    const tav::Result r = host_.registry()->EnumerateEntries(Record, &visit);
    EXPECT_EQ(r, stopAt == 0 ? tav::kOk : tav::kErrNotHandled);
    EXPECT_EQ(visit.seen, expected);
  }
  EXPECT_EQ(host_.registry()->EnumerateEntries(nullptr, nullptr), tav::kErrBadParameter);
}

TEST_F(RegistryTest, EntriesStartAsACopyOfTheModuleAttributes) {
  tav::Ref<tav::HostAttributes> module(NewAttributes(host_));
  ASSERT_EQ(SetString(module.get(), "Name", "libzorbfile.so"), tav::kOk);
  tav::HostAttributes* entry = nullptr;
  ASSERT_EQ(host_.registry()->AddEntry(module.get(), kClassA, tav::kIID_ITavPlenkFileCompress, &entry), tav::kOk);
  ASSERT_EQ(SetInteger(entry, "Speed", 1), tav::kOk);
  EXPECT_EQ(GetString(entry, "Name"), "libzorbfile.so");
  EXPECT_EQ(GetInteger(module.get(), "Speed"), std::nullopt) << "the entry owns a copy";
  // The caller may pass null when it does not want the new entry's attributes.
  EXPECT_EQ(host_.registry()->AddEntry(nullptr, kClassB, tav::kIID_ITavRegister, nullptr), tav::kOk);
  // Three from the fixture and two from here. Classes A and B are now listed twice under different
  // interfaces, so an entry is not unique by class.
  EXPECT_EQ(RegistryOf(host_).entries().size(), 5u);
}

// The registry cannot copy a dictionary it cannot enumerate.
TEST_F(RegistryTest, RefusesForeignAttributes) {
  struct Foreign final : tav::HostAttributes {
    tav::Result QueryInterface(const tav::TavId&, void** out) override {
      *out = nullptr;
      return tav::kErrNotFound;
    }
    // The counts are constant because the object lives on the stack and must not delete itself.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    tav::Result GetValue(uint32_t, void*, uint32_t, const char*) override { return tav::kErrNotFound; }
    tav::Result GetValueSize(const char*, uint32_t*) override { return tav::kErrNotFound; }
    tav::Result SetValue(uint32_t, const void*, uint32_t, const char*) override { return tav::kErrNotFound; }
  } foreign;
  // Starts non-null so that the check below proves the refusal cleared it.
  tav::HostAttributes* entry = &foreign;
  EXPECT_EQ(host_.registry()->AddEntry(&foreign, kClassA, tav::kIID_ITavRegister, &entry), tav::kErrBadParameter);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(RegistryOf(host_).entries().size(), 3u);
}

TEST_F(RegistryTest, RemovingAClassDropsItsEntries) {
  RegistryOf(host_).RemoveClass(kClassA);
  std::vector<uint32_t> classes;
  for (const Registry::Entry& e : RegistryOf(host_).entries()) classes.push_back(e.clsid.data1);
  EXPECT_EQ(classes, (std::vector<uint32_t>{0xb, 0xc}));
}

}  // namespace
}  // namespace hostkit
