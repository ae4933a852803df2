// Small guards that give back what the module takes from the host, on every
// path: a locked handle, an owned handle, an owned block.
#pragma once

#include "module/host/host_services.h"

namespace zorb {

using namespace tav;

// Locks a handle for one access and unlocks it when it goes out of scope.
// bytes() is null when the host could not lock the handle.
class LockedHandle {
 public:
  LockedHandle(HostHandles* manager, TavHandle handle)
      : manager_(manager), handle_(handle), bytes_(static_cast<uint8_t*>(manager->LockHandle(handle))) {}
  ~LockedHandle() {
    if (bytes_ != nullptr) manager_->UnlockHandle(handle_);
  }
  LockedHandle(const LockedHandle&) = delete;
  LockedHandle& operator=(const LockedHandle&) = delete;
  uint8_t* bytes() const { return bytes_; }

 private:
  HostHandles* manager_;
  TavHandle handle_;
  uint8_t* bytes_;
};

// A handle the module owns; freed when the guard goes out of scope unless it
// was handed on with release().
class OwnedHandle {
 public:
  OwnedHandle(HostHandles* manager, TavHandle handle) : manager_(manager), handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) manager_->FreeHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  TavHandle get() const { return handle_; }
  TavHandle release() {
    TavHandle h = handle_;
    handle_ = nullptr;
    return h;
  }
  // Frees the handle held, if any, and takes `handle`.
  void reset(TavHandle handle) {
    if (handle_ != nullptr) manager_->FreeHandle(handle_);
    handle_ = handle;
  }

 private:
  HostHandles* manager_;
  TavHandle handle_;
};

// A block from the object's allocator, freed when the guard goes out of scope
// unless it was handed on with release().
template <class T = void>
class OwnedBlock {
 public:
  OwnedBlock(HostAllocator* allocator, uint32_t size)
      : allocator_(allocator), block_(static_cast<T*>(allocator->AllocBlock(size))) {}
  ~OwnedBlock() {
    if (block_ != nullptr) allocator_->FreeBlock(block_);
  }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  T* get() const { return block_; }
  T* release() {
    T* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  HostAllocator* allocator_;
  T* block_;
};

}  // namespace zorb
