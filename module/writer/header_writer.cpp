// The header: the compressed chunk map and compressor table, the four
// sections in the reserved space, the move of the data area behind them, and
// the outer header with the container's length.
#include <cstring>

#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/primitives.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

constexpr uint32_t kFverVersion = 0x501;
constexpr uint32_t kTableBufferSize = 200;
constexpr uint32_t kMaxVersionText = 255;
constexpr Tag kTagContainer = MakeTag("RIFX");
constexpr Tag kTagMovieForm = MakeTag("FGDM");
constexpr Tag kTagCastForm = MakeTag("FGDC");
constexpr Tag kTagVersion = MakeTag("Fver");
constexpr Tag kTagCompressors = MakeTag("Fcdr");
constexpr Tag kTagEnd = MakeTag("FGEI");

// Puts the compressor table into the container's byte order for as long as
// it lives, and back into the machine's on every path.
class TableInFileOrder {
 public:
  TableInFileOrder(FileCompressTable* self, bool swap) : self_(self), swapped_(swap) {
    if (swapped_) self_->SwapCompressorTable(0);
  }
  ~TableInFileOrder() { Restore(); }
  TableInFileOrder(const TableInFileOrder&) = delete;
  TableInFileOrder& operator=(const TableInFileOrder&) = delete;
  void Restore() {
    if (swapped_) self_->SwapCompressorTable(1);
    swapped_ = false;
  }

 private:
  FileCompressTable* self_;
  bool swapped_;
};

Result WriteAll(ITavStream* out, const void* bytes, uint32_t count) {
  uint32_t written = 0;
  return out->Write(bytes, count, &written);
}

