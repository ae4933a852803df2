#include "hostkit/memory/allocator.h"

#include <cstdlib>

namespace hostkit {

void* BlockAllocator::AllocBlock(uint32_t size) {
  if (faults_.ShouldFail(FaultKind::kBlockAlloc)) return nullptr;
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block != nullptr) ++accounting().liveBlocks;
  return block;
}

void BlockAllocator::FreeBlock(void* block) {
  if (block == nullptr) return;
  std::free(block);
  --accounting().liveBlocks;
}

}  // namespace hostkit
