// The media-format class as the module reaches it: created through the
// class table, its codec catalog, format infos, the bitmap reader and the
// JPEG writer.
#include "hostkit/media/media_format.h"

#include <cmath>
#include <csetjmp>
#include <optional>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/media/format_registry.h"
#include "hostkit/media/image.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/registry/attributes.h"

// jpeglib.h uses FILE and size_t without declaring them.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace hostkit {
namespace {

using Bytes = std::vector<uint8_t>;

// Comparable, so that whole decoded pictures can be checked as vectors.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// What a decoder that knows nothing of ours reads from a JPEG header.
struct JpegHeader {
  // Stays false when libjpeg reports an error before the header is complete.
  bool read = false;
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = false;
};

// pub must stay the first member: libjpeg knows only a pointer to it, and JumpOnError casts that
// pointer back to the whole struct to find the jump buffer.
struct JumpErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// error_exit must not return to libjpeg, and the library's default one ends the process. Jumping
// back turns a bad file into an ordinary test failure.
void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<JumpErrors*>(info->err)->jump, 1); }

// Parses only as far as the header and decodes no pixels. The bytes must outlive the call, since
// jpeg_mem_src reads them in place.
JpegHeader ReadJpegHeader(const Bytes& jpeg) {
  JumpErrors errors{};
  jpeg_decompress_struct info{};
  // The error manager has to be in place before jpeg_create_decompress, which can already report
  // errors through it.
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = JumpOnError;
  JpegHeader header;
  // setjmp gives 0 on the first pass and 1 after JumpOnError, which skips the rest of the block.
  // header is assigned after the last call that can jump, so a jump leaves it at its defaults.
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    header = JpegHeader{true, info.image_width, info.image_height, info.progressive_mode != 0};
  }
  // Reached on both paths, so libjpeg's memory is released after an error too.
  jpeg_destroy_decompress(&info);
  return header;
}

// A smooth depth-32 gradient (A, R, G, B per pixel) and its RGB pixels.
struct Gradient {
  Bytes bitd;
  Bytes rgb;
};

// Both sides must be at least 2, because side - 1 is a divisor. Red grows with x, green with y and
// blue along the diagonal; at width 64, x = 32 gives 32 * 255 / 63 = 129 and x = 63 gives 255.
Gradient MakeGradient(uint32_t width, uint32_t height) {
  Gradient g;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto r = static_cast<uint8_t>(x * 255 / (width - 1));
      const auto gr = static_cast<uint8_t>(y * 255 / (height - 1));
      const auto b = static_cast<uint8_t>((x + y) * 255 / (width + height - 2));
      // The A byte is a constant with no counterpart in rgb, so a decoder that let it leak into a
      // colour would show up.
      g.bitd.insert(g.bitd.end(), {0x5A, r, gr, b});
      g.rgb.insert(g.rgb.end(), {r, gr, b});
    }
  }
  return g;
}

// Peak signal-to-noise ratio in decibels; higher means closer. b needs at least as many bytes as
// a. An error of 8 on every byte gives a mean square of 64 and 10 * log10(65025 / 64), about 30.1.
// Equal inputs divide by zero and give infinity.
double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

class MediaFormatTest : public testing::HostTest {
 protected:
  template <class I>
  tav::Ref<I> Create() {
    tav::Ref<I> object;
    EXPECT_EQ(tav::CreateInstanceOf(host_.callback(), tav::kCLSID_MediaFormat, object.put()), tav::kOk);
    return object;
  }

  // The stream shares the host's fault settings, which lets a test make reads, seeks or writes
  // fail from outside.
  tav::Ref<tav::HostOutputStream> Stream(const Bytes& bytes = {}) {
    return tav::Ref<tav::HostOutputStream>(ByteStream::New(host_.accounting(), host_.faults(), bytes));
  }

  // Every codec an enumerator gives, with its format number.
  static std::vector<uint32_t> Formats(tav::HostEnumerator* codecs) {
    // Reads from the enumerator's current position to its end, so a caller needs Reset before
    // using it again.
    std::vector<uint32_t> formats;
    for (;;) {
      tav::Ref<tav::ITavUnknown> item;
      if (codecs->Next(1, item.put(), nullptr) != tav::kOk) break;
      uint32_t format = 0;
      // The cast holds because the callers asked for their enumerators with kIID_HostCodec.
      EXPECT_EQ(static_cast<tav::HostCodec*>(item.get())->GetFormat(&format, nullptr), tav::kOk);
      formats.push_back(format);
    }
    return formats;
  }

