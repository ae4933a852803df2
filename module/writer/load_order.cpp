// The load order: the members in the order playback uses them ("Sord"), or
// in member order for a cast library, and the chunks each member owns.
#include <cstring>

#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

// Gathers a list of members, either from the score order chunk or from the cast library, then asks
// the host which chunks each one owns. Chunks that qualify are appended to the run's order handle,
// recategorized as ordered and tied to their member in the shared member table. This must run
// after classification, whose categories it reads and changes, and before the initial load segment
// is written, because that step uses the member refs set here and the key table carrying the
// retags.
constexpr uint32_t kSordHeaderSize = 20;

// A growable list of members in a block of the object's allocator.
class MemberList {
 public:
  explicit MemberList(HostAllocator* allocator) : allocator_(allocator) {}
  ~MemberList() {
    if (items_ != nullptr) allocator_->FreeBlock(items_);
  }
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  // Capacity and items change only after the new block is allocated, so a failed call leaves the
  // old list intact. It never shrinks.
  Result Reserve(uint32_t capacity) {
    if (capacity <= capacity_) return kOk;
    uint32_t bytes = 0;
    if (!AllocationSize(capacity, sizeof(MemberRef), 0, &bytes)) return kErrOutOfMemory;
    auto* grown = static_cast<MemberRef*>(allocator_->AllocBlock(bytes));
    if (grown == nullptr) return kErrOutOfMemory;
    if (count_ != 0) std::memcpy(grown, items_, count_ * sizeof(MemberRef));
    if (items_ != nullptr) allocator_->FreeBlock(items_);
    items_ = grown;
    capacity_ = capacity;
    return kOk;
  }
  // A cast library may hold more members than the source has chunks: the
  // list then grows instead of running past its end.
  Result Append(MemberRef m) {
    if (count_ == capacity_) {
      // An empty list starts at 8 entries and then doubles to 16, 32 and so on; the 64-bit product
      // lets the overflow test see a doubling past 32 bits.
      const uint64_t grown = capacity_ < 8 ? 8 : static_cast<uint64_t>(capacity_) * 2;
      if (grown > UINT32_MAX) return kErrOutOfMemory;
      if (const Result r = Reserve(static_cast<uint32_t>(grown)); r != kOk) return r;
    }
    items_[count_++] = m;
    return kOk;
  }
  uint32_t count() const { return count_; }
  const MemberRef& operator[](uint32_t i) const { return items_[i]; }

