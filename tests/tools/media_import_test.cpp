// PNG and WAV files into the bytes a movie's "BITD" and "snd " chunks hold,
// checked against bytes worked out by hand, in both byte orders.
#include "media_import.h"

#include <gtest/gtest.h>

#include "tools_support.h"

namespace zorb::testing {
namespace {

using cli::BitmapPixels;
using cli::ImportPng;
using cli::ImportWav;
using hostkit::ByteOrder;
using Bytes = std::vector<uint8_t>;

// 3 x 2, RGBA: red, green, blue; white, black, and #123456 at half alpha.
const Bytes kRgba = {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF,
                     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x80};

// One image, kRgba, runs through every case; a case varies just the depth and byte order asked for
// and the bytes they must give.
struct PngCase {
  const char* name;
  int32_t depth;
  ByteOrder order;
  Bytes expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PngCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

class PngImport : public ::testing::TestWithParam<PngCase> {};

INSTANTIATE_TEST_SUITE_P(Depths, PngImport,
                         ::testing::Values(
                             // A, R, G, B per pixel; alpha is kept as it was.
                             PngCase{"Depth32", 32, ByteOrder::kBig, {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                                      0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                      0xFF, 0x00, 0x00, 0x00, 0x80, 0x12, 0x34, 0x56}},
                             // Red 0x7C00, green 0x03E0, blue 0x001F, white 0x7FFF, black 0, and
                             // #123456: (0x12 >> 3) << 10 | (0x34 >> 3) << 5 | 0x56 >> 3 = 0x08CA.
                             PngCase{"Depth16Big",
                                     16,
                                     ByteOrder::kBig,
                                     {0x7C, 0x00, 0x03, 0xE0, 0x00, 0x1F, 0x7F, 0xFF, 0x00, 0x00, 0x08, 0xCA}},
                             PngCase{"Depth16Little",
                                     16,
                                     ByteOrder::kLittle,
                                     {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0xCA, 0x08}}),
                         [](const auto& info) { return info.param.name; });

TEST_P(PngImport, GivesTheBitmapBytes) {
  const PngCase& c = GetParam();
  BitmapPixels pixels;
  std::string error;
  // The checks on pixels mean something only after a successful import, so a failure stops the
  // test with the importer's message.
  ASSERT_TRUE(ImportPng(EncodePng(3, 2, 4, kRgba), c.depth, c.order, &pixels, &error)) << error;
  EXPECT_EQ(pixels.width, 3);
  EXPECT_EQ(pixels.height, 2);
  EXPECT_EQ(pixels.depth, c.depth);
  // Rows are packed with no padding even at an odd width: at depth 16, 3 pixels take 6 bytes and
  // the two rows 12.
  EXPECT_EQ(pixels.bytes, c.expected);
}

// Each grey sample is repeated for R, G and B, and alpha is filled in as 0xFF, so 0x80 becomes FF
// 80 80 80.
TEST(PngImportOther, GreyImagesBecomeColour) {
  BitmapPixels pixels;
  std::string error;
  ASSERT_TRUE(ImportPng(EncodePng(2, 1, 1, {0x80, 0x07}), 32, ByteOrder::kBig, &pixels, &error)) << error;
  EXPECT_EQ(pixels.bytes, (Bytes{0xFF, 0x80, 0x80, 0x80, 0xFF, 0x07, 0x07, 0x07}));
}

TEST(PngImportOther, RefusesWhatItCannotRead) {
  Bytes truncated = EncodePng(3, 2, 4, kRgba);
  // Half the file still begins with the PNG signature, so it passes as a PNG and fails only while
  // it is decoded.
  truncated.resize(truncated.size() / 2);
  const struct {
    Bytes file;
    int32_t depth;
    std::string error;
  } cases[] = {
      {{}, 32, "is not a PNG image"},
      {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, 32, "is not a PNG image"},
      {EncodePng(1, 1, 3, {1, 2, 3}), 8, "depth 8 is not 32 or 16"},
  };
  for (const auto& c : cases) {
    BitmapPixels pixels;
    std::string error;
    EXPECT_FALSE(ImportPng(c.file, c.depth, ByteOrder::kBig, &pixels, &error));
    EXPECT_EQ(error, c.error);
  }
  BitmapPixels pixels;
  std::string error;
  EXPECT_FALSE(ImportPng(truncated, 32, ByteOrder::kBig, &pixels, &error));
  // Just the prefix is compared, because the wording after it is left to the decoding step.
  EXPECT_EQ(error.rfind("cannot be decoded: ", 0), 0u) << error;
}

struct WavCase {
  const char* name;
  Bytes file;
  ByteOrder order;
  // Starts with an 8-byte header in the case's byte order: rate in 32 bits, channels in 16, bits
  // per sample in 16. Rate 8000 is 0x1F40, so it reads 00 00 1F 40 or 40 1F 00 00. The samples
  // follow, and 16-bit ones are stored in the same order.
  Bytes expected;
};
void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

// The importer reaches "fmt " only by stepping over both earlier chunks by size plus pad byte, as
// 5 and 3 are odd, and it has to accept samples that come before their format. The rate 11025
// comes out as 0x2B11.
Bytes EightBitWithListChunk() {
  Bytes chunks;
  RiffChunk(chunks, "LIST", {'I', 'N', 'F', 'O', 'x'});  // odd: a pad byte follows
  RiffChunk(chunks, "data", {0x80, 0x81, 0x7F});
  RiffChunk(chunks, "fmt ", WavFormatBody({1, 1, 11025, 8}));  // after the data
  return Wav(chunks);
}

// The outer format tag is 0xFFFE, so the importer has to take the real tag, 1, from the
// sub-format. The sample 34 12 turns into 12 34 in the big-endian result, and the rate 44100 is
// 0xAC44.
Bytes ExtensiblePcm() {
  Bytes chunks;
  RiffChunk(chunks, "fmt ", WavFormatBody({1, 1, 44100, 16}, true));
  RiffChunk(chunks, "data", {0x34, 0x12});
  return Wav(chunks);
}

class WavImport : public ::testing::TestWithParam<WavCase> {};

INSTANTIATE_TEST_SUITE_P(Files, WavImport,
                         ::testing::Values(
                             // Rate 8000, 2 channels, 16 bits; samples 0x0201 and -2 (little-endian in the file).
                             WavCase{"Stereo16Big",
                                     PcmWav({1, 2, 8000, 16}, {0x01, 0x02, 0xFE, 0xFF}),
                                     ByteOrder::kBig,
                                     {0x00, 0x00, 0x1F, 0x40, 0x00, 0x02, 0x00, 0x10, 0x02, 0x01, 0xFF, 0xFE}},
                             WavCase{"Stereo16Little",
                                     PcmWav({1, 2, 8000, 16}, {0x01, 0x02, 0xFE, 0xFF}),
                                     ByteOrder::kLittle,
                                     {0x40, 0x1F, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x01, 0x02, 0xFE, 0xFF}},
                             // 8-bit samples stay unsigned and unswapped; chunks in any order.
                             WavCase{"Mono8",
                                     EightBitWithListChunk(),
                                     ByteOrder::kBig,
                                     {0x00, 0x00, 0x2B, 0x11, 0x00, 0x01, 0x00, 0x08, 0x80, 0x81, 0x7F}},
                             WavCase{"Extensible",
                                     ExtensiblePcm(),
                                     ByteOrder::kBig,
                                     {0x00, 0x00, 0xAC, 0x44, 0x00, 0x01, 0x00, 0x10, 0x12, 0x34}}),
                         [](const auto& info) { return info.param.name; });

TEST_P(WavImport, GivesTheSoundBytes) {
  Bytes sound;
  std::string error;
  ASSERT_TRUE(ImportWav(GetParam().file, GetParam().order, &sound, &error)) << error;
  EXPECT_EQ(sound, GetParam().expected);
}

TEST(WavImportErrors, RefuseWhatIsNoPcmWav) {
  Bytes noData;
  RiffChunk(noData, "fmt ", WavFormatBody({}));
  Bytes pastEnd = PcmWav({}, {1, 2, 3, 4});
  // The chunk header still promises 4 bytes while 3 are left. Four is even, so the byte removed is
  // part of a sample and not padding.
  pastEnd.resize(pastEnd.size() - 1);
  Bytes shortFormat;
  // Four bytes hold the tag and channels of the usual 16 and stop before the rate.
  RiffChunk(shortFormat, "fmt ", {1, 0, 1, 0});
  Bytes extensibleFloat;
  // Tag 3 sits in the sub-format, and the expected message names 0x0003 rather than the outer
  // 0xFFFE.
  RiffChunk(extensibleFloat, "fmt ", WavFormatBody({3, 1, 8000, 16}, true));
  RiffChunk(extensibleFloat, "data", {});
  // With 2 channels of 16 bits a frame is 4 bytes, so 6 bytes leave half a frame. A file with no
  // chunks at all is reported for its missing "fmt ", not its missing "data".
  const struct {
    Bytes file;
    std::string error;
  } cases[] = {
      {{}, "is not a WAV file (no RIFF/WAVE header)"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "is not a WAV file (no RIFF/WAVE header)"},
      {PcmWav({0x55, 1, 8000, 16}, {0, 0}), "is not PCM (format 0x0055)"},
      {Wav(extensibleFloat), "is not PCM (format 0x0003)"},
      {PcmWav({1, 1, 8000, 24}, {0, 0, 0}), "has 24-bit samples; only 8- and 16-bit PCM is read"},
      {PcmWav({1, 0, 8000, 16}, {}), "has no channels"},
      {PcmWav({1, 1, 0, 16}, {}), "has a sample rate of 0"},
      {PcmWav({1, 2, 8000, 16}, {1, 2, 3, 4, 5, 6}), "its samples end in the middle of a frame"},
      {Wav(noData), "has no \"data\" chunk"},
      {Wav({}), "has no \"fmt \" chunk"},
      {Wav(shortFormat), "its \"fmt \" chunk is too short"},
      {pastEnd, "its \"data\" chunk runs past the end of the file"},
  };
  for (const auto& c : cases) {
    Bytes sound;
    std::string error;
    EXPECT_FALSE(ImportWav(c.file, ByteOrder::kBig, &sound, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zorb::testing
