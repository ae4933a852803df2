// The host services a module calls: the service provider of each object,
// block memory, relocatable handles, values and symbols, media format
// numbers, cancellation and application information. All are implemented by
// the host. A service asked of HostCallback comes with one reference, which
// the caller gives back with Release.
#pragma once

#include "module/host/tav_unknown.h"

namespace tav {

struct HostRegistry;

// Host-implemented; each object's header carries one (borrowed).
struct HostCallback : ITavUnknown {
  // QueryInterface (inherited) hands out a service by its identifier with one
  // reference for the caller, or null and kErrNotFound.

  // Creates an object of a registered class (host plug-ins and this module's
  // own class alike) and hands out its interface `iid` with one reference for
  // the caller. On failure the place holds null: kErrClassNotFound for an
  // unknown class, kErrNotFound for an interface the class lacks,
  // kErrOutOfMemory. Call it through CreateInstanceOf.
  virtual Result CreateInstance(const TavId& clsid, const TavId& iid, void** out) = 0;
  // The registry of plug-in classes; borrowed, valid as long as the callback.
  virtual HostRegistry* GetRegistry() = 0;
};
TAV_INTERFACE_ID(HostCallback, 0x036cd8ed, 0xd68d, 0x424f, {0x9f, 0x93, 0xf4, 0x71, 0x2b, 0x03, 0x53, 0xfe});

// A new object of class `clsid`, reached through its interface I: *out gets
// it with one reference for the caller, or null and the failure.
template <class I>
Result CreateInstanceOf(HostCallback* callback, const TavId& clsid, I** out) {
  return callback->CreateInstance(clsid, kIIDOf<I>, reinterpret_cast<void**>(out));
}

// Host-implemented block memory; each object's header carries one (borrowed).
struct HostAllocator : ITavUnknown {
  // A block of `size` bytes, all zero, which the caller gives back with
  // FreeBlock; null when out of memory.
  virtual void* AllocBlock(uint32_t size) = 0;
  // Gives a block of AllocBlock back; null is ignored.
  virtual void FreeBlock(void* block) = 0;
};
TAV_INTERFACE_ID(HostAllocator, 0x6cbf48b5, 0x3687, 0x4d8c, {0xad, 0xeb, 0x93, 0x73, 0xb4, 0x50, 0x12, 0x23});

// Host-implemented relocatable memory. The bytes of a handle may move
// whenever it is unlocked: a pointer from LockHandle is valid only until the
// matching UnlockHandle. Every byte a handle gains starts as zero. Whoever
// allocates a handle frees it.
struct HostHandles : ITavUnknown {
  // A handle of `size` bytes, which the caller frees with FreeHandle; null
  // when out of memory.
  virtual TavHandle AllocHandle(uint32_t size) = 0;
  // The same; the bytes start as zero.
  virtual TavHandle AllocClearedHandle(uint32_t size) = 0;
  // Frees a handle (null is ignored); it must not be locked.
  virtual void FreeHandle(TavHandle h) = 0;
  // The handle's size in bytes; 0 for a null handle.
  virtual uint32_t GetHandleSize(TavHandle h) = 0;
  // Resizes, keeping the bytes up to the smaller size and zero-filling any
  // added ones. Nonzero on success; 0 on failure (out of memory, or a locked
  // handle that would have to move) with the handle unchanged.
  virtual int32_t SetHandleSize(TavHandle h, uint32_t size) = 0;
  // The handle's bytes, pinned until UnlockHandle; locks nest. Null for a
  // null handle.
  virtual void* LockHandle(TavHandle h) = 0;
  // Ends one LockHandle; after the last one the bytes may move.
  virtual void UnlockHandle(TavHandle h) = 0;
};
TAV_INTERFACE_ID(HostHandles, 0xd3953714, 0x37aa, 0x4071, {0xba, 0x8c, 0x97, 0xee, 0x9b, 0x12, 0x27, 0x27});

// Host-implemented values and symbols.
struct HostValues : ITavUnknown {
  // The symbol of a NUL-terminated name; the same name gives the same symbol.
  // kErrBadParameter for a null name, kErrOutOfMemory.
  virtual Result StringToSymbol(const char* name, TavSymbol* symbol) = 0;
  // An integer value's number; kErrBadParameter for a value of another kind.
  virtual Result ValueToInteger(const TavValue* value, int32_t* number) = 0;
  // A symbol value's symbol; kErrBadParameter for a value of another kind.
  virtual Result ValueToSymbol(const TavValue* value, TavSymbol* symbol) = 0;
  // Frees what the value holds and leaves it empty; an empty value is fine.
  virtual Result ReleaseValue(TavValue* value) = 0;
};
TAV_INTERFACE_ID(HostValues, 0x2deded41, 0x6f0e, 0x430f, {0xb1, 0x60, 0x40, 0xc6, 0xf3, 0x6c, 0x00, 0x47});

// Host-implemented; created from the media-format class (kCLSID_MediaFormat).
struct HostFormatRegistry : ITavUnknown {
  // The number of a format key such as "kTavCfFormat_JPEG"; only its low 16
  // bits (kFormatNumberMask) name the format. kErrNotFound for an unknown key
  // (the number is 0).
  virtual Result LookupFormat(const char* key, uint32_t* format) = 0;
};
TAV_INTERFACE_ID(HostFormatRegistry, 0x83694b0e, 0x6fb1, 0x4dba, {0x8a, 0xbe, 0xd2, 0x1f, 0xc2, 0x47, 0x8f, 0x51});

// The part of a format number that names the format; the bits above it are
// the host's own.
inline constexpr uint32_t kFormatNumberMask = 0xFFFF;

// Host-implemented; answers whether the user asked to cancel.
struct HostProgressMonitor : ITavUnknown {
  // Nonzero once the user asked to cancel, and from then on.
  virtual int32_t IsCancelled() = 0;
};
TAV_INTERFACE_ID(HostProgressMonitor, 0x8af785ca, 0xaab2, 0x417d, {0x92, 0x15, 0xbd, 0x7b, 0xda, 0xf8, 0x04, 0x65});

// The items of HostAppInfo::GetInfo.
inline constexpr int32_t kAppInfoName = 6;
inline constexpr int32_t kAppInfoVersion = 7;

// Host-implemented application information.
struct HostAppInfo : ITavUnknown {
  // Writes item `item` (kAppInfoName, kAppInfoVersion) as a NUL-terminated
  // text of at most size - 1 characters into `buffer`. kErrBadParameter for
  // another item, a null buffer or a size of 0.
  virtual Result GetInfo(int32_t item, char* buffer, uint32_t size) = 0;
};
TAV_INTERFACE_ID(HostAppInfo, 0x753851a4, 0x9dbc, 0x4aa3, {0xac, 0x58, 0x70, 0x5e, 0xd9, 0x65, 0x7e, 0xfb});

// Two services that a compression run requires to be present; the module
// calls none of their operations, so any ITavUnknown answers them.
inline constexpr TavId kIID_RequiredService1{
    0xa3115854, 0xc56f, 0x4552, {0x90, 0x03, 0x79, 0x91, 0x22, 0x0b, 0x28, 0x5d}};
inline constexpr TavId kIID_RequiredService2{
    0x4f46df4c, 0xd205, 0x4df0, {0x97, 0x72, 0x5f, 0xae, 0x42, 0xd0, 0x41, 0xaa}};
// The host's media-format class, which offers HostFormatRegistry and the
// codec interfaces of host_media.h.
inline constexpr TavId kCLSID_MediaFormat{0xf34a0344, 0x62f9, 0x417d, {0x88, 0xf1, 0x91, 0x94, 0x12, 0x32, 0xf2, 0xb0}};

}  // namespace tav
