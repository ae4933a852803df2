// What the media policy and the bitmap recompression share: reading a
// property of a member or movie as an integer or a symbol, and the format
// numbers the host's registry gives for format keys.
#pragma once

#include "module/run/run_state.h"

namespace zorb {

inline constexpr uint32_t kNoJpegQuality = 252;
inline constexpr uint32_t kMaxJpegQuality = 100;

// A host value that is released when it goes out of scope, and before it is
// filled again.
class ScopedValue {
 public:
  explicit ScopedValue(HostValues* values) : values_(values) {}
  ~ScopedValue() { Release(); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
  // The value, emptied, for a property read to fill.
  TavValue* Fresh() {
    Release();
    return &value_;
  }
  const TavValue* get() const { return &value_; }
  Result Release() {
    const Result r = values_->ReleaseValue(&value_);
    value_ = TavValue{{kValueEmptyKind, 0}};
    return r;
  }

 private:
  HostValues* values_;
  TavValue value_{{kValueEmptyKind, 0}};
};

template <class Object>
Result ReadIntegerProp(HostValues* values, Object* object, TavSymbol symbol, ScopedValue& value, int32_t* number) {
  if (const Result r = object->GetProp(symbol, value.Fresh()); r != kOk) return r;
  return values->ValueToInteger(value.get(), number);
}

template <class Object>
Result ReadSymbolProp(HostValues* values, Object* object, TavSymbol symbol, ScopedValue& value, TavSymbol* sym) {
  if (const Result r = object->GetProp(symbol, value.Fresh()); r != kOk) return r;
  return values->ValueToSymbol(value.get(), sym);
}

// A format number, or none when the registry does not know the key. Only the
// low 16 bits name a format.
struct FormatId {
  bool known = false;
  uint32_t id = 0;
  Result lookup = kOk;

  static FormatId Lookup(HostFormatRegistry* registry, const char* key) {
    FormatId f;
    uint32_t number = 0;
    f.lookup = registry->LookupFormat(key, &number);
    f.known = f.lookup == kOk;
    f.id = number & kFormatNumberMask;
    return f;
  }
  // A member's "mediaFormat" matches when it equals the id zero-extended.
  bool Matches(int32_t format) const { return known && static_cast<uint32_t>(format) == id; }
};

}  // namespace zorb
