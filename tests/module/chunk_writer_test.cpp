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
    ASSERT_EQ(output_->Open(kStreamModeReadWrite, 2), kOk);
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
