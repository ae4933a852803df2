// The instance variables of a ZorbFile object after the host's header: the
// state of one compression or package run, and the state of the object when
// it serves as a stream.
#pragma once

#include <cstddef>

#include "module/host/host_media.h"
#include "module/host/host_movie.h"
#include "module/host/host_services.h"
#include "module/stream/stream_state.h"

namespace zorb {

using namespace tav;

struct CompressorDescriptor;

// One output map entry per chunk index, as the run keeps it.
struct MapEntry {
  int32_t offset;  // relative to the data area; -1 = not in it
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  Tag tag;  // 0 = none recorded yet
  int16_t compressorIndex;
};

// A piece of data to write: its tag, byte count and chunk index (-1 for data
// that is no chunk of the source).
struct ChunkRecord {
  Tag tag;
  uint32_t size;
  int32_t index;
};

// (position of the tag among the header tags, chunk index); an empty entry
// is (kEmptyHeaderPosition, -1), and sorts after every filled one.
struct HeaderListEntry {
  int32_t position;
  int32_t index;
};
inline constexpr int32_t kEmptyHeaderPosition = 0x7FFFFFFF;

// The symbols of the property names a run reads.
struct RunSymbols {
  TavSymbol pathName, width, height, depth, paletteRef, modified, version, script, rowBytes, mediaFormat, imageQuality,
      movieimageQuality, imageCompression, movieImageCompression, movieSetting, jpeg, gif, standard;
};

struct RunState {
  // First, so that the stream finds its fields without knowing the rest.
  StreamState stream;
  HostHandles* handles;
  HostValues* values;
  HostMovieAccess* movieAccess;
  ITavUnknown* requiredService1;
  ITavUnknown* requiredService2;
  HostMovie* source;        // reference
  HostCastLib* castLib;     // reference; null for a movie run
  ITavStream* output;       // reference
  HostFile* packageInput1;  // reference
  HostFile* packageInput2;  // reference
  HostFormatRegistry* formatRegistry;
  HostProgressMonitor* progressMonitor;
  RunSymbols symbols;
  TavHandle compressorTable;
  CompressorDescriptor* generalList;
  CompressorDescriptor* typedList;
  CompressorDescriptor* imageList;
  int32_t* categories;
  int32_t chunkCount;
  int32_t headerChunkCount;
  int64_t headerBytes;  // summed wide: a movie may be up to 4 GiB
  HeaderListEntry* headerList;
  MemberRef* memberRefs;
  TavHandle mapHandle;
  TavHandle orderHandle;
  int32_t orderCount;
  int32_t movieFileId;
  MovieReader movieReader;
  int64_t progressDone;  // bytes of source chunks, summed wide
  int64_t progressTotal;
  int32_t castLibId;
  uint8_t byteOrderFlag;
  uint32_t outputBase;
  uint32_t headerEnd;
  ProgressCallback progressCallback;
  uint8_t packageTag[8];
};
static_assert(offsetof(RunState, stream) == 0, "the stream's fields open the run state");

// The run state of an object: it follows the host's header in the block.
inline RunState& StateOf(TavObject* object) {
  return *reinterpret_cast<RunState*>(reinterpret_cast<std::byte*>(object) + sizeof(TavObject));
}

// The whole instance-variable block, header included.
inline constexpr uint32_t kInstanceSize = sizeof(TavObject) + sizeof(RunState);
static_assert(sizeof(TavObject) % alignof(RunState) == 0, "the run state follows the header unpadded");

// Zeroes every field but the progress callback, the package tag and the
// stream's base, which survive from one run to the next.
inline void ClearRunState(RunState& s) {
  const ProgressCallback callback = s.progressCallback;
  uint8_t tag[8];
  for (int i = 0; i < 8; ++i) tag[i] = s.packageTag[i];
  const uint32_t base = s.stream.base;
  s = RunState{};
  s.progressCallback = callback;
  for (int i = 0; i < 8; ++i) s.packageTag[i] = tag[i];
  s.stream.base = base;
}

}  // namespace zorb
