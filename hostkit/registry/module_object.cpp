#include "hostkit/registry/module_object.h"

#include <algorithm>
#include <new>

#include "hostkit/host.h"
#include "hostkit/memory/allocator.h"
#include "hostkit/object.h"

namespace hostkit {
namespace {

class ObjectHeader;

// The host's record of one module object, which word 2 of its header points
// to. Its count is the object's, kept by Object as for every host object;
// the last Release runs the class's destroy function (once create has
// succeeded) and gives the instance-variable block back. The record and the
// block are one allocation, the record in front: an object costs one trip
// to the heap, not two.
class ObjectRecord final : public Object<tav::ITavUnknown> {
 public:
  // The record and its block, or null (kBlockAlloc, or memory is out).
  static ObjectRecord* New(Host& host, const std::shared_ptr<ModuleClass>& moduleClass);

  ObjectHeader* header() const { return header_; }
  const ModuleClass& moduleClass() const { return *moduleClass_; }
  // The create function succeeded: the last Release calls destroy.
  void Created() { created_ = true; }
  // Gives the block back whatever the count, without destroy: for an object
  // whose create function failed.
  void Discard() { delete this; }

  // The allocation is the block's: Release's delete destroys the record and
  // gives the whole back.
  void operator delete(ObjectRecord* record, std::destroying_delete_t) {
    BlockAllocator* allocator = record->allocator_;
    record->~ObjectRecord();
    allocator->FreeBlockWithPrefix(record);
  }

 private:
  ObjectRecord(Host& host, std::shared_ptr<ModuleClass> moduleClass, void* block);
  ~ObjectRecord() override;

  BlockAllocator* allocator_;
  std::shared_ptr<ModuleClass> moduleClass_;
  ObjectHeader* header_;
  bool created_ = false;
};

// Where the block starts in the allocation: past the record, aligned.
constexpr size_t kRecordSpace = (sizeof(ObjectRecord) + BlockAllocator::kPrefixAlignment - 1) /
                                BlockAllocator::kPrefixAlignment * BlockAllocator::kPrefixAlignment;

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
  int32_t AddRef() override { return record()->AddRef(); }
  int32_t Release() override { return record()->Release(); }

 private:
  ObjectRecord* record() const { return static_cast<ObjectRecord*>(hostWord2); }
};
static_assert(sizeof(ObjectHeader) == 6 * sizeof(void*), "the object header is six words");

// The host's allocator is always its own BlockAllocator.
BlockAllocator* BlocksOf(Host& host) { return static_cast<BlockAllocator*>(host.allocator()); }

ObjectRecord* ObjectRecord::New(Host& host, const std::shared_ptr<ModuleClass>& moduleClass) {
  void* start = BlocksOf(host)->AllocBlockWithPrefix(kRecordSpace, moduleClass->instanceSize);
  if (start == nullptr) return nullptr;
  return ::new (start) ObjectRecord(host, moduleClass, static_cast<uint8_t*>(start) + kRecordSpace);
}

ObjectRecord::ObjectRecord(Host& host, std::shared_ptr<ModuleClass> moduleClass, void* block)
    : Object(host.accounting()),
      allocator_(BlocksOf(host)),
      moduleClass_(std::move(moduleClass)),
      header_(new (block) ObjectHeader(this, host)) {
  ++moduleClass_->liveObjects;
}

ObjectRecord::~ObjectRecord() {
  if (created_ && moduleClass_->destroy != nullptr) moduleClass_->destroy(header_);
  --moduleClass_->liveObjects;
  header_->~ObjectHeader();
}

tav::Result ObjectHeader::QueryInterface(const tav::TavId& iid, void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (tav::SameId(iid, tav::kIID_ITavUnknown)) {
    AddRef();
    *out = static_cast<tav::ITavUnknown*>(this);
    return tav::kOk;
  }
  const ModuleClass& cls = record()->moduleClass();
  const auto listed = [&](const tav::TavId& id) { return tav::SameId(id, iid); };
  if (std::none_of(cls.interfaces.begin(), cls.interfaces.end(), listed)) return tav::kErrNotFound;
  // The module's creator takes the object-level references it needs.
  const tav::Result r = cls.getInterface(this, &cls.clsid, &iid, out);
  if (r != tav::kOk) *out = nullptr;
  return r;
}

}  // namespace

tav::Result CreateModuleObject(Host& host, const std::shared_ptr<ModuleClass>& moduleClass, const tav::TavId& iid,
                               void** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (moduleClass->instanceSize < sizeof(tav::TavObject)) return tav::kErrBadData;
  ObjectRecord* record = ObjectRecord::New(host, moduleClass);
  if (record == nullptr) return tav::kErrOutOfMemory;
  ObjectHeader* object = record->header();
  if (moduleClass->create != nullptr) {
    if (const tav::Result r = moduleClass->create(object); r != tav::kOk) {
      record->Discard();
      return r;
    }
  }
  record->Created();
  const tav::Ref<ObjectHeader> creation(object);
  return object->QueryInterface(iid, out);
}

}  // namespace hostkit
