/*
 * Describes the module's single class to the host and answers the exported entry points from that
 * description. An entry point that needs the table packs its inputs and results in a small context
 * struct and hands it, with a visitor, to WalkClassTable, which goes through the class and then
 * its interfaces until a visitor returns nonzero. Results come back through the context, not
 * through the walk's return value. DllGetClassInfo walks twice with the same visitors, first to
 * count records and then to write them.
 */
#include "module/shell/class_table.h"

#include "module/run/file_compress.h"
#include "module/shell/zorb_file.h"
#include "module/stream/stream.h"
#include "module/writer/primitives.h"

namespace zorb {

std::atomic<int32_t> liveObjectCount{0};

namespace {

// The module initialises its instance variables at the start of each run,
// not here.
Result CreateZorbFile(TavObject*) { return kOk; }
// Nothing held in the instance variables is released here, so a run has to let go of what it holds
// before the object goes away.
void DestroyZorbFile(TavObject*) {}

struct InterfaceEntry {
  const TavId* iid;
  uint32_t flags;
  InterfaceCreatorFn creator;
};

struct ClassEntry {
  TavId clsid;
  uint32_t flags;
  uint32_t instanceSize;
  ClassCreateFn create;
  ClassDestroyFn destroy;
  // The walk visits all three slots and dereferences each iid, so the size must match the number
  // of initialisers: a spare slot would hold a null iid.
  InterfaceEntry interfaces[3];
};

const ClassEntry kZorbFileClass{
    kCLSID_ZorbFile,
    kZorbFileClassFlags,
    kInstanceSize,
    CreateZorbFile,
    DestroyZorbFile,
    {{&kIID_ITavPlenkFileCompress, kZorbFileInterfaceFlags, &ZorbFile_ITavPlenkFileCompress::Create},
     {&kIID_ITavRegister, kZorbFileInterfaceFlags, &ZorbFile_ITavRegister::Create},
     {&kIID_ITavStream, kZorbFileInterfaceFlags, &ZorbFile_ITavStream::Create}},
};

// Writes 4 + 2 + 2 + 8 = 16 bytes and returns the address after them. The integers go out one by
// one, so the record does not depend on the struct's layout in memory.
uint8_t* PutId(uint8_t* dest, const TavId& id) {
  dest = PutOrdered32(dest, id.data1, 0);
  dest = PutOrdered16(dest, id.data2, 0);
  dest = PutOrdered16(dest, id.data3, 0);
  for (uint8_t b : id.data4) *dest++ = b;
  return dest;
}

// One 40-byte class-info record, little-endian.
uint8_t* PutClassInfoRecord(uint8_t* dest, const TavId& clsid, uint32_t classFlags, const TavId& iid,
                            uint32_t interfaceFlags) {
  dest = PutId(dest, clsid);
  dest = PutOrdered32(dest, classFlags, 0);
  dest = PutId(dest, iid);
  return PutOrdered32(dest, interfaceFlags, 0);
}

// The caller's result locations, and whether a class was visited at all.
struct ClassForm {
  uint32_t* instanceSize;
  ClassCreateFn* create;
  ClassDestroyFn* destroy;
  bool found;
};

int32_t StoreClassForm(const TavId&, uint32_t, uint32_t instanceSize, ClassCreateFn create, ClassDestroyFn destroy,
                       void* context) {
  auto* form = static_cast<ClassForm*>(context);
  *form->instanceSize = instanceSize;
  *form->create = create;
  *form->destroy = destroy;
  // A filter that matches nothing also lets the walk return kOk, so only this flag tells the two
  // outcomes apart.
  form->found = true;
  return 1;
}

struct InterfaceSearch {
  const TavId* iid;
  InterfaceCreatorFn creator;
};

// Returns 0 to go on to the next interface and 1 at the first match; without a match the creator
// stays null, which DllGetInterface tests.
int32_t FindInterfaceCreator(const TavId&, uint32_t, const TavId& iid, uint32_t, InterfaceCreatorFn creator,
                             void* context) {
  auto* search = static_cast<InterfaceSearch*>(context);
  if (!SameId(iid, *search->iid)) return 0;
  search->creator = creator;
  return 1;
}

// Counting pass (cursor null) and writing pass share the visitors.
struct ClassInfoCursor {
  int32_t count;
  uint8_t* cursor;
};

// Lists the class itself as a pair with IClassFactory. It must return 0, or the walk would end
// before the interfaces.
int32_t VisitClassRecord(const TavId& clsid, uint32_t classFlags, uint32_t, ClassCreateFn, ClassDestroyFn,
                         void* context) {
  auto* info = static_cast<ClassInfoCursor*>(context);
  ++info->count;
  if (info->cursor != nullptr) {
    info->cursor = PutClassInfoRecord(info->cursor, clsid, classFlags, kIID_IClassFactory, kClassRecordInterfaceFlags);
  }
  return 0;
}

int32_t VisitInterfaceRecord(const TavId& clsid, uint32_t classFlags, const TavId& iid, uint32_t interfaceFlags,
                             InterfaceCreatorFn, void* context) {
  auto* info = static_cast<ClassInfoCursor*>(context);
  ++info->count;
  if (info->cursor != nullptr) info->cursor = PutClassInfoRecord(info->cursor, clsid, classFlags, iid, interfaceFlags);
  return 0;
}

}  // namespace

Result WalkClassTable(const TavId* filter, ClassVisitor classVisitor, InterfaceVisitor interfaceVisitor,
                      void* context) {
  const ClassEntry& entry = kZorbFileClass;
  // An unknown class is no error here: no visitor runs and the caller finds its context unchanged.
  if (filter != nullptr && !SameId(*filter, entry.clsid)) return kOk;
  if (classVisitor != nullptr) {
    const int32_t r = classVisitor(entry.clsid, entry.flags, entry.instanceSize, entry.create, entry.destroy, context);
    if (r != 0) return r;
  }
  if (interfaceVisitor == nullptr) return kOk;
  for (const InterfaceEntry& i : entry.interfaces) {
    const int32_t r = interfaceVisitor(entry.clsid, entry.flags, *i.iid, i.flags, i.creator, context);
    if (r != 0) return r;
  }
  return kOk;
}

}  // namespace zorb

