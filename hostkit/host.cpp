/*
 * Ties together the host's own services, its class table, its provided services and its codec
 * threads, all kept in Impl. A module's requests arrive here as lookups by identifier:
 * CreateInstance runs a factory from the class table, CreateProvider first finds the class through
 * the registry, and QueryService hands out a provided object. Because factories and a final
 * Release can call back into the host, the tables are brought into a consistent state before such
 * calls. LeakReport compares the live counts with a baseline taken during construction.
 */
#include "hostkit/host.h"

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/codecs/trial_results.h"
#include "hostkit/id_text.h"
#include "hostkit/media/format_registry.h"
#include "hostkit/memory/allocator.h"
#include "hostkit/memory/guard.h"
#include "hostkit/memory/handles.h"
#include "hostkit/registry/registry.h"
#include "hostkit/registry/services.h"
#include "hostkit/threads/pipeline.h"
#include "hostkit/values/values.h"

namespace hostkit {
namespace {

struct Counts {
  int64_t blocks = 0, handles = 0, locked = 0, objects = 0, values = 0, misuses = 0;
};

Counts Snapshot(const Accounting& a) {
  return Counts{a.liveBlocks, a.liveHandles, a.lockedHandles, a.liveObjects, a.liveValues, a.handleMisuses};
}

// A reference count read without changing it.
int32_t RefCount(tav::ITavUnknown* object) {
  // AddRef returns the raised count, so the count before the call is one less. The object must be
  // alive, and the pair leaves its count unchanged.
  const int32_t n = object->AddRef();
  object->Release();
  return n - 1;
}

void Append(std::string& report, const std::string& item) {
  if (!report.empty()) report += "; ";
  report += item;
}

}  // namespace

struct Host::Impl {
  struct Service {
    tav::TavId iid;
    tav::ITavUnknown* object;  // holds one reference
  };

  // Runs while the host's impl_ is still null, so the parts made here may keep the host reference
  // but must not reach for Impl through it yet. The options, accounting and fault plan are
  // declared before impl_ in Host and therefore already exist.
  explicit Impl(Host& host)
      : threads(Pipeline::Resolve(host.options_.threads)),
        allocator(new BlockAllocator(host.accounting_, host.faults_)),
        handles(new HandleService(host.accounting_, host.faults_, host.options_.moveHandlesOnUnlock)),
        values(new ValueService(host.accounting_)),
        registry(new Registry(host.accounting_)),
        callback(new CallbackService(host.accounting_, host)) {}

  ~Impl() {
    // Moved out first: a service's last Release may call back into the host.
    const std::vector<Service> provided = std::exchange(services, {});
    // The services go while the class table and the host's own objects still exist, as a last
    // Release may need them.
    for (const Service& s : provided) s.object->Release();
    classes.clear();
  }

  // The pointer goes into the vector, so it is good only until a service is added or removed.
  Service* FindService(const tav::TavId& iid) {
    const auto it =
        std::find_if(services.begin(), services.end(), [&](const Service& s) { return tav::SameId(s.iid, iid); });
    return it == services.end() ? nullptr : &*it;
  }

  // Points into the class table; copy the shared pointer before running anything that may register
  // or unregister a class.
  const std::shared_ptr<const ClassFactory>* FindClass(const tav::TavId& clsid) const {
    const auto it =
        std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return tav::SameId(c.first, clsid); });
    return it == classes.end() ? nullptr : &it->second;
  }

  // The host's own objects, which also hold a reference of their own when
  // they are provided as services.
  bool IsOwn(const tav::ITavUnknown* object) const {
    const tav::ITavUnknown* own[] = {allocator.get(), handles.get(), values.get(), registry.get(), callback.get()};
    return std::find(std::begin(own), std::end(own), object) != std::end(own);
  }

  std::string ServiceReport();

  // Made on first use; destroyed after everything that queues work on them.
  unsigned threads;
  std::unique_ptr<Pipeline> workers;
  // Declared after the workers it runs on, and so destroyed before them.
  std::unique_ptr<CompressAhead> ahead;
  TrialResults trials;
  tav::Ref<BlockAllocator> allocator;
  tav::Ref<HandleService> handles;
  tav::Ref<ValueService> values;
  tav::Ref<Registry> registry;
  tav::Ref<CallbackService> callback;
  std::vector<Service> services;
  // Shared, so that creating an object holds its factory without copying
  // it (a copy of its captures would be an allocation per object).
  std::vector<std::pair<tav::TavId, std::shared_ptr<const ClassFactory>>> classes;
  // The counts once the host's own objects exist.
  Counts baseline;
};

