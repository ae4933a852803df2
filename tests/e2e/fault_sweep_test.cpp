// Faults at every point of the runs that reach the host by other paths than
// an in-memory movie (run_test.cpp sweeps that one): a movie read from its
// file, whose chunks the host serves from disk, and a cast-library run over
// a view of the movie. Every injected run fails, leaks nothing, and the run
// after it writes the clean run's bytes.
#include <stdlib.h>

#include <filesystem>

#include "e2e_fixture.h"
#include "hostkit/movie/movie_file.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;

// Two cast libraries, the second with members of three kinds, an empty slot,
// a chunk two members own and one no member owns.
std::shared_ptr<const hostkit::Movie> TwoLibraryMovie(ByteOrder order) {
  MovieBuilder b(order);
  const int32_t internal = b.AddCastLib("Internal", 2000);
  const int32_t shared = b.AddCastLib("Shared", 2000);
  const MemberRef a = b.AddMember(internal, MemberType::kBitmap, {{"width", 10}, {"height", 10}, {"depth", 8}});
  b.AddMemberChunk(a, "BITD", Noise(100, 1));
  const MemberRef s = b.AddMember(shared, MemberType::kSound);
  b.AddMemberChunk(s, "snd ", Noise(3000, 2));
  const int32_t both = b.AddMemberChunk(s, "QQQQ", Noise(20000, 3));
  const MemberRef t = b.AddMemberAt(shared, 3, MemberType::kText);
  b.AddMemberChunk(t, "STXT", Noise(300, 4));
  b.ShareChunk(t, both);
  b.AddChunk("FXmp", Noise(600, 5));
  b.SetScoreOrder({t, s, a});
  std::string error;
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

struct RunKind {
  const char* what;
  ByteOrder order;
  bool fromFile;    // written with the movie file writer and read back from disk
  int32_t castLib;  // 0: the whole movie
};

void PrintTo(const RunKind& kind, std::ostream* os) { *os << kind.what; }

class FaultSweepTest : public E2ETest, public ::testing::WithParamInterface<RunKind> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "zorb-sweep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    E2ETest::TearDown();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_P(FaultSweepTest, EveryFaultFailsTheRunAndTheNextRunGivesTheSameBytes) {
  const RunKind& kind = GetParam();
  std::shared_ptr<const hostkit::Movie> movie = TwoLibraryMovie(kind.order);
  ASSERT_NE(movie, nullptr);
  if (kind.fromFile) {
    const std::string path = (dir_ / "sweep.pkmv").string();
    std::string error;
    ASSERT_EQ(hostkit::WriteMovieFile(*movie, path, &error), kOk) << error;
    movie.reset();
    ASSERT_EQ(hostkit::ReadMovieFile(path, &movie, &error), kOk) << error;
  }
  Open(movie, kind.castLib);
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  EXPECT_TRUE(VerifyBytes(clean).ok());
  const int swept = SweepEveryFault(clean);
  std::printf("%s: fault points swept: %d\n", kind.what, swept);
  EXPECT_GT(swept, 50);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweepTest,
                         ::testing::Values(RunKind{"movie read from its file", ByteOrder::kLittle, true, 0},
                                           RunKind{"cast library run", ByteOrder::kBig, false, 2}),
                         [](const ::testing::TestParamInfo<RunKind>& info) {
                           std::string name = info.param.what;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace zorb::e2e
