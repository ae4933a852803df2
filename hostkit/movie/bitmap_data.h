// The bytes of a bitmap member's data ("BITD"), as pixels: rows top first,
// each row padded with zeros to an even number of bytes. Depth 32: bytes A,
// R, G, B per pixel, A ignored. Depth 16: one 16-bit word per pixel in the
// movie's byte order, bits 14-10 red, 9-5 green, 4-0 blue, each widened to 8
// bits by repeating its top bits. Lower depths hold palette indices, which
// are not decoded. Pure functions of the bytes: the host's bitmap reader
// (media/bitmap_reader.h) and verify's comparison with a JPEG share them.
#pragma once

#include <cstdint>

namespace hostkit {

struct BitmapLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  bool bigEndian = true;  // of 16-bit words

  // Bytes per row, padding included.
  uint64_t RowBytes() const { return ((static_cast<uint64_t>(width) * depth + 7) / 8 + 1) & ~uint64_t{1}; }
  uint64_t DataSize() const { return RowBytes() * height; }
};

// Converts row `y` of `data` (laid out as `layout` says, DataSize() bytes) to
// width pixels of R, G, B. The depth is 16 or 32.
void DecodeBitmapRow(const BitmapLayout& layout, const uint8_t* data, uint32_t y, uint8_t* rgb) noexcept;

}  // namespace hostkit