// A provided service whose count is above what the host holds was kept by
// someone that forgot to release it.
std::string Host::Impl::ServiceReport() {
  std::string report;
  for (const Service& s : services) {
    // An object provided under several identifiers holds one reference for each. The handle
    // service, provided once, is expected to have 1 + 1 = 2 references: one from the table and one
    // from Impl.
    const auto holders =
        std::count_if(services.begin(), services.end(), [&](const Service& t) { return t.object == s.object; });
    const int64_t held = holders + (IsOwn(s.object) ? 1 : 0);
    const int32_t count = RefCount(s.object);
    // A count that is too low is reported as well: someone released a reference that was not
    // theirs.
    if (count != held) {
      Append(report, "service " + IdName(s.iid) + " has " + std::to_string(count) + " references, the host holds " +
                         std::to_string(held));
    }
  }
  return report;
}

Host::Host(HostOptions options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(*this);
  // Taken after the host's own objects exist but before the other services are made. LeakReport
  // adds those services separately, so moving this line below them would count them twice.
  impl_->baseline = Snapshot(accounting_);
  // ProvideService takes its own reference, so the one from creation is dropped here and the table
  // alone keeps the object alive.
  const auto provide = [this](const tav::TavId& iid, tav::ITavUnknown* service) {
    ProvideService(iid, service);
    service->Release();
  };
  // These two are not released afterwards, because Impl keeps its own reference to each.
  ProvideService(tav::kIID_HostHandles, impl_->handles.get());
  ProvideService(tav::kIID_HostValues, impl_->values.get());
  provide(tav::kIID_HostProgressMonitor, new ProgressMonitor(accounting_, cancel_));
  provide(tav::kIID_HostAppInfo, new AppInfo(accounting_, options_.appName, options_.appVersion));
  provide(tav::kIID_RequiredService1, new PlainService(accounting_));
  provide(tav::kIID_RequiredService2, new PlainService(accounting_));
  RegisterMediaFormatClass(*this);
}

// Defined here because destroying impl_ needs the complete Impl type. As the last member, impl_ is
// destroyed first, while the accounting, fault plan and cancel flag it refers to are still alive.
Host::~Host() = default;

Pipeline* Host::workers() {
  if (impl_->threads < 2) return nullptr;
  // The calling thread is one of them: it drives the module, and writes
  // while the others compress.
  if (impl_->workers == nullptr) {
    // A setting of 4 makes 3 workers, the calling thread being the fourth.
    impl_->workers = std::make_unique<Pipeline>(impl_->threads - 1);
    // Not one worker could start: the host works on the calling thread.
    if (impl_->workers->inlineMode()) impl_->threads = 1;
  }
  // Tested again because the setting may just have dropped to 1; later calls then return null at
  // the first test.
  return impl_->threads < 2 ? nullptr : impl_->workers.get();
}

// The level is read from the options once, when the engine is made. Without workers nothing is
// stored, and the caller has to compress on its own thread.
CompressAhead* Host::compressAhead() {
  if (impl_->ahead == nullptr) {
    Pipeline* pool = workers();
    if (pool == nullptr) return nullptr;
    impl_->ahead = std::make_unique<CompressAhead>(*pool, options_.compressLevel, cancel_);
  }
  return impl_->ahead.get();
}

TrialResults& Host::trialResults() { return impl_->trials; }

tav::HostCallback* Host::callback() { return impl_->callback.get(); }
tav::HostAllocator* Host::allocator() { return impl_->allocator.get(); }
tav::HostHandles* Host::handles() { return impl_->handles.get(); }
tav::HostValues* Host::values() { return impl_->values.get(); }
tav::HostRegistry* Host::registry() { return impl_->registry.get(); }

tav::TavValue Host::MakeInteger(int32_t number) { return IntegerValue(number); }
tav::TavValue Host::MakeSymbol(const std::string& name) { return SymbolValue(Symbol(name)); }
tav::TavValue Host::MakeString(const std::string& text) { return impl_->values->NewString(text); }
tav::TavSymbol Host::Symbol(const std::string& name) { return impl_->values->Intern(name); }
std::string Host::SymbolName(tav::TavSymbol symbol) { return impl_->values->NameOf(symbol); }
std::string Host::StringOf(const tav::TavValue& value) { return impl_->values->TextOf(value); }

void Host::RegisterClass(const tav::TavId& clsid, ClassFactory factory) {
  // Removing the old entry first keeps one factory per class, which matters because FindClass
  // stops at the first match.
  UnregisterClass(clsid);
  impl_->classes.emplace_back(clsid, std::make_shared<const ClassFactory>(std::move(factory)));
}

