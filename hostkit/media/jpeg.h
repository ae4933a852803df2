// JPEG encoding and decoding through libjpeg. libjpeg reports errors by a
// long jump; here it jumps only within these functions, so no caller frame
// (and never a module frame) is skipped, and every libjpeg object is
// destroyed on every path. Neither function throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/media/pixel_rows.h"
#include "module/host/tav_types.h"

namespace hostkit {

// Images with more pixels than this are refused by DecodeJpeg before any
// pixel memory is taken: a damaged header must not ask for gigabytes.
inline constexpr int kDefaultJpegQuality = 75;

inline constexpr uint64_t kMaxJpegPixels = uint64_t{1} << 28;

struct JpegImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = false;
  // width x height pixels of R, G, B, rows top first.
  std::vector<uint8_t> rgb;
};

// Decodes a whole JPEG file (grey or colour) to RGB. Damaged data, including
// data that libjpeg would only warn about (a truncated file), is
// kErrBadData with `error` (may be null) saying what libjpeg found;
// kErrOutOfMemory when the pixels do not fit in memory. `out` is emptied
// first.
tav::Result DecodeJpeg(const uint8_t* data, size_t size, JpegImage* out, std::string* error);

// Receives the encoded bytes in order; a nonzero result stops the encoding
// and becomes EncodeJpeg's result. It must not throw.
using JpegWriteFn = tav::Result (*)(void* context, const uint8_t* bytes, size_t count) noexcept;

struct JpegOptions {
  int quality = kDefaultJpegQuality;  // clamped to 0 … 100; 0 encodes as 1
  bool progressive = false;           // false: a baseline (sequential) file
};

// Encodes `rows` as a JPEG file (YCbCr, optimised Huffman tables) and hands
// it to `write` in blocks of up to 64 KiB. kErrBadData with `error` (may be
// null) when libjpeg refuses the image (more than 65500 pixels across, for
// instance); kErrOutOfMemory; or the writer's failure.
tav::Result EncodeJpeg(const PixelRows& rows, const JpegOptions& options, JpegWriteFn write, void* context,
                       std::string* error);

}  // namespace hostkit
