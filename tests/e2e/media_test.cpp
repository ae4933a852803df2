// Media in whole runs: which media chunks a member keeps, bitmaps that
// become JPEG when that is no larger, compressed sound stored unchanged, and
// the quality a member asks for.
#include <atomic>
#include <cmath>
#include <cstring>

#include "e2e_fixture.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/movie/movie_format.h"
#include "hostkit/object.h"
#include "module/run/file_compress_table.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;
using hostkit::Property;
using hostkit::PropertyList;
using hostkit::Sym;

// The channels stand in the order r, g, b, the same order as the decoded JPEG's bytes, because
// Psnr pairs the two by channel number.
struct Rgb {
  uint8_t r, g, b;
};

// A photograph-like image: smooth gradients with mild noise.
std::vector<Rgb> Photo(int w, int h) {
  std::vector<Rgb> px(size_t(w) * h);
  // The seed is fixed, so every call with the same size gives the same image, and the sizes and
  // PSNR figures repeat from run to run.
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A linear congruential step in unsigned arithmetic, which wraps modulo 2^32 by definition.
      // The noise is taken from bit 16 upwards, since the low bits of such a generator repeat
      // quickly; modulo 7 less 3 gives -3 to 3.
      noise = noise * 1103515245 + 12345;
      const int n = int((noise >> 16) % 7) - 3;
      // Takes an int, so the sum is limited before it is narrowed to a byte. The present formulas
      // stay in range without it (blue runs from 25 to 231 at most), but a steeper gradient would
      // otherwise wrap round to a false colour.
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      px[size_t(y) * w + x] = {clamp(40 + 180 * x / w + n), clamp(60 + 150 * y / h + n),
                               clamp(int(128 + 100 * std::sin(x * 0.05 + y * 0.03)) + n)};
    }
  }
  return px;
}

// "BITD" rows: depth 32 as A, R, G, B; depth 16 as 5-5-5 words in the
// movie's byte order; each row padded to an even length.
Bytes Bitd(const std::vector<Rgb>& px, int w, int h, int depth, ByteOrder order) {
  Bytes out;
  for (int y = 0; y < h; ++y) {
    const size_t rowStart = out.size();
    for (int x = 0; x < w; ++x) {
      const Rgb& p = px[size_t(y) * w + x];
      if (depth == 32) {
        // The leading 0xFF fills the alpha byte. AsStored and Psnr leave it out, so only the three
        // colours count in the comparison.
        out.insert(out.end(), {0xFF, p.r, p.g, p.b});
      } else {
        // Keeps the top five bits of each channel, red highest, with the top bit of the word zero.
        // For {200, 30, 30} the fives are 25, 3 and 3, so the word is 0x6463, written as 64 63 in
        // a big-endian movie and 63 64 in a little-endian one.
        const uint16_t word = uint16_t((p.r >> 3) << 10 | (p.g >> 3) << 5 | (p.b >> 3));
        if (order == ByteOrder::kBig) {
          out.insert(out.end(), {uint8_t(word >> 8), uint8_t(word)});
        } else {
          out.insert(out.end(), {uint8_t(word), uint8_t(word >> 8)});
        }
      }
    }
    if ((out.size() - rowStart) % 2) out.push_back(0);
  }
  return out;
}

// What a depth's pixels hold of the image: 5 bits a channel at depth 16.
Rgb AsStored(Rgb p, int depth) {
  if (depth == 32) return p;
  // Widens five bits back to eight by repeating the top ones at the bottom, so that 0 stays 0 and
  // 31 becomes 255. A red of 200 is stored as 25 and comes back as 200 | 6 = 206.
  auto five = [](uint8_t v) { return uint8_t((v >> 3) << 3 | (v >> 3) >> 2); };
  return {five(p.r), five(p.g), five(p.b)};
}

