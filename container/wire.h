// Reading the container's parts from bytes in memory: variable-
// length integers, 16- and 32-bit values in either byte order, tags, and
// zlib streams. Shared by the container and package readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Decodes a variable-length integer: groups of 7 bits, most significant
// first, the top bit set on all but the last byte; at most 5 bytes and 32
// bits. `next(&byte)` gives the next byte, or false at the end of the
// bytes; `at` is where the integer starts, for messages.
template <typename Next>
Status DecodeVarInt(const char* field, uint64_t at, Next&& next, uint32_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b = 0;
    if (!next(&b)) {
      return Status::BadData(std::string(field) + ": variable-length integer truncated at " + std::to_string(at + i));
    }
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (v > UINT32_MAX) return Status::BadData(std::string(field) + ": variable-length integer exceeds 32 bits");
      *value = static_cast<uint32_t>(v);
      return Status::Ok();
    }
  }
  return Status::BadData(std::string(field) + ": variable-length integer longer than 5 bytes at " + std::to_string(at));
}

// A cursor over bytes in memory. Every read names what it reads, so a
// failure says which field ran out ("entry count: truncated").
class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  bool atEnd() const { return position_ == bytes_.size(); }

  // A variable-length integer, as DecodeVarInt reads it.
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

// The bytes the readers move in one step: inflated, compared, written.
inline constexpr size_t kReadStep = 64 * 1024;
// The stored bytes a streaming inflate reads at once.
inline constexpr size_t kInflateInputStep = 256 * 1024;

// Expands the zlib stream held in `length` bytes of `source` at `offset`
// front to back, into buffers the caller gives. Nothing but zlib's state and
// one step of input is held, so a stream that expands to gigabytes costs no
// more memory than a small one. The stream must expand to exactly
// `expected` bytes and end exactly at the end of its range; the read that
// reaches `expected` checks both, and so does Finish. A failure sticks:
// every later call returns it. `source` must outlive the stream.
class InflateStream {
 public:
  InflateStream(hostkit::ByteSource& source, uint64_t offset, uint64_t length, uint64_t expected);
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  uint64_t size() const { return expected_; }
  uint64_t position() const { return produced_; }
  // The next `n` bytes; kErrBadParameter when they would pass size().
  Status Read(uint8_t* dest, size_t n);
  // Expands and drops what is left, and checks the end.
  Status Finish();
  // A stream that goes on from where this one is, on a state of its own
  // (zlib's window copied), so that a later part of the stream can be
  // expanded elsewhere without expanding what comes before it. `shared`:
  // its reads go through ByteSource::ReadShared, for another thread. Null
  // when this one failed or ended, or the copy could not be made.
  std::unique_ptr<InflateStream> Copy(bool shared) const;

 private:
  struct State;
  Status Fill(uint8_t* dest, size_t n);
  Status Refill();
  // One call of inflate into the output space set up, refilling the input
  // first when it ran dry.
  Status Step();
  Status CheckHeader();
  Status CheckEnd();

  hostkit::ByteSource& source_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t expected_;
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
  bool ended_ = false;    // zlib saw the end of the stream
  bool checked_ = false;  // CheckEnd passed
  bool shared_ = false;   // reads through ReadShared
  Status status_;
  std::unique_ptr<State> state_;
};

// Appends what is left of `reader` (anything with size(), position(),
// Read and Finish) to `out`, which grows as the bytes arrive, doubling from
// one step: a recorded size that the bytes do not back costs nothing, and
// the output never passes the recorded size. On failure `out` is empty.
template <typename Reader>
Status ReadToEnd(Reader& reader, std::vector<uint8_t>* out) {
  Status s;
  while (s && reader.position() < reader.size()) {
    const size_t at = out->size();
    const auto n =
        static_cast<size_t>(std::min<uint64_t>(reader.size() - reader.position(), std::max<uint64_t>(kReadStep, at)));
    out->resize(at + n);
    s = reader.Read(out->data() + at, n);
  }
  if (s) s = reader.Finish();
  if (!s) {
    out->clear();
    out->shrink_to_fit();
  }
  return s;
}

// Expands a whole zlib stream held in memory into exactly `size` bytes, in
// one call. False for anything but a stream that ends, checksum checked, at
// the last of its `length` bytes with exactly `size` bytes expanded: the
// caller then finds out why with InflateStream, whose messages say where.
bool InflateWhole(const uint8_t* packed, size_t length, uint8_t* out, size_t size);

// The same, into `out`, which grows only as the stream proves it: from one
// MiB, four times over while the stream still fills it. False (`out` empty)
// as InflateWhole's.
bool InflateWhole(std::span<const uint8_t> packed, uint64_t size, std::vector<uint8_t>* out);

// Expands a zlib stream in memory whose expanded size is not recorded; the
// output may grow to at most `limit` bytes.
Status InflateUnsized(std::span<const uint8_t> input, uint64_t limit, std::vector<uint8_t>* out);

}  // namespace container
