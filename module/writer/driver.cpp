// The compression driver: one run from the source's byte order to the last
// byte of the header, with the working tables it owns.
#include <cstring>

#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/primitives.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

constexpr uint32_t kVersionTextSize = 100;
// The largest map entry: five integers of up to 5 bytes and a tag.
constexpr uint32_t kMaxMapEntrySize = 5 * 5 + 4;

// The driver's working tables, given back on every path. The run state's
// fields point into them while the run needs them.
class WorkingTables {
 public:
  WorkingTables(RunState& s, HostAllocator* allocator) : s_(s), allocator_(allocator) {}
  ~WorkingTables() {
    FreeHeaderList();
    FreeOrder();
    FreeMapAndCategories();
    FreeMemberRefs();
  }
  WorkingTables(const WorkingTables&) = delete;
  WorkingTables& operator=(const WorkingTables&) = delete;

  Result Allocate() {
    const uint32_t count = static_cast<uint32_t>(s_.chunkCount);
    uint32_t indexBytes = 0;
    uint32_t refBytes = 0;
    uint32_t mapBytes = 0;
    if (!AllocationSize(count, 4, 0, &indexBytes) || !AllocationSize(count, sizeof(MemberRef), 0, &refBytes) ||
        !AllocationSize(count, sizeof(MapEntry), 0, &mapBytes)) {
      return kErrOutOfMemory;
    }
    s_.orderHandle = s_.handles->AllocHandle(indexBytes);
    s_.categories = static_cast<int32_t*>(allocator_->AllocBlock(indexBytes));
    s_.memberRefs = static_cast<MemberRef*>(allocator_->AllocBlock(refBytes));
    s_.mapHandle = s_.handles->AllocClearedHandle(mapBytes);
    if (s_.orderHandle == nullptr || s_.categories == nullptr || s_.memberRefs == nullptr || s_.mapHandle == nullptr) {
      return kErrOutOfMemory;
    }
    LockedHandle map(s_.handles, s_.mapHandle);
    if (map.bytes() == nullptr) return kErrOutOfMemory;
    auto* entries = reinterpret_cast<MapEntry*>(map.bytes());
    for (uint32_t i = 0; i < count; ++i) entries[i].offset = -1;
    return kOk;
  }

  // The header list lives in a handle that stays locked while it is used.
  Result AllocateHeaderList() {
    uint32_t bytes = 0;
    if (!AllocationSize(static_cast<uint32_t>(s_.headerChunkCount), sizeof(HeaderListEntry), 0, &bytes)) {
      return kErrOutOfMemory;
    }
    headerListHandle_ = s_.handles->AllocHandle(bytes);
    if (headerListHandle_ == nullptr) return kErrOutOfMemory;
    s_.headerList = static_cast<HeaderListEntry*>(s_.handles->LockHandle(headerListHandle_));
    if (s_.headerList == nullptr) return kErrOutOfMemory;
    for (int32_t i = 0; i < s_.headerChunkCount; ++i) s_.headerList[i] = HeaderListEntry{kEmptyHeaderPosition, -1};
    return kOk;
  }

  void FreeHeaderList() {
    if (headerListHandle_ == nullptr) return;
    if (s_.headerList != nullptr) s_.handles->UnlockHandle(headerListHandle_);
    s_.handles->FreeHandle(headerListHandle_);
    headerListHandle_ = nullptr;
    s_.headerList = nullptr;
  }

  void FreeOrder() {
    if (s_.orderHandle != nullptr) s_.handles->FreeHandle(s_.orderHandle);
    s_.orderHandle = nullptr;
  }

  // Once every chunk is written no member is asked for again; the map body
  // and its compression then need the room more than the run needs these.
  void FreeMemberRefs() {
    if (s_.memberRefs != nullptr) allocator_->FreeBlock(s_.memberRefs);
    s_.memberRefs = nullptr;
  }

  // The map body holds all the map says; the header needs neither the map
  // nor the categories that chose its entries.
  void FreeMapAndCategories() {
    if (s_.mapHandle != nullptr) s_.handles->FreeHandle(s_.mapHandle);
    if (s_.categories != nullptr) allocator_->FreeBlock(s_.categories);
    s_.mapHandle = nullptr;
    s_.categories = nullptr;
  }

 private:
  RunState& s_;
  HostAllocator* allocator_;
  TavHandle headerListHandle_ = nullptr;
};