void Host::UnregisterClass(const tav::TavId& clsid) {
  // Drops only the table's share of the factory; a CreateInstance still running it holds another.
  std::erase_if(impl_->classes, [&](const auto& c) { return tav::SameId(c.first, clsid); });
}

bool Host::HasClass(const tav::TavId& clsid) const { return impl_->FindClass(clsid) != nullptr; }

tav::Result Host::CreateInstance(const tav::TavId& clsid, const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  const std::shared_ptr<const ClassFactory>* found = impl_->FindClass(clsid);
  if (found == nullptr) return tav::kErrClassNotFound;
  return Guarded([&] {
    // Held: the factory may change the class table while it runs.
    const std::shared_ptr<const ClassFactory> factory = *found;
    const tav::Result r = (*factory)(iid, out);
    // A factory that fails may have left something in *out, and callers rely on null after a
    // failure.
    if (r != tav::kOk) *out = nullptr;
    return r;
  });
}

// The first matching entry decides. If its class has no factory in the class table, the result is
// kErrClassNotFound and later entries are not tried.
tav::Result Host::CreateProvider(const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  const auto& entries = impl_->registry->entries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return tav::SameId(e.iid, iid); });
  if (it == entries.end()) return tav::kErrClassNotFound;
  // Copied, because the factory may change the registry while it runs and a reference into its
  // entries could then dangle.
  const tav::TavId clsid = it->clsid;
  return CreateInstance(clsid, iid, out);
}

void Host::ProvideService(const tav::TavId& iid, tav::ITavUnknown* service) {
  if (service == nullptr) return WithdrawService(iid);
  // Retained before the old reference is dropped, so providing the same object again cannot
  // destroy it: its count goes from 1 to 2 and back to 1.
  service = tav::Retain(service);
  if (Impl::Service* s = impl_->FindService(iid)) {
    // After the swap `service` is the old object. It is released last, when the table already
    // shows the new one to any call back into the host.
    std::swap(s->object, service);
    service->Release();
    return;
  }
  try {
    impl_->services.push_back(Impl::Service{iid, service});
  } catch (...) {
    // The table did not take the entry, so the reference taken above must be given back before the
    // exception goes on.
    service->Release();
    throw;
  }
}

void Host::WithdrawService(const tav::TavId& iid) {
  Impl::Service* s = impl_->FindService(iid);
  if (s == nullptr) return;
  // Saved first, since erasing the entry invalidates `s`. Release follows the erase so that a call
  // back into the host no longer finds the service.
  tav::ITavUnknown* object = s->object;
  impl_->services.erase(impl_->services.begin() + (s - impl_->services.data()));
  object->Release();
}

// The identifier serves only as a key: the stored pointer is returned without asking the object
// for the interface, so the provider must have passed one usable as that interface.
tav::Result Host::QueryService(const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  Impl::Service* s = impl_->FindService(iid);
  if (s == nullptr) return tav::kErrNotFound;
  *out = tav::Retain(s->object);
  return tav::kOk;
}

std::string Host::LeakReport() const {
  const Counts now = Snapshot(accounting_);
  const Counts& base = impl_->baseline;
  // Objects the host keeps for good: provided services beyond its own, and
  // the dictionaries of its registry entries.
  std::set<const tav::ITavUnknown*> kept;
  for (const Impl::Service& s : impl_->services) {
    // The set counts an object provided under two identifiers once. The host's own objects are
    // left out because the baseline already includes them.
    if (!impl_->IsOwn(s.object)) kept.insert(s.object);
  }
  // With a baseline of 5 objects, 4 other services and 2 registry entries, 11 live objects are
  // expected; a twelfth is reported as 1.
  const int64_t permanent = base.objects + static_cast<int64_t>(kept.size() + impl_->registry->entries().size());
  std::string report;
  const auto check = [&report](const char* what, int64_t n) {
    // Negative differences are reported too, so a release too many shows up as well as a leak.
    if (n != 0) Append(report, std::string(what) + " " + std::to_string(n));
  };
  check("live blocks", now.blocks - base.blocks);
  check("live handles", now.handles - base.handles);
  check("locked handles", now.locked - base.locked);
  check("live objects", now.objects - permanent);
  check("live string values", now.values - base.values);
  check("handle misuses", now.misuses - base.misuses);
  // A forgotten reference to a provided service does not change the number of live objects, so it
  // takes this comparison of reference counts to find it.
  const std::string services = impl_->ServiceReport();
  if (!services.empty()) Append(report, services);
  return report;
}

}  // namespace hostkit
