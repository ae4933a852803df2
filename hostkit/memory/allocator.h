// The host's block memory: zero-filled blocks, counted and fault-injectable.
#pragma once

#include <cstddef>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"

namespace hostkit {

// `size` zero bytes from the C heap (std::free gives them back), or null;
// neither counted nor a fault point.
void* ZeroedMemory(size_t size);

class BlockAllocator final : public Object<tav::HostAllocator> {
 public:
  BlockAllocator(Accounting& accounting, FaultPlan& faults) : Object(accounting), faults_(faults) {}

  // Null when the fault plan fails the call (kBlockAlloc) or memory is out.
  // A block of size 0 is a valid, unique pointer.
  void* AllocBlock(uint32_t size) override;
  void FreeBlock(void* block) override;

  // A block of `size` zero bytes behind `prefix` bytes of the caller's own,
  // in one allocation: counted as a block and failed as AllocBlock is. The
  // start of the whole is returned; the block begins `prefix` bytes on, so a
  // prefix that is a multiple of kPrefixAlignment keeps it aligned as any
  // block. FreeBlockWithPrefix takes the start back.
  static constexpr size_t kPrefixAlignment = alignof(std::max_align_t);
  void* AllocBlockWithPrefix(size_t prefix, uint32_t size);
  void FreeBlockWithPrefix(void* start);

 private:
  FaultPlan& faults_;
};

}  // namespace hostkit