  // The module's path to a reader image: describe the data, take the
  // codecs able to read it, open a reader, set its size and depth. The
  // test's own references on the stream and the info are gone afterwards.
  tav::Ref<tav::HostImage> ReadBitmap(const Bytes& bitd, int32_t width, int32_t height, int32_t depth,
                                      std::optional<bool> bigEndian = std::nullopt) {
    // None of these steps checks the data against the size and depth: a layout that does not fit
    // still gets through with kOk, and the failure appears when the pixels are opened.
    auto factory = Create<tav::HostFormatInfoFactory>();
    auto catalog = Create<tav::HostCodecCatalog>();
    tav::Ref<tav::HostFormatInfo> info;
    EXPECT_EQ(factory->NewFormatInfo(info.put()), tav::kOk);
    const tav::StreamDescriptor descriptor{static_cast<uint16_t>(kFormatBitmap), 0, {0, 1, -1, 0}};
    EXPECT_EQ(factory->DescribeStream(info.get(), &descriptor, Stream(bitd).get()), tav::kOk);
    tav::Ref<tav::HostEnumerator> codecs;
    EXPECT_EQ(catalog->EnumerateCodecsFor(info.get(), 1, tav::kIID_HostCodec, codecs.put()), tav::kOk);
    tav::Ref<tav::ITavUnknown> codec;
    // The first codec is enough, as only one reads the bitmap format.
    EXPECT_EQ(codecs->Next(1, codec.put(), nullptr), tav::kOk);
    tav::Ref<tav::HostImage> image;
    EXPECT_EQ(static_cast<tav::HostCodec*>(codec.get())->OpenReader(info.get(), image.put()), tav::kOk);
    tav::Ref<tav::HostAttributes> attributes;
    EXPECT_EQ(image->GetAttributes(attributes.put()), tav::kOk);
    EXPECT_EQ(attributes->SetValue(tav::kAttrInteger, &width, 0, kKeyWidth), tav::kOk);
    EXPECT_EQ(attributes->SetValue(tav::kAttrInteger, &height, 0, kKeyHeight), tav::kOk);
    EXPECT_EQ(attributes->SetValue(tav::kAttrInteger, &depth, 0, kKeyDepth), tav::kOk);
    // Left unset without a value, so that a test can see the reader's default byte order.
    if (bigEndian) {
      EXPECT_EQ(SetFlag(attributes.get(), kKeyBigEndian, *bigEndian), tav::kOk);
    }
    EXPECT_EQ(image->SetAttributes(attributes.get()), tav::kOk);
    return image;
  }

  // The decoded pixels, or the failure of the decode.
  static tav::Result Pixels(tav::HostImage* image, std::vector<Rgb>* pixels) {
    // On failure the caller's vector keeps its old content, because it is cleared only once the
    // rows are open.
    std::unique_ptr<PixelRows> rows;
    const tav::Result r = AsImage(image)->OpenPixels(&rows);
    if (r != tav::kOk) return r;
    // One row of three bytes per pixel, reused for each y. Widening before the multiplication
    // keeps the product in size_t.
    Bytes row(size_t{rows->width()} * 3);
    pixels->clear();
    for (uint32_t y = 0; y < rows->height(); ++y) {
      rows->Row(y, row.data());
      for (size_t i = 0; i < row.size(); i += 3) pixels->push_back(Rgb{row[i], row[i + 1], row[i + 2]});
    }
    return tav::kOk;
  }

