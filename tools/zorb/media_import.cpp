/*
 * Turns the raw bytes of an image or sound file into the data layout a movie chunk holds, and
 * reads such a file from disk. Both importers work on a buffer the caller already has in memory,
 * so a file is read first and converted afterwards. They check the input fully before touching the
 * result, so a refused file leaves `out` as it was. Failures go through one helper that sets the
 * message and yields false. Nothing is shared between calls; the byte order comes in as a
 * parameter and matters only for values wider than one byte.
 */
#include "media_import.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "hostkit/files/whole_file.h"

namespace zorb::cli {

namespace {

void Put16(std::vector<uint8_t>& out, hostkit::ByteOrder order, uint16_t value) {
  const auto high = static_cast<uint8_t>(value >> 8);
  const auto low = static_cast<uint8_t>(value);
  if (order == hostkit::ByteOrder::kBig) {
    out.push_back(high);
    out.push_back(low);
  } else {
    out.push_back(low);
    out.push_back(high);
  }
}

// Built from single bytes, so `p` needs no alignment and the host's own byte order does not
// matter; the caller guarantees that the bytes exist.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // The casts come before the shifts: a plain `p[3] << 24` would be an int and could reach its
  // sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The result is always false, so a caller can set the message and fail in one return statement.
bool Refuse(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// libpng's simplified reader keeps its state behind `opaque` until the read
// finishes or fails; freeing twice is harmless.
struct PngImageGuard {
  png_image* image;
  ~PngImageGuard() { png_image_free(image); }
};

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatExtensible = 0xFFFE;
constexpr uint32_t kWavFormatMinimum = 16;
// The 16-byte sub-format identifier starts at offset 24, so it is complete only from 40 bytes on.
constexpr uint32_t kWavExtensibleMinimum = 40;
constexpr uint32_t kWavSubFormatOffset = 24;
constexpr size_t kSoundHeaderSize = 8;

}  // namespace

bool ImportPng(const std::vector<uint8_t>& file, int32_t depth, hostkit::ByteOrder order, BitmapPixels* out,
               std::string* error) {
  if (depth != 32 && depth != 16) return Refuse(error, "depth " + std::to_string(depth) + " is not 32 or 16");
  // The size test comes first because the signature check reads 8 bytes.
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return Refuse(error, "is not a PNG image");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The message strings below are built before this guard's destructor runs, so they can still
  // read `image`.
  PngImageGuard guard{&image};
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    return Refuse(error, std::string("cannot be decoded: ") + image.message);
  }
  const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
  // The side limits are tested first, which keeps `pixels * 4` below 2^64. The product needs 64
  // bits: 70000 x 70000 is already 4.9 billion pixels.
  if (image.width > INT32_MAX || image.height > INT32_MAX || pixels * 4 > UINT32_MAX) {
    return Refuse(error, "is too large for a bitmap (" + std::to_string(image.width) + " x " +
                             std::to_string(image.height) + ")");
  }
  // A, R, G, B per pixel is the 32-bit layout itself; 16 bits are packed from it.
  image.format = PNG_FORMAT_ARGB;
  std::vector<uint8_t> argb(static_cast<size_t>(pixels) * 4);
  if (png_image_finish_read(&image, nullptr, argb.data(), static_cast<png_int_32>(image.width * 4), nullptr) == 0) {
    return Refuse(error, std::string("cannot be decoded: ") + image.message);
  }
  out->width = static_cast<int32_t>(image.width);
  out->height = static_cast<int32_t>(image.height);
  out->depth = depth;
  // Rows of 4 or 2 bytes per pixel already have an even length, so no row
  // needs padding at these depths.
  if (depth == 32) {
    out->bytes = std::move(argb);
    return true;
  }
  out->bytes.clear();
  out->bytes.reserve(static_cast<size_t>(pixels) * 2);
  for (size_t i = 0; i < argb.size(); i += 4) {
    // `argb[i]` is alpha and is skipped. Red 255, green 128, blue 8 become 31, 16 and 1, which
    // pack to 0x7E01.
    const auto word = static_cast<uint16_t>((argb[i + 1] >> 3) << 10 | (argb[i + 2] >> 3) << 5 | (argb[i + 3] >> 3));
    Put16(out->bytes, order, word);
  }
  return true;
}

bool ImportWav(const std::vector<uint8_t>& file, hostkit::ByteOrder order, std::vector<uint8_t>* out,
               std::string* error) {
  const uint8_t* bytes = file.data();
  if (file.size() < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    return Refuse(error, "is not a WAV file (no RIFF/WAVE header)");
  }
  // The RIFF length is often wrong in files written by streaming tools, so the
  // chunks are walked up to the file's real end.
  const uint8_t* format = nullptr;
  uint32_t formatSize = 0;
  const uint8_t* data = nullptr;
  uint32_t dataSize = 0;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const uint8_t* id = bytes + pos;
    const uint32_t size = Le32(bytes + pos + 4);
    const size_t body = pos + 8;
    // Compared with what is left rather than added to `body`, so a huge size cannot wrap. The loop
    // condition ensures `body` is not past the end.
    if (size > file.size() - body) {
      return Refuse(error, "its \"" + std::string(reinterpret_cast<const char*>(id), 4) +
                               "\" chunk runs past the end of the file");
    }
    // The first chunk of each kind counts and later duplicates are skipped; the two may come in
    // either order.
    if (format == nullptr && std::memcmp(id, "fmt ", 4) == 0) {
      format = bytes + body;
      formatSize = size;
    } else if (data == nullptr && std::memcmp(id, "data", 4) == 0) {
      data = bytes + body;
      dataSize = size;
    }
    // Chunks are padded to an even length: a size of 5 advances by 6. If the last pad byte is
    // absent, `pos` lands one past the end and the loop stops.
    pos = body + size + (size & 1);
  }
  if (format == nullptr) return Refuse(error, "has no \"fmt \" chunk");
  if (formatSize < kWavFormatMinimum) return Refuse(error, "its \"fmt \" chunk is too short");
  uint16_t tag = Le16(format);
  // An extensible header keeps the real format tag in the first two bytes of its sub-format. One
  // that is too short keeps 0xFFFE and is refused below.
  if (tag == kWavFormatExtensible && formatSize >= kWavExtensibleMinimum) tag = Le16(format + kWavSubFormatOffset);
  if (tag != kWavFormatPcm) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", tag);
    return Refuse(error, std::string("is not PCM (format ") + hex + ")");
  }
  const uint16_t channels = Le16(format + 2);
  const uint32_t rate = Le32(format + 4);
  const uint16_t bits = Le16(format + 14);
  if (bits != 8 && bits != 16) {
    return Refuse(error, "has " + std::to_string(bits) + "-bit samples; only 8- and 16-bit PCM is read");
  }
  if (channels == 0) return Refuse(error, "has no channels");
  if (rate == 0) return Refuse(error, "has a sample rate of 0");
  if (data == nullptr) return Refuse(error, "has no \"data\" chunk");
  const uint32_t frame = static_cast<uint32_t>(channels) * (bits / 8);
  // Stereo 16-bit has 4-byte frames, so 10 bytes are refused, while 0 bytes pass and give a header
  // without samples. The divisor is not zero, thanks to the checks above. For 16 bits this also
  // makes `dataSize` even, which the swapping loop relies on.
  if (dataSize % frame != 0) return Refuse(error, "its samples end in the middle of a frame");
  if (dataSize > UINT32_MAX - kSoundHeaderSize) return Refuse(error, "is too large for a chunk");

  out->clear();
  out->reserve(kSoundHeaderSize + dataSize);
  hostkit::Put32(*out, order, rate);
  Put16(*out, order, channels);
  Put16(*out, order, bits);
  // WAV samples are little-endian: 8-bit ones are unsigned as the movie
  // wants them, 16-bit ones are swapped for a big-endian movie.
  if (bits == 8 || order == hostkit::ByteOrder::kLittle) {
    out->insert(out->end(), data, data + dataSize);
  } else {
    // The sample 0x1234 is stored as 34 12 and leaves as 12 34.
    for (uint32_t i = 0; i < dataSize; i += 2) {
      out->push_back(data[i + 1]);
      out->push_back(data[i]);
    }
  }
  return true;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  hostkit::WholeFile file = hostkit::ReadWholeFile(path, UINT32_MAX);
  if (file.failure == hostkit::WholeFile::Failure::kTooLarge) return Refuse(error, "is too large for a chunk");
  if (!file) return Refuse(error, file.Reason());
  *bytes = std::move(file.bytes);
  return true;
}

}  // namespace zorb::cli
