// The package of a plug-in file: a RIFF-style form "Plux" holding one "FILE"
// chunk, whose data are a header of seven big-endian words and the input
// files, each compressed by the host's standard compressor. All sizes are
// big-endian.
#include <cstring>

#include "module/host/compressors.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/primitives.h"

namespace zorb {

namespace {

constexpr uint32_t kPackageHeaderSize = 28;
// The format's readers and writers take the header's sizes as signed words
// and pass over an input whose size is not above 0; an input of 2 GiB or more
// is therefore refused, before anything is written, rather than packaged as
// nothing.
constexpr uint32_t kMaxPackageInput = INT32_MAX;
constexpr Tag kTagRiff = MakeTag("RIFF");
constexpr Tag kTagPlux = MakeTag("Plux");
constexpr Tag kTagFile = MakeTag("FILE");

struct PackageHeader {
  uint32_t headerSize;
  uint32_t tagWord1;
  uint32_t tagWord2;
  uint32_t inputSize1;
  uint32_t inputSize2;
  uint32_t packedSize1;
  uint32_t packedSize2;
};

// One input file and the stream over it; the stream is closed (when it was
// opened) and released on every path.
struct PackageInput {
  Ref<ITavStream> stream;
  bool opened = false;
  ~PackageInput() {
    if (opened) stream->Close();
  }
  Result Open(HostFile* file, uint32_t* size) {
    if (const Result r = file->GetStream(0, stream.put()); r != kOk) return r;
    if (const Result r = stream->Open(kStreamModeRead, kOpenOptionStream); r != kOk) return r;
    opened = true;
    return stream->GetSize(size);
  }
};

struct PackageRecord {
  PackageInput input1;
  PackageInput input2;
  Ref<ITavGeneralCompressor> compressor;
  PackageHeader header{};
};

using ContentWriter = Result (*)(ITavStream* stream, PackageRecord* record);

// Each word as four bytes, most significant first, one Write per word.
Result WriteBigEndianWords(ITavStream* stream, const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bytes[4];
    PutOrdered32(bytes, words[i], 1);
    uint32_t written = 0;
    if (const Result r = stream->Write(bytes, 4, &written); r != kOk) return r;
  }
  return kOk;
}

// A chunk at an even position: room for the tag and size, the content, then
// the tag and the content's size written back in front of it.
Result WriteRiffChunk(ITavStream* stream, Tag tag, ContentWriter content, PackageRecord* record) {
  uint32_t start = 0;
  if (const Result r = stream->GetPosition(&start); r != kOk) return r;
  uint32_t written = 0;
  if (start % 2 != 0) {
    const uint8_t pad = 0;
    if (const Result r = stream->Write(&pad, 1, &written); r != kOk) return r;
    ++start;
  }
  const uint8_t room[8] = {};
  if (const Result r = stream->Write(room, sizeof room, &written); r != kOk) return r;
  if (const Result r = content(stream, record); r != kOk) return r;
  uint32_t end = 0;
  if (const Result r = stream->GetPosition(&end); r != kOk) return r;
  if (const Result r = stream->SetPosition(start); r != kOk) return r;
  const uint32_t words[2] = {tag, end - start - 8};
  if (const Result r = WriteBigEndianWords(stream, words, 2); r != kOk) return r;
  return stream->SetPosition(end);
}

// One run of the standard compressor's protocol from `input` into `output`;
// anything but the standard compressor's own stream is bad data.
Result CompressInput(ITavGeneralCompressor* compressor, ITavStream* input, ITavStream* output) {
  TavId id{};
  Result r = compressor->Begin(input, output);
  while (r == kOk) r = compressor->Continue(input, output);
  if (r == kErrCompressDone) r = compressor->Finish(input, output, &id);
  if (r == kErrNotHandled || !SameId(id, kStandardCompressorId)) return kErrBadData;
  return r;
}

Result WriteFileChunkData(ITavStream* stream, PackageRecord* record) {
  PackageHeader& h = record->header;
  const uint32_t words[7] = {h.headerSize, h.tagWord1,    h.tagWord2,   h.inputSize1,
                             h.inputSize2, h.packedSize1, h.packedSize2};
  if (const Result r = WriteBigEndianWords(stream, words, 7); r != kOk) return r;
  uint32_t dataStart = 0;
  if (const Result r = stream->GetPosition(&dataStart); r != kOk) return r;
  const uint32_t backPatch = dataStart - 8;  // where packedSize1 lies
  uint32_t end = dataStart;
  const struct {
    uint32_t size;
    ITavStream* input;
    uint32_t* packed;
  } inputs[] = {{h.inputSize1, record->input1.stream.get(), &h.packedSize1},
                {h.inputSize2, record->input2.stream.get(), &h.packedSize2}};
  for (const auto& in : inputs) {
    if (in.size == 0) continue;
    if (const Result r = CompressInput(record->compressor.get(), in.input, stream); r != kOk) return r;
    uint32_t newEnd = 0;
    if (const Result r = stream->GetPosition(&newEnd); r != kOk) return r;
    *in.packed = newEnd - end;
    end = newEnd;
  }
  if (const Result r = stream->SetPosition(backPatch); r != kOk) return r;
  const uint32_t packed[2] = {h.packedSize1, h.packedSize2};
  if (const Result r = WriteBigEndianWords(stream, packed, 2); r != kOk) return r;
  return stream->SetPosition(end);
}

Result WritePackageForm(ITavStream* stream, PackageRecord* record) {
  const uint32_t formType = kTagPlux;
  if (const Result r = WriteBigEndianWords(stream, &formType, 1); r != kOk) return r;
  return WriteRiffChunk(stream, kTagFile, WriteFileChunkData, record);
}

uint32_t LittleEndianWord(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

Result ZorbFile_ITavPlenkFileCompress::WritePackage() {
  RunState& s = State();
  PackageRecord record;
  record.header.headerSize = kPackageHeaderSize;
  if (const Result r = CreateInstanceOf(Callback(), kCLSID_StandardCompressor, record.compressor.put()); r != kOk) {
    return r;
  }
  if (const Result r = record.input1.Open(s.packageInput1, &record.header.inputSize1); r != kOk) return r;
  if (record.header.inputSize1 > kMaxPackageInput) return kErrBadParameter;
  if (s.packageInput2 != nullptr) {
    if (const Result r = record.input2.Open(s.packageInput2, &record.header.inputSize2); r != kOk) return r;
    if (record.header.inputSize2 > kMaxPackageInput) return kErrBadParameter;
    // The tag's bytes, read as two little-endian words and written big-endian.
    record.header.tagWord1 = LittleEndianWord(s.packageTag);
    record.header.tagWord2 = LittleEndianWord(s.packageTag + 4);
  }
  return WriteRiffChunk(s.output, kTagRiff, WritePackageForm, &record);
}

}  // namespace zorb