  // The module's path to a JPEG: the first codec of the JPEG format, a
  // writer over the source, its quality and interlace flag set.
  tav::Ref<tav::HostImage> JpegWriter(tav::HostImage* source, int32_t quality, uint8_t interlaced = 0) {
    auto catalog = Create<tav::HostCodecCatalog>();
    tav::Ref<tav::HostEnumerator> codecs;
    EXPECT_EQ(catalog->EnumerateCodecs(1, tav::kIID_HostCodec, codecs.put()), tav::kOk);
    tav::Ref<tav::ITavUnknown> item;
    uint32_t format = 0;
    // The catalog gives the bitmap reader first, so the loop normally stops on its second turn
    // with item holding the JPEG codec. Without a JPEG codec, format would keep the last number
    // seen and the check below would fail.
    while (codecs->Next(1, item.put(), nullptr) == tav::kOk) {
      static_cast<tav::HostCodec*>(item.get())->GetFormat(&format, nullptr);
      if (format == kFormatJpeg) break;
    }
    EXPECT_EQ(format, kFormatJpeg);
    tav::Ref<tav::HostImage> writer;
    // The source is not decoded here. A writer opens even over an undecodable image, and WriteTo
    // is what reports the problem.
    EXPECT_EQ(static_cast<tav::HostCodec*>(item.get())->OpenWriter(source, writer.put()), tav::kOk);
    tav::Ref<tav::HostAttributes> attributes;
    EXPECT_EQ(writer->GetAttributes(attributes.put()), tav::kOk);
    // The size given here is 4, while ReadBitmap passes 0 for the same type; integers are accepted
    // with either.
    EXPECT_EQ(attributes->SetValue(tav::kAttrInteger, &quality, 4, kKeyQuality), tav::kOk);
    EXPECT_EQ(attributes->SetValue(tav::kAttrFlag, &interlaced, 1, kKeyInterlaced), tav::kOk);
    EXPECT_EQ(writer->SetAttributes(attributes.get()), tav::kOk);
    return writer;
  }

  // Runs the whole chain from raw bitmap to file bytes: reader, writer over it, then a fresh
  // stream. The result is a copy, so it outlives the stream.
  Bytes Jpeg(const Gradient& g, uint32_t width, uint32_t height, int32_t quality, uint8_t interlaced = 0) {
    auto reader = ReadBitmap(g.bitd, static_cast<int32_t>(width), static_cast<int32_t>(height), 32);
    auto writer = JpegWriter(reader.get(), quality, interlaced);
    auto out = Stream();
    EXPECT_EQ(out->Open(tav::kStreamModeWrite, tav::kOpenOptionStream), tav::kOk);
    EXPECT_EQ(writer->WriteTo(out.get()), tav::kOk) << AsImage(writer.get())->lastError();
    out->Close();
    return static_cast<ByteStream*>(out.get())->data();
  }
};

TEST_F(MediaFormatTest, OneObjectAnswersTheThreeInterfaces) {
  auto catalog = Create<tav::HostCodecCatalog>();
  tav::Ref<tav::HostFormatRegistry> registry;
  // The second interface is asked from the first and the third from the second, so each has to
  // lead on to the next.
  ASSERT_EQ(tav::QueryInterfaceOf(catalog, registry.put()), tav::kOk);
  tav::Ref<tav::HostFormatInfoFactory> factory;
  ASSERT_EQ(tav::QueryInterfaceOf(registry, factory.put()), tav::kOk);
  uint32_t format = 0;
  EXPECT_EQ(registry->LookupFormat("kTavCfFormat_ReadBitd", &format), tav::kOk);
  EXPECT_EQ(format, kFormatBitmap);
  // Codecs come from the catalog's enumerators; the class itself refuses this interface and clears
  // the pointer.
  void* codec = &codec;
  EXPECT_EQ(host_.callback()->CreateInstance(tav::kCLSID_MediaFormat, tav::kIID_HostCodec, &codec), tav::kErrNotFound);
  EXPECT_EQ(codec, nullptr);
}

TEST_F(MediaFormatTest, CatalogListsTheReaderThenTheWriter) {
  auto catalog = Create<tav::HostCodecCatalog>();
  tav::Ref<tav::HostEnumerator> codecs;
  ASSERT_EQ(catalog->EnumerateCodecs(1, tav::kIID_HostCodec, codecs.put()), tav::kOk);
  EXPECT_EQ(Formats(codecs.get()), (std::vector<uint32_t>{kFormatBitmap, kFormatJpeg}));

  // Only a non-null marker that is never dereferenced. Formats has drained the enumerator, so this
  // Next has nothing to give and must clear both outputs.
  tav::ITavUnknown* item = reinterpret_cast<tav::ITavUnknown*>(&codecs);
  uint32_t fetched = 9;
  EXPECT_EQ(codecs->Next(1, &item, &fetched), tav::kErrEndOfStream);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(fetched, 0u);
  // Rewinds to the first codec, which the next call returns again.
  ASSERT_EQ(codecs->Reset(), tav::kOk);
  tav::Ref<tav::ITavUnknown> first;
  ASSERT_EQ(codecs->Next(1, first.put(), &fetched), tav::kOk);
  EXPECT_EQ(fetched, 1u);
  auto* reader = static_cast<tav::HostCodec*>(first.get());
  uint32_t format = 0;
  uint32_t flags = 0;
  EXPECT_EQ(reader->GetFormat(&format, &flags), tav::kOk);
  EXPECT_EQ(flags, kCodecReads);
  tav::Ref<tav::HostImage> image;
  // The bitmap codec only reads, and says so in its result even though the source is null.
  EXPECT_EQ(reader->OpenWriter(nullptr, image.put()), tav::kErrNotHandled);
  // The refused call also empties the Ref, which held a working enumerator until now.
  EXPECT_EQ(catalog->EnumerateCodecs(2, tav::kIID_HostCodec, codecs.put()), tav::kErrBadParameter);
  EXPECT_FALSE(codecs);
}