using namespace zorb;

extern "C" {

// When the class is unknown, the three result locations are left untouched.
__attribute__((visibility("default"))) Result DllGetClassForm(const TavId* clsid, uint32_t* instanceSize,
                                                              ClassCreateFn* create, ClassDestroyFn* destroy) {
  ClassForm form{instanceSize, create, destroy, false};
  WalkClassTable(clsid, StoreClassForm, nullptr, &form);
  return form.found ? kOk : kErrClassNotFound;
}

// The block comes from the host's allocator and passes to the caller through `table`, which
// receives null when the allocation fails.
__attribute__((visibility("default"))) Result DllGetClassInfo(HostAllocator* allocator, void** table) {
  ClassInfoCursor info{0, nullptr};
  WalkClassTable(nullptr, VisitClassRecord, VisitInterfaceRecord, &info);
  // One class and three interfaces count as 4; the terminator makes it 5 records.
  auto* block = static_cast<uint8_t*>(allocator->AllocBlock((info.count + 1) * kClassInfoRecordSize));
  *table = block;
  if (block == nullptr) return kErrOutOfMemory;
  // A non-null cursor turns the visitors into writers. The count runs on to 8 in this pass but is
  // not read again.
  info.cursor = block;
  WalkClassTable(nullptr, VisitClassRecord, VisitInterfaceRecord, &info);
  // The terminating record: zero identifiers (the block starts zeroed; the
  // flag words are left as the allocator gave them).
  const TavId none{};
  PutId(info.cursor, none);
  // The second identifier starts 20 bytes in, after a 16-byte identifier and a 4-byte flag word.
  PutId(info.cursor + 20, none);
  return kOk;
}

// An unknown class and an unknown interface give the same error, since both leave the creator
// null. A null clsid matches the class.
__attribute__((visibility("default"))) Result DllGetInterface(TavObject* object, const TavId* clsid, const TavId* iid,
                                                              void** out) {
  InterfaceSearch search{iid, nullptr};
  WalkClassTable(clsid, nullptr, FindInterfaceCreator, &search);
  if (search.creator == nullptr) return kErrBadParameter;
  return search.creator(object, out);
}

__attribute__((visibility("default"))) Result DllCanUnloadNow() {
  return liveObjectCount.load() == 0 ? kOk : kErrModuleInUse;
}

__attribute__((visibility("default"))) Result DllGetClassObject(const TavId*, const TavId*, void**) {
  return kErrClassNotFound;
}

}  // extern "C"
