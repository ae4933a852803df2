/*
 * Supplies the storage beneath StreamBase from a vector: New fills it, and the overrides read,
 * write and resize it. Acquire and FlushStored have nothing to do, since memory needs no opening
 * or flushing.
 */
#include "hostkit/files/byte_stream.h"

#include <cstring>
#include <limits>
#include <new>

namespace hostkit {

ByteStream* ByteStream::New(Accounting& accounting, FaultPlan& faults, std::span<const uint8_t> initial) {
  // Sizes and positions are 32-bit here, so a longer initial content is refused with null.
  if (initial.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  auto* stream = new (std::nothrow) ByteStream(accounting, faults);
  if (stream == nullptr) return nullptr;
  try {
    stream->bytes_.assign(initial.begin(), initial.end());
  } catch (const std::bad_alloc&) {
    stream->Release();
    return nullptr;
  }
  return stream;
}

tav::Result ByteStream::Acquire(bool) { return tav::kOk; }

tav::Result ByteStream::StoredSize(uint32_t* size) {
  *size = static_cast<uint32_t>(bytes_.size());
  return tav::kOk;
}

// The range must already lie within the stored bytes, as the copy does not check it.
tav::Result ByteStream::ReadAt(uint32_t position, void* buffer, uint32_t count) {
  std::memcpy(buffer, bytes_.data() + position, count);
  return tav::kOk;
}

tav::Result ByteStream::WriteAt(uint32_t position, const void* buffer, uint32_t count) {
  const size_t end = static_cast<size_t>(position) + count;
  // Writing 4 bytes at position 20 of a 10-byte stream grows it to 24, leaving bytes 10 to 19
  // zero.
  if (end > bytes_.size()) {
    // resize grows the capacity geometrically and zero-fills what it adds.
    if (const tav::Result r = Resize(static_cast<uint32_t>(end)); r != tav::kOk) return r;
  }
  std::memcpy(bytes_.data() + position, buffer, count);
  return tav::kOk;
}

tav::Result ByteStream::Resize(uint32_t size) {
  try {
    bytes_.resize(size);
  } catch (const std::bad_alloc&) {
    return tav::kErrOutOfMemory;
  }
  return tav::kOk;
}

tav::Result ByteStream::FlushStored() { return tav::kOk; }

}  // namespace hostkit
