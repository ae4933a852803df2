// The host's block memory: zero-filled blocks, counted and fault-injectable.
#pragma once

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"

namespace hostkit {

class BlockAllocator final : public Object<tav::HostAllocator> {
 public:
  BlockAllocator(Accounting& accounting, FaultPlan& faults) : Object(accounting), faults_(faults) {}

  // Null when the fault plan fails the call (kBlockAlloc) or memory is out.
  // A block of size 0 is a valid, unique pointer.
  void* AllocBlock(uint32_t size) override;
  void FreeBlock(void* block) override;

 private:
  FaultPlan& faults_;
};

}  // namespace hostkit