 private:
  HostAllocator* allocator_;
  MemberRef* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// The "Sord" entries: from byte 20 on, 16-bit big-endian (cast library,
// member) pairs, whatever the container's byte order.
Result ReadScoreOrder(RunState& s, int32_t sordIndex, MemberList& list) {
  SourceChunk stream;
  uint32_t size = 0;
  if (const Result r = stream.Open(s, sordIndex, nullptr, &size); r != kOk) return r;
  if (const Result r = stream->Open(kStreamModeRead, kOpenOptionStream); r != kOk) return r;
  Result r = stream->SetPosition(kSordHeaderSize);
  // Counts whole pairs only: a chunk of 50 bytes gives (50 - 20) / 4 = 7 entries and its last 2
  // bytes are ignored. The size test keeps the unsigned subtraction from wrapping.
  const uint32_t n = size < kSordHeaderSize ? 0 : (size - kSordHeaderSize) / 4;
  if (r == kOk) r = list.Reserve(n == 0 ? 1 : n);
  for (uint32_t i = 0; r == kOk && i < n; ++i) {
    uint8_t b[4];
    r = stream->Read(b, 4, nullptr);
    // Bytes 00 01 01 02 become cast library 1, member 258.
    if (r == kOk) r = list.Append(MemberRef{b[0] * 256 + b[1], b[2] * 256 + b[3]});
  }
  (void)stream->Close();  // read-only: a failed close loses nothing
  return r;
}

Result ReadCastMembers(RunState& s, MemberList& list) {
  if (s.castLib == nullptr) return kErrLoadOrder;
  if (const Result r = list.Reserve(s.chunkCount > 0 ? static_cast<uint32_t>(s.chunkCount) : 1); r != kOk) return r;
  int32_t m = 0;
  // An empty cast library is valid and yields an empty list.
  if (const Result r = s.castLib->GetFirstMember(&m); r != kOk) return r == kErrEmpty ? kOk : r;
  int32_t last = 0;
  if (const Result r = s.castLib->GetLastMember(&last); r != kOk) return r;
  do {
    if (const Result r = list.Append(MemberRef{s.castLibId, m}); r != kOk) return r;
    // The host is asked for a successor only below the last member; at the last one, the increment
    // ends the loop.
    if (m < last) {
      if (const Result r = s.castLib->GetNextMember(m, &m); r != kOk) return r;
    } else {
      ++m;
    }
  } while (m <= last);
  return kOk;
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::BuildLoadOrder(int32_t sordIndex) {
  RunState& s = State();
  MemberList members(Allocator());
  const Result listed = sordIndex != -1 ? ReadScoreOrder(s, sordIndex, members) : ReadCastMembers(s, members);
  if (listed != kOk) return listed;

  LockedHandle order(s.handles, s.orderHandle);
  // With no chunks a null pointer is harmless, since the range check below rejects every index
  // before the order is written.
  if (order.bytes() == nullptr && s.chunkCount > 0) return kErrOutOfMemory;
  auto* orderIndices = reinterpret_cast<int32_t*>(order.bytes());
  for (uint32_t k = 0; k < members.count(); ++k) {
    const MemberRef p = members[k];
    int32_t record = -1;
    // A record index outside the source (a host answering -1) marks nothing.
    if (s.movieAccess->GetProperty(kPropMemberRecordChunk, s.source, s.castLib, &p, &record, 4) == kOk && record >= 0 &&
        record < s.chunkCount) {
      s.memberRefs[record] = p;
    }
    int32_t chunks[kMemberChunkSlots];
    // Unlike the record lookup above, a failure here ends the run.
    if (const Result r = s.movieAccess->GetProperty(kPropMemberChunks, s.source, s.castLib, &p, chunks, sizeof chunks);
        r != kOk) {
      return r;
    }
    for (int32_t x : chunks) {
      if (x == -1) continue;
      if (x < 0 || x >= s.chunkCount) return kErrLoadOrder;
      const int32_t category = s.categories[x];
      if (category == kCategoryMedia) {
        Tag newTag = 0;
        uint32_t size = 0;
        if (!FilterMediaChunk(x, &p, &newTag, &size)) {
          // Classification added media bytes to the progress total, so a rejected chunk takes its
          // share back out. Marking it skipped also keeps it out of the map body.
          s.progressTotal -= size;
          s.categories[x] = kCategorySkipped;
          continue;
        }
        Tag tag = 0;
        if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, x, &tag, nullptr, nullptr); r != kOk) return r;
        if (newTag != tag) {
          {
            LockedHandle map(s.handles, s.mapHandle);
            if (map.bytes() == nullptr) return kErrOutOfMemory;
            reinterpret_cast<MapEntry*>(map.bytes())[x].tag = newTag;
          }
          // The map entry alone is not enough: the host must learn of the new tag too, as it
          // writes the key table later.
          if (const Result r = ReportChunkRetag(x, &p, tag, newTag); r != kOk) return r;
        }
      } else if (category != kCategoryFXmp && category != kCategoryOther) {
        // Header, skipped and already ordered chunks stop here, so a chunk listed by two members
        // stays with the first.
        continue;
      }
      // Cannot run past the handle, which has one slot per chunk index: each index enters once,
      // because its category changes right after.
      orderIndices[s.orderCount++] = x;
      s.categories[x] = kCategoryOrdered;
      s.memberRefs[x] = p;
    }
  }
  return kOk;
}

// Looks up the member's record chunk again, since the host identifies the retag by both record and
// chunk index. Here a failed lookup is returned to the caller.
Result ZorbFile_ITavPlenkFileCompress::ReportChunkRetag(int32_t index, const MemberRef* member, Tag oldTag,
                                                        Tag newTag) {
  RunState& s = State();
  int32_t record = -1;
  if (const Result r = s.movieAccess->GetProperty(kPropMemberRecordChunk, s.source, s.castLib, member, &record, 4);
      r != kOk) {
    return r;
  }
  return s.movieAccess->RetagMemberChunk(s.movieReader, record, index, oldTag, newTag);
}

}  // namespace zorb
