// Placing data in the output: the reserved header space, each piece through
// a forwarding stream with its map entry, the load order, and the move of the
// data area down behind the written header.
#include <cstring>

#include "module/object/class_id.h"
#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/stream/stream_table.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

constexpr uint32_t kPage = 4096;
// Beyond the room asked for, the reservation keeps at least 5096 - 4095 bytes.
constexpr uint32_t kHeaderSlack = 5096;
constexpr uint32_t kMoveBlock = 16384;
constexpr uint32_t kMoveBufferSize = kMoveBlock + kPage;

HostOutputStream* OutputOf(RunState& s) { return static_cast<HostOutputStream*>(s.output); }

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::ReserveHeaderSpace(uint32_t room) {
  RunState& s = State();
  if (const Result r = s.output->GetPosition(&s.outputBase); r != kOk) return r;
  const uint64_t end = (static_cast<uint64_t>(s.outputBase) + room + kHeaderSlack) & ~static_cast<uint64_t>(kPage - 1);
  if (end > UINT32_MAX) return kErrOutOfMemory;
  s.headerEnd = static_cast<uint32_t>(end);
  if (const Result r = OutputOf(s)->SetSize(s.headerEnd); r != kOk) return r;
  // Seek takes a signed 32-bit offset: an end past 2 GiB is reached in two
  // steps, the second from where the first left off.
  const uint32_t first = s.headerEnd > INT32_MAX ? INT32_MAX : s.headerEnd;
  if (const Result r = OutputOf(s)->Seek(static_cast<int32_t>(first), HostOutputStream::kSeekFromStart); r != kOk) {
    return r;
  }
  if (first == s.headerEnd) return kOk;
  return OutputOf(s)->Seek(static_cast<int32_t>(s.headerEnd - first), HostOutputStream::kSeekFromCurrent);
}

