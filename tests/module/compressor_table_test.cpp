// The compressor table of a run: lookups, appends and the byte-order swap,
// checked on the bytes of the table's handle.
#include <cstring>
#include <string>

#include "module_fixture.h"

namespace zorb::test {
namespace {

// Identifiers made here share their first 15 bytes, so a lookup that compares less than the whole
// identifier would confuse them.
TavId IdWithLastByte(uint8_t last) {
  TavId id{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, last}};
  return id;
}

class CompressorTableTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    ASSERT_EQ(Begin(), kOk);
  }
  // Copies the bytes out while the handle is locked, because the pointer is good only until the
  // unlock. The handle is read from the state on every call, so the copy shows the table as it is
  // now.
  std::vector<uint8_t> TableBytes() {
    TavHandle h = State().compressorTable;
    const uint32_t size = host().handles()->GetHandleSize(h);
    auto* p = static_cast<const uint8_t*>(host().handles()->LockHandle(h));
    std::vector<uint8_t> bytes(p, p + size);
    host().handles()->UnlockHandle(h);
    return bytes;
  }
  std::vector<uint8_t> IdBytes(const TavId& id) {
    const auto* p = reinterpret_cast<const uint8_t*>(&id);
    return std::vector<uint8_t>(p, p + 16);
  }
};

// The 18 bytes are a two-byte count and room for one identifier. The count of 0 marks that room as
// unused, and the first append fills it: adding "abc" gives 2 + 16 + 4 = 22 bytes, not 38.
TEST_F(CompressorTableTest, StartsAsEighteenZeroBytes) {
  EXPECT_EQ(TableBytes(), std::vector<uint8_t>(18, 0));
  EXPECT_EQ(compress_->FindCompressor(IdWithLastByte(1)), kNoCompressorIndex);
}

TEST_F(CompressorTableTest, AppendsMoveTheNamesBehindTheIdentifiers) {
  const TavId a = IdWithLastByte(1);
  const TavId b = IdWithLastByte(2);  // differs only in its last byte
  ASSERT_EQ(compress_->AddCompressor(a, "abc"), kOk);
  std::vector<uint8_t> expected = {1, 0};
  for (uint8_t x : IdBytes(a)) expected.push_back(x);
  for (char c : std::string("abc")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0);
  EXPECT_EQ(TableBytes(), expected);  // 22 bytes: count, identifier at 2, name at 18

  ASSERT_EQ(compress_->AddCompressor(b, "de"), kOk);
  expected = {2, 0};
  for (uint8_t x : IdBytes(a)) expected.push_back(x);
  for (uint8_t x : IdBytes(b)) expected.push_back(x);
  // The explicit length 6 keeps the zero byte between the names, where a plain literal would stop
  // at "abc". The table is now 2 + 32 + 4 + 3 = 41 bytes.
  for (char c : std::string("abc\0de", 6)) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0);
  EXPECT_EQ(TableBytes(), expected);  // first name at 34, second at 38
  EXPECT_EQ(compress_->FindCompressor(a), 0);
  EXPECT_EQ(compress_->FindCompressor(b), 1);
  EXPECT_EQ(compress_->FindCompressor(IdWithLastByte(3)), kNoCompressorIndex);
}

TEST_F(CompressorTableTest, ALongNameTakesItsLengthPlusOne) {
  const std::string name(255, 'n');
  ASSERT_EQ(compress_->AddCompressor(IdWithLastByte(9), name.c_str()), kOk);
  EXPECT_EQ(TableBytes().size(), 2u + 16u + 256u);
}

// The append needs a larger handle, and the resize is made to fail. The count must not have risen
// by then, or it would cover an identifier that was never stored.
TEST_F(CompressorTableTest, AFailedAppendLeavesTheTableAsItWas) {
  ASSERT_EQ(compress_->AddCompressor(IdWithLastByte(1), "abc"), kOk);
  const std::vector<uint8_t> before = TableBytes();
  host().faults().FailAt(hostkit::FaultKind::kHandleResize, 1);
  EXPECT_EQ(compress_->AddCompressor(IdWithLastByte(2), "xyz"), kErrOutOfMemory);
  EXPECT_EQ(TableBytes(), before);
}

TEST_F(CompressorTableTest, SwapTurnsCountAndIdentifierFieldsAndBack) {
  const TavId a = IdWithLastByte(1);
  // Distinct bytes in the three leading fields show that each is reversed by itself; the last
  // eight are single bytes and keep their order.
  const TavId b{0xA1A2A3A4, 0xB1B2, 0xC1C2, {9, 9, 9, 9, 9, 9, 9, 9}};
  ASSERT_EQ(compress_->AddCompressor(a, "a"), kOk);
  ASSERT_EQ(compress_->AddCompressor(b, "b"), kOk);
  const std::vector<uint8_t> machine = TableBytes();

  ASSERT_EQ(compress_->SwapCompressorTable(0), kOk);
  const std::vector<uint8_t> file = TableBytes();
  EXPECT_EQ(file[0], 0);
  EXPECT_EQ(file[1], 2);
  const std::vector<uint8_t> bFile = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xC1, 0xC2, 9, 9, 9, 9, 9, 9, 9, 9};
  // The second identifier starts at 2 + 16 = 18, and the names start at 2 + 2 * 16 = 34.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 18, file.begin() + 34), bFile);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 34, file.end()),
            std::vector<uint8_t>(machine.begin() + 34, machine.end()));  // names untouched

  // This call starts from file order, where the count bytes 0, 2 would read as 512 on this machine
  // until turned back.
  ASSERT_EQ(compress_->SwapCompressorTable(1), kOk);
  EXPECT_EQ(TableBytes(), machine);
}

}  // namespace
}  // namespace zorb::test