TEST_F(MediaFormatTest, EnumerateCodecsForGivesTheCodecsThatReadTheDescription) {
  auto catalog = Create<tav::HostCodecCatalog>();
  auto factory = Create<tav::HostFormatInfoFactory>();
  // The first row leaves the info without any description, which matches no reader and is still
  // not an error.
  const struct {
    std::optional<uint32_t> described;
    std::vector<uint32_t> readers;
  } cases[] = {
      {std::nullopt, {}}, {kFormatBitmap, {kFormatBitmap}}, {kFormatJpeg, {}},  // the JPEG codec only writes
  };
  for (const auto& c : cases) {
    tav::Ref<tav::HostFormatInfo> info;
    ASSERT_EQ(factory->NewFormatInfo(info.put()), tav::kOk);
    if (c.described) {
      const tav::StreamDescriptor descriptor{static_cast<uint16_t>(*c.described), 0, {0, 1, -1, 0}};
      // The stream is empty, so the match rests on the described format number and not on the
      // content.
      ASSERT_EQ(factory->DescribeStream(info.get(), &descriptor, Stream().get()), tav::kOk);
    }
    tav::Ref<tav::HostEnumerator> codecs;
    ASSERT_EQ(catalog->EnumerateCodecsFor(info.get(), 1, tav::kIID_HostCodec, codecs.put()), tav::kOk);
    EXPECT_EQ(Formats(codecs.get()), c.readers) << c.described.value_or(0);
  }
}

