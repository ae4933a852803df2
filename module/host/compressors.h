// Compressor plug-in interfaces and the host's fixed compressor identifiers.
//
// The protocol, for every kind: r = Begin; while r is 0, r = Continue; if r
// is kErrCompressDone, r = Finish, which reports the identifier of the format
// written. kErrNotHandled from any of the three means the compressor declines
// the data; any other nonzero result is a failure (kErrBadParameter for a
// null stream or a call out of this order, kErrOutOfMemory, or a failure of
// either stream as it came). The input stream is open for reading and the
// output open for writing when Begin is called; the compressor reads from
// the input's position and writes at the output's, and when Finish returns
// every byte it made is in the output. The streams are borrowed for the
// call; no operation hands out anything to release.
#pragma once

#include "module/host/tav_stream.h"

namespace tav {

// Size of the buffer GetCompressorName writes into, NUL included.
inline constexpr uint32_t kCompressorNameBufferSize = 256;
// Size of a compressor plug-in's "Name" attribute as the module reads it
// from the registry, NUL included.
inline constexpr uint32_t kCompressorNameAttributeSize = 64;

// Plug-in-implemented: takes any data.
struct ITavGeneralCompressor : ITavUnknown {
  virtual Result Begin(ITavStream* input, ITavStream* output) = 0;
  virtual Result Continue(ITavStream* input, ITavStream* output) = 0;
  virtual Result Finish(ITavStream* input, ITavStream* output, TavId* compressorId) = 0;
  // Abandons a run begun with Begin; callers may simply stop instead.
  virtual Result Abort() = 0;
  // The display name of a compressor identifier this plug-in reports, into a
  // buffer of kCompressorNameBufferSize bytes, NUL-terminated.
  // kErrBadParameter for an identifier it does not report.
  virtual Result GetCompressorName(const TavId& compressorId, char* name) = 0;
};
TAV_INTERFACE_ID(ITavGeneralCompressor, 0xf54f820b, 0xe67b, 0x4561, {0x80, 0x0a, 0x98, 0xcf, 0x7b, 0x0a, 0x22, 0xd8});

// Plug-in-implemented: takes the chunk types listed in its "PlenkTypes".
struct ITavTypedCompressor : ITavUnknown {
  virtual Result Begin(ITavStream* input, Tag chunkTag, ITavStream* output) = 0;
  virtual Result Continue(ITavStream* input, ITavStream* output) = 0;
  // *uncompressedSize holds the input's size on entry; a compressor that
  // transforms its input may report another.
  virtual Result Finish(ITavStream* input, ITavStream* output, TavId* compressorId, uint32_t* uncompressedSize) = 0;
  virtual Result Abort() = 0;
  virtual Result GetCompressorName(const TavId& compressorId, char* name) = 0;
};
TAV_INTERFACE_ID(ITavTypedCompressor, 0xac3fa893, 0x0f4c, 0x4eb4, {0xba, 0x6b, 0x9f, 0x36, 0x4a, 0x95, 0x1a, 0x37});

// Plug-in-implemented: compresses images. The module lists these plug-ins
// but calls none of their operations.
struct ITavImageCompressor : ITavUnknown {
  virtual Result Begin(ITavStream* input, ITavStream* output) = 0;
  virtual Result Continue(ITavStream* input, ITavStream* output) = 0;
  virtual Result Finish(ITavStream* input, ITavStream* output, TavId* compressorId) = 0;
  virtual Result Abort() = 0;
  virtual Result GetCompressorName(const TavId& compressorId, char* name) = 0;
};
TAV_INTERFACE_ID(ITavImageCompressor, 0xc910f16c, 0x016b, 0x4a00, {0xa5, 0x3d, 0xd5, 0x3a, 0xf7, 0x21, 0x1c, 0x10});

// The host's standard compressor: the class to create (it offers
// ITavGeneralCompressor), and the identifier its Finish reports (a zlib
// stream).
inline constexpr TavId kCLSID_StandardCompressor{
    0xc2b16911, 0x4ac7, 0x4d04, {0xae, 0x98, 0xc0, 0x48, 0x4c, 0x66, 0xb7, 0x69}};
inline constexpr TavId kStandardCompressorId{
    0x3b8dbf45, 0xbd3c, 0x4326, {0x82, 0xb2, 0x2d, 0x89, 0x81, 0xaa, 0xed, 0x25}};
// Recorded for data stored as it is.
inline constexpr TavId kNullCompressorId{0x045d0028, 0x4fa1, 0x4460, {0x9c, 0x14, 0xcf, 0x96, 0xa2, 0xa1, 0xb7, 0xdd}};
inline constexpr char kNullCompressorName[] = "Orvella null Compressor";

}  // namespace tav
