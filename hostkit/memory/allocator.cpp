#include "hostkit/memory/allocator.h"

#include <cstdlib>
#include <cstring>

namespace hostkit {

void* BlockAllocator::AllocBlock(uint32_t size) {
  if (faults_.ShouldFail(FaultKind::kBlockAlloc)) return nullptr;
  void* block = ZeroedMemory(size == 0 ? 1 : size);
  if (block != nullptr) ++accounting().liveBlocks;
  return block;
}

void BlockAllocator::FreeBlock(void* block) {
  if (block == nullptr) return;
  std::free(block);
  --accounting().liveBlocks;
}

void* BlockAllocator::AllocBlockWithPrefix(size_t prefix, uint32_t size) {
  if (faults_.ShouldFail(FaultKind::kBlockAlloc)) return nullptr;
  void* start = ZeroedMemory(prefix + (size == 0 ? 1 : size));
  if (start != nullptr) ++accounting().liveBlocks;
  return start;
}

void BlockAllocator::FreeBlockWithPrefix(void* start) { FreeBlock(start); }

namespace {

// Out of line: a compiler that sees malloc followed by clearing memset
// makes the pair one calloc, which is what ZeroedMemory avoids.
[[gnu::noinline]] void Clear(void* memory, size_t size) { std::memset(memory, 0, size); }

}  // namespace

// The C library keeps a cache of recently freed small chunks that malloc
// takes from and calloc never does: a small block cleared by hand reuses
// one, where calloc would search the heap each time. A large one comes from
// calloc, which knows when fresh pages are already zero.
void* ZeroedMemory(size_t size) {
  constexpr size_t kClearedByHand = 4096;
  if (size > kClearedByHand) return std::calloc(size, 1);
  void* memory = std::malloc(size);
  if (memory != nullptr) Clear(memory, size);
  return memory;
}

}  // namespace hostkit