uint32_t LittleEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The first word of the source's chunk 1 and the word at its offset 8.
Result ReadSourceVersions(RunState& s, uint32_t* a, uint32_t* b) {
  SourceChunk stream;
  if (const Result r = stream.Open(s, 1); r != kOk) return r;
  if (const Result r = stream->Open(kStreamModeRead, kOpenOptionNone); r != kOk) return r;
  uint8_t word[4];
  Result r = stream->Read(word, 4, nullptr);
  if (r == kOk) *a = LittleEndian32(word);
  if (r == kOk) r = stream->SetPosition(8);
  if (r == kOk) r = stream->Read(word, 4, nullptr);
  if (r == kOk) *b = LittleEndian32(word);
  const Result closed = stream->Close();
  return r == kOk ? closed : r;
}

// "<application name>#<application version>", cut to the buffer.
Result BuildVersionText(HostCallback* provider, char* buffer, uint32_t size) {
  Ref<HostAppInfo> info;
  if (const Result r = QueryInterfaceOf(provider, info.put()); r != kOk) return r;
  if (size == 0) return kOk;
  buffer[0] = '\0';
  if (const Result r = info->GetInfo(kAppInfoName, buffer, size); r != kOk) return r;
  uint32_t n = static_cast<uint32_t>(std::strlen(buffer));
  if (n + 1 < size) {
    buffer[n++] = '#';
    buffer[n] = '\0';
  }
  if (n < size) return info->GetInfo(kAppInfoVersion, buffer + n, size - n);
  return kOk;
}

// Counts the chunk indices and the header chunks over the whole enumeration.
Result CountChunks(RunState& s) {
  int32_t next = -1;
  if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, -1, nullptr, nullptr, &next); r != kOk) return r;
  int32_t last = -1;
  while (next != -1) {
    last = next;
    Tag tag = 0;
    if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, next, &tag, nullptr, &next); r != kOk) return r;
    if (InTable(kHeaderChunkTags, tag)) ++s.headerChunkCount;
  }
  // The count must fit the signed 32-bit field, as every index below does.
  if (last == INT32_MAX) return kErrOutOfMemory;
  s.chunkCount = last + 1;
  return kOk;
}

