// What the command line's tests share: a scratch folder per test, small
// media files written on the spot, and running the built zorb as a child.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

// POSIX leaves it to the program to declare this. It has to stay outside the namespace to name the
// C library's variable, which RunChild hands to the child as its environment.
extern char** environ;

namespace zorb::testing {

namespace fs = std::filesystem;

// Creates the parent folders, so tests can write "media/tiny.png" straight away. ASSERT ends just
// this function on failure; the caller goes on.
inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}
inline void WriteText(const fs::path& path, const std::string& text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}
using test::ReadFile;
using test::ReadText;

// An image in memory as a PNG file, `channels` 1 (grey), 3 (RGB) or 4 (RGBA).
inline std::vector<uint8_t> EncodePng(int width, int height, int channels, const std::vector<uint8_t>& samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes libpng report the size needed; the second call writes into a buffer of
  // that size. The row stride of 0 means packed rows, so samples must hold width * height *
  // channels bytes, 3 * 2 * 4 = 24 for an RGBA image of 3 x 2.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr), 0) << image.message;
  std::vector<uint8_t> png(size);
  EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, samples.data(), 0, nullptr), 0) << image.message;
  png.resize(size);
  png_image_free(&image);
  return png;
}

inline void Le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Le32(std::vector<uint8_t>& out, uint32_t v) {
  Le16(out, static_cast<uint16_t>(v));
  Le16(out, static_cast<uint16_t>(v >> 16));
}
inline void RiffChunk(std::vector<uint8_t>& out, const char (&id)[5], const std::vector<uint8_t>& body) {
  out.insert(out.end(), id, id + 4);
  Le32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  // Pads to an even length as RIFF asks; the size written above leaves the pad out, so a body of 5
  // takes 6 bytes but says 5.
  if (body.size() % 2 != 0) out.push_back(0);
}

struct WavFormat {
  uint16_t tag = 1;  // PCM
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t bits = 16;
};

// A "fmt " body: the plain 16 bytes, or the 40 of the extensible header
// carrying `tag` as its sub-format.
inline std::vector<uint8_t> WavFormatBody(const WavFormat& f, bool extensible = false) {
  std::vector<uint8_t> body;
  Le16(body, extensible ? 0xFFFE : f.tag);
  Le16(body, f.channels);
  Le32(body, f.rate);
  // Bytes per second, then bytes per frame: 8000 Hz, 2 channels and 16 bits give 32000 and 4.
  Le32(body, f.rate * f.channels * (f.bits / 8));
  Le16(body, static_cast<uint16_t>(f.channels * (f.bits / 8)));
  Le16(body, f.bits);
  if (extensible) {
    // Counts the bytes after this field: 2 + 4 + 2 + 14 = 22, which with the plain 16 and the
    // field itself makes 40.
    Le16(body, 22);
    Le16(body, f.bits);
    Le32(body, 0);
    Le16(body, f.tag);
    body.insert(body.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  }
  return body;
}

// RIFF/WAVE around the given chunks (already framed by RiffChunk).
inline std::vector<uint8_t> Wav(const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  // The size leaves out "RIFF" and itself but counts "WAVE", so a file with no chunks says 4.
  Le32(out, static_cast<uint32_t>(4 + chunks.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}
// Writes whatever tag f carries, so 0x55 gives a file that is not PCM.
inline std::vector<uint8_t> PcmWav(const WavFormat& f, const std::vector<uint8_t>& samples) {
  std::vector<uint8_t> chunks;
  RiffChunk(chunks, "fmt ", WavFormatBody(f));
  RiffChunk(chunks, "data", samples);
  return Wav(chunks);
}

// A fresh folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorb-tools-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The names in the scratch folder, sorted.
  std::vector<std::string> Listing(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

struct ChildResult {
  // Stays -1 when the child did not start or was ended by a signal.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, its standard output and error captured in
// files of `scratch`.
inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch) {
  // The names are fixed, so two children must not share a scratch folder at the same time. Both
  // files are removed after a finished run and so stay out of a later Listing.
  const fs::path outPath = scratch / ".child-out";
  const fs::path errPath = scratch / ".child-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildResult result;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  if (spawned != 0) return result;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

}  // namespace zorb::testing
