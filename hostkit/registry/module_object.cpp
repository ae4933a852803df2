#include "hostkit/registry/module_object.h"

#include <algorithm>
#include <new>

#include "hostkit/host.h"

namespace hostkit {
namespace {

struct ObjectRecord {
  std::atomic<int32_t> refs{1};
  std::shared_ptr<ModuleClass> moduleClass;
  Host* host = nullptr;
};

// The host's header of an instance-variable block. It adds no data: the
// header words belong to TavObject, whose layout the module relies on.
class ObjectHeader final : public tav::TavObject {
 public:
  ObjectHeader(ObjectRecord* record, Host& host) {
    hostWord2 = record;
    callback = host.callback();
    allocator = host.allocator();
    hostWord5 = nullptr;
    hostWord6 = nullptr;
  }

  tav::Result QueryInterface(const tav::TavId& iid, void** out) override;
  int32_t AddRef() override { return ++record()->refs; }
  int32_t Release() override;

  // Gives the block back without calling the class's destroy function.
  void Discard();

 private:
  ObjectRecord* record() const { return static_cast<ObjectRecord*>(hostWord2); }
};
static_assert(sizeof(ObjectHeader) == 6 * sizeof(void*), "the object header is six words");

tav::Result ObjectHeader::QueryInterface(const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (tav::SameId(iid, tav::kIID_ITavUnknown)) {
    AddRef();
    *out = static_cast<tav::ITavUnknown*>(this);
    return tav::kOk;
  }
  const ModuleClass& cls = *record()->moduleClass;
  const auto listed = [&](const tav::TavId& id) { return tav::SameId(id, iid); };
  if (std::none_of(cls.interfaces.begin(), cls.interfaces.end(), listed)) return tav::kErrNotFound;
  // The module's creator takes the object-level references it needs.
  const tav::Result r = cls.getInterface(this, &cls.clsid, &iid, out);
  if (r != tav::kOk) *out = nullptr;
  return r;
}

int32_t ObjectHeader::Release() {
  const int32_t n = --record()->refs;
  if (n == 0) {
    const ModuleClass& cls = *record()->moduleClass;
    if (cls.destroy != nullptr) cls.destroy(this);
    Discard();
  }
  return n;
}

void ObjectHeader::Discard() {
  ObjectRecord* rec = record();
  Host& host = *rec->host;
  --rec->moduleClass->liveObjects;
  delete rec;
  this->~ObjectHeader();
  host.allocator()->FreeBlock(this);
  --host.accounting().liveObjects;
}

}  // namespace

tav::Result CreateModuleObject(Host& host, const std::shared_ptr<ModuleClass>& moduleClass, const tav::TavId& iid,
                               void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (moduleClass->instanceSize < sizeof(tav::TavObject)) return tav::kErrBadData;
  void* block = host.allocator()->AllocBlock(moduleClass->instanceSize);
  if (block == nullptr) return tav::kErrOutOfMemory;
  auto* record = new (std::nothrow) ObjectRecord;
  if (record == nullptr) {
    host.allocator()->FreeBlock(block);
    return tav::kErrOutOfMemory;
  }
  record->moduleClass = moduleClass;
  record->host = &host;
  ++moduleClass->liveObjects;
  ++host.accounting().liveObjects;
  auto* object = new (block) ObjectHeader(record, host);
  if (moduleClass->create != nullptr) {
    if (const tav::Result r = moduleClass->create(object); r != tav::kOk) {
      object->Discard();
      return r;
    }
  }
  const tav::Ref<ObjectHeader> creation(object);
  return object->QueryInterface(iid, out);
}

}  // namespace hostkit
