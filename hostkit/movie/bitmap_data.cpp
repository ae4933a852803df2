/*
 * Decodes one padded row at a time into packed R, G, B bytes, treating each depth other than 32 as
 * 16-bit words.
 */
#include "hostkit/movie/bitmap_data.h"

namespace hostkit {
namespace {

// Widening 16 gives 128 | 4 = 132, and 31 gives 248 | 7 = 255, so full intensity stays full.
uint8_t Widen5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

}  // namespace

void DecodeBitmapRow(const BitmapLayout& layout, const uint8_t* data, uint32_t y, uint8_t* rgb) noexcept {
  const uint8_t* p = data + layout.RowBytes() * y;
  if (layout.depth == 32) {
    for (uint32_t x = 0; x < layout.width; ++x, p += 4, rgb += 3) {
      rgb[0] = p[1];
      rgb[1] = p[2];
      rgb[2] = p[3];
    }
    return;
  }
  for (uint32_t x = 0; x < layout.width; ++x, p += 2, rgb += 3) {
    const uint32_t word = layout.bigEndian ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
    rgb[0] = Widen5((word >> 10) & 0x1F);
    rgb[1] = Widen5((word >> 5) & 0x1F);
    rgb[2] = Widen5(word & 0x1F);
  }
}

}  // namespace hostkit
