// Containers the module wrote, then damaged the way a faulty writer would:
// media the policy keeps taken out of the map or marked not written, a
// different JPEG in place of a bitmap's, a data area out of load order.
// Each is consistent, so nothing but the comparison with the movie (and
// the order its own segment implies) can tell.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "container/load_order.h"
#include "container/verify.h"
#include "container_bytes.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie_access/movie_access.h"
#include "module/host/plenk_file_compress.h"
#include "support/container_edit.h"
#include "support/module_fixture.h"

namespace container::testing {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using tav::MakeTag;
using zorb::test::ContainerEdit;

int32_t IgnoreProgress(int32_t, int32_t) { return 0; }

// A photograph-like image: smooth gradients with a little noise, which the
// writer stores as JPEG.
Bytes PhotoPixels(uint32_t width, uint32_t height) {
  Bytes b;
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245 + 12345;
      const auto jitter = static_cast<int>((noise >> 16) % 9) - 4;
      const auto v = [&](double base) { return static_cast<uint8_t>(std::clamp(base + jitter, 0.0, 255.0)); };
      b.push_back(0);  // A, ignored
      b.push_back(v(128 + 100 * std::sin(x * 0.2 + y * 0.05)));
      b.push_back(v(255.0 * y / height));
      b.push_back(v(200.0 * x * y / (width * height)));
    }
  }
  return b;
}

struct Movie {
  std::shared_ptr<const hostkit::Movie> movie;
  int32_t text, emptyText, smallBitmap, palette, sound, photo, song, songSound, fxmp;
};

// Library 1: a text with "STXT" and "RTE0", a 16-bit "Standard" bitmap with
// a "CLUT", a sound, a photo that asks for JPEG at quality 75; library 2: an
// MPEG audio song whose "snd " the policy leaves out. A free-standing
// "FXmp".
Movie MakeMovie(ByteOrder order) {
  hostkit::MovieBuilder b(order);
  Movie m{};
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const tav::MemberRef text = b.AddMember(lib, MemberType::kText);
  m.text = b.AddMemberChunk(text, "STXT", Pattern(3000, 1));
  m.emptyText = b.AddMemberChunk(text, "RTE0", Pattern(9, 2));
  const tav::MemberRef bitmap =
      b.AddMember(lib, MemberType::kBitmap,
                  {{"width", 8}, {"height", 4}, {"depth", 16}, {"imageCompression", hostkit::Sym{"Standard"}}});
  m.smallBitmap = b.AddMemberChunk(bitmap, "BITD", Pattern(8 * 4 * 2, 3));
  m.palette = b.AddMemberChunk(bitmap, "CLUT", Pattern(48, 4));
  const tav::MemberRef sound = b.AddMember(lib, MemberType::kSound);
  m.sound = b.AddMemberChunk(sound, "snd ", Pattern(400, 5));
  const tav::MemberRef photo = b.AddMember(
      lib, MemberType::kBitmap,
      {{"width", 48}, {"height", 32}, {"depth", 32}, {"imageCompression", hostkit::Sym{"Jpeg"}}, {"imageQuality", 75}});
  m.photo = b.AddMemberChunk(photo, "BITD", PhotoPixels(48, 32));
  const int32_t lib2 = b.AddCastLib("Shared", 2000);
  const tav::MemberRef song =
      b.AddMember(lib2, MemberType::kSound, {{"mediaFormat", hostkit::Sym{"kTavCfFormat_MPEG3"}}});
  m.song = b.AddMemberChunk(song, "ediM", Pattern(600, 6));
  m.songSound = b.AddMemberChunk(song, "snd ", Pattern(200, 7));
  m.fxmp = b.AddChunk("FXmp", Pattern(64, 8));
  b.SetScoreOrder({text, bitmap, sound, photo, song});
  std::string error;
  m.movie = b.Build(&error);
  EXPECT_NE(m.movie, nullptr) << error;
  return m;
}

