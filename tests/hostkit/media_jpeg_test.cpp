// The JPEG functions on their own: what the container's verify and the
// writer image rely on when the data or the image is not what it should be.
#include <string>
#include <vector>

#include "host_test_support.h"
#include "hostkit/media/jpeg.h"

namespace hostkit {
namespace {

using Bytes = std::vector<uint8_t>;
using JpegTest = testing::HostTest;

class PatternRows final : public PixelRows {
 public:
  PatternRows(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  void Row(uint32_t y, uint8_t* rgb) const noexcept override {
    for (uint32_t x = 0; x < width_; ++x, rgb += 3) {
      rgb[0] = static_cast<uint8_t>(x * 4);
      rgb[1] = static_cast<uint8_t>(y * 4);
      rgb[2] = static_cast<uint8_t>(128);
    }
  }

 private:
  uint32_t width_;
  uint32_t height_;
};

struct Sink {
  Bytes bytes;
  int calls = 0;
  tav::Result failure = tav::kOk;

  static tav::Result Write(void* context, const uint8_t* data, size_t count) noexcept {
    auto* sink = static_cast<Sink*>(context);
    ++sink->calls;
    if (sink->failure != tav::kOk) return sink->failure;
    sink->bytes.insert(sink->bytes.end(), data, data + count);
    return tav::kOk;
  }
};

Bytes Encode(uint32_t width, uint32_t height) {
  Sink sink;
  std::string error;
  EXPECT_EQ(EncodeJpeg(PatternRows(width, height), JpegOptions{}, Sink::Write, &sink, &error), tav::kOk) << error;
  return sink.bytes;
}

// The offset of the baseline frame header (FF C0), walking the segments.
size_t FrameHeader(const Bytes& jpeg) {
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    if (jpeg[i + 1] == 0xC0) return i;
    i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  ADD_FAILURE() << "no baseline frame header";
  return 0;
}

TEST_F(JpegTest, DecodesWhatItEncodes) {
  const Bytes jpeg = Encode(40, 24);
  JpegImage image;
  std::string error;
  ASSERT_EQ(DecodeJpeg(jpeg.data(), jpeg.size(), &image, &error), tav::kOk) << error;
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 24u);
  EXPECT_FALSE(image.progressive);
  ASSERT_EQ(image.rgb.size(), 40u * 24 * 3);
  // The flat blue channel survives closely.
  EXPECT_NEAR(image.rgb[3 * (12 * 40 + 20) + 2], 128, 4);
}

TEST_F(JpegTest, DamagedDataIsAnErrorNotAPicture) {
  const Bytes good = Encode(32, 32);
  Bytes huge = good;
  const size_t frame = FrameHeader(huge);
  // 65000 x 65000 pixels: refused before any pixel memory is taken.
  for (size_t at : {frame + 5, frame + 7}) {
    huge[at] = 0xFD;
    huge[at + 1] = 0xE8;
  }
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"not a JPEG", Bytes{'B', 'I', 'T', 'D', 0, 1, 2, 3}},
      {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"headers only", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(FrameHeader(good) + 19))},
      {"a frame too large", huge},
  };
  for (const auto& c : cases) {
    JpegImage image;
    image.width = 7;
    std::string error;
    EXPECT_EQ(DecodeJpeg(c.data.data(), c.data.size(), &image, &error), tav::kErrBadData) << c.what;
    EXPECT_NE(error, "") << c.what;
    EXPECT_EQ(image.width, 0u) << c.what;
    EXPECT_TRUE(image.rgb.empty()) << c.what;
  }
}

TEST_F(JpegTest, EncodingFailuresComeBackAsResults) {
  Sink sink;
  std::string error;
  // Wider than the format allows: libjpeg refuses before writing a byte.
  EXPECT_EQ(EncodeJpeg(PatternRows(70000, 1), JpegOptions{}, Sink::Write, &sink, &error), tav::kErrBadData);
  EXPECT_NE(error, "");
  EXPECT_EQ(sink.calls, 0);
  // The writer's own failure is the result, and nothing more is written.
  sink.failure = tav::kErrFileIo;
  EXPECT_EQ(EncodeJpeg(PatternRows(16, 16), JpegOptions{}, Sink::Write, &sink, &error), tav::kErrFileIo);
  EXPECT_EQ(sink.calls, 1);
}

}  // namespace
}  // namespace hostkit
