// The host services a module calls: the service provider of each object,
// block memory, relocatable handles, values and symbols, media format
// numbers, cancellation and application information. All are implemented by
// the host.
#pragma once

#include "module/host/tav_unknown.h"

namespace tav {

struct HostRegistry;

// Service identifiers, asked of HostCallback::QueryInterface.
inline constexpr TavId kIID_HostHandles{0xd3953714, 0x37aa, 0x4071, {0xba, 0x8c, 0x97, 0xee, 0x9b, 0x12, 0x27, 0x27}};
inline constexpr TavId kIID_HostValues{0x2deded41, 0x6f0e, 0x430f, {0xb1, 0x60, 0x40, 0xc6, 0xf3, 0x6c, 0x00, 0x47}};
inline constexpr TavId kIID_HostMovieAccess{0x58633029, 0x7314, 0x4d6b, {0x9c, 0xab, 0x7b, 0xba, 0x55, 0xb9, 0xce, 0xc1}};
inline constexpr TavId kIID_HostProgressMonitor{0x8af785ca, 0xaab2, 0x417d, {0x92, 0x15, 0xbd, 0x7b, 0xda, 0xf8, 0x04, 0x65}};
inline constexpr TavId kIID_HostAppInfo{0x753851a4, 0x9dbc, 0x4aa3, {0xac, 0x58, 0x70, 0x5e, 0xd9, 0x65, 0x7e, 0xfb}};
// Two services that a compression run requires to be present; the module
// calls none of their operations, so any ITavUnknown answers them.
inline constexpr TavId kIID_RequiredService1{0xa3115854, 0xc56f, 0x4552, {0x90, 0x03, 0x79, 0x91, 0x22, 0x0b, 0x28, 0x5d}};
inline constexpr TavId kIID_RequiredService2{0x4f46df4c, 0xd205, 0x4df0, {0x97, 0x72, 0x5f, 0xae, 0x42, 0xd0, 0x41, 0xaa}};
// The host's media-format class and its format registry interface (the
// codec interfaces are in host_media.h).
inline constexpr TavId kCLSID_MediaFormat{0xf34a0344, 0x62f9, 0x417d, {0x88, 0xf1, 0x91, 0x94, 0x12, 0x32, 0xf2, 0xb0}};
inline constexpr TavId kIID_HostFormatRegistry{0x83694b0e, 0x6fb1, 0x4dba, {0x8a, 0xbe, 0xd2, 0x1f, 0xc2, 0x47, 0x8f, 0x51}};

// Host-implemented; each object's header carries one (borrowed).
struct HostCallback : ITavUnknown {
  // QueryInterface (inherited) hands out a service by its identifier with one
  // reference for the caller, or null and kErrNotFound.

  // Creates an object of a registered class (host plug-ins and this module's
  // own class alike) and hands out its interface `iid`; the caller owns the
  // reference. On failure the place holds null: kErrClassNotFound for an
  // unknown class, kErrNotFound for an interface the class lacks,
  // kErrOutOfMemory.
  virtual Result CreateInstance(const TavId& clsid, const TavId& iid, void** out) = 0;
  // The registry of plug-in classes; borrowed, valid as long as the callback.
  virtual HostRegistry* GetRegistry() = 0;
};

// Host-implemented block memory; each object's header carries one.
struct HostAllocator : ITavUnknown {
  // A block of `size` bytes, all zero; null when out of memory.
  virtual void* AllocBlock(uint32_t size) = 0;
  // Gives a block of AllocBlock back; null is ignored.
  virtual void FreeBlock(void* block) = 0;
};

// Host-implemented relocatable memory. The bytes of a handle may move
// whenever it is unlocked: a pointer from LockHandle is valid only until the
// matching UnlockHandle. Every byte a handle gains starts as zero.
struct HostHandles : ITavUnknown {
  // A handle of `size` bytes; null when out of memory. The caller frees it.
  virtual TavHandle AllocHandle(uint32_t size) = 0;
  // The same; the bytes start as zero.
  virtual TavHandle AllocClearedHandle(uint32_t size) = 0;
  // Frees a handle (null is ignored); it must not be locked.
  virtual void FreeHandle(TavHandle h) = 0;
  virtual uint32_t GetHandleSize(TavHandle h) = 0;
  // Resizes, keeping the bytes up to the smaller size and zero-filling any
  // added ones. Nonzero on success; 0 on failure with the handle unchanged.
  virtual int32_t SetHandleSize(TavHandle h, uint32_t size) = 0;
  // The handle's bytes, pinned until UnlockHandle; locks nest.
  virtual void* LockHandle(TavHandle h) = 0;
  virtual void UnlockHandle(TavHandle h) = 0;
};

// Host-implemented values and symbols.
struct HostValues : ITavUnknown {
  // The symbol of a NUL-terminated name; the same name gives the same symbol.
  virtual Result StringToSymbol(const char* name, TavSymbol* symbol) = 0;
  // An integer value's number; kErrBadParameter for a value of another kind.
  virtual Result ValueToInteger(const TavValue* value, int32_t* number) = 0;
  // A symbol value's symbol; kErrBadParameter for a value of another kind.
  virtual Result ValueToSymbol(const TavValue* value, TavSymbol* symbol) = 0;
  // Frees what the value holds and leaves it empty; an empty value is fine.
  virtual Result ReleaseValue(TavValue* value) = 0;
};

// Host-implemented; created from the media-format class.
struct HostFormatRegistry : ITavUnknown {
  // The number of a format key such as "kTavCfFormat_JPEG"; only its low 16
  // bits name the format. kErrNotFound for an unknown key (the number is 0).
  virtual Result LookupFormat(const char* key, uint32_t* format) = 0;
};

// Host-implemented; answers whether the user asked to cancel.
struct HostProgressMonitor : ITavUnknown {
  // Nonzero once the user asked to cancel, and from then on.
  virtual int32_t IsCancelled() = 0;
};

// Host-implemented application information.
struct HostAppInfo : ITavUnknown {
  // Writes item `item` as a NUL-terminated text of at most size - 1
  // characters into `buffer` (item 6: the application's name, item 7: its
  // version). kErrBadParameter for an unknown item or a size of 0.
  virtual Result GetInfo(int32_t item, char* buffer, uint32_t size) = 0;
};

}  // namespace tav
