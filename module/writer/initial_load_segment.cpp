// The initial load segment: every header chunk, each behind its index as a
// variable-length integer, in one piece that is compressed as a whole and
// placed first in the data area.
#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/primitives.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

constexpr uint32_t kMemberRecordStartSize = 512;

// The segment under construction, in a handle that stays locked while it is
// filled. Room is made before every piece, so a piece the host makes longer
// than its source chunk grows the handle instead of running past it.
class Segment {
 public:
  Segment(HostHandles* handles, uint32_t size) : handles_(handles), handle_(handles, handles->AllocHandle(size)) {
    if (handle_.get() != nullptr) {
      capacity_ = size;
      bytes_ = static_cast<uint8_t*>(handles_->LockHandle(handle_.get()));
    }
  }
  ~Segment() { Unlock(); }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  uint32_t length() const { return length_; }
  uint32_t room() const { return capacity_ - length_; }
  uint8_t* end() const { return bytes_ + length_; }
  void Advance(uint32_t n) { length_ += n; }

  Result MakeRoom(uint32_t more) {
    if (more <= room()) return kOk;
    const uint64_t wanted = static_cast<uint64_t>(length_) + more;
    uint64_t grown = static_cast<uint64_t>(capacity_) * 2;
    if (grown < wanted) grown = wanted;
    if (grown > UINT32_MAX) return kErrOutOfMemory;
    Unlock();
    const bool resized = handles_->SetHandleSize(handle_.get(), static_cast<uint32_t>(grown)) != 0;
    bytes_ = static_cast<uint8_t*>(handles_->LockHandle(handle_.get()));
    if (!resized || bytes_ == nullptr) return kErrOutOfMemory;
    capacity_ = static_cast<uint32_t>(grown);
    return kOk;
  }

  // Unlocks and trims the handle to the bytes written.
  Result Finish() {
    Unlock();
    return handles_->SetHandleSize(handle_.get(), length_) != 0 ? kOk : kErrOutOfMemory;
  }
  TavHandle handle() const { return handle_.get(); }

 private:
  void Unlock() {
    if (bytes_ != nullptr) handles_->UnlockHandle(handle_.get());
    bytes_ = nullptr;
  }
  HostHandles* handles_;
  OwnedHandle handle_;
  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// Copies a whole stream to the end of the segment. A stream that delivers
// fewer or more bytes than its size is damaged data.
Result CopyStreamToMemory(ITavStream* stream, uint32_t* size, Segment& segment) {
  if (const Result r = stream->Open(kStreamModeRead, kOpenOptionStream); r != kOk) return r;
  Result r = stream->GetSize(size);
  uint32_t position = 0;
  if (r == kOk) r = stream->GetPosition(&position);
  if (r == kOk) r = segment.MakeRoom(*size);
  uint32_t copied = 0;
  while (r == kOk && copied < *size) {
    uint32_t got = 0;
    r = stream->Read(segment.end(), *size - copied, &got);
    if (r == kErrEndOfStream) r = kOk;
    if (got == 0) break;
    segment.Advance(got);
    copied += got;
  }
  if (r == kOk && copied != *size) r = kErrBadData;
  if (r == kOk) {
    uint8_t beyond = 0;
    uint32_t got = 0;
    const Result last = stream->Read(&beyond, 1, &got);
    if (last != kErrEndOfStream || got != 0) r = kErrBadData;
  }
  const Result closed = stream->Close();
  return r == kOk ? closed : r;
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::WriteInitialLoadSegment() {
  RunState& s = State();
  uint32_t segmentSize = 0;
  if (!AllocationSize(0, 0, static_cast<uint64_t>(s.headerBytes), &segmentSize)) return kErrOutOfMemory;
  Segment segment(s.handles, segmentSize);
  if (!segment.ok()) return kErrOutOfMemory;

  for (int32_t k = 0; k < s.headerChunkCount; ++k) {
    const int32_t x = s.headerList[k].index;
    if (x < 0) continue;  // an entry the classification left empty
    Tag tag = 0;
    uint32_t size = 0;
    if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, x, &tag, &size, nullptr); r != kOk) return r;
    if (const Result r = segment.MakeRoom(5); r != kOk) return r;
    uint32_t indexLength = 0;
    PutVarInt(segment.end(), static_cast<uint32_t>(x), 0, &indexLength);
    segment.Advance(indexLength);

    const MemberRef owner = s.memberRefs[x];
    if (tag == kTagMemberRecord && size != 0 && owner.castLibNumber != 0 && owner.memberNumber != 0) {
      // The record of a member of the load order, as the host writes it now.
      OwnedHandle record(s.handles, s.handles->AllocHandle(kMemberRecordStartSize));
      if (record.get() == nullptr || s.handles->SetHandleSize(record.get(), 0) == 0) return kErrOutOfMemory;
      Ref<ITavStream> stream;
      if (const Result r = NewMemoryStream(record.get(), kMemoryReadable, kMemoryWritable, stream.put()); r != kOk)
        return r;
      if (const Result r = stream->Open(kStreamModeReadWrite, kOpenOptionStream); r != kOk) return r;
      if (const Result r = s.movieAccess->WriteMemberRecord(s.source, s.castLib, &owner, stream.get()); r != kOk) {
        return r;
      }
      if (const Result r = stream->Close(); r != kOk) return r;
      if (const Result r = CopyStreamToMemory(stream.get(), &size, segment); r != kOk) return r;
    } else if (tag == kTagKeyTable) {
      // The key table, with the retags of the load order, in the container's
      // byte order; the host says how much room it needs when it has too little.
      Result r = s.movieAccess->WriteKeyTable(s.movieReader, s.byteOrderFlag, segment.room(), segment.end(), &size);
      if (r == kErrBadData && size > segment.room()) {
        if (const Result grown = segment.MakeRoom(size); grown != kOk) return grown;
        r = s.movieAccess->WriteKeyTable(s.movieReader, s.byteOrderFlag, segment.room(), segment.end(), &size);
      }
      if (r != kOk) return r;
      segment.Advance(size);
    } else {
      SourceChunk stream;
      if (const Result r = stream.Open(s, x); r != kOk) return r;
      if (const Result r = CopyStreamToMemory(stream.get(), &size, segment); r != kOk) return r;
    }
    LockedHandle map(s.handles, s.mapHandle);
    if (map.bytes() == nullptr) return kErrOutOfMemory;
    reinterpret_cast<MapEntry*>(map.bytes())[x] = MapEntry{-1, size, size, tag, 0};
  }

  if (const Result r = segment.Finish(); r != kOk) return r;
  Ref<ITavStream> stream;
  if (const Result r = NewMemoryStream(segment.handle(), kMemoryReadable, kMemoryReadOnly, stream.put()); r != kOk)
    return r;
  const ChunkRecord record{kTagInitialLoadSegment, segment.length(), 2};
  return WriteChunkData(stream.get(), &record);
}

}  // namespace zorb
