#include "hostkit/memory/handles.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostkit/memory/allocator.h"

namespace tav {

// What a TavHandle points to. Only this file looks inside.
struct TavHandleRecord {
  uint8_t* bytes;
  uint32_t size;
  uint32_t capacity;
  uint32_t locks;
};

}  // namespace tav

namespace hostkit {
namespace {

// The first capacity a handle grows to; below it doubling is mostly noise.
constexpr uint64_t kMinGrowth = 64;

uint32_t GrownCapacity(uint32_t capacity, uint32_t size) {
  const uint64_t doubled = std::max<uint64_t>(uint64_t{capacity} * 2, kMinGrowth);
  return static_cast<uint32_t>(std::clamp<uint64_t>(doubled, size, UINT32_MAX));
}

// A small handle's first bytes follow its record in one allocation: a
// handle made and freed for each of many small records costs one trip to
// the heap, not two. Not while unlocks move the bytes: the first bytes must
// then be freed when they move, for a sanitizer to see a stale pointer.
constexpr uint32_t kInlineCapacity = 2048;
// Where they start: past the record, aligned as any allocation.
constexpr size_t kInlineOffset = (sizeof(tav::TavHandleRecord) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);

uint8_t* InlineBytes(tav::TavHandle h) { return reinterpret_cast<uint8_t*>(h) + kInlineOffset; }

}  // namespace

bool HandleService::Inline(tav::TavHandle h) { return h->bytes == InlineBytes(h); }

void HandleService::FreeBytes(tav::TavHandle h) {
  if (!Inline(h)) std::free(h->bytes);
}

tav::TavHandle HandleService::AllocHandle(uint32_t size) {
  if (faults_.ShouldFail(FaultKind::kHandleAlloc)) return nullptr;
  const uint32_t capacity = size == 0 ? 1 : size;
  tav::TavHandle h = nullptr;
  if (capacity <= kInlineCapacity && !moveOnUnlock_) {
    h = static_cast<tav::TavHandle>(ZeroedMemory(kInlineOffset + capacity));
    if (h == nullptr) return nullptr;
    *h = tav::TavHandleRecord{InlineBytes(h), size, capacity, 0};
  } else {
    h = static_cast<tav::TavHandle>(std::malloc(sizeof(tav::TavHandleRecord)));
    if (h == nullptr) return nullptr;
    *h = tav::TavHandleRecord{static_cast<uint8_t*>(ZeroedMemory(capacity)), size, capacity, 0};
    if (h->bytes == nullptr) {
      std::free(h);
      return nullptr;
    }
  }
  ++accounting().liveHandles;
  return h;
}

// Every handle starts zero-filled, so the two allocations are one.
tav::TavHandle HandleService::AllocClearedHandle(uint32_t size) { return AllocHandle(size); }

void HandleService::FreeHandle(tav::TavHandle h) {
  if (h == nullptr) return;
  if (h->locks > 0) {
    ++accounting().handleMisuses;
    --accounting().lockedHandles;
  }
  FreeBytes(h);
  std::free(h);
  --accounting().liveHandles;
}

uint32_t HandleService::GetHandleSize(tav::TavHandle h) { return h == nullptr ? 0 : h->size; }

int32_t HandleService::SetHandleSize(tav::TavHandle h, uint32_t size) {
  if (h == nullptr || faults_.ShouldFail(FaultKind::kHandleResize)) return 0;
  if (size > h->capacity && !Regrow(h, size)) return 0;
  // Bytes past the old size may hold what an earlier shrink cut off.
  if (size > h->size) std::memset(h->bytes + h->size, 0, size - h->size);
  h->size = size;
  return 1;
}

// Moves the bytes to a buffer of at least `size` bytes, keeping the content.
bool HandleService::Regrow(tav::TavHandle h, uint32_t size) {
  if (h->locks > 0) return false;
  // realloc keeps the bytes, and a large buffer's pages are remapped rather
  // than copied to fresh ones: a handle that grows to many megabytes is not
  // copied and faulted in at every doubling.
  const auto regrown = [h](uint32_t n) {
    if (!Inline(h)) return static_cast<uint8_t*>(std::realloc(h->bytes, n));
    auto* bytes = static_cast<uint8_t*>(std::malloc(n));
    if (bytes != nullptr) std::memcpy(bytes, h->bytes, h->size);
    return bytes;
  };
  uint32_t capacity = GrownCapacity(h->capacity, size);
  uint8_t* bytes = regrown(capacity);
  if (bytes == nullptr && capacity > size) {
    capacity = size;
    bytes = regrown(capacity);
  }
  if (bytes == nullptr) return false;
  h->bytes = bytes;
  h->capacity = capacity;
  ++reallocations_;
  return true;
}

void* HandleService::LockHandle(tav::TavHandle h) {
  if (h == nullptr) return nullptr;
  if (h->locks++ == 0) ++accounting().lockedHandles;
  return h->bytes;
}

void HandleService::UnlockHandle(tav::TavHandle h) {
  if (h == nullptr) return;
  if (h->locks == 0) {
    ++accounting().handleMisuses;
    return;
  }
  if (--h->locks > 0) return;
  --accounting().lockedHandles;
  if (moveOnUnlock_) Move(h);
}

// Keeps the old buffer when no new one can be had: moving is a check, not a
// need.
void HandleService::Move(tav::TavHandle h) {
  auto* bytes = static_cast<uint8_t*>(std::malloc(h->capacity));
  if (bytes == nullptr) return;
  std::memcpy(bytes, h->bytes, h->size);
  FreeBytes(h);
  h->bytes = bytes;
}

}  // namespace hostkit