Result ZorbFile_ITavPlenkFileCompress::WriteChunkData(ITavStream* input, const ChunkRecord* record) {
  RunState& s = State();
  Ref<ITavStream> forward;
  if (const Result r = CreateInstanceOf(Callback(), kCLSID_ZorbFile, forward.put()); r != kOk) return r;
  uint32_t start = 0;
  if (const Result r = s.output->GetPosition(&start); r != kOk) return r;
  // The map keeps offsets in the data area as signed 32-bit numbers, which
  // readers take as they stand: a piece may neither start nor end past
  // 2 GiB - 1 of it. The forwarding stream refuses any write that would end
  // further, before the output sees it (and before any 32-bit position of
  // the output could wrap).
  const int64_t offset = static_cast<int64_t>(start) - s.headerEnd;
  if (offset > INT32_MAX) return kErrDataAreaFull;
  auto* piece = static_cast<StreamTable*>(forward.get());
  // Setting a mode or a bound always succeeds on the module's own stream.
  (void)piece->SetForwardingMode(s.output, start);
  (void)piece->SetForwardingRoom(static_cast<uint32_t>(INT32_MAX - offset));

  Tag typeTag = record->tag;
  {
    LockedHandle map(s.handles, s.mapHandle);
    if (map.bytes() == nullptr) return kErrOutOfMemory;
    const Tag recorded = reinterpret_cast<const MapEntry*>(map.bytes())[record->index].tag;
    if (recorded != 0) typeTag = recorded;
  }
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t compressorIndex = kNoCompressorIndex;
  const Result r = CompressChunk(record->tag, record->size, record->index, input, forward.get(), &compressedSize,
                                 &uncompressedSize, typeTag, &compressorIndex);
  // A compressor may report the refused write under a code of its own.
  if (r != kOk) return piece->RoomExceeded() != 0 ? kErrDataAreaFull : r;
  // One that moved past the bound without writing there.
  if (offset + compressedSize > INT32_MAX) return kErrDataAreaFull;
  LockedHandle map(s.handles, s.mapHandle);
  if (map.bytes() == nullptr) return kErrOutOfMemory;
  reinterpret_cast<MapEntry*>(map.bytes())[record->index] = MapEntry{
      static_cast<int32_t>(offset), compressedSize, uncompressedSize, typeTag, static_cast<int16_t>(compressorIndex)};
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::WriteSourceChunk(int32_t index) {
  RunState& s = State();
  SourceChunk chunk;
  Tag tag = 0;
  uint32_t size = 0;
  if (const Result r = chunk.Open(s, index, &tag, &size); r != kOk) return r;
  OwnedHandle empty(s.handles, nullptr);
  Ref<ITavStream> substitute;
  if (tag == kTagEmptyText) {
    // Written with no content.
    chunk.Reset();
    empty.reset(s.handles->AllocHandle(0));
    if (empty.get() == nullptr) return kErrOutOfMemory;
    if (const Result r = NewMemoryStream(empty.get(), kMemoryReadable, kMemoryReadOnly, substitute.put()); r != kOk) {
      return r;
    }
    size = 0;
  } else if (tag == kTagSound) {
    // The host says what to write for a sound; nothing when it gives no stream.
    chunk.Reset();
    if (const Result r =
            s.movieAccess->OpenSoundChunk(s.source, &s.memberRefs[index], index, substitute.put(), &tag, &size);
        r != kOk) {
      return r;
    }
    if (!substitute) return kOk;
  }
  const ChunkRecord record{tag, size, index};
  return WriteChunkData(substitute ? substitute.get() : chunk.get(), &record);
}

Result ZorbFile_ITavPlenkFileCompress::WriteOrderedChunks() {
  RunState& s = State();
  LockedHandle order(s.handles, s.orderHandle);
  if (order.bytes() == nullptr && s.orderCount > 0) return kErrOutOfMemory;
  const auto* indices = reinterpret_cast<const int32_t*>(order.bytes());
  for (int32_t i = 0; i < s.orderCount; ++i) {
    const int32_t x = indices[i];
    if (!HasMember(s.memberRefs[x])) continue;
    if (const Result r = WriteSourceChunk(x); r != kOk) return r;
    uint32_t size = 0;
    if (const Result r = s.movieAccess->GetChunkInfo(s.movieFileId, x, nullptr, &size, nullptr); r != kOk) return r;
    s.progressDone += size;
    if (const Result r = ReportProgress(s, s.progressDone, s.progressTotal); r != kOk) return r;
  }
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::CloseHeaderGap(uint32_t headerEndPosition, uint32_t* end) {
  RunState& s = State();
  OwnedHandle bufferHandle(s.handles, s.handles->AllocHandle(kMoveBufferSize));
  if (bufferHandle.get() == nullptr) return kErrOutOfMemory;
  LockedHandle buffer(s.handles, bufferHandle.get());
  uint8_t* b = buffer.bytes();
  if (b == nullptr) return kErrOutOfMemory;
  ITavStream* out = s.output;

  // Blocks are written at page multiples; the header's bytes between the last
  // page boundary and its end are carried in front of the first block.
  uint32_t w = headerEndPosition & ~(kPage - 1);
  uint32_t carry = headerEndPosition - w;
  uint32_t r = s.headerEnd;
  if (const Result e = out->SetPosition(w); e != kOk) return e;
  if (carry != 0) {
    if (const Result e = out->Read(b, carry, nullptr); e != kOk) return e;
  }
  while (static_cast<uint64_t>(r) + kMoveBlock <= *end) {
    if (const Result e = out->SetPosition(r); e != kOk) return e;
    if (const Result e = out->Read(b + carry, kMoveBlock, nullptr); e != kOk) return e;
    r += kMoveBlock;
    if (const Result e = out->SetPosition(w); e != kOk) return e;
    uint32_t written = 0;
    if (const Result e = out->Write(b, kMoveBlock, &written); e != kOk) return e;
    w += kMoveBlock;
    if (carry != 0) std::memmove(b, b + kMoveBlock, carry);
  }
  if (const Result e = out->SetPosition(r); e != kOk) return e;
  if (*end > r) {
    if (const Result e = out->Read(b + carry, *end - r, nullptr); e != kOk) return e;
    carry += *end - r;
  }
  if (const Result e = out->SetPosition(w); e != kOk) return e;
  if (carry != 0) {
    uint32_t written = 0;
    if (const Result e = out->Write(b, carry, &written); e != kOk) return e;
  }
  if (const Result e = out->GetPosition(end); e != kOk) return e;
  return OutputOf(s)->SetSize(*end);
}

}  // namespace zorb