// Peak signal-to-noise ratio in decibels between the image the bitmap really held and the decoded
// JPEG. The source goes through AsStored first, so the precision lost at depth 16 is not charged
// to the JPEG. Three bytes are read for each source pixel, so the decoded image must have at least
// as many pixels as the source.
double Psnr(const std::vector<Rgb>& source, int depth, const hostkit::JpegImage& jpeg) {
  double squared = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const Rgb s = AsStored(source[i], depth);
    const uint8_t* d = &jpeg.rgb[3 * i];
    for (int c = 0; c < 3; ++c) {
      const double e = double((&s.r)[c]) - d[c];
      squared += e * e;
    }
  }
  // The mean is over channel samples, three to a pixel. A mean squared error of 65.025 gives 65025
  // / 65.025 = 1000, which is 30 dB; identical images would divide by zero and are given 99
  // instead.
  const double mse = squared / (3.0 * double(source.size()));
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The properties of a bitmap member that asks for JPEG by its own setting, at quality 75, and so
// does not depend on what the movie's configuration says.
PropertyList Jpeg75(int w, int h, int depth) {
  return {{"width", w}, {"height", h}, {"depth", depth}, {"imageCompression", Sym{"Jpeg"}}, {"imageQuality", 75}};
}

// Two members ask for JPEG with the same properties and differ only in their pixels, so the
// different outcomes can come only from comparing sizes: noise and gradients favour the JPEG, two
// flat areas compress better as a bitmap. Each byte order is run at both depths, because Bitd lays
// out depth 16 differently in each.
TEST_F(E2ETest, PhotographsBecomeJpegAndFlatBitmapsStayBitmaps) {
  constexpr int kW = 96, kH = 64;
  const std::vector<Rgb> photo = Photo(kW, kH);
  std::vector<Rgb> flat(size_t(kW) * kH, Rgb{200, 30, 30});
  // The upper half becomes blue and the lower half stays red, which leaves long runs of equal
  // pixels.
  for (size_t i = 0; i < flat.size() / 2; ++i) flat[i] = Rgb{20, 20, 220};
  for (ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    for (int depth : {32, 16}) {
      SCOPED_TRACE(std::string(order == ByteOrder::kBig ? "big" : "little") + "-endian, depth " +
                   std::to_string(depth));
      MovieBuilder b(order);
      const int32_t lib = b.AddCastLib("Internal", 2000);
      const MemberRef p = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, depth));
      const int32_t photoIndex = b.AddMemberChunk(p, "BITD", Bitd(photo, kW, kH, depth, order));
      const MemberRef f = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, depth));
      const int32_t flatIndex = b.AddMemberChunk(f, "BITD", Bitd(flat, kW, kH, depth, order));
      b.SetScoreOrder({p, f});
      // All four passes share one fixture, so the references to the movie of the pass before are
      // let go before the next one is opened.
      castLib_.Reset();
      movie_.Reset();
      Open(b.Build());
      Bytes out;
      ASSERT_EQ(Compress(&out), kOk);
      const container::VerifyReport report = VerifyBytes(out);
      EXPECT_TRUE(report.ok());
      ASSERT_NE(report.Find(photoIndex), nullptr);
      // The stored chunk no longer has the source's bytes, so the report gives a reason for the
      // difference; report.ok() above accepts it as a rightful one.
      EXPECT_EQ(report.Find(photoIndex)->reason, container::Reason::kBitmapAsJpeg);
      EXPECT_EQ(report.Find(flatIndex)->status, container::ChunkStatus::kEqual);  // stays "BITD"

      container::Container c;
      ASSERT_TRUE(container::Container::OpenBytes(out, &c).ok());
      // The chunk keeps the index it had in the movie and only its tag changes, which is why the
      // source's index finds the JPEG here.
      EXPECT_EQ(c.Find(photoIndex)->tag, MakeTag("ediM"));
      Bytes jpegBytes;
      ASSERT_TRUE(c.ExpandChunk(photoIndex, &jpegBytes).ok());
      hostkit::JpegImage jpeg;
      std::string error;
      ASSERT_EQ(hostkit::DecodeJpeg(jpegBytes.data(), jpegBytes.size(), &jpeg, &error), kOk) << error;
      EXPECT_EQ(jpeg.width, uint32_t(kW));
      EXPECT_EQ(jpeg.height, uint32_t(kH));
      EXPECT_FALSE(jpeg.progressive);
      // Measured against the pixels as the depth stores them. 30 dB allows a root mean square
      // error of about 8 in 255, enough to catch swapped channels or a wrong byte order while
      // leaving room for JPEG loss.
      EXPECT_GT(Psnr(photo, depth, jpeg), 30.0);
      std::printf("depth %d %s: bitmap %u bytes, JPEG %zu bytes stored, PSNR %.1f dB\n", depth,
                  order == ByteOrder::kBig ? "big" : "little", model_->ChunkAt(photoIndex)->size(), jpegBytes.size(),
                  Psnr(photo, depth, jpeg));
      // The member record now says its bitmap is JPEG.
      Bytes record;
      // The record's index comes from the source movie and is looked up in the output. The
      // format's name is searched for in the raw bytes, so the check does not depend on where in
      // the record it stands.
      ASSERT_TRUE(c.ExpandChunk(model_->FindMember(p)->recordIndex, &record).ok());
      const std::string text(record.begin(), record.end());
      EXPECT_NE(text.find("kTavCfFormat_JPEG"), std::string::npos);
    }
  }
}

