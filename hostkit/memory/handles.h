// The host's relocatable memory.
//
// A handle keeps a capacity beyond its size and doubles it when it must grow,
// so a stream that appends a little at a time costs linear time. Every byte a
// handle gains reads as zero, also after a shrink and a grow, so no stale
// memory ever reaches an output. While a handle is locked its bytes never
// move: a resize that would need to move them fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"

namespace hostkit {

class HandleService final : public Object<tav::HostHandles> {
 public:
  // `moveOnUnlock`: every unlock that leaves a handle unlocked moves its
  // bytes to fresh memory, so a pointer kept past the unlock is caught by an
  // address sanitizer.
  HandleService(Accounting& accounting, FaultPlan& faults, bool moveOnUnlock)
      : Object(accounting), faults_(faults), moveOnUnlock_(moveOnUnlock) {}

  // Null when the fault plan fails the call (kHandleAlloc) or memory is out.
  tav::TavHandle AllocHandle(uint32_t size) override;
  tav::TavHandle AllocClearedHandle(uint32_t size) override;
  // Freeing a locked handle is the caller's bug: it is freed all the same and
  // counted in Accounting::handleMisuses.
  void FreeHandle(tav::TavHandle h) override;
  // 0 for a null handle.
  uint32_t GetHandleSize(tav::TavHandle h) override;
  // 0, handle unchanged, when the fault plan fails the call (kHandleResize),
  // memory is out, or a locked handle would have to move.
  int32_t SetHandleSize(tav::TavHandle h, uint32_t size) override;
  // Null for a null handle.
  void* LockHandle(tav::TavHandle h) override;
  // An unlock without a lock is counted in Accounting::handleMisuses.
  void UnlockHandle(tav::TavHandle h) override;

  // How many times a resize gave a handle a larger buffer (which the C
  // library may have grown in place).
  uint64_t reallocations() const { return reallocations_; }

 private:
  // Whether the handle's bytes are the ones made with its record.
  static bool Inline(tav::TavHandle h);
  static void FreeBytes(tav::TavHandle h);
  bool Regrow(tav::TavHandle h, uint32_t size);
  void Move(tav::TavHandle h);

  FaultPlan& faults_;
  const bool moveOnUnlock_;
  std::atomic<uint64_t> reallocations_{0};
};

}  // namespace hostkit
