// Compression dispatch: choosing the compressor for a piece of data, driving
// it through the compressor protocol, and recording its index in the
// compressor table.
#include <cstring>

#include "module/compress/compressor_registry.h"
#include "module/host/compressors.h"
#include "module/object/guards.h"
#include "module/run/file_compress.h"

namespace zorb {

namespace {

// Stored pieces are copied 100 bytes a read, the size host streams have
// always been given here; the host's streams buffer, so this costs a call per
// 100 bytes, not a system call, and stored data is small next to the rest.
constexpr uint32_t kStoreBufferSize = 100;

// Begin, Continue until the input is consumed, then Finish.
Result RunGeneral(ITavGeneralCompressor* c, ITavStream* input, ITavStream* output, TavId* id) {
  Result r = c->Begin(input, output);
  while (r == kOk) r = c->Continue(input, output);
  if (r == kErrCompressDone) r = c->Finish(input, output, id);
  return r;
}

Result RunTyped(ITavTypedCompressor* c, Tag tag, ITavStream* input, ITavStream* output, TavId* id,
                uint32_t* uncompressedSize) {
  Result r = c->Begin(input, tag, output);
  while (r == kOk) r = c->Continue(input, output);
  if (r == kErrCompressDone) r = c->Finish(input, output, id, uncompressedSize);
  return r;
}

// The descriptor's compressor interface, asked of the plug-in once and kept
// (the descriptor holds it as ITavUnknown, whichever kind it is).
template <class I>
Result CompressorOf(CompressorDescriptor* d, I** out) {
  if (d->compressor == nullptr) {
    I* asked = nullptr;
    if (const Result r = QueryInterfaceOf(d->plugin, &asked); r != kOk) return r;
    d->compressor = asked;
  }
  *out = static_cast<I*>(d->compressor);
  return kOk;
}

// Where both streams stood before the first candidate; a declining
// compressor's output is written over by the next one.
struct StartPositions {
  uint32_t input = 0;
  uint32_t output = 0;
  Result Take(ITavStream* in, ITavStream* out) {
    if (const Result r = in->GetPosition(&input); r != kOk) return r;
    return out->GetPosition(&output);
  }
  Result Rewind(ITavStream* in, ITavStream* out) const {
    if (const Result r = in->SetPosition(input); r != kOk) return r;
    return out->SetPosition(output);
  }
};

// The 32-bit word that ends the type-list entry at `offset`.
Tag TypeAt(const uint8_t* list, uint32_t offset) {
  Tag t;
  std::memcpy(&t, list + offset, sizeof t);
  return t;
}

}  // namespace

// Looks `id` up in the compressor table, appending it under the name `name`
// gives when it is new. An append that fails is a failure of the operation:
// a chunk must never be recorded without its compressor.
template <class NameFn>
static Result IndexOf(ZorbFile_ITavPlenkFileCompress* self, const TavId& id, NameFn name, uint16_t* index) {
  uint16_t found = self->FindCompressor(id);
  if (found == kNoCompressorIndex) {
    char text[kCompressorNameBufferSize] = {};
    if (const Result r = name(text); r != kOk) return r;
    text[kCompressorNameBufferSize - 1] = '\0';
    if (const Result r = self->AddCompressor(id, text); r != kOk) return kErrOutOfMemory;
    found = self->FindCompressor(id);
    if (found == kNoCompressorIndex) return kErrOutOfMemory;
  }
  *index = found;
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::CompressChunk(Tag tag, uint32_t size, int32_t index, ITavStream* input,
                                                     ITavStream* output, uint32_t* compressedSize,
                                                     uint32_t* uncompressedSize, Tag typeTag,
                                                     uint16_t* compressorIndex) {
  RunState& s = State();
  *compressorIndex = kNoCompressorIndex;
  *compressedSize = 0;
  if (const Result r = output->Open(kStreamModeWrite, kOpenOptionStream); r != kOk) return r;
  uint32_t start = 0;
  if (const Result r = output->GetPosition(&start); r != kOk) return r;

  ITavStream* replacement = nullptr;
  TavHandle replacementHandle = nullptr;
  bool storeAsIs = false;
  if (index != -1 && s.memberRefs != nullptr) {
    const MemberRef& owner = s.memberRefs[index];
    if (owner.castLibNumber != 0 || owner.memberNumber != 0) {
      const Result r =
          ConvertMediaChunk(&owner, tag, size, typeTag, input, &replacement, &replacementHandle, &storeAsIs);
      if (r != kOk) return r;
    }
  }
  OwnedHandle ownedReplacement(s.handles, replacementHandle);
  // The replacement comes with its own reference; the input is borrowed.
  Ref<ITavStream> stream = replacement != nullptr ? Ref<ITavStream>(replacement) : Ref<ITavStream>::Retain(input);

  Result result;
  if (storeAsIs || size == 0) {
    result = StoreAsIs(stream.get(), output, uncompressedSize, compressorIndex);
  } else {
    result = stream->Open(kStreamModeRead, kOpenOptionStream);
    if (result == kOk) {
      result = stream->GetSize(uncompressedSize);
      if (result == kOk) result = CompressWithTyped(typeTag, stream.get(), output, compressorIndex, uncompressedSize);
      if (result == kErrNotHandled) result = CompressWithGeneral(stream.get(), output, compressorIndex);
      const Result closed = stream->Close();
      if (result == kOk) result = closed;
    }
  }
  if (result == kOk) {
    uint32_t end = 0;
    result = output->GetPosition(&end);
    if (result == kOk) *compressedSize = end - start;
  }
  const Result closed = output->Close();
  return result == kOk ? closed : result;
}

Result ZorbFile_ITavPlenkFileCompress::CompressWithTyped(Tag typeTag, ITavStream* input, ITavStream* output,
                                                         uint16_t* compressorIndex, uint32_t* uncompressedSize) {
  StartPositions start;
  if (const Result r = start.Take(input, output); r != kOk) return r;
  for (CompressorDescriptor* d = State().typedList; d != nullptr; d = d->next) {
    const uint32_t length = d->typeListLength & ~3u;
    // Entries are 16 bytes aligned to the end of the list; the tag is the
    // last word of each. Walked from the last entry to the first.
    for (int64_t offset = static_cast<int64_t>(length) - 4; offset >= 0; offset -= 16) {
      if (TypeAt(d->typeList, static_cast<uint32_t>(offset)) != typeTag) continue;
      ITavTypedCompressor* c = nullptr;
      if (const Result r = CompressorOf(d, &c); r != kOk) return r;
      TavId id{};
      const Result r = RunTyped(c, typeTag, input, output, &id, uncompressedSize);
      if (r == kOk) {
        return IndexOf(
            this, id, [&](char* name) { return c->GetCompressorName(id, name); }, compressorIndex);
      }
      if (r != kErrNotHandled) return r;
      if (const Result back = start.Rewind(input, output); back != kOk) return back;
    }
  }
  return kErrNotHandled;
}

Result ZorbFile_ITavPlenkFileCompress::CompressWithGeneral(ITavStream* input, ITavStream* output,
                                                           uint16_t* compressorIndex) {
  StartPositions start;
  if (const Result r = start.Take(input, output); r != kOk) return r;
  for (CompressorDescriptor* d = State().generalList; d != nullptr; d = d->next) {
    ITavGeneralCompressor* c = nullptr;
    if (const Result r = CompressorOf(d, &c); r != kOk) return r;
    TavId id{};
    const Result r = RunGeneral(c, input, output, &id);
    if (r == kOk) {
      return IndexOf(
          this, id, [&](char* name) { return c->GetCompressorName(id, name); }, compressorIndex);
    }
    if (r != kErrNotHandled) return r;
    if (const Result back = start.Rewind(input, output); back != kOk) return back;
  }
  return kErrNotHandled;
}

Result ZorbFile_ITavPlenkFileCompress::StoreAsIs(ITavStream* input, ITavStream* output, uint32_t* uncompressedSize,
                                                 uint16_t* compressorIndex) {
  if (const Result r = input->Open(kStreamModeRead, kOpenOptionStream); r != kOk) return r;
  Result result = input->GetSize(uncompressedSize);
  if (result == kOk) {
    uint8_t buffer[kStoreBufferSize];
    for (;;) {
      uint32_t got = 0;
      const Result r = input->Read(buffer, sizeof buffer, &got);
      if (got > 0) {
        if (r != kOk && r != kErrEndOfStream) {
          result = r;
          break;
        }
        if (const Result w = output->Write(buffer, got, nullptr); w != kOk) {
          result = w;
          break;
        }
        continue;
      }
      // A read that gives nothing and claims success would loop forever.
      result = r == kErrEndOfStream ? kOk : r == kOk ? kErrBadData : r;
      break;
    }
  }
  if (result == kOk) {
    result = IndexOf(
        this, kNullCompressorId,
        [](char* name) {
          std::memcpy(name, kNullCompressorName, sizeof kNullCompressorName);
          return kOk;
        },
        compressorIndex);
  }
  const Result closed = input->Close();
  return result == kOk ? closed : result;
}

Result ZorbFile_ITavPlenkFileCompress::CompressWithStandard(ITavStream* input, ITavStream* output,
                                                            uint32_t* compressedSize) {
  *compressedSize = 0;
  if (const Result r = input->Open(kStreamModeRead, kOpenOptionWhole); r != kOk) return r;
  if (const Result r = output->Open(kStreamModeWrite, kOpenOptionWhole); r != kOk) return r;
  Ref<ITavGeneralCompressor> standard;
  Result result = CreateInstanceOf(Callback(), kCLSID_StandardCompressor, standard.put());
  if (result == kOk) {
    TavId id{};
    result = RunGeneral(standard.get(), input, output, &id);
    // An identifier never reported counts as another compressor's.
    if (result == kErrNotHandled || !SameId(id, kStandardCompressorId)) result = kErrBadData;
    if (result == kOk) result = output->GetPosition(compressedSize);
  }
  const Result inputClosed = input->Close();
  const Result outputClosed = output->Close();
  if (result == kOk) result = inputClosed;
  if (result == kOk) result = outputClosed;
  return result;
}

}  // namespace zorb
