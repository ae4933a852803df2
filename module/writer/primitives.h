// The primitive writers of the container format: variable-length integers
// and 16- and 32-bit values in a chosen byte order. Each writes at `dest` and
// returns the pointer just past what it wrote; none fails.
#pragma once

#include <cstdint>

namespace zorb {

// Groups of 7 bits, most significant group first, every byte but the last
// with its top bit set: 0 -> 00, 300 -> 82 2C, 0xFFFFFFFF -> 8F FF FF FF 7F.
// When `lengthOut` is given it receives `length` plus the bytes written, so a
// caller can total a row of integers while writing them.
inline uint8_t* PutVarInt(uint8_t* dest, uint32_t value, uint32_t length, uint32_t* lengthOut) {
  uint8_t scratch[5];
  int groups = 0;
  do {
    scratch[groups++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  } while (value != 0);
  if (lengthOut != nullptr) *lengthOut = length + static_cast<uint32_t>(groups);
  scratch[0] &= 0x7F;
  while (groups > 0) *dest++ = scratch[--groups];
  return dest;
}

// The encoded size of a variable-length integer, 1 to 5 bytes.
inline uint32_t VarIntSize(uint32_t value) {
  uint32_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

// Most significant byte first when `bigEndian` is nonzero, else least first.
inline uint8_t* PutOrdered32(uint8_t* dest, uint32_t value, uint8_t bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    *dest++ = static_cast<uint8_t>(value >> shift);
  }
  return dest;
}

inline uint8_t* PutOrdered16(uint8_t* dest, uint16_t value, uint8_t bigEndian) {
  *dest++ = static_cast<uint8_t>(bigEndian ? value >> 8 : value);
  *dest++ = static_cast<uint8_t>(bigEndian ? value : value >> 8);
  return dest;
}

}  // namespace zorb
