// One whole run through the real module: a small movie compressed, read back
// and verified chunk by chunk.
#include <gtest/gtest.h>

#include <memory>

#include "container/verify.h"
#include "container_bytes.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie_access/movie_access.h"
#include "module/host/plenk_file_compress.h"
#include "support/module_fixture.h"

namespace container::testing {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;

// Builds a two-library movie in memory, compresses it through the module's provider, reopens the
// resulting bytes as a container and checks the verify report against the model. The same test
// body serves whole-movie and single-cast runs in both byte orders, with the parameter choosing
// the compress call and the expected verdicts. The fixture must be up before the provider is
// created, and the output bytes are copied out before the host objects are released.
int32_t IgnoreProgress(int32_t, int32_t) { return 0; }

struct RunCase {
  ByteOrder order;
  // 0 compresses the whole movie; any other value is the number of the one cast library to
  // compress.
  int32_t castLib;
};
// GoogleTest finds this by argument-dependent lookup, so a failing run shows its parameters
// readably instead of as raw bytes.
void PrintTo(const RunCase& r, std::ostream* os) {
  *os << (r.order == ByteOrder::kBig ? "big-endian" : "little-endian") << " cast " << r.castLib;
}

class RoundTrip : public zorb::test::ModuleFixture, public ::testing::WithParamInterface<RunCase> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the provider would be requested from a host that failed to start.
    if (HasFatalFailure()) return;
    ASSERT_EQ(host().CreateProvider(compress_.put()), tav::kOk);
  }
  void TearDown() override {
    // Undo SetUp in reverse: the provider goes before the fixture that supplied its host.
    compress_.Reset();
    ModuleFixture::TearDown();
  }

  tav::Ref<tav::ITavPlenkFileCompress> compress_;
};

TEST_P(RoundTrip, EveryChunkComesBackEqualOrTransformed) {
  const RunCase run = GetParam();
  hostkit::MovieBuilder b(run.order);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const tav::MemberRef text = b.AddMember(lib, MemberType::kText, {{"name", hostkit::Str{"title"}}});
  const int32_t stxt = b.AddMemberChunk(text, "STXT", Pattern(3000, 1));
  const tav::MemberRef bitmap = b.AddMember(lib, MemberType::kBitmap, {{"width", 8}, {"height", 4}, {"depth", 32}});
  // 8 by 4 pixels at 32 bits, 4 bytes each: 128 bytes, matching the declared size and depth.
  const int32_t bitd = b.AddMemberChunk(bitmap, "BITD", Pattern(8 * 4 * 4, 6));
  const tav::MemberRef sound = b.AddMember(lib, MemberType::kSound);
  const int32_t snd = b.AddMemberChunk(sound, "snd ", Pattern(400, 7));
  const tav::MemberRef script = b.AddMember(lib, MemberType::kScript);
  b.AddMemberChunk(script, "Lscr", Pattern(200, 2));
  // The second library gives the cast runs something to leave out, as they compress library 1
  // alone.
  const int32_t lib2 = b.AddCastLib("Shared", 2000);
  const tav::MemberRef other = b.AddMember(lib2, MemberType::kOther);
  const int32_t xmed = b.AddMemberChunk(other, "XMED", Pattern(500, 3));
  const int32_t junk = b.AddChunk("junk", Pattern(10, 4));
  const int32_t fxmp = b.AddChunk("FXmp", Pattern(64, 5));
  b.SetScoreOrder({text, bitmap, sound, script, other});
  std::string error;
  const std::shared_ptr<const hostkit::Movie> model = b.Build(&error);
  ASSERT_NE(model, nullptr) << error;

  // Declared outside the block so the copy survives the stream and movie references released at
  // its end.
  Bytes bytes;
  {
    tav::Ref<tav::HostMovie> movie;
    ASSERT_EQ(hostkit::OpenMovie(host(), model, movie.put()), tav::kOk);
    tav::Ref<tav::HostCastLib> castLib;
    if (run.castLib != 0) {
      ASSERT_EQ(hostkit::OpenCastLib(movie.get(), run.castLib, castLib.put()), tav::kOk);
    }
    tav::Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
    ASSERT_EQ(output->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    const tav::Result r = run.castLib != 0
                              ? compress_->CompressCast(movie.get(), castLib.get(), output.get(), IgnoreProgress)
                              : compress_->CompressMovie(movie.get(), output.get(), IgnoreProgress);
    ASSERT_EQ(r, tav::kOk) << tav::ResultName(r);
    bytes = output->data();
  }

  Container c;
  const Status opened = Container::OpenBytes(bytes, &c);
  ASSERT_TRUE(opened.ok()) << opened.message;
  EXPECT_EQ(c.header().bigEndian, run.order == ByteOrder::kBig);
  EXPECT_EQ(c.isCastLibrary(), run.castLib != 0);
  VerifyReport report;
  VerifyOptions options;
  options.castLibNumber = run.castLib;
  const Status verified = Verify(c, *model, options, &report);
  ASSERT_TRUE(verified.ok()) << verified.message;
  // Non-fatal, so one run lists every problem and still reaches the checks below.
  for (const std::string& line : report.Problems()) ADD_FAILURE() << line;
  EXPECT_GT(report.summary.equal, 5u);
  EXPECT_EQ(report.Find(stxt)->status, ChunkStatus::kEqual);
  EXPECT_EQ(report.Find(bitd)->status, ChunkStatus::kEqual);
  EXPECT_EQ(report.Find(snd)->status, ChunkStatus::kEqual);
  // A cast library's key table holds only the entries of its view.
  const ChunkVerdict* key = report.Find(model->keyTableIndex());
  EXPECT_EQ(key->status, run.castLib != 0 ? ChunkStatus::kTransformed : ChunkStatus::kEqual) << Describe(*key);
  EXPECT_EQ(report.Find(junk)->status, ChunkStatus::kOmitted);
  // Neither the second library's chunk nor the one no member owns is part of library 1, so a cast
  // run omits both and a movie run keeps them.
  const ChunkStatus outside = run.castLib != 0 ? ChunkStatus::kOmitted : ChunkStatus::kEqual;
  EXPECT_EQ(report.Find(xmed)->status, outside);
  EXPECT_EQ(report.Find(fxmp)->status, outside);
}

INSTANTIATE_TEST_SUITE_P(Runs, RoundTrip,
                         ::testing::Values(RunCase{ByteOrder::kBig, 0}, RunCase{ByteOrder::kLittle, 0},
                                           RunCase{ByteOrder::kBig, 1}, RunCase{ByteOrder::kLittle, 1}),
                         [](const auto& info) {
                           // Each test name needs a distinct suffix: little-endian with library 1
                           // gives "LittleEndianCast".
                           return std::string(info.param.order == ByteOrder::kBig ? "BigEndian" : "LittleEndian") +
                                  (info.param.castLib != 0 ? "Cast" : "Movie");
                         });

}  // namespace
}  // namespace container::testing