// A format key the host's registry does not know matches no member, not
// even one of no media format: such a bitmap asking for JPEG still becomes
// a JPEG rather than being stored as compressed sound would be.
class UnknownFormatTest : public E2ETest {
 protected:
  UnknownFormatTest() : E2ETest({.moveHandlesOnUnlock = true, .unknownFormatKeys = {"kTavCfFormat_MPEG3"}}) {}
};

TEST_F(UnknownFormatTest, AnUnknownKeyMatchesNoFormatNotEvenNone) {
  constexpr int kW = 64, kH = 48;
  MovieBuilder b;
  const MemberRef p = b.AddMember(b.AddCastLib("L", 2000), MemberType::kBitmap, Jpeg75(kW, kH, 32));
  // At depth 32 Bitd writes single bytes and ignores the order it is given, so the order passed
  // here need not match the builder's.
  const int32_t index = b.AddMemberChunk(p, "BITD", Bitd(Photo(kW, kH), kW, kH, 32, ByteOrder::kBig));
  b.SetScoreOrder({p});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(out, &c).ok());
  ASSERT_EQ(c.Find(index)->tag, MakeTag("ediM"));
  Bytes jpegBytes;
  ASSERT_TRUE(c.ExpandChunk(index, &jpegBytes).ok());
  hostkit::JpegImage jpeg;
  std::string error;
  EXPECT_EQ(hostkit::DecodeJpeg(jpegBytes.data(), jpegBytes.size(), &jpeg, &error), kOk) << error;
}

// The JPEG is made by the first JPEG codec in the host's order: one that
// writes nothing, first, leaves the bitmap as it is; after the host's own, it
// is never asked.
class JpegCodecOrderTest : public E2ETest, public ::testing::WithParamInterface<int> {
 protected:
  // GetParam can be used while the bases are still being built, because googletest keeps the
  // parameter in static storage and sets it before it creates the test object.
  JpegCodecOrderTest() : E2ETest({.moveHandlesOnUnlock = true, .decliningJpegCodecAt = GetParam()}) {}
};

TEST_P(JpegCodecOrderTest, TheFirstJpegCodecMakesTheJpeg) {
  constexpr int kW = 64, kH = 48;
  MovieBuilder b;
  const MemberRef p = b.AddMember(b.AddCastLib("L", 2000), MemberType::kBitmap, Jpeg75(kW, kH, 32));
  const int32_t index = b.AddMemberChunk(p, "BITD", Bitd(Photo(kW, kH), kW, kH, 32, ByteOrder::kBig));
  b.SetScoreOrder({p});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(out, &c).ok());
  // At 0 the declining codec comes first and its empty result leaves the "BITD" in place, with no
  // second codec tried. At 1 the host's own codec comes before it and makes the JPEG.
  EXPECT_EQ(c.Find(index)->tag, MakeTag(GetParam() == 0 ? "BITD" : "ediM"));
}

INSTANTIATE_TEST_SUITE_P(DecliningCodecAt, JpegCodecOrderTest, ::testing::Values(0, 1));

