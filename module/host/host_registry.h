// The host's registry of plug-in classes, its attribute dictionaries, and the
// registration interface a module implements.
#pragma once

#include "module/host/tav_unknown.h"

namespace tav {

// Attribute type codes.
inline constexpr uint32_t kAttrInteger = 3;  // signed 32-bit, 4 bytes
inline constexpr uint32_t kAttrFlag = 6;     // one byte
inline constexpr uint32_t kAttrBytes = 8;    // any length
inline constexpr uint32_t kAttrString = 9;   // NUL-terminated text

// Host-implemented attribute dictionary (of a registry entry, or of an
// image). Keys are NUL-terminated names.
struct HostAttributes : ITavUnknown {
  // Copies the value of `key` into dest. Integers and flags take their own
  // size (size may be 0); bytes need size >= their length; a string is cut to
  // size - 1 characters and always ends with NUL. kErrNotFound when the key is
  // missing, kErrBadParameter when it holds another type or dest is too small.
  virtual Result GetValue(uint32_t type, void* dest, uint32_t size, const char* key) = 0;
  // The stored length in bytes (a string counts its NUL); kErrNotFound when
  // the key is missing.
  virtual Result GetValueSize(const char* key, uint32_t* size) = 0;
  // Stores a value, replacing any. For integers and flags size may be 0;
  // for a string, size 0 means "up to the NUL".
  // kErrBadParameter for a null key, a size that does not fit the type, or
  // null data; kErrOutOfMemory.
  virtual Result SetValue(uint32_t type, const void* data, uint32_t size, const char* key) = 0;
};
TAV_INTERFACE_ID(HostAttributes, 0xb767d670, 0xf32a, 0x4427, {0x85, 0xfd, 0xe8, 0x98, 0xde, 0xc6, 0xc0, 0x6e});

// Called once per entry by EnumerateEntries with the entry's attributes
// (borrowed for the call). A nonzero result stops the enumeration and is
// returned by it.
using RegistryVisitor = Result (*)(HostAttributes* attributes, const TavId& clsid, const TavId& iid, void* context);

// Host-implemented; reached through HostCallback::GetRegistry (borrowed).
struct HostRegistry : ITavUnknown {
  // Enters (clsid, iid) with an attribute dictionary that starts as a copy of
  // `moduleAttributes` (may be null). The new entry's dictionary is borrowed
  // into *entry (may be null): the registry keeps owning it, and nothing is
  // to be released. kErrBadParameter for a dictionary the registry cannot
  // copy, kErrOutOfMemory.
  virtual Result AddEntry(HostAttributes* moduleAttributes, const TavId& clsid, const TavId& iid,
                          HostAttributes** entry) = 0;
  // Calls `visit` for every entry in the order they were added; returns the
  // first nonzero result of the visitor, else 0.
  virtual Result EnumerateEntries(RegistryVisitor visit, void* context) = 0;
};
TAV_INTERFACE_ID(HostRegistry, 0x06ea6fe9, 0x61a7, 0x431e, {0x82, 0xbd, 0xfc, 0xee, 0xa4, 0x94, 0x29, 0x63});

// Module-implemented: the host calls Register when it registers plug-ins.
struct ITavRegister : ITavUnknown {
  // Enters the module's classes in `registry`; `moduleAttributes` describes
  // the module (borrowed). Returns the registry's failure unchanged.
  virtual Result Register(HostRegistry* registry, HostAttributes* moduleAttributes) = 0;
};
TAV_INTERFACE_ID(ITavRegister, 0x20d5a7b1, 0xefa0, 0x41e1, {0xac, 0x9a, 0x21, 0xf5, 0xbd, 0x1c, 0x5a, 0x40});

}  // namespace tav
