// Writes the example movie's media into OUTDIR/media: two images (a noisy,
// photograph-like gradient that JPEG shrinks well, and a flat two-colour logo
// that stays a bitmap), a WAV chime, and a stream of MPEG-audio-like frames.
// Everything is computed, so every run writes the same bytes.
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic generator, so the noise is the same on every machine.
struct Noise {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  int Around(int spread) { return static_cast<int>(Next() % static_cast<uint32_t>(2 * spread + 1)) - spread; }
};

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

bool WritePng(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr);
  if (ok == 0) std::fprintf(stderr, "%s: %s\n", path.c_str(), image.message);
  png_image_free(&image);
  return ok != 0;
}

std::vector<uint8_t> Photo(int width, int height) {
  Noise noise{12345};
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      // A sky fading into a warm horizon, with a soft round sun.
      const double sun = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.35) * (v - 0.35)) * 40.0);
      rgb.push_back(Clamp(60 + 150 * v + 80 * sun + noise.Around(4)));
      rgb.push_back(Clamp(110 + 60 * std::sin(kPi * v) + 60 * sun + noise.Around(4)));
      rgb.push_back(Clamp(210 - 120 * v + 20 * std::cos(2 * kPi * u) + noise.Around(4)));
    }
  }
  return rgb;
}

std::vector<uint8_t> Logo(int width, int height) {
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2;
      const int dy = y - height / 2;
      const bool disc = dx * dx + dy * dy < (height / 3) * (height / 3);
      rgb.insert(rgb.end(),
                 disc ? std::initializer_list<uint8_t>{250, 200, 40} : std::initializer_list<uint8_t>{20, 40, 90});
    }
  }
  return rgb;
}

void Le16(std::vector<uint8_t>& out, uint16_t v) {
  out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}
void Le32(std::vector<uint8_t>& out, uint32_t v) {
  Le16(out, static_cast<uint16_t>(v));
  Le16(out, static_cast<uint16_t>(v >> 16));
}

// A decaying 880 Hz tone, mono 16-bit PCM.
std::vector<uint8_t> Chime() {
  constexpr uint32_t kRate = 22050;
  constexpr uint32_t kSamples = kRate * 3 / 4;
  std::vector<uint8_t> wav;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  Le32(wav, 36 + kSamples * 2);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Le32(wav, 16);
  Le16(wav, 1);  // PCM
  Le16(wav, 1);  // mono
  Le32(wav, kRate);
  Le32(wav, kRate * 2);
  Le16(wav, 2);
  Le16(wav, 16);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  Le32(wav, kSamples * 2);
  for (uint32_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double s = std::sin(2 * kPi * 880 * t) * std::exp(-4 * t) * 20000;
    Le16(wav, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s))));
  }
  return wav;
}

// Frames with an MPEG audio header (layer III, 128 kbit/s, 44.1 kHz) and
// payloads of noise: stored unchanged, never decoded.
std::vector<uint8_t> Song() {
  constexpr int kFrames = 40;
  constexpr int kFrameSize = 417;
  Noise noise{777};
  std::vector<uint8_t> bytes;
  for (int f = 0; f < kFrames; ++f) {
    bytes.insert(bytes.end(), {0xFF, 0xFB, 0x90, 0x64});
    for (int i = 4; i < kFrameSize; ++i) bytes.push_back(static_cast<uint8_t>(noise.Next()));
  }
  return bytes;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path media = std::filesystem::path(argv[1]) / "media";
  std::error_code ec;
  std::filesystem::create_directories(media, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", media.c_str(), ec.message().c_str());
    return 1;
  }
  constexpr int kWidth = 192;
  constexpr int kHeight = 128;
  const bool ok = WritePng(media / "photo.png", kWidth, kHeight, Photo(kWidth, kHeight)) &&
                  WritePng(media / "logo.png", kWidth, kHeight, Logo(kWidth, kHeight)) &&
                  WriteFile(media / "chime.wav", Chime()) && WriteFile(media / "song.mp3", Song());
  return ok ? 0 : 1;
}
