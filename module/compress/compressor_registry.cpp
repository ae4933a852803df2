// Building and freeing the compressor registry from the host's registry of
// plug-in classes, and the empty compressor table that goes with it.
#include "module/compress/compressor_registry.h"

#include <cstring>

#include "module/host/compressors.h"
#include "module/object/guards.h"
#include "module/run/file_compress.h"

namespace zorb {

namespace {

// The empty table: a zero count and 16 spare bytes for the first identifier.
constexpr uint32_t kEmptyTableSize = 18;

// Passed through the enumeration as its context pointer. The list members point at the heads in
// the run state, so each descriptor is linked there directly.
struct RegistryBuild {
  HostAllocator* allocator;
  HostCallback* callback;
  CompressorDescriptor** generalList;
  CompressorDescriptor** typedList;
  CompressorDescriptor** imageList;
};

Result ReadInteger(HostAttributes* attributes, const char* key, int32_t* value) {
  return attributes->GetValue(kAttrInteger, value, sizeof *value, key);
}

// Reads the attributes every kind has, creates the plug-in object and enters
// the descriptor in `list`; on success *made is the new descriptor.
Result MakeDescriptor(const RegistryBuild& build, HostAttributes* attributes, const TavId& clsid,
                      CompressorDescriptor** list, CompressorDescriptor** made) {
  int32_t level = 0;
  int32_t speed = 0;
  char name[kCompressorNameAttributeSize] = {};
  if (const Result r = ReadInteger(attributes, "CompressLevel", &level); r != kOk) return r;
  if (const Result r = ReadInteger(attributes, "Speed", &speed); r != kOk) return r;
  // Attributes are read before anything is allocated or created, so an entry lacking one of them
  // fails with nothing to undo.
  if (const Result r = attributes->GetValue(kAttrString, name, sizeof name, "Name"); r != kOk) return r;
  // GetValue may fill the whole buffer, so the last byte is forced to zero to keep the name a C
  // string.
  name[kCompressorNameAttributeSize - 1] = '\0';

  // Allocated before the plug-in is created: once the plug-in exists no step can fail, so its
  // reference always ends up in a descriptor.
  OwnedBlock<CompressorDescriptor> descriptor(build.allocator, sizeof(CompressorDescriptor));
  if (descriptor.get() == nullptr) return kErrOutOfMemory;
  ITavUnknown* plugin = nullptr;
  if (const Result r = CreateInstanceOf(build.callback, clsid, &plugin); r != kOk) return r;
  CompressorDescriptor* d = descriptor.release();
  d->next = nullptr;
  d->plugin = plugin;
  d->compressor = nullptr;
  std::memcpy(d->name, name, sizeof name);
  d->speed = speed;
  d->level = level;
  d->typeList = nullptr;
  d->typeListLength = 0;
  // From here the list owns the descriptor. Its type list is still null, so FreeList can handle it
  // even if the caller adds nothing more.
  InsertSorted(list, d);
  *made = d;
  return kOk;
}

// The type bytes are fetched before MakeDescriptor links anything, so a failed read leaves no
// typed descriptor without its types in the list.
Result AddTypedCompressor(const RegistryBuild& build, HostAttributes* attributes, const TavId& clsid) {
  uint32_t length = 0;
  // A typed compressor that names no chunk types takes nothing: left out.
  if (attributes->GetValueSize("PlenkTypes", &length) != kOk) return kOk;
  OwnedBlock<uint8_t> types(build.allocator, length);
  // An attribute that is present but empty still gives a descriptor, with length 0.
  // CompressWithTyped then starts at offset -4 and never matches it.
  if (length != 0) {
    if (types.get() == nullptr) return kErrOutOfMemory;
    if (const Result r = attributes->GetValue(kAttrBytes, types.get(), length, "PlenkTypes"); r != kOk) return r;
  }
  CompressorDescriptor* d = nullptr;
  if (const Result r = MakeDescriptor(build, attributes, clsid, build.typedList, &d); r != kOk) return r;
  // Ownership of the block moves to the descriptor; FreeList gives it back to the allocator.
  d->typeList = types.release();
  d->typeListLength = length;
  return kOk;
}

// Both image attributes are read first, so a descriptor that reaches the list gets its quality and
// types without a further step that could fail.
Result AddImageCompressor(const RegistryBuild& build, HostAttributes* attributes, const TavId& clsid) {
  int32_t quality = 0;
  int32_t types = 0;
  if (const Result r = ReadInteger(attributes, "ImageQuality", &quality); r != kOk) return r;
  if (const Result r = ReadInteger(attributes, "ImageTypes", &types); r != kOk) return r;
  CompressorDescriptor* d = nullptr;
  if (const Result r = MakeDescriptor(build, attributes, clsid, build.imageList, &d); r != kOk) return r;
  d->imageQuality = quality;
  d->imageTypes = types;
  return kOk;
}

// Called once per registry entry; the interface identifier picks the list. An entry of another
// kind is skipped with kOk, while a compressor that cannot be set up returns its error to the
// enumeration.
Result VisitRegistryEntry(HostAttributes* attributes, const TavId& clsid, const TavId& iid, void* context) {
  const auto& build = *static_cast<const RegistryBuild*>(context);
  if (SameId(iid, kIID_ITavGeneralCompressor)) {
    CompressorDescriptor* d = nullptr;
    return MakeDescriptor(build, attributes, clsid, build.generalList, &d);
  }
  if (SameId(iid, kIID_ITavTypedCompressor)) return AddTypedCompressor(build, attributes, clsid);
  if (SameId(iid, kIID_ITavImageCompressor)) return AddImageCompressor(build, attributes, clsid);
  return kOk;
}

// Empties the list before walking it, so a repeated call finds nothing to free. Each `next` is
// read before its block goes, and the references and type list are given up while the descriptor
// holding them still exists.
void FreeList(HostAllocator* allocator, CompressorDescriptor*& head) {
  CompressorDescriptor* d = head;
  head = nullptr;
  while (d != nullptr) {
    CompressorDescriptor* next = d->next;
    if (d->compressor != nullptr) d->compressor->Release();
    if (d->plugin != nullptr) d->plugin->Release();
    if (d->typeList != nullptr) allocator->FreeBlock(d->typeList);
    allocator->FreeBlock(d);
    d = next;
  }
}

}  // namespace

// Walks a pointer to the link instead of to the node, so inserting at the head, in the middle or
// in an empty list is the same two assignments.
void InsertSorted(CompressorDescriptor** head, CompressorDescriptor* descriptor) {
  CompressorDescriptor** place = head;
  while (*place != nullptr && (*place)->level > descriptor->level) place = &(*place)->next;
  // The comparison is strict, so an equal speed stops the walk. With speeds 1, 3 and 7 at one
  // level, a new 3 passes the 1 and lands before the old 3.
  while (*place != nullptr && (*place)->level == descriptor->level && (*place)->speed < descriptor->speed) {
    place = &(*place)->next;
  }
  descriptor->next = *place;
  *place = descriptor;
}

// A failure leaves the table and any descriptors linked so far in the run state, where
// FreeRegistry finds them.
Result ZorbFile_ITavPlenkFileCompress::BuildRegistry() {
  RunState& s = State();
  // The block must be cleared: its first two bytes are the count, and AddCompressor puts the first
  // identifier in the spare bytes only when that count is 0.
  s.compressorTable = s.handles->AllocClearedHandle(kEmptyTableSize);
  if (s.compressorTable == nullptr) return kErrOutOfMemory;
  RegistryBuild build{Allocator(), Callback(), &s.generalList, &s.typedList, &s.imageList};
  if (const Result r = Callback()->GetRegistry()->EnumerateEntries(VisitRegistryEntry, &build); r != kOk) return r;
  // At least one general compressor is required, since CompressChunk falls back to that list when
  // no typed compressor takes the data. The typed and image lists may stay empty.
  return s.generalList == nullptr ? kErrBadParameter : kOk;
}

// Works on a registry that was built in part or already freed, because null members are skipped
// and freed ones are set to null.
Result ZorbFile_ITavPlenkFileCompress::FreeRegistry() {
  RunState& s = State();
  if (s.compressorTable != nullptr) {
    s.handles->FreeHandle(s.compressorTable);
    s.compressorTable = nullptr;
  }
  FreeList(Allocator(), s.generalList);
  FreeList(Allocator(), s.typedList);
  FreeList(Allocator(), s.imageList);
  return kOk;
}

}  // namespace zorb
