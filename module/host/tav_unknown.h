// The base interface of every object, the object header that the host puts
// at the start of each instance-variable block, and the identifiers of the
// architecture's base interfaces.
//
// Interfaces are abstract structs whose operations the other side calls by
// position in the table: the order of declarations is part of the contract.
// No interface has a virtual destructor; an object's life is its reference
// count.
#pragma once

#include "module/host/tav_types.h"

namespace tav {

struct HostCallback;
struct HostAllocator;

inline constexpr TavId kIID_ITavUnknown{0x34befadc, 0xda53, 0x4485, {0x86, 0xa8, 0xb5, 0xeb, 0xd3, 0x33, 0xfa, 0x5c}};
// The class-factory interface identifier of the component object model; the
// module hands it to the host in the class record of its class-info table.
inline constexpr TavId kIID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Implemented by every object, host or module.
struct ITavUnknown {
  // Hands out the interface `iid` of the same object with one reference for
  // the caller, or writes null and returns a failure (kErrNotFound when the
  // object has no such interface).
  virtual Result QueryInterface(const TavId& iid, void** out) = 0;
  // Adds one reference; returns the count after the increment.
  virtual int32_t AddRef() = 0;
  // Gives up one reference; returns the count after the decrement. At 0 the
  // object is gone and must not be touched again.
  virtual int32_t Release() = 0;

 protected:
  ~ITavUnknown() = default;
};

// The host's header of an instance-variable block: six pointer-sized words.
// The host implements the three object-level operations (word 1, the table),
// so the block itself is the object's ITavUnknown. The module reads words 3
// and 4 and never touches the others. Host-implemented; the host allocates
// the block (instance size from the module's class table) and frees it when
// the object-level count reaches 0.
struct TavObject : ITavUnknown {
  void* hostWord2;
  HostCallback* callback;    // borrowed, valid for the object's life
  HostAllocator* allocator;  // borrowed, valid for the object's life
  void* hostWord5;
  void* hostWord6;

 protected:
  ~TavObject() = default;
};
static_assert(sizeof(TavObject) == 6 * sizeof(void*), "the object header is six words");

// An interface pointer that releases its reference when it goes out of scope.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Reset(); }

  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The place for an operation that hands out a reference; drops any held.
  I** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  I* release() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_ != nullptr) {
      I* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }

 private:
  I* p_ = nullptr;
};

}  // namespace tav