// Writes `count` bytes of a handle at the output's position.
Result WriteHandleBytes(HostHandles* handles, TavHandle h, uint32_t count, ITavStream* out) {
  if (count == 0) return kOk;
  LockedHandle locked(handles, h);
  if (locked.bytes() == nullptr) return kErrOutOfMemory;
  return WriteAll(out, locked.bytes(), count);
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::WriteHeader(ITavStream* mapBody, const ChunkRecord* mapRecord,
                                                   uint32_t sourceVersionA, uint32_t sourceVersionB,
                                                   const char* versionText) {
  RunState& s = State();
  const uint32_t n = static_cast<uint32_t>(std::strlen(versionText));
  const uint8_t order = s.byteOrderFlag;

  // The map body, compressed like any chunk.
  OwnedHandle mapBuffer(s.handles, s.handles->AllocHandle(mapRecord->size));
  if (mapBuffer.get() == nullptr) return kErrOutOfMemory;
  uint32_t mapCompressed = 0;
  uint32_t mapUncompressed = 0;
  uint16_t mapCompressor = kNoCompressorIndex;
  {
    Ref<ITavStream> out;
    if (const Result r = NewMemoryStream(mapBuffer.get(), kMemoryReadable, kMemoryWritable, out.put()); r != kOk)
      return r;
    if (const Result r = CompressChunk(mapRecord->tag, mapRecord->size, mapRecord->index, mapBody, out.get(),
                                       &mapCompressed, &mapUncompressed, mapRecord->tag, &mapCompressor);
        r != kOk) {
      return r;
    }
  }

  // The compressor table, in the container's byte order, by the standard
  // compressor.
  OwnedHandle tableBuffer(s.handles, nullptr);
  uint32_t tableLength = 0;
  {
    TableInFileOrder fileOrder(this, order != 0);
    Ref<ITavStream> table;
    if (const Result r = NewMemoryStream(s.compressorTable, kMemoryReadable, kMemoryReadOnly, table.put()); r != kOk)
      return r;
    tableBuffer.reset(s.handles->AllocHandle(kTableBufferSize));
    if (tableBuffer.get() == nullptr) return kErrOutOfMemory;
    Ref<ITavStream> out;
    if (const Result r = NewMemoryStream(tableBuffer.get(), kMemoryReadable, kMemoryWritable, out.put()); r != kOk)
      return r;
    if (const Result r = CompressWithStandard(table.get(), out.get(), &tableLength); r != kOk) return r;
  }

  ITavStream* output = s.output;
  auto* hostOutput = static_cast<HostOutputStream*>(output);
  uint32_t end = 0;
  if (const Result r = output->Open(kStreamModeReadWrite, kOpenOptionStream); r != kOk) return r;
  if (const Result r = output->GetSize(&end); r != kOk) return r;
  if (const Result r = output->SetPosition(s.outputBase); r != kOk) return r;
  if (const Result r = hostOutput->Seek(12, HostOutputStream::kSeekFromCurrent); r != kOk) return r;

  uint8_t head[64];
  uint8_t* p = head;
  const uint32_t m = n > kMaxVersionText ? kMaxVersionText : n;
  const uint32_t fverLength =
      VarIntSize(kFverVersion) + VarIntSize(sourceVersionA) + VarIntSize(sourceVersionB) + 1 + m;
  p = PutOrdered32(p, kTagVersion, order);
  p = PutVarInt(p, fverLength, 0, nullptr);
  p = PutVarInt(p, kFverVersion, 0, nullptr);
  p = PutVarInt(p, sourceVersionA, 0, nullptr);
  p = PutVarInt(p, sourceVersionB, 0, nullptr);
  *p++ = static_cast<uint8_t>(m);
  if (const Result r = WriteAll(output, head, static_cast<uint32_t>(p - head)); r != kOk) return r;
  if (m != 0) {
    if (const Result r = WriteAll(output, versionText, m); r != kOk) return r;
  }

  p = PutOrdered32(head, kTagCompressors, order);
  p = PutVarInt(p, tableLength, 0, nullptr);
  if (const Result r = WriteAll(output, head, static_cast<uint32_t>(p - head)); r != kOk) return r;
  if (const Result r = WriteHandleBytes(s.handles, tableBuffer.get(), tableLength, output); r != kOk) return r;

  const uint32_t widenedIndex = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(mapCompressor)));
  const uint32_t abmpLength = VarIntSize(widenedIndex) + VarIntSize(mapRecord->size) + mapCompressed;
  p = PutOrdered32(head, mapRecord->tag, order);
  p = PutVarInt(p, abmpLength, 0, nullptr);
  p = PutVarInt(p, widenedIndex, 0, nullptr);
  p = PutVarInt(p, mapRecord->size, 0, nullptr);
  if (const Result r = WriteAll(output, head, static_cast<uint32_t>(p - head)); r != kOk) return r;
  if (const Result r = WriteHandleBytes(s.handles, mapBuffer.get(), mapCompressed, output); r != kOk) return r;

  p = PutOrdered32(head, kTagEnd, order);
  p = PutVarInt(p, 0, 0, nullptr);
  if (const Result r = WriteAll(output, head, static_cast<uint32_t>(p - head)); r != kOk) return r;

  uint32_t headerEndPosition = 0;
  if (const Result r = output->GetPosition(&headerEndPosition); r != kOk) return r;
  if (headerEndPosition > s.headerEnd) return kErrHeaderOverflow;
  // The header's size is known only now, after every chunk was written
  // behind the space reserved for it; that space is a bound, so the data area
  // moves down to meet the header and the container keeps no gap.
  if (const Result r = CloseHeaderGap(headerEndPosition, &end); r != kOk) return r;

  if (const Result r = output->SetPosition(s.outputBase); r != kOk) return r;
  p = PutOrdered32(head, kTagContainer, order);
  p = PutOrdered32(p, end - s.outputBase - 8, order);
  p = PutOrdered32(p, s.castLib != nullptr ? kTagCastForm : kTagMovieForm, order);
  return WriteAll(output, head, static_cast<uint32_t>(p - head));
}

}  // namespace zorb