class VerifyMutants : public zorb::test::ModuleFixture, public ::testing::WithParamInterface<ByteOrder> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host().CreateProvider(compress_.put()), tav::kOk);
    movie_ = MakeMovie(GetParam());
    ASSERT_NE(movie_.movie, nullptr);
    tav::Ref<tav::HostMovie> movie;
    ASSERT_EQ(hostkit::OpenMovie(host(), movie_.movie, movie.put()), tav::kOk);
    tav::Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
    ASSERT_EQ(output->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
    ASSERT_EQ(compress_->CompressMovie(movie.get(), output.get(), IgnoreProgress), tav::kOk);
    written_ = output->data();
  }
  void TearDown() override {
    compress_.Reset();
    ModuleFixture::TearDown();
  }

  VerifyReport VerifyBytes(const Bytes& bytes) {
    Container c;
    const Status opened = Container::OpenBytes(bytes, &c);
    EXPECT_TRUE(opened.ok()) << opened.message;
    VerifyReport report;
    const Status s = Verify(c, *movie_.movie, {}, &report);
    EXPECT_TRUE(s.ok()) << s.message;
    return report;
  }

  std::string Name(int32_t index) { return ChunkName(index, movie_.movie->ChunkAt(index)->tag); }

  tav::Ref<tav::ITavPlenkFileCompress> compress_;
  Movie movie_;
  Bytes written_;
};

TEST_P(VerifyMutants, TheWritersContainerIsEqualOrTransformedThroughout) {
  const VerifyReport r = VerifyBytes(written_);
  for (const std::string& line : r.Problems()) ADD_FAILURE() << line;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Find(movie_.photo)->reason, Reason::kBitmapAsJpeg) << Describe(*r.Find(movie_.photo));
  EXPECT_EQ(r.Find(movie_.photo)->storedTag, MakeTag("ediM"));
  EXPECT_EQ(Describe(*r.Find(movie_.songSound)),
            Name(movie_.songSound) + ": transformed (media dropped by policy): not listed");
  EXPECT_EQ(r.Find(movie_.emptyText)->reason, Reason::kWrittenEmpty);
  for (const int32_t index :
       {movie_.text, movie_.smallBitmap, movie_.palette, movie_.sound, movie_.song, movie_.fxmp}) {
    EXPECT_EQ(r.Find(index)->status, ChunkStatus::kEqual) << Describe(*r.Find(index));
  }
  // Those, the key table (the photo's entry now "ediM") and the photo's
  // record (now saying JPEG).
  EXPECT_EQ(r.summary.transformed, 5u);
  EXPECT_EQ(r.summary.wrong, 0u);
  EXPECT_EQ(r.orderProblem, "");
}

// One way of damaging the writer's container, and the line verify must
// give for it.
struct Mutant {
  const char* name;
  std::function<void(const Movie&, ContainerEdit&)> edit;
  std::function<int32_t(const Movie&)> chunk;
  const char* detail;
};

#define CHUNK(field) [](const Movie& m) { return m.field; }
#define REMOVE(field) [](const Movie& m, ContainerEdit& e) { e.Remove(m.field); }
#define UNWRITE(field) [](const Movie& m, ContainerEdit& e) { e.MarkNotWritten(m.field); }

