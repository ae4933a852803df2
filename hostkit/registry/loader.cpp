// Loading a module the way a host does: open the library, find its five
// exports, read its class table, enter its class, let it register.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "hostkit/host.h"
#include "hostkit/id_text.h"
#include "hostkit/memory/guard.h"
#include "hostkit/registry/attributes.h"
#include "hostkit/registry/module_object.h"
#include "hostkit/registry/registry.h"

namespace hostkit {
namespace {

// A table longer than this has lost its terminator.
constexpr size_t kMaxClassRecords = 256;

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Half(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

tav::TavId IdAt(const uint8_t* p) {
  tav::TavId id{Word(p), Half(p + 4), Half(p + 6), {}};
  std::memcpy(id.data4, p + 8, sizeof id.data4);
  return id;
}

bool IsTerminator(const uint8_t* record) {
  const auto zero = [](const uint8_t* p) { return std::all_of(p, p + 16, [](uint8_t b) { return b == 0; }); };
  return zero(record) && zero(record + 20);
}

ClassInfoRecord ParseRecord(const uint8_t* p) {
  return ClassInfoRecord{IdAt(p), Word(p + 16), IdAt(p + 20), Word(p + 36)};
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

tav::Result Fail(std::string* error, tav::Result r, std::string message) {
  *error = std::move(message);
  return r;
}

struct Exports {
  tav::DllGetClassFormFn getClassForm = nullptr;
  tav::DllGetClassInfoFn getClassInfo = nullptr;
  tav::DllGetInterfaceFn getInterface = nullptr;
  tav::DllCanUnloadNowFn canUnloadNow = nullptr;
  tav::DllGetClassObjectFn getClassObject = nullptr;
};

template <class Fn>
bool Find(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

// The first missing export's name, or null when all five are there.
const char* FindExports(void* library, Exports* e) {
  if (!Find(library, "DllGetClassForm", &e->getClassForm)) return "DllGetClassForm";
  if (!Find(library, "DllGetClassInfo", &e->getClassInfo)) return "DllGetClassInfo";
  if (!Find(library, "DllGetInterface", &e->getInterface)) return "DllGetInterface";
  if (!Find(library, "DllCanUnloadNow", &e->canUnloadNow)) return "DllCanUnloadNow";
  if (!Find(library, "DllGetClassObject", &e->getClassObject)) return "DllGetClassObject";
  return nullptr;
}

// Copies the records up to and including the terminator.
tav::Result CopyClassInfo(const uint8_t* table, std::vector<uint8_t>* bytes, std::string* error) {
  for (size_t i = 0; i < kMaxClassRecords; ++i) {
    const uint8_t* record = table + i * tav::kClassInfoRecordSize;
    bytes->insert(bytes->end(), record, record + tav::kClassInfoRecordSize);
    if (IsTerminator(record)) return tav::kOk;
  }
  return Fail(error, tav::kErrBadData, "the class-info table has no terminating record");
}

// Reads the class-info table through the host's allocator and frees it.
tav::Result ReadClassInfo(tav::HostAllocator* allocator, tav::DllGetClassInfoFn getClassInfo,
                          std::vector<uint8_t>* bytes, std::string* error) {
  void* table = nullptr;
  const tav::Result r = getClassInfo(allocator, &table);
  struct Owned {
    tav::HostAllocator* allocator;
    void* block;
    ~Owned() { allocator->FreeBlock(block); }
  } const owned{allocator, table};
  if (r != tav::kOk) return Fail(error, r, std::string("DllGetClassInfo failed with ") + tav::ResultName(r));
  if (table == nullptr) return Fail(error, tav::kErrBadData, "DllGetClassInfo handed out no table");
  return CopyClassInfo(static_cast<const uint8_t*>(table), bytes, error);
}

}  // namespace

LoadedModule::~LoadedModule() {
  if (class_ != nullptr) {
    host_->UnregisterClass(class_->clsid);
    RegistryOf(*host_).RemoveClass(class_->clsid);
  }
  if (library_ == nullptr) return;
  // The module's code must outlive every object of its class and every
  // interface object it made; otherwise it stays loaded.
  const bool objectsAlive = class_ != nullptr && class_->liveObjects > 0;
  const bool inUse = canUnloadNow_ != nullptr && canUnloadNow_() != tav::kOk;
  if (!objectsAlive && !inUse) dlclose(library_);
}

tav::Result LoadedModule::Register() {
  tav::Ref<tav::ITavRegister> reg;
  if (const tav::Result r = host_->CreateInstance(class_->clsid, reg.put()); r != 0) {
    return r;
  }
  const tav::Ref<tav::HostAttributes> attributes(NewAttributes(*host_));
  if (!attributes) return tav::kErrOutOfMemory;
  if (const tav::Result r = SetString(attributes.get(), "Name", FileName(path_)); r != tav::kOk) return r;
  if (const tav::Result r = SetString(attributes.get(), "Path", path_); r != tav::kOk) return r;
  return reg->Register(host_->registry(), attributes.get());
}

tav::Result LoadedModule::CanUnloadNow() const { return canUnloadNow_ != nullptr ? canUnloadNow_() : tav::kErrBadData; }

void* LoadedModule::Symbol(const char* name) const { return library_ != nullptr ? dlsym(library_, name) : nullptr; }

tav::Result LoadedModule::Load(std::string* error) {
  library_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    return Fail(error, tav::kErrFileIo, "cannot load " + path_ + ": " + (why != nullptr ? why : "unknown error"));
  }
  Exports e;
  if (const char* missing = FindExports(library_, &e)) {
    return Fail(error, tav::kErrBadData, path_ + " does not export " + missing);
  }
  getInterface_ = e.getInterface;
  canUnloadNow_ = e.canUnloadNow;
  if (const tav::Result r = ReadClassInfo(host_->allocator(), e.getClassInfo, &classInfoBytes_, error); r != 0) {
    return r;
  }
  for (size_t at = 0; at + tav::kClassInfoRecordSize < classInfoBytes_.size(); at += tav::kClassInfoRecordSize) {
    classInfo_.push_back(ParseRecord(classInfoBytes_.data() + at));
  }
  if (classInfo_.empty() || !tav::SameId(classInfo_.front().iid, tav::kIID_IClassFactory)) {
    return Fail(error, tav::kErrBadData, "the class-info table does not begin with a class record");
  }
  return EnterClass(e.getClassForm, error);
}

// Enters the class of the first class-info record in the host's class table.
tav::Result LoadedModule::EnterClass(tav::DllGetClassFormFn getClassForm, std::string* error) {
  auto cls = std::make_shared<ModuleClass>();
  cls->clsid = classInfo_.front().clsid;
  cls->getInterface = getInterface_;
  for (size_t i = 1; i < classInfo_.size(); ++i) {
    if (tav::SameId(classInfo_[i].clsid, cls->clsid)) cls->interfaces.push_back(classInfo_[i].iid);
  }
  if (const tav::Result r = getClassForm(&cls->clsid, &cls->instanceSize, &cls->create, &cls->destroy); r != 0) {
    return Fail(error, r, std::string("DllGetClassForm failed with ") + tav::ResultName(r));
  }
  if (cls->instanceSize < sizeof(tav::TavObject)) {
    return Fail(error, tav::kErrBadData,
                "the instance size " + std::to_string(cls->instanceSize) + " is smaller than the object header");
  }
  if (host_->HasClass(cls->clsid)) {
    return Fail(error, tav::kErrBadParameter, "the class " + IdText(cls->clsid) + " is already registered");
  }
  instanceSize_ = cls->instanceSize;
  create_ = cls->create;
  destroy_ = cls->destroy;
  Host* host = host_;
  host_->RegisterClass(
      cls->clsid, [host, cls](const tav::TavId& iid, void** out) { return CreateModuleObject(*host, cls, iid, out); });
  class_ = std::move(cls);
  return tav::kOk;
}

tav::Result Host::LoadModule(const std::string& path, std::unique_ptr<LoadedModule>* out) {
  if (out == nullptr) return tav::kErrBadParameter;
  out->reset();
  loadError_.clear();
  return Guarded([&] {
    std::unique_ptr<LoadedModule> module(new LoadedModule());
    module->host_ = this;
    module->path_ = path;
    if (const tav::Result r = module->Load(&loadError_); r != tav::kOk) return r;
    if (const tav::Result r = module->Register(); r != tav::kOk) {
      return Fail(&loadError_, r, std::string("registering ") + path + " failed with " + tav::ResultName(r));
    }
    *out = std::move(module);
    return tav::kOk;
  });
}

}  // namespace hostkit
