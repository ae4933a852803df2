// The reserved header space and the move of the data area behind the header.
#include <numeric>

#include "module_fixture.h"

namespace zorb::test {
namespace {

class ChunkWriterTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    ASSERT_EQ(Begin(), kOk);
  }
  // Puts the output at `position`, opened for reading and writing.
  void OpenOutputAt(uint32_t position) {
    ASSERT_EQ(output_->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    ASSERT_EQ(output_->SetPosition(position), kOk);
  }
};

TEST_F(ChunkWriterTest, HeaderSpaceIsPageAlignedWithSlack) {
  const struct {
    uint32_t base, room, headerEnd;
  } cases[] = {{0, 1000, 4096}, {100, 3000, 8192}, {0, 8192 - 5096, 8192}, {0, 8192 - 5096 - 1, 4096}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    OpenOutputAt(0);
    if (c.base != 0) {
      const std::vector<uint8_t> before(c.base, 7);
      ASSERT_EQ(output_->Write(before.data(), c.base, nullptr), kOk);
    }
    ASSERT_EQ(compress_->ReserveHeaderSpace(c.room), kOk);
    EXPECT_EQ(State().outputBase, c.base);
    EXPECT_EQ(State().headerEnd, c.headerEnd) << c.base << " + " << c.room;
    uint32_t position = 0;
    ASSERT_EQ(output_->GetPosition(&position), kOk);
    EXPECT_EQ(position, c.headerEnd);
    EXPECT_EQ(output_->data().size(), c.headerEnd);
  }
}

TEST_F(ChunkWriterTest, TheDataAreaMovesDownToMeetTheHeader) {
  // Header of p bytes, reserved space up to 8192, then a data area of n bytes.
  const struct {
    uint32_t p, n;
  } cases[] = {{5000, 100}, {4096, 16384}, {4099, 16384 + 16384 + 7}, {8192, 300}, {12, 0}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    State().headerEnd = 8192;
    std::vector<uint8_t> file(8192 + c.n);
    std::iota(file.begin(), file.end(), 0);  // every byte tells where it came from
    OpenOutputAt(0);
    ASSERT_EQ(output_->Write(file.data(), uint32_t(file.size()), nullptr), kOk);
    uint32_t end = uint32_t(file.size());
    ASSERT_EQ(compress_->CloseHeaderGap(c.p, &end), kOk);
    std::vector<uint8_t> expected(file.begin(), file.begin() + c.p);
    expected.insert(expected.end(), file.begin() + 8192, file.end());
    EXPECT_EQ(end, c.p + c.n);
    EXPECT_EQ(output_->data(), expected) << "header " << c.p << ", data " << c.n;
    ASSERT_EQ(output_->Close(), kOk);
  }
}

}  // namespace
}  // namespace zorb::test

namespace zorb::test {
namespace {

class HeaderWriterTest : public ChunkWriterTest {
 protected:
  // WriteHeader over an output whose reserved header space ends at
  // `headerEnd`, followed by a 100-byte data area.
  Result WriteHeaderWithin(uint32_t headerEnd, uint32_t* headerEndPosition) {
    RunState& s = State();
    s.outputBase = 0;
    s.headerEnd = headerEnd;
    s.byteOrderFlag = 1;  // a big-endian container
    const std::vector<uint8_t> file(headerEnd + 100, 0x3C);
    EXPECT_EQ(output_->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    EXPECT_EQ(output_->SetSize(0), kOk);
    EXPECT_EQ(output_->SetPosition(0), kOk);
    EXPECT_EQ(output_->Write(file.data(), uint32_t(file.size()), nullptr), kOk);
    EXPECT_EQ(output_->Close(), kOk);
    TavHandle body = HandleWith(std::string("\x01\xFF\x7F\x00", 4));
    const ChunkRecord record{MakeTag("ABMP"), 4, -1};
    Result r;
    {
      Ref<StreamTable> bodyStream = NewMemoryStream(body, kMemoryReadable, kMemoryReadOnly);
      r = compress_->WriteHeader(bodyStream.get(), &record, 0, 0, "zorb#test");
    }
    host().handles()->FreeHandle(body);
    EXPECT_EQ(output_->GetPosition(headerEndPosition), kOk);
    // A header written leaves the output open; a failure before it may not.
    if (output_->Close() != kOk && r == kOk) ADD_FAILURE() << "the header writer leaves the output open";
    return r;
  }
};

TEST_F(HeaderWriterTest, TheHeaderMustFitItsReservedSpace) {
  uint32_t p = 0;
  ASSERT_EQ(WriteHeaderWithin(16, &p), kErrHeaderOverflow);
  const uint32_t needed = p;  // where the sections ended
  ASSERT_GT(needed, 16u);
  EXPECT_EQ(WriteHeaderWithin(needed - 1, &p), kErrHeaderOverflow);
  ASSERT_EQ(WriteHeaderWithin(needed, &p), kOk);
  // Exactly at the end: nothing moves, and the outer header counts all.
  const std::vector<uint8_t>& out = output_->data();
  ASSERT_EQ(out.size(), needed + 100);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + needed, out.end()), std::vector<uint8_t>(100, 0x3C));
  const uint32_t length = uint32_t(out[4]) << 24 | uint32_t(out[5]) << 16 | uint32_t(out[6]) << 8 | out[7];
  EXPECT_EQ(length, out.size() - 8);
  EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 12), "FGDM");
}

TEST_F(HeaderWriterTest, TheCompressorTableIsBackInTheMachinesOrderOnEveryPath) {
  uint32_t p = 0;
  ASSERT_EQ(WriteHeaderWithin(8192, &p), kOk);
  EXPECT_EQ(compress_->FindCompressor(hostkit::kDeflateCompressorId), 0);  // swapped for the file, then back
  // Any compressor call failing, the compressor table's own among them:
  // still back.
  for (uint64_t n = 1;; ++n) {
    host().faults().FailAt(hostkit::FaultKind::kCompressor, n);
    const Result r = WriteHeaderWithin(8192, &p);
    const bool injected = host().faults().Injected() > 0;
    host().faults().Clear();
    if (!injected) break;
    EXPECT_NE(r, kOk) << n;
    EXPECT_EQ(compress_->FindCompressor(hostkit::kDeflateCompressorId), 0) << n;
  }
}

}  // namespace
}  // namespace zorb::test
