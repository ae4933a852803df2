// Decoded pixels as an encoder reads them.
#pragma once

#include <cstdint>

namespace hostkit {

// Read one row at a time, so that an encoder never needs a second copy of
// the whole image.
class PixelRows {
 public:
  virtual ~PixelRows() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Writes row `y` (0 is the top row, y < height()) as width() pixels of
  // three bytes: red, green, blue.
  virtual void Row(uint32_t y, uint8_t* rgb) const noexcept = 0;
};

}  // namespace hostkit
