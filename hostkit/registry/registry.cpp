/*
 * Holds plug-in entries in a vector in the order they were added, each owning an attribute set
 * filled from the module's when one is given. AddEntry completes that set before appending it, and
 * EnumerateEntries hands the entries to a visitor until it returns something other than kOk.
 */
#include "hostkit/registry/registry.h"

#include <algorithm>
#include <new>

#include "hostkit/host.h"
#include "hostkit/memory/guard.h"

namespace hostkit {

tav::Result Registry::AddEntry(tav::HostAttributes* moduleAttributes, const tav::TavId& clsid, const tav::TavId& iid,
                               tav::HostAttributes** entry) {
  if (entry != nullptr) *entry = nullptr;
  const AttributeSet* base = AsAttributeSet(moduleAttributes);
  if (moduleAttributes != nullptr && base == nullptr) return tav::kErrBadParameter;
  tav::Ref<AttributeSet> attributes(new (std::nothrow) AttributeSet(accounting()));
  if (!attributes) return tav::kErrOutOfMemory;
  return Guarded([&] {
    if (base != nullptr) attributes->CopyFrom(*base);
    // Taken before the move below empties `attributes`; it stays good because the new entry then
    // holds the reference.
    AttributeSet* added = attributes.get();
    entries_.push_back(Entry{clsid, iid, std::move(attributes)});
    if (entry != nullptr) *entry = added;
    return tav::kOk;
  });
}

tav::Result Registry::EnumerateEntries(tav::RegistryVisitor visit, void* context) {
  if (visit == nullptr) return tav::kErrBadParameter;
  // By index: a visitor may add entries, which moves the vector.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Copied out, since a visitor that adds entries may leave `e` dangling while it still reads
    // the identifiers.
    const tav::TavId clsid = e.clsid;
    const tav::TavId iid = e.iid;
    if (const tav::Result r = visit(e.attributes.get(), clsid, iid, context); r != tav::kOk) return r;
  }
  return tav::kOk;
}

void Registry::RemoveClass(const tav::TavId& clsid) {
  std::erase_if(entries_, [&](const Entry& e) { return tav::SameId(e.clsid, clsid); });
}

Registry& RegistryOf(Host& host) { return *static_cast<Registry*>(host.registry()); }

}  // namespace hostkit