const Mutant kMutants[] = {
    {"BitmapNotListed", REMOVE(smallBitmap), CHUNK(smallBitmap),
     "not listed in the map, but the media policy keeps it (cast library 1 member 2 has no media format)"},
    {"BitmapNotWritten", UNWRITE(smallBitmap), CHUNK(smallBitmap),
     "listed and not written, but the media policy keeps it (cast library 1 member 2 has no media format)"},
    {"PaletteNotListed", REMOVE(palette), CHUNK(palette),
     "not listed in the map, but the media policy keeps it (it writes every \"CLUT\")"},
    {"PaletteNotWritten", UNWRITE(palette), CHUNK(palette),
     "listed and not written, but the media policy keeps it (it writes every \"CLUT\")"},
    {"SoundNotListed", REMOVE(sound), CHUNK(sound),
     "not listed in the map, but the media policy keeps it (cast library 1 member 3 has no media format)"},
    {"SoundNotWritten", UNWRITE(sound), CHUNK(sound),
     "listed and not written, but the media policy keeps it (cast library 1 member 3 has no media format)"},
    {"TextNotListed", REMOVE(text), CHUNK(text),
     "not listed in the map, but the media policy keeps it (it writes every \"STXT\")"},
    {"TextNotWritten", UNWRITE(text), CHUNK(text),
     "listed and not written, but the media policy keeps it (it writes every \"STXT\")"},
    {"EmptyTextNotListed", REMOVE(emptyText), CHUNK(emptyText),
     "not listed in the map, but the media policy keeps it (it writes every \"RTE0\")"},
    {"EmptyTextNotWritten", UNWRITE(emptyText), CHUNK(emptyText),
     "listed and not written, but the media policy keeps it (it writes every \"RTE0\")"},
    {"SongNotListed", REMOVE(song), CHUNK(song),
     "not listed in the map, but the media policy keeps it (cast library 2 member 1 is kTavCfFormat_MPEG3)"},
    {"SongNotWritten", UNWRITE(song), CHUNK(song),
     "listed and not written, but the media policy keeps it (cast library 2 member 1 is kTavCfFormat_MPEG3)"},
    {"FreeStandingChunkNotListed", REMOVE(fxmp), CHUNK(fxmp), "not listed in the map"},
    {"GreenJpegInPlaceOfThePhoto",
     [](const Movie& m, ContainerEdit& e) {
       // A solid green JPEG of the photo's size, padded after its end to
       // the photo JPEG's length.
       struct Green final : hostkit::PixelRows {
         uint32_t width() const override { return 48; }
         uint32_t height() const override { return 32; }
         void Row(uint32_t, uint8_t* rgb) const noexcept override {
           for (uint32_t x = 0; x < 48; ++x) rgb[3 * x] = 0, rgb[3 * x + 1] = 255, rgb[3 * x + 2] = 0;
         }
       };
       Bytes jpeg;
       const auto append = [](void* to, const uint8_t* bytes, size_t n) noexcept {
         static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), bytes, bytes + n);
         return tav::kOk;
       };
       ASSERT_EQ(hostkit::EncodeJpeg(Green(), {.quality = 75}, append, &jpeg, nullptr), tav::kOk);
       const Bytes& photo = e.Stored(m.photo);
       ASSERT_LT(jpeg.size(), photo.size());
       jpeg.resize(photo.size(), 0);
       e.Replace(m.photo, jpeg, static_cast<uint32_t>(jpeg.size()));
     },
     CHUNK(photo), "a JPEG of other pixels: its luma come within"},
};

class VerifyMutant : public VerifyMutants {};

TEST_P(VerifyMutant, IsWrongAndNamesTheChunk) {
  for (const Mutant& mutant : kMutants) {
    SCOPED_TRACE(mutant.name);
    ContainerEdit edit(written_);
    mutant.edit(movie_, edit);
    const VerifyReport r = VerifyBytes(edit.Assemble());
    const ChunkVerdict* v = r.Find(mutant.chunk(movie_));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->status, ChunkStatus::kWrong) << Describe(*v);
    EXPECT_NE(v->detail.find(mutant.detail), std::string::npos) << Describe(*v);
    EXPECT_EQ(r.summary.wrong, 1u);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.Problems().size(), 1u);
    EXPECT_EQ(r.Problems()[0], Describe(*v));
  }
}

