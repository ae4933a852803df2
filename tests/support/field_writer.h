// Containers and packages built field by field, for the reader's tests and
// the memory benchmark: each field appended in one byte order, variable-length
// integers as the container writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/host/tav_types.h"

namespace zorb::test {

class FieldWriter {
 public:
  explicit FieldWriter(bool bigEndian) : bigEndian_(bigEndian) {}
  FieldWriter& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  FieldWriter& U16(uint16_t v) {
    return bigEndian_ ? U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v))
                      : U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8));
  }
  FieldWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (bigEndian_ ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  // A tag is a 32-bit value: reversed in a little-endian container.
  FieldWriter& Tag(const char (&t)[5]) { return U32(tav::MakeTag(t)); }
  FieldWriter& Tag(tav::Tag t) { return U32(t); }
  FieldWriter& Var(uint32_t v) {
    uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) U8(groups[--n] | 0x80);
    return U8(groups[0]);
  }
  FieldWriter& Raw(const std::vector<uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  FieldWriter& Text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  bool bigEndian_;
  std::vector<uint8_t> bytes_;
};

}  // namespace zorb::test
