// The host's registry of plug-in classes: (class, interface) entries, each
// with an attribute dictionary that the registry owns, kept in the order
// they were added.
#pragma once

#include <vector>

#include "hostkit/object.h"
#include "hostkit/registry/attributes.h"
#include "module/host/tav_unknown.h"

namespace hostkit {

class Host;

class Registry final : public Object<tav::HostRegistry> {
 public:
  struct Entry {
    tav::TavId clsid;
    tav::TavId iid;
    tav::Ref<AttributeSet> attributes;
  };

  explicit Registry(Accounting& accounting) : Object(accounting) {}

  // kErrBadParameter when moduleAttributes is not one of the host's own
  // attribute sets (a foreign one cannot be copied); kErrOutOfMemory.
  tav::Result AddEntry(tav::HostAttributes* moduleAttributes, const tav::TavId& clsid, const tav::TavId& iid,
                       tav::HostAttributes** entry) override;
  // Entries added by the visitor are visited too. kErrBadParameter for a null
  // visitor.
  tav::Result EnumerateEntries(tav::RegistryVisitor visit, void* context) override;

  // Drops every entry of `clsid` (its module is going away).
  void RemoveClass(const tav::TavId& clsid);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The registry behind host.registry().
Registry& RegistryOf(Host& host);

}  // namespace hostkit