// Chunks of the data area that trade places: verify fails and the order
// check (what zorb test warns with) says the same, naming the first chunk
// out of place; two chunks of one member may come in either order.
TEST_P(VerifyMutants, ADataAreaOutOfLoadOrderIsNamedAtItsFirstChunkOutOfPlace) {
  struct Swap {
    int32_t a, b;
    int32_t due;          // the chunk that belongs where `a` stands
    const char* belongs;  // what is said of it
  };
  const Movie& m = movie_;
  const Swap swaps[] = {
      {m.smallBitmap, m.text, m.text, " of cast library 1 member 1 (score position 1) belongs"},
      {m.song, m.sound, m.sound, " of cast library 1 member 3 (score position 3) belongs"},
      {m.photo, m.fxmp, m.fxmp, ", which no member of the load order owns, belongs"},
      {m.palette, m.smallBitmap, -1, ""},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(Name(swap.a) + " and " + Name(swap.b));
    ContainerEdit edit(written_);
    const Bytes bytes = edit.Swap(swap.a, swap.b).Assemble();
    Container c;
    ASSERT_TRUE(Container::OpenBytes(bytes, &c).ok());
    DataAreaOrder order;
    ASSERT_TRUE(CheckDataAreaOrder(c, &order).ok());
    EXPECT_EQ(order.chunks, edit.DataOrder().size());
    const VerifyReport r = VerifyBytes(bytes);
    EXPECT_EQ(r.summary.wrong, 0u);
    EXPECT_EQ(r.orderProblem, order.problem);
    if (swap.due == -1) {
      EXPECT_TRUE(r.ok()) << r.orderProblem;
      continue;
    }
    // Named by the tags they are stored under.
    const MapEntry& here = *c.Find(swap.a);
    EXPECT_EQ(order.problem, "data area out of load order: " + ChunkName(swap.a, here.tag) + " at " +
                                 std::to_string(here.offset) + " stands where " +
                                 ChunkName(swap.due, c.Find(swap.due)->tag) + swap.belongs);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.Problems().size(), 1u);
    EXPECT_EQ(r.Problems()[0], order.problem);
  }
  // The writer's own is in order.
  Container c;
  ASSERT_TRUE(Container::OpenBytes(written_, &c).ok());
  DataAreaOrder order;
  ASSERT_TRUE(CheckDataAreaOrder(c, &order).ok());
  EXPECT_EQ(order.problem, "");
  EXPECT_EQ(order.chunks, 9u);  // the segment, "FXmp", then the members' chunks
}

// A score entry names its cast library in 16 bits: 01 01 00 01 is member 1
// of library 257, which comes first here, before member 1 of library 1.
TEST_P(VerifyMutants, TheScoreOrderReachesCastLibrariesAbove255) {
  hostkit::MovieBuilder b(GetParam());
  std::vector<int32_t> chunks;
  std::vector<tav::MemberRef> members;
  for (int lib = 1; lib <= 257; ++lib) {
    std::string name = "L";  // built in two steps: g++ 12 warns falsely on "L" + to_string
    name += std::to_string(lib);
    const int32_t number = b.AddCastLib(name, 2000);
    if (lib != 1 && lib != 257) continue;
    members.push_back(b.AddMember(number, MemberType::kText));
    chunks.push_back(b.AddMemberChunk(members.back(), "STXT", Pattern(100, static_cast<uint8_t>(lib))));
  }
  b.SetScoreOrder({members[1], members[0]});
  std::string error;
  const auto model = b.Build(&error);
  ASSERT_NE(model, nullptr) << error;
  tav::Ref<tav::HostMovie> movie;
  ASSERT_EQ(hostkit::OpenMovie(host(), model, movie.put()), tav::kOk);
  tav::Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
  ASSERT_EQ(output->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream), tav::kOk);
  ASSERT_EQ(compress_->CompressMovie(movie.get(), output.get(), IgnoreProgress), tav::kOk);
  for (const bool swapped : {false, true}) {
    ContainerEdit edit(output->data());
    if (swapped) edit.Swap(chunks[0], chunks[1]);
    Container c;
    ASSERT_TRUE(Container::OpenBytes(edit.Assemble(), &c).ok());
    VerifyReport r;
    ASSERT_TRUE(Verify(c, *model, {}, &r).ok());
    EXPECT_EQ(r.summary.wrong, 0u);
    if (!swapped) {
      EXPECT_EQ(r.orderProblem, "");
      EXPECT_LT(c.Find(chunks[1])->offset, c.Find(chunks[0])->offset);
    } else {
      EXPECT_EQ(r.orderProblem, "data area out of load order: " + ChunkName(chunks[0], MakeTag("STXT")) + " at " +
                                    std::to_string(c.Find(chunks[0])->offset) + " stands where " +
                                    ChunkName(chunks[1], MakeTag("STXT")) +
                                    " of cast library 257 member 1 (score position 1) belongs");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, VerifyMutants, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "BigEndian" : "LittleEndian"; });
INSTANTIATE_TEST_SUITE_P(ByteOrder, VerifyMutant, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "BigEndian" : "LittleEndian"; });

}  // namespace
}  // namespace container::testing
