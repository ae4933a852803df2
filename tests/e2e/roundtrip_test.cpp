// Compress, read back, verify: every chunk equal or transformed for a stated
// reason, for movies and cast libraries in both byte orders.
#include "e2e_fixture.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;
using hostkit::Property;
using hostkit::Sym;

struct Shape {
  const char* what;
  ByteOrder order;
  bool scoreOrder;
  int32_t castLib;  // 0: the whole movie
  uint32_t start;   // where the container begins in the output
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.what; }

// Two cast libraries with members of every kind: several chunks per member,
// "RTE0", "snd ", "ediM", empty chunks, a chunk larger than the writer's
// move buffer, chunks no member owns, skipped tags and unused indices.
std::shared_ptr<const hostkit::Movie> SampleMovie(ByteOrder order, bool scoreOrder) {
  MovieBuilder b(order);
  b.SetVersion(2000);
  const int32_t internal = b.AddCastLib("Internal", 2000);
  const int32_t shared = b.AddCastLib("Shared", 2000);
  const MemberRef bitmap = b.AddMember(internal, MemberType::kBitmap, {{"width", 40}, {"height", 30}, {"depth", 8}});
  b.AddMemberChunk(bitmap, "BITD", Noise(40 * 30, 1));
  b.AddMemberChunk(bitmap, "CLUT", Noise(768, 2));
  b.AddMemberChunk(bitmap, "ALFA", Bytes{});
  const MemberRef sound = b.AddMember(internal, MemberType::kSound, {{"name", hostkit::Str{"chime"}}});
  b.AddMemberChunk(sound, "snd ", Noise(5000, 3));
  const MemberRef text = b.AddMember(internal, MemberType::kText);
  b.AddMemberChunk(text, "STXT", Noise(300, 4));
  b.AddMemberChunk(text, "RTE0", Noise(64, 5));
  b.AddMemberChunk(text, "RTE1", Noise(64, 6));
  b.AddMemberChunk(text, "RTE2", Bytes{});
  b.AddMemberChunk(text, "QQQQ", Noise(10, 7));
  b.AddMemberChunk(text, "FXmp", Noise(20, 8));
  b.SkipIndices(2);
  const MemberRef media = b.AddMember(shared, MemberType::kOther, {{"mediaFormat", Sym{"kTavCfFormat_MPEG4"}}});
  b.AddMemberChunk(media, "ediM", Noise(3000, 9));
  const MemberRef big = b.AddMember(shared, MemberType::kOther);
  b.AddMemberChunk(big, "XMED", Noise(100000, 10));  // larger than the move buffer
  b.AddMember(shared, MemberType::kScript);          // owns nothing
  b.AddChunk("junk", Noise(50, 11));
  b.AddChunk("FXmp", Noise(40, 12));
  b.AddChunk("ZZZZ", Noise(70000, 13));
  b.AddChunk("Lscr", Noise(33, 14));
  b.AddChunk("Thum", Bytes{});
  b.AddChunk("Cinf", Bytes{});
  if (scoreOrder) b.SetScoreOrder({big, text, bitmap, media, sound});
  std::string error;
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

class RoundTripTest : public E2ETest, public ::testing::WithParamInterface<Shape> {};

TEST_P(RoundTripTest, EveryChunkComesBack) {
  const Shape& shape = GetParam();
  Open(SampleMovie(shape.order, shape.scoreOrder), shape.castLib);
  Bytes out;
  ASSERT_EQ(Compress(&out, shape.start), kOk);
  ASSERT_GT(out.size(), shape.start);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + shape.start), Bytes(shape.start, 0xAB));  // what was before is kept
  const char* magic = shape.order == ByteOrder::kBig ? "RIFX" : "XFIR";
  EXPECT_EQ(std::string(out.begin() + shape.start, out.begin() + shape.start + 4), magic);
  const container::VerifyReport report = VerifyBytes(Bytes(out.begin() + shape.start, out.end()));
  EXPECT_TRUE(report.ok());
  EXPECT_GT(report.summary.equal, 5u);
  EXPECT_GT(report.summary.transformed, 0u);  // the key table, at least
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTripTest,
                         ::testing::Values(Shape{"big-endian movie with score order", ByteOrder::kBig, true, 0, 0},
                                           Shape{"little-endian movie with score order", ByteOrder::kLittle, true, 0,
                                                 0},
                                           Shape{"movie after other bytes", ByteOrder::kBig, true, 0, 4097},
                                           Shape{"big-endian cast library", ByteOrder::kBig, false, 1, 0},
                                           Shape{"little-endian cast library", ByteOrder::kLittle, true, 2, 0}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name = info.param.what;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(E2ETest, AMovieRunNeedsAScoreOrder) {
  // Without "Sord" and without a cast library there is no member order: the
  // run fails with the load-order result and leaves nothing behind.
  Open(SampleMovie(ByteOrder::kBig, false));
  Bytes out;
  EXPECT_EQ(Compress(&out), kErrLoadOrder);
}

TEST_F(E2ETest, OldSourcesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    int32_t movieVersion, castVersion, castLib;
    Result expected;
  };
  for (const Case& c : {Case{1950, 2000, 0, kErrSourceTooOld}, Case{1951, 1000, 0, kErrLoadOrder},
                        Case{2000, 1950, 1, kErrSourceTooOld}, Case{1000, 1951, 1, kOk}}) {
    MovieBuilder b;
    b.SetVersion(c.movieVersion);
    const int32_t lib = b.AddCastLib("L", c.castVersion);
    b.AddMemberChunk(b.AddMember(lib, MemberType::kText), "STXT", Noise(10, 1));
    castLib_.Reset();
    movie_.Reset();
    Open(b.Build(), c.castLib);
    Bytes out;
    EXPECT_EQ(Compress(&out), c.expected) << c.movieVersion << "/" << c.castVersion;
    if (c.expected == kErrSourceTooOld) {
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace zorb::e2e
