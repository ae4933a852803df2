// Interface objects: the small objects through which the host reaches a
// ZorbFile object's interfaces. Each holds its table, the object's
// instance-variable block and a reference count of its own, and keeps the
// block alive through the object-level count in the host's header: while an
// interface object exists the block holds refCount + 1 references for it.
#pragma once

#include <atomic>
#include <new>

#include "module/host/host_services.h"

namespace zorb {

using namespace tav;

// Interface objects alive in this module; DllCanUnloadNow reads it.
extern std::atomic<int32_t> liveObjectCount;

// `Table` is the interface class's operation table; `Self` the class.
// QueryInterface and AddRef are written once here; Release is instantiated
// per class.
template <class Table, class Self>
class InterfaceObject : public Table {
 public:
  // The creator of every interface class: a new interface object of
  // `object`, with one reference for the caller, or null and kErrOutOfMemory.
  static Result Create(TavObject* object, void** out) {
    void* memory = AllocateRetrying(object->allocator, sizeof(Self));
    if (memory == nullptr) {
      *out = nullptr;
      return kErrOutOfMemory;
    }
    Self* self = new (memory) Self();
    self->instance = object;
    self->refCount.store(1);
    object->AddRef();  // for the interface object's existence
    object->AddRef();  // for the reference its creator's caller holds
    liveObjectCount.fetch_add(1);
    *out = static_cast<Table*>(self);
    return kOk;
  }

  Result QueryInterface(const TavId& iid, void** out) override { return instance->QueryInterface(iid, out); }

  int32_t AddRef() override {
    instance->AddRef();
    return refCount.fetch_add(1) + 1;
  }

  int32_t Release() override {
    const int32_t count = refCount.fetch_sub(1) - 1;
    TavObject* const object = instance;
    if (count == 0) {
      HostAllocator* const allocator = object->allocator;
      static_cast<Self*>(this)->~Self();
      allocator->FreeBlock(static_cast<Self*>(this));
      liveObjectCount.fetch_sub(1);
      object->Release();
    }
    object->Release();
    return count;
  }

 protected:
  InterfaceObject() = default;
  ~InterfaceObject() = default;

  TavObject* instance = nullptr;
  std::atomic<int32_t> refCount{0};

 private:
  // Asks the allocator again after each call of the runtime's new handler,
  // until it gives memory or no handler is installed.
  static void* AllocateRetrying(HostAllocator* allocator, uint32_t size) {
    for (;;) {
      if (void* p = allocator->AllocBlock(size)) return p;
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) return nullptr;
      handler();
    }
  }
};

}  // namespace zorb
