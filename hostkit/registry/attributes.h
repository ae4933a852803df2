// The host's attribute dictionaries: key -> (type code, bytes), for registry
// entries, modules and images.
//
// Stored sizes: an integer 4 bytes, a flag 1 byte, a string its characters
// and the NUL, bytes (and any type code the host does not interpret) their
// length. Keys keep the order in which they were first set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"

namespace hostkit {

class Host;

class AttributeSet final : public Object<tav::HostAttributes> {
 public:
  struct Value {
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  using Item = std::pair<std::string, Value>;

  explicit AttributeSet(Accounting& accounting) : Object(accounting) {}

  // kErrBadParameter also for a null key or a null dest where bytes must be
  // written.
  tav::Result GetValue(uint32_t type, void* dest, uint32_t size, const char* key) override;
  tav::Result GetValueSize(const char* key, uint32_t* size) override;
  // kErrBadParameter for a null key, null data with a nonzero length, or an
  // integer or flag of another nonzero size.
  tav::Result SetValue(uint32_t type, const void* data, uint32_t size, const char* key) override;

  // For host code; Set and CopyFrom throw std::bad_alloc when memory is out.
  void Set(std::string_view key, Value value);
  const Value* Find(std::string_view key) const;
  void CopyFrom(const AttributeSet& other) { items_ = other.items_; }
  const std::vector<Item>& items() const { return items_; }

 protected:
  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  std::vector<Item> items_;
};

// The host's own set behind `attributes`, or null for a foreign
// implementation (or null). Borrowed: no reference is added.
AttributeSet* AsAttributeSet(tav::HostAttributes* attributes);

// A new, empty set with one reference for the caller; null when memory is
// out.
tav::HostAttributes* NewAttributes(Host& host);

// Setters and getters for host code. The setters return SetValue's result;
// the getters give nothing for a missing key or another type.
tav::Result SetInteger(tav::HostAttributes* attributes, const char* key, int32_t number);
tav::Result SetFlag(tav::HostAttributes* attributes, const char* key, bool flag);
tav::Result SetString(tav::HostAttributes* attributes, const char* key, const std::string& text);
tav::Result SetBytes(tav::HostAttributes* attributes, const char* key, const void* data, uint32_t size);
std::optional<int32_t> GetInteger(tav::HostAttributes* attributes, const char* key);
std::optional<bool> GetFlag(tav::HostAttributes* attributes, const char* key);
std::optional<std::string> GetString(tav::HostAttributes* attributes, const char* key);
std::optional<std::vector<uint8_t>> GetBytes(tav::HostAttributes* attributes, const char* key);

}  // namespace hostkit
