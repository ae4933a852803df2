// Runs at the sizes where 32-bit arithmetic gives out. Each costs seconds
// (the bytes are generated, not stored), so the suite is labelled for a quick
// local run to skip.
#include <cstring>

#include "e2e_fixture.h"
#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_builder.h"

namespace zorb::e2e {
namespace {

// The suite name marks these for the quick run to leave out.
class LimitRuns : public E2ETest {};

// A movie of more than 2 GiB of chunks compresses with progress that stays
// right all the way (both counts scaled alike once the total passes what a
// 32-bit count holds) and verifies equal.
TEST_F(LimitRuns, MoviePast2GiBCompressesWithRightProgress) {
  constexpr uint32_t kBig = 0x8C000000u;  // 2.19 GiB
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  b.SetScoreOrder({});
  b.AddChunk("ZZZZ", std::make_shared<hostkit::GeneratedSource>(
                         kBig, [](uint32_t, uint8_t* dest, uint32_t n) { std::memset(dest, 0, n); }));
  b.AddChunk("QQQQ", Bytes(1000, 7));
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);

  const auto& calls = ProgressLog::calls();
  ASSERT_GT(calls.size(), 4u);
  for (size_t i = 3; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].first, 0);
    EXPECT_LE(calls[i].first, calls[i].second);
    EXPECT_EQ(calls[i].second, calls[3].second);
  }
  // The chunks are all but the twentieth the total holds beyond them.
  EXPECT_GT(static_cast<double>(calls.back().first) / calls.back().second, 0.94);
  VerifyBytes(std::move(out));  // fails the test on any chunk that differs
}

}  // namespace
}  // namespace zorb::e2e
