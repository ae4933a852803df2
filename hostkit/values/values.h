// The host's values and symbols.
//
// A value is (kind, payload). Integers and symbols carry themselves; a string
// carries the number of an entry in the host's string table, which
// ReleaseValue frees. Symbols are numbered from 1 in the order names are
// first seen, and ignore ASCII case, as the host's property names do.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hostkit/memory/accounting.h"
#include "hostkit/object.h"

namespace hostkit {

inline constexpr uint32_t kValueIntegerKind = 4;
inline constexpr uint32_t kValueSymbolKind = 8;
inline constexpr uint32_t kValueStringKind = 3;

// Threads: any; the symbol and string tables are behind one lock.
class ValueService final : public Object<tav::HostValues> {
 public:
  explicit ValueService(Accounting& accounting) : Object(accounting) {}

  // kErrBadParameter for a null argument.
  tav::Result StringToSymbol(const char* name, tav::TavSymbol* symbol) override;
  tav::Result ValueToInteger(const tav::TavValue* value, int32_t* number) override;
  tav::Result ValueToSymbol(const tav::TavValue* value, tav::TavSymbol* symbol) override;
  // kErrBadParameter, value untouched, for an unknown kind or a string that
  // was already released (a copy released twice).
  tav::Result ReleaseValue(tav::TavValue* value) override;

  // For host code; these throw std::bad_alloc when memory is out.
  tav::TavSymbol Intern(std::string_view name);
  // "" for a number that is no symbol.
  std::string NameOf(tav::TavSymbol symbol) const;
  tav::TavValue NewString(std::string text);
  // "" for a value that is no live string.
  std::string TextOf(const tav::TavValue& value) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, tav::TavSymbol> symbols_;  // by lower-case name
  std::vector<std::string> names_;                           // symbol - 1 -> first spelling
  std::unordered_map<uint32_t, std::string> strings_;
  uint32_t nextString_ = 1;
};

inline tav::TavValue IntegerValue(int32_t number) {
  return tav::TavValue{{kValueIntegerKind, static_cast<uint32_t>(number)}};
}
inline tav::TavValue SymbolValue(tav::TavSymbol symbol) { return tav::TavValue{{kValueSymbolKind, symbol}}; }
inline tav::TavValue EmptyValue() { return tav::TavValue{{tav::kValueEmptyKind, 0}}; }

}  // namespace hostkit