// Which media chunks of a member are written, by the member's format.
TEST_F(E2ETest, MembersKeepTheMediaTheirFormatNames) {
  // One row is a member's format and whether it holds an "ediM", followed by what the output must
  // contain. The rows amount to one rule: with one of the five formats and an "ediM" present, only
  // the "ediM" is kept; otherwise the "BITD" and "snd " are kept and any "ediM" is dropped.
  struct Case {
    const char* format;  // "" for none
    bool withEmbedded;   // the member also holds an "ediM"
    bool bitdKept, sndKept, ediMKept;
    // Checked only where the "ediM" is kept: true means it goes through the null compressor, as
    // for KPA and MPEG3, and false that it is compressed.
    bool ediMStoredAsIs;
  };
  const Case cases[] = {
      {"", true, true, true, false, false},
      {"kTavCfFormat_JPEG", true, false, false, true, false},
      {"kTavCfFormat_JPEG", false, true, true, false, false},
      {"kTavCfFormat_KPA", true, false, false, true, true},
      {"kTavCfFormat_MPEG3", true, false, false, true, true},
      {"kTavCfFormat_MPEG4", true, false, false, true, false},
      {"kTavCfFormat_AAC", true, false, false, true, false},
      {"kTavCfFormat_ReadBitd", true, true, true, false, false},  // a format none of the five
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("format '") + c.format + (c.withEmbedded ? "' with ediM" : "' without ediM"));
    MovieBuilder b;
    const int32_t lib = b.AddCastLib("L", 2000);
    PropertyList props = {{"width", 4}, {"height", 4}, {"depth", 8}};
    if (*c.format != '\0') props.push_back(Property("mediaFormat", Sym{c.format}));
    // The member's type and its other properties are the same in each row, so the format and the
    // "ediM" alone decide the result.
    const MemberRef m = b.AddMember(lib, MemberType::kOther, props);
    const int32_t bitd = b.AddMemberChunk(m, "BITD", Noise(16, 1));
    const int32_t snd = b.AddMemberChunk(m, "snd ", Noise(300, 2));
    // -1 marks a row without an "ediM" and skips the checks on it below.
    const int32_t edim = c.withEmbedded ? b.AddMemberChunk(m, "ediM", Noise(900, 3)) : -1;
    b.SetScoreOrder({m});
    castLib_.Reset();
    movie_.Reset();
    Open(b.Build());
    Bytes out;
    ASSERT_EQ(Compress(&out), kOk);
    EXPECT_TRUE(VerifyBytes(out).ok());
    container::Container con;
    ASSERT_TRUE(container::Container::OpenBytes(out, &con).ok());
    // A media chunk that is left out has no entry in the container at all, so Find gives null for
    // it.
    EXPECT_EQ(con.Find(bitd) != nullptr, c.bitdKept);
    EXPECT_EQ(con.Find(snd) != nullptr, c.sndKept);
    if (edim != -1) {
      // An assertion rather than an expectation, because the lines below use the entry that Find
      // returns.
      ASSERT_EQ(con.Find(edim) != nullptr, c.ediMKept);
      if (c.ediMKept) {
        const std::string& name = con.compressors().at(size_t(con.Find(edim)->compressorIndex)).name;
        EXPECT_EQ(name == kNullCompressorName, c.ediMStoredAsIs) << name;
      }
    }
  }
}

