// The reader of the host's own bitmap data ("BITD", format kFormatBitmap):
// rows top first, each row padded with zeros to an even number of bytes.
// Depth 32: bytes A, R, G, B per pixel, A ignored. Depth 16: one 16-bit word
// per pixel, bits 14-10 red, 9-5 green, 4-0 blue, each widened to 8 bits by
// repeating its top bits. Lower depths hold palette indices, which the host
// does not decode.
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/media/image.h"
#include "module/host/tav_stream.h"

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

// The layout the attributes describe (see image.h for the keys), checked:
// positive sizes and a depth of 16 or 32. kErrBadData with `error` naming
// what is missing or wrong.
tav::Result LayoutFromAttributes(AttributeSet& attributes, BitmapLayout* layout, std::string* error);

// Converts row `y` of `data` (laid out as `layout` says, DataSize() bytes) to
// width pixels of R, G, B.
void DecodeBitmapRow(const BitmapLayout& layout, const uint8_t* data, uint32_t y, uint8_t* rgb) noexcept;

// An image that decodes the bitmap data of `stream` when its pixels are
// asked for, with the layout its attributes give at that time. It keeps a
// reference on the stream; each decode opens it for reading, reads it whole
// from the start, restores its position and closes it. A stream whose size
// differs from the layout's DataSize() is kErrBadData and is not read.
// One reference for the caller; throws std::bad_alloc.
Image* NewBitmapImage(Host& host, tav::ITavStream* stream);

}  // namespace hostkit