TEST_F(MediaFormatTest, DecodesDepth32) {
  // Two rows of three pixels, 12 bytes each without padding. The A bytes differ (0xFF, 0x00, 0x80
  // and others) yet leave no trace in the expected colours: they are neither blended nor
  // multiplied in.
  const Bytes bitd = {0xFF, 1, 2, 3, 0x00, 250, 251, 252, 0x80, 0,  0,  0,  // top row
                      0x12, 9, 8, 7, 0xFF, 255, 0,   128, 0x01, 40, 50, 60};
  auto image = ReadBitmap(bitd, 3, 2, 32);
  std::vector<Rgb> pixels;
  ASSERT_EQ(Pixels(image.get(), &pixels), tav::kOk);
  EXPECT_EQ(pixels, (std::vector<Rgb>{{1, 2, 3}, {250, 251, 252}, {0, 0, 0}, {9, 8, 7}, {255, 0, 128}, {40, 50, 60}}));
  // A reader's image has no encoded form.
  auto out = Stream();
  // The stream is open for writing, so the refusal below comes from the image and not from the
  // stream.
  ASSERT_EQ(out->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
  EXPECT_EQ(image->WriteTo(out.get()), tav::kErrNotHandled);
}

TEST_F(MediaFormatTest, DecodesDepth16InEitherWordOrder) {
  // Bit 15 is not part of the colour; 5 bits widen by repeating their top bits.
  const uint16_t words[] = {0x7FFF, 0x7C00, 0x03E0, 0x001F, 0xC210, 0x0421};
  // 0xC210 has bit 15 set and 16 in each 5-bit field: 16 * 8 + 16 / 4 = 132. In 0x0421 each field
  // is 1, which gives 8 with nothing to repeat.
  const std::vector<Rgb> expected = {{255, 255, 255}, {255, 0, 0},     {0, 255, 0},
                                     {0, 0, 255},     {132, 132, 132}, {8, 8, 8}};
  for (const std::optional<bool> bigEndian :
       {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    // An unset flag has to decode like big-endian, so the first two turns feed the same bytes.
    const bool big = bigEndian.value_or(true);
    Bytes bitd;
    for (const uint16_t w : words) {
      const auto hi = static_cast<uint8_t>(w >> 8);
      const auto lo = static_cast<uint8_t>(w);
      bitd.insert(bitd.end(), big ? std::initializer_list<uint8_t>{hi, lo} : std::initializer_list<uint8_t>{lo, hi});
    }
    auto image = ReadBitmap(bitd, 2, 3, 16, bigEndian);
    std::vector<Rgb> pixels;
    ASSERT_EQ(Pixels(image.get(), &pixels), tav::kOk);
    EXPECT_EQ(pixels, expected) << "big-endian " << big;
  }
}

TEST_F(MediaFormatTest, DataThatDoesNotFitTheLayoutFailsCleanly) {
  // The size must match exactly: 4 x 4 at depth 32 takes 64 bytes, so 63 and 65 both fail. The
  // depth 8 and 24 rows have the right size for their depth and fail on the depth itself. With no
  // width, 0 bytes would match the product, so the zero side has to be refused on its own.
  const struct {
    const char* what;
    size_t size;
    int32_t width, height, depth;
  } cases[] = {
      {"one byte short", 4 * 4 * 4 - 1, 4, 4, 32},
      {"one byte over", 4 * 4 * 4 + 1, 4, 4, 32},
      {"empty", 0, 4, 4, 32},
      {"depth 16 read as 32", 4 * 4 * 2, 4, 4, 32},
      {"depth 8", 4 * 4, 4, 4, 8},
      {"depth 24", 4 * 4 * 3, 4, 4, 24},
      {"no width", 0, 0, 4, 32},
      {"negative height", 16, 4, -1, 32},
  };
  for (const auto& c : cases) {
    // Building the reader succeeds for each row; the decode below is where it fails.
    auto reader = ReadBitmap(Bytes(c.size, 0x11), c.width, c.height, c.depth);
    std::vector<Rgb> pixels;
    EXPECT_EQ(Pixels(reader.get(), &pixels), tav::kErrBadData) << c.what;
    EXPECT_NE(AsImage(reader.get())->lastError(), "") << c.what;
    // The writer passes the reader's failure on and writes nothing.
    auto writer = JpegWriter(reader.get(), 75);
    auto out = Stream();
    ASSERT_EQ(out->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
    EXPECT_EQ(writer->WriteTo(out.get()), tav::kErrBadData) << c.what;
    // The writer repeats the reader's message word for word, so a caller can ask either image for
    // the cause.
    EXPECT_EQ(AsImage(writer.get())->lastError(), AsImage(reader.get())->lastError());
    EXPECT_TRUE(static_cast<ByteStream*>(out.get())->data().empty()) << c.what;
  }
}

TEST_F(MediaFormatTest, WritesABaselineJpegCloseToTheSource) {
  constexpr uint32_t kWidth = 64, kHeight = 48;
  const Gradient g = MakeGradient(kWidth, kHeight);
  auto reader = ReadBitmap(g.bitd, kWidth, kHeight, 32);
  auto writer = JpegWriter(reader.get(), 75);
  // Written at the stream's position, after what is there.
  auto out = Stream(Bytes{'a', 'b', 'c'});
  // Opening for writing keeps the three bytes already there, and SetPosition then moves behind
  // them.
  ASSERT_EQ(out->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
  ASSERT_EQ(out->SetPosition(3), tav::kOk);
  ASSERT_EQ(writer->WriteTo(out.get()), tav::kOk) << AsImage(writer.get())->lastError();
  const Bytes& written = static_cast<ByteStream*>(out.get())->data();
  // Guards the iterator arithmetic below, which needs at least five bytes.
  ASSERT_GT(written.size(), 5u);
  // 0xFF 0xD8 is the marker that starts a JPEG, here directly behind the old bytes.
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 5), (Bytes{'a', 'b', 'c', 0xFF, 0xD8}));
  const Bytes jpeg(written.begin() + 3, written.end());

  // Plain libjpeg checks the header before the project's own decoder is used, so a mistake shared
  // by writer and decoder cannot hide there.
  const JpegHeader header = ReadJpegHeader(jpeg);
  ASSERT_TRUE(header.read);
  EXPECT_EQ(header.width, kWidth);
  EXPECT_EQ(header.height, kHeight);
  EXPECT_FALSE(header.progressive);
  JpegImage decoded;
  std::string error;
  ASSERT_EQ(DecodeJpeg(jpeg.data(), jpeg.size(), &decoded, &error), tav::kOk) << error;
  // JPEG is lossy, so the pixels are compared by closeness. 30 dB allows a root mean square error
  // of about 8 levels out of 255.
  EXPECT_GT(Psnr(g.rgb, decoded.rgb), 30.0);
}

TEST_F(MediaFormatTest, QualityAndInterlaceShapeTheFile) {
  constexpr uint32_t kSide = 64;
  const Gradient g = MakeGradient(kSide, kSide);
  const Bytes q10 = Jpeg(g, kSide, kSide, 10);
  // Same picture, so the size difference comes from the quality alone.
  EXPECT_LT(q10.size(), Jpeg(g, kSide, kSide, 90).size());
  // libjpeg's quality 0 is its quality 1; beyond 100 is clamped.
  EXPECT_EQ(Jpeg(g, kSide, kSide, 0), Jpeg(g, kSide, kSide, 1));
  EXPECT_EQ(Jpeg(g, kSide, kSide, 250), Jpeg(g, kSide, kSide, 100));
  // Negative values end at the lowest quality too. Comparing whole files works because equal
  // settings give equal bytes.
  EXPECT_EQ(Jpeg(g, kSide, kSide, -5), Jpeg(g, kSide, kSide, 1));
  const JpegHeader low = ReadJpegHeader(q10);
  EXPECT_TRUE(low.read && !low.progressive);
  // The interlace flag turns into a progressive file, while the one above, written without it, is
  // not progressive.
  const JpegHeader interlaced = ReadJpegHeader(Jpeg(g, kSide, kSide, 75, 1));
  EXPECT_TRUE(interlaced.read && interlaced.progressive);
}

TEST_F(MediaFormatTest, FailuresOfStreamsAndMemoryAreResultsAndTheImageStaysUsable) {
  // Noise at quality 100: more than one 64 KiB block of output.
  constexpr uint32_t kSide = 256;
  Bytes noise(kSide * kSide * 4);
  uint32_t seed = 1;
  // Takes the top 8 bits of the 32-bit state, since the low bits of such a generator repeat after
  // short periods and would compress too well.
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  const struct {
    FaultKind kind;
    tav::Result expected;
  } cases[] = {
      {FaultKind::kFileRead, tav::kErrFileIo},
      {FaultKind::kFileSeek, tav::kErrFileIo},
      {FaultKind::kFileWrite, tav::kErrFileIo},
      {FaultKind::kBlockAlloc, tav::kErrOutOfMemory},
  };
  for (const auto& c : cases) {
    auto reader = ReadBitmap(noise, kSide, kSide, 32);
    auto writer = JpegWriter(reader.get(), 100);
    auto out = Stream();
    ASSERT_EQ(out->Open(tav::kStreamModeWrite, tav::kOpenOptionNone), tav::kOk);
    // Set only after the reader, the writer and the open stream exist, so WriteTo is the first
    // call that can meet the fault.
    host_.faults().FailAt(c.kind, 1, true);
    EXPECT_EQ(writer->WriteTo(out.get()), c.expected) << FaultKindName(c.kind);
    // Must come before the stream is reset, or the fault could strike that or the second write.
    host_.faults().Clear();
    // Drops whatever the failed write left behind, so the size and header checks see only the
    // second attempt.
    ASSERT_EQ(out->SetSize(0), tav::kOk);
    ASSERT_EQ(out->SetPosition(0), tav::kOk);
    // The same reader and writer are used again: a failure must leave neither of them stuck in a
    // half-finished state.
    EXPECT_EQ(writer->WriteTo(out.get()), tav::kOk) << FaultKindName(c.kind);
    // Larger than one block: the failed write stopped libjpeg mid-file.
    EXPECT_GT(static_cast<ByteStream*>(out.get())->data().size(), 64u * 1024);
    EXPECT_TRUE(ReadJpegHeader(static_cast<ByteStream*>(out.get())->data()).read);
  }
}

}  // namespace
}  // namespace hostkit