// The JPEG quality a bitmap member asks for, read through the module's own
// operation.
TEST_F(E2ETest, TheQualityComesFromTheMemberOrTheMovie) {
  struct Case {
    int32_t depth;
    const char* setting;
    int32_t quality;
    const char* movieSetting;
    int32_t movieQuality;
    uint32_t expected;
  };
  const Case cases[] = {
      {8, "Jpeg", 75, "Standard", 0, 252},      {16, "Jpeg", 75, "Standard", 0, 75},
      {32, "Jpeg", 0, "Standard", 0, 0},        {32, "Jpeg", 100, "Standard", 0, 100},
      {32, "Jpeg", 101, "Standard", 0, 252},    {32, "Jpeg", -1, "Standard", 0, 252},
      {32, "Standard", 75, "Jpeg", 40, 252},    {32, "Gif", 75, "Jpeg", 40, 252},
      {32, "MovieSetting", 75, "Jpeg", 40, 40}, {32, "MovieSetting", 75, "Standard", 40, 252},
      {32, "MovieSetting", 75, "Gif", 40, 252}, {32, "Other", 75, "Jpeg", 40, 252},
  };
  for (const Case& c : cases) {
    MovieBuilder b;
    b.SetConfig(Property("movieImageCompression", Sym{c.movieSetting}));
    b.SetConfig(Property("movieimageQuality", c.movieQuality));
    const int32_t lib = b.AddCastLib("L", 2000);
    const MemberRef m =
        b.AddMember(lib, MemberType::kBitmap,
                    {{"depth", c.depth}, {"imageCompression", Sym{c.setting}}, {"imageQuality", c.quality}});
    b.SetScoreOrder({m});
    castLib_.Reset();
    movie_.Reset();
    Open(b.Build());
    // GetJpegQuality belongs to the module's concrete class, so the test casts the object down to
    // it instead of going through a whole Compress.
    auto* table = static_cast<FileCompressTable*>(compress_.get());
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
    // Starts a run by hand, so that the table has the movie whose settings GetJpegQuality may
    // need. Nothing is compressed; EndRun below closes the run before the next row opens another
    // movie.
    ASSERT_EQ(table->BeginRun(movie_.get(), nullptr, nullptr, output.get(), nullptr), kOk);
    Ref<HostMember> member;
    ASSERT_EQ(movie_->GetMember(m, member.put()), kOk);
    EXPECT_EQ(table->GetJpegQuality(member.get()), c.expected)
        << "depth " << c.depth << ", " << c.setting << " " << c.quality << ", movie " << c.movieSetting << " "
        << c.movieQuality;
    EXPECT_EQ(table->GetJpegQuality(nullptr), 252u);
    // The member's reference is given up while the run and its movie are still there, not when the
    // next row replaces them.
    member.Reset();
    table->EndRun();
  }
}

// A general compressor whose output length a test sets: JPEG input (it
// starts with FF D8) gives `jpeg` bytes, anything else `other` bytes.
class SizingCompressor final : public hostkit::Object<ITavGeneralCompressor> {
 public:
  SizingCompressor(hostkit::Accounting& a, uint32_t jpeg, uint32_t other) : Object(a), jpeg_(jpeg), other_(other) {}
  // Peek leaves the bytes in the stream. If fewer than two can be had, `got` is not 2 and the
  // input counts as something other than JPEG. Answering "done" straight away leaves all output to
  // Finish.
  Result Begin(ITavStream* in, ITavStream*) override {
    uint8_t head[2] = {};
    uint32_t got = 0;
    in->Peek(head, 2, &got);
    isJpeg_ = got == 2 && head[0] == 0xFF && head[1] == 0xD8;
    return kErrCompressDone;
  }
  Result Continue(ITavStream*, ITavStream*) override { return kErrCompressDone; }
  Result Finish(ITavStream*, ITavStream* out, TavId* id) override {
    // Parentheses, not braces: this makes that many bytes of 0x55, where braces would make a list
    // of two bytes. The length depends only on the kind of input, never on its size.
    const Bytes bytes(isJpeg_ ? jpeg_ : other_, 0x55);
    *id = TavId{0x5151, 1, 1, {1}};
    return out->Write(bytes.data(), uint32_t(bytes.size()), nullptr);
  }
  Result Abort() override { return kOk; }
  Result GetCompressorName(const TavId&, char* name) override {
    // Writes seven bytes with the terminator, so the caller's buffer must hold at least that. It
    // is the same name as the registry entry gives.
    std::strcpy(name, "sizing");
    return kOk;
  }

 private:
  uint32_t jpeg_, other_;
  bool isJpeg_ = false;
};

