/*
 * Reads and releases two-word values, checking the kind word before the payload is used, and keeps
 * the tables behind them. A name is folded to find its symbol number, and the number leads back to
 * the first spelling; string texts stay in a table of their own until ReleaseValue erases them.
 * One mutex covers these tables, and each live string is counted in the accounting.
 */
#include "hostkit/values/values.h"

#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

// Only A to Z change, whatever the locale; other bytes, UTF-8 sequences included, pass through as
// they are.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

tav::Result ValueService::StringToSymbol(const char* name, tav::TavSymbol* symbol) {
  if (name == nullptr || symbol == nullptr) return tav::kErrBadParameter;
  *symbol = 0;
  // Intern can throw when memory is out, so it runs inside Guarded; *symbol is already 0 by then,
  // which is no symbol's number.
  return Guarded([&] {
    *symbol = Intern(name);
    return tav::kOk;
  });
}

tav::Result ValueService::ValueToInteger(const tav::TavValue* value, int32_t* number) {
  if (value == nullptr || number == nullptr || value->words[0] != kValueIntegerKind) return tav::kErrBadParameter;
  *number = static_cast<int32_t>(value->words[1]);
  return tav::kOk;
}

tav::Result ValueService::ValueToSymbol(const tav::TavValue* value, tav::TavSymbol* symbol) {
  if (value == nullptr || symbol == nullptr || value->words[0] != kValueSymbolKind) return tav::kErrBadParameter;
  *symbol = value->words[1];
  return tav::kOk;
}

tav::Result ValueService::ReleaseValue(tav::TavValue* value) {
  if (value == nullptr) return tav::kErrBadParameter;
  switch (value->words[0]) {
    case tav::kValueEmptyKind:
    case kValueIntegerKind:
    case kValueSymbolKind:
      break;
    case kValueStringKind: {
      const std::lock_guard lock(mutex_);
      // The erase doubles as the check for a second release: a copy of a released value finds no
      // entry and fails before the count is lowered.
      if (strings_.erase(value->words[1]) == 0) return tav::kErrBadParameter;
      --accounting().liveValues;
      break;
    }
    default:
      return tav::kErrBadParameter;
  }
  *value = EmptyValue();
  return tav::kOk;
}

tav::TavSymbol ValueService::Intern(std::string_view name) {
  std::string key = Folded(name);
  const std::lock_guard lock(mutex_);
  if (const auto it = symbols_.find(key); it != symbols_.end()) return it->second;
  // The name goes in first so that the vector's new size is the symbol: the third name gets 3 and
  // sits at index 2. If the map insertion then throws, the name is taken out again, or later
  // numbers would be off by one.
  names_.emplace_back(name);
  const auto symbol = static_cast<tav::TavSymbol>(names_.size());
  try {
    symbols_.emplace(std::move(key), symbol);
  } catch (...) {
    names_.pop_back();
    throw;
  }
  return symbol;
}

std::string ValueService::NameOf(tav::TavSymbol symbol) const {
  const std::lock_guard lock(mutex_);
  if (symbol == 0 || symbol > names_.size()) return "";
  return names_[symbol - 1];
}

tav::TavValue ValueService::NewString(std::string text) {
  const std::lock_guard lock(mutex_);
  // Numbers wrap after 2^32 strings; skip 0 and any still in use.
  while (nextString_ == 0 || strings_.contains(nextString_)) ++nextString_;
  const uint32_t id = nextString_++;
  strings_.emplace(id, std::move(text));
  // Counted only after the insertion, so a throwing emplace leaves the count right and merely
  // skips a number.
  ++accounting().liveValues;
  return tav::TavValue{{kValueStringKind, id}};
}

std::string ValueService::TextOf(const tav::TavValue& value) const {
  if (value.words[0] != kValueStringKind) return "";
  const std::lock_guard lock(mutex_);
  const auto it = strings_.find(value.words[1]);
  return it == strings_.end() ? "" : it->second;
}

}  // namespace hostkit
