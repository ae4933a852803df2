// Random access to bytes: in memory, in a file (file_source.h), or a range
// of another source. The movie model keeps a source per chunk and the
// container reader one per container, and both read only the ranges they
// need, so neither a movie nor a container has to fit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "module/host/tav_types.h"

namespace hostkit {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Copies `n` bytes at `offset` to `dest`. kErrBadParameter for a range
  // past size(); kErrFileIo (or the storage's own code) when the bytes
  // cannot be had. Not const: a source may keep a read-ahead window.
  virtual tav::Result Read(uint64_t offset, void* dest, size_t n) = 0;
  // Why the last failing Read failed, one line naming the storage, for a
  // message to the user; "" when its result says all there is.
  virtual std::string lastError() const { return {}; }
  // The same bytes as Read, callable from several threads at once, touching
  // no state the source shares (no window, no error record). kErrNotHandled
  // for a source that cannot (its reader then reads it through Read alone).
  virtual tav::Result ReadShared(uint64_t, void*, size_t) const { return tav::kErrNotHandled; }
};

// Whether `n` bytes at `offset` lie within `size` bytes, without overflow.
inline bool InRange(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }

// Bytes held in memory, owned by the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes somebody else owns; they must outlive the source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;

 private:
  std::span<const uint8_t> bytes_;
};

// `size` bytes of another source from `start` on; the other source is
// shared. A chunk of a movie file is one, and so is a container that begins
// after other bytes of a stream.
class SliceSource final : public ByteSource {
 public:
  // The range must lie within `base`; Make checks it.
  SliceSource(std::shared_ptr<ByteSource> base, uint64_t start, uint64_t size)
      : base_(std::move(base)), start_(start), size_(size) {}
  // kErrBadParameter (and *out null) when the range runs past `base`.
  static tav::Result Make(std::shared_ptr<ByteSource> base, uint64_t start, uint64_t size,
                          std::shared_ptr<SliceSource>* out);

  uint64_t size() const override { return size_; }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;
  std::string lastError() const override { return base_->lastError(); }

  const std::shared_ptr<ByteSource>& base() const { return base_; }
  uint64_t start() const { return start_; }

 private:
  std::shared_ptr<ByteSource> base_;
  uint64_t start_;
  uint64_t size_;
};

}  // namespace hostkit