// Calls the size comparison directly, with a compressor that fixes both sizes. The JPEG always
// comes to 1000 bytes and the bitmap to 1000, 999 or 1001; the JPEG must be kept for 1000 and 1001
// and given up only for 999, so a tie goes to the JPEG.
TEST_F(E2ETest, EqualSizesKeepTheJpeg) {
  constexpr int kW = 32, kH = 32;
  for (int delta : {0, -1, 1}) {
    SCOPED_TRACE("compressed bitmap = compressed JPEG " + std::to_string(delta));
    // Each delta gets a fresh host, so the compressor registered for the last one is gone. The
    // calls stay paired: googletest has already called SetUp once before the body and calls
    // TearDown once after it.
    TearDown();
    SetUp();
    const TavId clsid{0x51515151, 2, 2, {2}};
    // The factory runs later, when the host creates the class, so `delta` is captured by value.
    // QueryInterface takes the caller's reference and Release then drops the one from creation; if
    // the interface is refused, that Release frees the object.
    host().RegisterClass(clsid, [this, delta](const TavId& iid, void** out) {
      auto* c = new SizingCompressor(host().accounting(), 1000, uint32_t(1000 + delta));
      const Result r = c->QueryInterface(iid, out);
      c->Release();
      return r;
    });
    HostAttributes* entry = nullptr;
    ASSERT_EQ(host().registry()->AddEntry(nullptr, clsid, kIID_ITavGeneralCompressor, &entry), kOk);
    const int32_t level = 99, speed = 1;
    entry->SetValue(kAttrInteger, &level, 4, "CompressLevel");
    entry->SetValue(kAttrInteger, &speed, 4, "Speed");
    entry->SetValue(kAttrString, "sizing", 0, "Name");

    MovieBuilder b;
    const int32_t lib = b.AddCastLib("L", 2000);
    const MemberRef m = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, 32));
    const int32_t index = b.AddMemberChunk(m, "BITD", Bitd(Photo(kW, kH), kW, kH, 32, ByteOrder::kBig));
    b.SetScoreOrder({m});
    Open(b.Build());
    auto* table = static_cast<FileCompressTable*>(compress_.get());
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
    ASSERT_EQ(table->BeginRun(movie_.get(), nullptr, nullptr, output.get(), nullptr), kOk);
    // The run's file number, as the driver would set it.
    Ref<TavObject> block;
    ASSERT_EQ(tav::QueryInterfaceOf(compress_, block.put()), kOk);
    // BeginRun is called here without the driver around it, so the test reaches into the run's
    // state to fill in the one value it still needs for the comparison.
    RunState& s = StateOf(block.get());
    ASSERT_EQ(s.movieAccess->GetProperty(kPropMovieFileId, movie_.get(), nullptr, nullptr, &s.movieFileId, 4), kOk);
    bool keep = false;
    EXPECT_EQ(table->CompareJpegSize(index, &m, &keep), kOk);
    EXPECT_EQ(keep, delta >= 0);
    // Set back to false so that the second answer must be written by the call and cannot be left
    // over from the first.
    keep = false;
    // With an index of -1 there is no bitmap chunk to compare against, and the JPEG is kept.
    EXPECT_EQ(table->CompareJpegSize(-1, &m, &keep), kOk);
    EXPECT_TRUE(keep);
    table->EndRun();
  }
}

// The movie joins the two media paths in one run: a depth 16 bitmap that goes through the JPEG
// trial, and a sound whose MPEG3 "ediM" is stored unchanged while its "snd " is left out.
TEST_F(E2ETest, EveryFaultFailsAJpegRunCleanly) {
  constexpr int kW = 40, kH = 24;
  MovieBuilder b(ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("L", 2000);
  const MemberRef p = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, 16));
  b.AddMemberChunk(p, "BITD", Bitd(Photo(kW, kH), kW, kH, 16, ByteOrder::kLittle));
  const MemberRef s = b.AddMember(lib, MemberType::kSound, {{"mediaFormat", Sym{"kTavCfFormat_MPEG3"}}});
  b.AddMemberChunk(s, "snd ", Noise(200, 1));
  b.AddMemberChunk(s, "ediM", Noise(500, 2));
  b.SetScoreOrder({p, s});
  Open(b.Build());
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  using hostkit::FaultKind;
  const int swept = SweepFaults({FaultKind::kBlockAlloc, FaultKind::kHandleAlloc, FaultKind::kHandleResize,
                                 FaultKind::kFileRead, FaultKind::kFileWrite, FaultKind::kCompressor},
                                false, [&](Result r, const Bytes& out, const std::string& label) {
                                  // A failed size test only keeps the bitmap; every other fault fails.
                                  if (r == kOk) {
                                    // A run that succeeds in spite of a fault may differ from the
                                    // clean one, since the bitmap can stay a bitmap, so it is
                                    // verified against the movie and not compared with `clean`.
                                    EXPECT_TRUE(VerifyBytes(out).ok()) << label;
                                  }
                                });
  Bytes again;
  ASSERT_EQ(Compress(&again), kOk);
  EXPECT_EQ(again, clean);
  std::printf("JPEG run fault points swept: %d\n", swept);
  // A lower limit on the count, so that a sweep which reaches hardly any fault points cannot pass
  // unnoticed.
  EXPECT_GT(swept, 30);
}

