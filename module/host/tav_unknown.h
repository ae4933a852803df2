// The base interface of every object, the object header that the host puts
// at the start of each instance-variable block, the binding of interface
// identifiers to interface types, and Ref, the reference holder.
//
// Interfaces are abstract structs whose operations the other side calls by
// position in the table: the order of declarations is part of the contract.
// No interface has a virtual destructor; an object's life is its reference
// count. Each operation's comment says who implements it (host or module),
// what each result means and who releases what it hands out.
#pragma once

#include "module/host/tav_types.h"

namespace tav {

struct HostCallback;
struct HostAllocator;

// The identifier of interface I. Declared once, right after the interface,
// with TAV_INTERFACE_ID, which also names it kIID_<Interface>. There is no
// general definition: asking for the identifier of an interface that has
// none does not compile.
template <class I>
struct InterfaceId;

#define TAV_INTERFACE_ID(Interface, ...)                    \
  inline constexpr TavId kIID_##Interface{__VA_ARGS__};     \
  template <>                                               \
  struct InterfaceId<Interface> {                           \
    static constexpr const TavId& value = kIID_##Interface; \
  }

template <class I>
inline constexpr const TavId& kIIDOf = InterfaceId<I>::value;
// The class-factory interface identifier of the component object model; the
// module hands it to the host in the class record of its class-info table.
inline constexpr TavId kIID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Implemented by every object, host or module.
struct ITavUnknown {
  // Hands out the interface `iid` of the same object with one reference for
  // the caller, who releases it; or writes null and returns a failure
  // (kErrNotFound when the object has no such interface, kErrBadParameter
  // for a null place). Call it through QueryInterfaceOf, which takes the
  // identifier from the pointer's type.
  virtual Result QueryInterface(const TavId& iid, void** out) = 0;
  // Adds one reference; returns the count after the increment.
  virtual int32_t AddRef() = 0;
  // Gives up one reference; returns the count after the decrement. At 0 the
  // object is gone and must not be touched again.
  virtual int32_t Release() = 0;

 protected:
  ~ITavUnknown() = default;
};
TAV_INTERFACE_ID(ITavUnknown, 0x34befadc, 0xda53, 0x4485, {0x86, 0xa8, 0xb5, 0xeb, 0xd3, 0x33, 0xfa, 0x5c});

// Asks `object` for interface I: *out gets it with one reference for the
// caller, or null and the failure of QueryInterface.
template <class I>
Result QueryInterfaceOf(ITavUnknown* object, I** out) {
  return object->QueryInterface(kIIDOf<I>, reinterpret_cast<void**>(out));
}

// Takes one more reference on a borrowed pointer (null stays null), for a
// holder that gives it back with Release: a Ref, or a field of a fixed layout.
template <class I>
I* Retain(I* borrowed) {
  if (borrowed != nullptr) borrowed->AddRef();
  return borrowed;
}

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
// The block is the object's ITavUnknown.
template <>
struct InterfaceId<TavObject> : InterfaceId<ITavUnknown> {};

// An interface pointer that releases its reference when it goes out of scope.
// Ref(p) adopts the reference the caller holds; Ref::Retain(p) takes a new
// one on a borrowed pointer.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : p_(p) {}
  static Ref Retain(I* borrowed) { return Ref(tav::Retain(borrowed)); }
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

template <class I, class P>
Result QueryInterfaceOf(const Ref<P>& object, I** out) {
  return QueryInterfaceOf(object.get(), out);
}

}  // namespace tav
