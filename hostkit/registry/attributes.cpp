#include "hostkit/registry/attributes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hostkit/host.h"
#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

// The fixed size of a type, or 0 when its values have their own length.
uint32_t FixedSize(uint32_t type) {
  switch (type) {
    case tav::kAttrInteger:
      return 4;
    case tav::kAttrFlag:
      return 1;
    default:
      return 0;
  }
}

tav::Result CopyOut(const AttributeSet::Value& value, void* dest, uint32_t size) {
  const auto length = static_cast<uint32_t>(value.bytes.size());
  if (dest == nullptr && length > 0) return tav::kErrBadParameter;
  if (value.type == tav::kAttrString) {
    if (size == 0) return tav::kErrBadParameter;
    const uint32_t count = std::min(length - 1, size - 1);
    std::memcpy(dest, value.bytes.data(), count);
    static_cast<char*>(dest)[count] = '\0';
    return tav::kOk;
  }
  if (FixedSize(value.type) == 0 && size < length) return tav::kErrBadParameter;
  if (length > 0) std::memcpy(dest, value.bytes.data(), length);
  return tav::kOk;
}

// Up to the NUL; a nonzero size bounds the search.
size_t TextLength(const void* data, uint32_t size) {
  if (size == 0) return std::strlen(static_cast<const char*>(data));
  const void* nul = std::memchr(data, 0, size);
  return nul == nullptr ? size
                        : static_cast<size_t>(static_cast<const uint8_t*>(nul) - static_cast<const uint8_t*>(data));
}

// The stored bytes of a value handed to SetValue.
std::vector<uint8_t> Incoming(uint32_t type, const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (type == tav::kAttrString) {
    std::vector<uint8_t> text(bytes, bytes + TextLength(data, size));
    text.push_back(0);
    return text;
  }
  const uint32_t length = FixedSize(type) != 0 ? FixedSize(type) : size;
  return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace

tav::Result AttributeSet::GetValue(uint32_t type, void* dest, uint32_t size, const char* key) {
  if (key == nullptr) return tav::kErrBadParameter;
  const Value* value = Find(key);
  if (value == nullptr) return tav::kErrNotFound;
  if (value->type != type) return tav::kErrBadParameter;
  return CopyOut(*value, dest, size);
}

tav::Result AttributeSet::GetValueSize(const char* key, uint32_t* size) {
  if (key == nullptr || size == nullptr) return tav::kErrBadParameter;
  const Value* value = Find(key);
  if (value == nullptr) return tav::kErrNotFound;
  *size = static_cast<uint32_t>(value->bytes.size());
  return tav::kOk;
}

tav::Result AttributeSet::SetValue(uint32_t type, const void* data, uint32_t size, const char* key) {
  if (key == nullptr) return tav::kErrBadParameter;
  const uint32_t fixed = FixedSize(type);
  if (fixed != 0 && size != 0 && size != fixed) return tav::kErrBadParameter;
  const bool hasBytes = fixed != 0 || size != 0 || type == tav::kAttrString;
  if (data == nullptr && hasBytes) return tav::kErrBadParameter;
  return Guarded([&] {
    Set(key, Value{type, Incoming(type, data, size)});
    return tav::kOk;
  });
}

void AttributeSet::Set(std::string_view key, Value value) {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
  if (it != items_.end()) {
    it->second = std::move(value);
  } else {
    items_.emplace_back(std::string(key), std::move(value));
  }
}

const AttributeSet::Value* AttributeSet::Find(std::string_view key) const {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
  return it == items_.end() ? nullptr : &it->second;
}

void* AttributeSet::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostAttributeSet) ? this : nullptr;
}

AttributeSet* AsAttributeSet(tav::HostAttributes* attributes) {
  return OwnObject<AttributeSet>(attributes, kIID_HostAttributeSet);
}

tav::HostAttributes* NewAttributes(Host& host) { return new (std::nothrow) AttributeSet(host.accounting()); }

tav::Result SetInteger(tav::HostAttributes* attributes, const char* key, int32_t number) {
  return attributes->SetValue(tav::kAttrInteger, &number, sizeof number, key);
}

tav::Result SetFlag(tav::HostAttributes* attributes, const char* key, bool flag) {
  const uint8_t byte = flag ? 1 : 0;
  return attributes->SetValue(tav::kAttrFlag, &byte, 1, key);
}

tav::Result SetString(tav::HostAttributes* attributes, const char* key, const std::string& text) {
  return attributes->SetValue(tav::kAttrString, text.c_str(), 0, key);
}

tav::Result SetBytes(tav::HostAttributes* attributes, const char* key, const void* data, uint32_t size) {
  return attributes->SetValue(tav::kAttrBytes, data, size, key);
}

std::optional<int32_t> GetInteger(tav::HostAttributes* attributes, const char* key) {
  int32_t number = 0;
  if (attributes->GetValue(tav::kAttrInteger, &number, sizeof number, key) != tav::kOk) return std::nullopt;
  return number;
}

std::optional<bool> GetFlag(tav::HostAttributes* attributes, const char* key) {
  uint8_t byte = 0;
  if (attributes->GetValue(tav::kAttrFlag, &byte, 1, key) != tav::kOk) return std::nullopt;
  return byte != 0;
}

std::optional<std::string> GetString(tav::HostAttributes* attributes, const char* key) {
  uint32_t size = 0;
  if (attributes->GetValueSize(key, &size) != tav::kOk || size == 0) return std::nullopt;
  std::string text(size, '\0');
  if (attributes->GetValue(tav::kAttrString, text.data(), size, key) != tav::kOk) return std::nullopt;
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<std::vector<uint8_t>> GetBytes(tav::HostAttributes* attributes, const char* key) {
  uint32_t size = 0;
  if (attributes->GetValueSize(key, &size) != tav::kOk) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (attributes->GetValue(tav::kAttrBytes, bytes.data(), size, key) != tav::kOk) return std::nullopt;
  return bytes;
}

}  // namespace hostkit
