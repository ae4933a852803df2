/*
 * Implements the reads of the in-memory sources through one checked copy, and those of a slice by
 * shifting the offset and passing the call to its base. Each range is checked against the source's
 * own size before a byte is touched.
 */
#include "hostkit/files/byte_source.h"

#include <cstring>

#include "hostkit/memory/accounting.h"

namespace hostkit {

namespace {

tav::Result Copy(std::span<const uint8_t> bytes, uint64_t offset, void* dest, size_t n) {
  // Of 10 bytes, 4 at offset 6 pass and 4 at offset 7 fail. A null destination is accepted only
  // for a read of nothing, which then skips memcpy.
  if (!InRange(offset, n, bytes.size()) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n > 0) std::memcpy(dest, bytes.data() + offset, n);
  return tav::kOk;
}

}  // namespace

tav::Result MemorySource::Read(uint64_t offset, void* dest, size_t n) { return Copy(bytes_, offset, dest, n); }

tav::Result SpanSource::Read(uint64_t offset, void* dest, size_t n) { return Copy(bytes_, offset, dest, n); }

tav::Result MemorySource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  // The fault check comes before the range check, so an injected fault hides a bad parameter.
  if (WorkerFaults::ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  return Copy(bytes_, offset, dest, n);
}

tav::Result SpanSource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (WorkerFaults::ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  return Copy(bytes_, offset, dest, n);
}

tav::Result SliceSource::Make(std::shared_ptr<ByteSource> base, uint64_t start, uint64_t size,
                              std::shared_ptr<SliceSource>* out) {
  out->reset();
  if (base == nullptr || !InRange(start, size, base->size())) return tav::kErrBadParameter;
  *out = std::make_shared<SliceSource>(std::move(base), start, size);
  return tav::kOk;
}

tav::Result SliceSource::Read(uint64_t offset, void* dest, size_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  // Once offset lies within size_, and the slice within its base, start_ + offset cannot overflow.
  return base_->Read(start_ + offset, dest, n);
}

tav::Result SliceSource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  return base_->ReadShared(start_ + offset, dest, n);
}

}  // namespace hostkit
