// Reading the container's building blocks from bytes in memory: variable-
// length integers, 16- and 32-bit values in either byte order, tags, and
// zlib streams. Shared by the container and package readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "container/status.h"
#include "hostkit/files/byte_source.h"
#include "module/host/tav_types.h"

namespace container {

// A tag from four bytes as they stand in the file.
inline tav::Tag TagFromBytes(const uint8_t* b, bool bigEndian) {
  const uint32_t be = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                      static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
  const uint32_t le = static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
                      static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[0]);
  return bigEndian ? be : le;
}

// A cursor over bytes in memory. Every read names what it reads, so a
// failure says which field ran out ("entry count: truncated").
class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  bool atEnd() const { return position_ == bytes_.size(); }

  // Groups of 7 bits, most significant first, the top bit set on all but the
  // last byte; at most 5 bytes and 32 bits.
  Status VarInt(const char* field, uint32_t* value);
  Status U8(const char* field, uint8_t* value);
  Status U16(const char* field, uint16_t* value);
  Status U32(const char* field, uint32_t* value);
  Status Tag(const char* field, tav::Tag* value);
  // A view of the next `count` bytes.
  Status Bytes(const char* field, size_t count, std::span<const uint8_t>* out);

 private:
  Status Need(const char* field, size_t count) const;
  std::span<const uint8_t> bytes_;
  bool bigEndian_;
  size_t position_ = 0;
};

// Reads exactly `count` bytes at `offset` of `source`. A range past its end
// is kErrBadData (the bytes a container claims are not there); a failing
// read keeps its result and says why.
Status ReadRange(hostkit::ByteSource& source, uint64_t offset, void* buffer, size_t count);

// The largest expansion a deflate stream can achieve, per compressed byte;
// a claimed size beyond it cannot be true and is never allocated.
inline constexpr uint64_t kMaxDeflateRatio = 1032;

// Expands the zlib stream held in `length` bytes of `source` at `offset`
// into exactly `expected` bytes. The stream must end exactly at the end of
// the range. The input is read in blocks, so only the output is held whole.
Status InflateRange(hostkit::ByteSource& source, uint64_t offset, uint64_t length, uint64_t expected,
                    std::vector<uint8_t>* out);

// Expands a zlib stream in memory whose expanded size is not recorded; the
// output may grow to at most `limit` bytes.
Status InflateUnsized(std::span<const uint8_t> input, uint64_t limit, std::vector<uint8_t>* out);

}  // namespace container