// The map body: the version word, the last listed index, the entry count and
// one entry per listed chunk index. The buffer is trimmed to what it holds.
Result BuildMapBody(RunState& s, uint32_t sourceVersionA, uint32_t textLength, OwnedHandle& body, uint32_t* length) {
  int32_t entryCount = 0;
  int32_t last = -1;
  for (int32_t i = 0; i < s.chunkCount; ++i) {
    if (s.categories[i] != kCategorySkipped) {
      ++entryCount;
      last = i;
    }
  }
  uint32_t room = 0;
  if (!AllocationSize(static_cast<uint32_t>(entryCount), kMaxMapEntrySize, textLength + 16, &room)) {
    return kErrOutOfMemory;
  }
  body.reset(s.handles->AllocHandle(room));
  if (body.get() == nullptr) return kErrOutOfMemory;
  uint32_t used = 0;
  {
    LockedHandle out(s.handles, body.get());
    LockedHandle map(s.handles, s.mapHandle);
    if (out.bytes() == nullptr || map.bytes() == nullptr) return kErrOutOfMemory;
    const auto* entries = reinterpret_cast<const MapEntry*>(map.bytes());
    uint8_t* p = out.bytes();
    p = PutVarInt(p, sourceVersionA, used, &used);
    p = PutVarInt(p, static_cast<uint32_t>(last), used, &used);
    p = PutVarInt(p, static_cast<uint32_t>(entryCount), used, &used);
    for (int32_t j = 0; j <= last; ++j) {
      if (s.categories[j] == kCategorySkipped) continue;
      const MapEntry& e = entries[j];
      p = PutVarInt(p, static_cast<uint32_t>(j), used, &used);
      p = PutVarInt(p, static_cast<uint32_t>(e.offset), used, &used);
      p = PutVarInt(p, e.compressedSize, used, &used);
      p = PutVarInt(p, e.uncompressedSize, used, &used);
      p = PutVarInt(p, static_cast<uint32_t>(static_cast<int32_t>(e.compressorIndex)), used, &used);
      p = PutOrdered32(p, e.tag, s.byteOrderFlag);
      used += 4;
    }
  }
  if (s.handles->SetHandleSize(body.get(), used) == 0) return kErrOutOfMemory;
  *length = used;
  return kOk;
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::WriteCompressedMovie() {
  RunState& s = State();
  uint32_t byteOrder = 0;
  if (const Result r = s.movieAccess->GetProperty(kPropByteOrder, s.source, s.castLib, nullptr, &byteOrder, 4);
      r != kOk) {
    return r;
  }
  s.byteOrderFlag = static_cast<uint8_t>(byteOrder & 0xFF);
  if (const Result r = s.movieAccess->GetProperty(kPropMovieFileId, s.source, s.castLib, nullptr, &s.movieFileId, 4);
      r != kOk) {
    return r;
  }
  if (const Result r = s.movieAccess->OpenMovieReader(s.movieFileId, &s.movieReader); r != kOk) return r;

  uint32_t sourceVersionA = 0;
  uint32_t sourceVersionB = 0;
  if (const Result r = ReadSourceVersions(s, &sourceVersionA, &sourceVersionB); r != kOk) return r;
  char versionText[kVersionTextSize] = {};
  if (const Result r = BuildVersionText(Callback(), versionText, sizeof versionText); r != kOk) return r;
  const uint32_t textLength = static_cast<uint32_t>(std::strlen(versionText));
  if (const Result r = ReportProgress(s, 5, 256); r != kOk) return r;

  if (const Result r = CountChunks(s); r != kOk) return r;
  WorkingTables tables(s, Allocator());
  if (const Result r = tables.Allocate(); r != kOk) return r;
  uint32_t headerRoom = 0;
  if (!AllocationSize(static_cast<uint32_t>(s.chunkCount), 24, textLength + 16, &headerRoom)) return kErrOutOfMemory;
  if (const Result r = ReserveHeaderSpace(headerRoom); r != kOk) return r;
  if (const Result r = ReportProgress(s, 8, 256); r != kOk) return r;

  if (const Result r = tables.AllocateHeaderList(); r != kOk) return r;
  int32_t sordIndex = -1;
  if (const Result r = ClassifyChunks(&sordIndex); r != kOk) return r;
  const int64_t t = s.progressTotal;
  s.progressTotal = t + t / 20 + s.headerBytes;
  if (const Result r = BuildLoadOrder(sordIndex); r != kOk) return r;
  if (const Result r = ReportProgress(s, 10, 256); r != kOk) return r;
  s.progressDone = (s.progressTotal / 256) * 10;

  if (const Result r = WriteInitialLoadSegment(); r != kOk) return r;
  tables.FreeHeaderList();
  s.progressDone += s.headerBytes;
  if (const Result r = ReportProgress(s, s.progressDone, s.progressTotal); r != kOk) return r;

  for (int32_t i = 0; i < s.chunkCount; ++i) {
    const int32_t category = s.categories[i];
    if (category != kCategoryFXmp && category != kCategoryOther &&
        !(category == kCategoryMedia && HasMember(s.memberRefs[i]))) {
      continue;
    }
    Tag tag = 0;
    uint32_t size = 0;
    if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, i, &tag, &size, nullptr); r != kOk) return r;
    // An "ediM" outside the load order belongs to no member being written.
    if (tag != kTagEmbeddedMedia) {
      if (const Result r = WriteSourceChunk(i); r != kOk) return r;
    }
    s.progressDone += size;
    if (const Result r = ReportProgress(s, s.progressDone, s.progressTotal); r != kOk) return r;
  }

  if (const Result r = WriteOrderedChunks(); r != kOk) return r;
  tables.FreeOrder();
  tables.FreeMemberRefs();

  OwnedHandle body(s.handles, nullptr);
  uint32_t bodyLength = 0;
  if (const Result r = BuildMapBody(s, sourceVersionA, textLength, body, &bodyLength); r != kOk) return r;
  tables.FreeMapAndCategories();
  const ChunkRecord mapRecord{kTagMap, bodyLength, -1};
  Ref<ITavStream> bodyStream;
  if (const Result r = NewMemoryStream(body.get(), kMemoryReadable, kMemoryReadOnly, bodyStream.put()); r != kOk)
    return r;
  return WriteHeader(bodyStream.get(), &mapRecord, sourceVersionA, sourceVersionB, versionText);
}

}  // namespace zorb