// Bytes in memory that count how many of them are read, either way.
class CountingSource final : public hostkit::ByteSource {
 public:
  explicit CountingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  // Passes on to ReadShared, so both ways of reading add to the same count.
  Result Read(uint64_t offset, void* dest, size_t n) override { return ReadShared(offset, dest, n); }
  Result ReadShared(uint64_t offset, void* dest, size_t n) const override {
    // The range is checked before the copy, and a refused read adds nothing to the count.
    if (!hostkit::InRange(offset, n, bytes_.size())) return kErrBadParameter;
    std::memcpy(dest, bytes_.data() + offset, n);
    read_ += n;
    return kOk;
  }
  uint64_t read() const { return read_; }

 private:
  Bytes bytes_;
  // Mutable because ReadShared is const, and atomic so that reads made at the same time lose no
  // counts.
  mutable std::atomic<uint64_t> read_{0};
};

// The size trial encodes the JPEG and compresses the bitmap; the writing
// takes whichever it chose from the trial instead of making it again, so a
// bitmap's bytes are read twice, not three times.
TEST_F(E2ETest, TheWritingReusesWhatTheJpegTrialMade) {
  constexpr int kW = 200, kH = 150;
  const std::vector<Rgb> photo = Photo(kW, kH);
  // A single colour throughout, so the compressed bitmap is smaller than the JPEG and the trial
  // chooses the bitmap.
  const std::vector<Rgb> flat(size_t(kW) * kH, Rgb{200, 30, 30});
  MovieBuilder b(ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const MemberRef p = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, 32));
  // The test keeps its own pointer to the source after the builder takes it, to read the count
  // when the run is over.
  auto photoBytes = std::make_shared<CountingSource>(Bitd(photo, kW, kH, 32, ByteOrder::kBig));
  const int32_t photoIndex = b.AddMemberChunk(p, "BITD", photoBytes);
  const MemberRef f = b.AddMember(lib, MemberType::kBitmap, Jpeg75(kW, kH, 32));
  auto flatBytes = std::make_shared<CountingSource>(Bitd(flat, kW, kH, 32, ByteOrder::kBig));
  const int32_t flatIndex = b.AddMemberChunk(f, "BITD", flatBytes);
  b.SetScoreOrder({p, f});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  // Twice and a byte or two: the compressor peeks at a chunk's first byte.
  EXPECT_LE(photoBytes->read(), 2 * photoBytes->size() + 2) << "the JPEG is encoded once";
  // The bitmap has 200 * 150 * 4 = 120000 bytes, so up to 240002 may be read: one pass to encode
  // the JPEG and one to compress the bitmap. Making the chosen form again would take a third pass,
  // 360000 in all.
  EXPECT_LE(flatBytes->read(), 2 * flatBytes->size() + 2) << "the bitmap is compressed once";
  const container::VerifyReport report = VerifyBytes(out);
  EXPECT_EQ(report.Find(photoIndex)->reason, container::Reason::kBitmapAsJpeg);
  EXPECT_EQ(report.Find(flatIndex)->status, container::ChunkStatus::kEqual);

  // The next run keeps nothing of this one's trials, and writes the same.
  const uint64_t before = photoBytes->read();
  Bytes again;
  ASSERT_EQ(Compress(&again), kOk);
  EXPECT_EQ(again, out);
  // The lower bound is the opposite check to the one above: a second run that reused the first
  // one's results would read less than two full passes.
  EXPECT_GE(photoBytes->read() - before, 2 * photoBytes->size());
}

}  // namespace
}  // namespace zorb::e2e
