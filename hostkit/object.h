// The base of every host object: reference counting, interface lookup and
// leak accounting written once. A host class derives from Object<I1, I2, ...>
// and gets QueryInterface for each listed interface (and ITavUnknown), AddRef
// and Release; it is deleted when its count reaches 0. (A module object's
// header, whose layout the module fixes, counts through a record that is one.)
#pragma once

#include <atomic>

#include "hostkit/memory/accounting.h"
#include "hostkit/registry/interface_ids.h"

namespace hostkit {

template <class... Interfaces>
class Object : public Interfaces... {
 public:
  explicit Object(Accounting& accounting) : accounting_(accounting) { ++accounting_.liveObjects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  tav::Result QueryInterface(const tav::TavId& iid, void** out) override {
    if (out == nullptr) return tav::kErrBadParameter;
    *out = nullptr;
    void* found = nullptr;
    if (tav::SameId(iid, tav::kIID_ITavUnknown)) {
      found = static_cast<tav::ITavUnknown*>(static_cast<typename First<Interfaces...>::type*>(this));
    } else {
      ((found == nullptr && tav::SameId(iid, tav::kIIDOf<Interfaces>) ? (found = static_cast<Interfaces*>(this))
                                                                      : nullptr),
       ...);
      if (found == nullptr) found = FindExtraInterface(iid);
    }
    if (found == nullptr) return tav::kErrNotFound;
    AddRef();
    *out = found;
    return tav::kOk;
  }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    if (ReleaseLog* log = accounting_.releaseLog.load(std::memory_order_acquire)) {
      // The identity QueryInterface gives for ITavUnknown.
      NoteRelease(*log, static_cast<tav::ITavUnknown*>(static_cast<typename First<Interfaces...>::type*>(this)));
    }
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  Accounting& accounting() const { return accounting_; }

 protected:
  virtual ~Object() { --accounting_.liveObjects; }
  // For interfaces a class answers beyond its bases (services handed out by
  // another object, for instance); the pointer must already carry no extra
  // reference: QueryInterface adds one to this object.
  virtual void* FindExtraInterface(const tav::TavId&) { return nullptr; }

 private:
  // A struct, not an alias: an alias template cannot take a pack expansion
  // into its fixed parameter.
  template <class F, class...>
  struct First {
    using type = F;
  };
  Accounting& accounting_;
  std::atomic<int32_t> refs_{1};
};

// The host's own object of class T behind an interface pointer, or null for
// a foreign one: T answers a private identifier `iid` with itself. No
// reference is added: the caller's keeps the object alive.
template <class T>
T* OwnObject(tav::ITavUnknown* object, const tav::TavId& iid) {
  if (object == nullptr) return nullptr;
  void* self = nullptr;
  if (object->QueryInterface(iid, &self) != tav::kOk || self == nullptr) return nullptr;
  auto* found = static_cast<T*>(self);
  found->Release();
  return found;
}

}  // namespace hostkit
