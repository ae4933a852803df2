// The host's compressor plug-ins, both writing zlib streams (RFC 1950), so
// that zlib alone reads everything they write:
// - the standard compressor (tav::kCLSID_StandardCompressor, reports
//   tav::kStandardCompressorId): libdeflate at the host's standard level
//   (HostOptions::standardLevel), streamed a step at a time and
//   compressed a stretch of 1 MiB at a time on the host's workers when it
//   has them (stretch_gatherer.h); it writes a package's inputs and a
//   container's compressor table;
// - the default general compressor (kCLSID_DeflateCompressor, reports
//   kDeflateCompressorId): libdeflate at the host's level (6 unless set);
//   it gathers its input the same way, and takes the chunks the
//   compress-ahead engine planned from it (compress_ahead.h).
//
// Both offer tav::ITavGeneralCompressor. One instance serves any number of
// runs in a row: Begin starts afresh. Each Begin, Continue and Finish counts
// one FaultKind::kCompressor call; a failed one returns kErrOutOfMemory and
// drops the run. A failing stream call is returned unchanged.
#pragma once

#include <memory>
#include <string>

#include "hostkit/compressor_ids.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/memory/accounting.h"
#include "module/host/compressors.h"

namespace hostkit {

class Host;

inline constexpr char kDeflateCompressorName[] = "zlib deflate (libdeflate, level 6)";
// The name either compressor gives its output at `level`.
std::string DeflateCompressorName(int level);

// The general compressor's level unless the host sets another.
inline constexpr int32_t kDeflateCompressLevel = 6;
inline constexpr int32_t kDeflateSpeed = 3;

// Bytes each Continue takes from the input.
inline constexpr uint32_t kCompressorStep = 64 * 1024;

// A new compressor as interface `iid`, with one reference for the caller
// (null and kErrOutOfMemory or kErrNotFound otherwise).
tav::Result NewStandardCompressor(Host& host, const tav::TavId& iid, void** out);
tav::Result NewDeflateCompressor(Host& host, const tav::TavId& iid, void** out);

// During the module's trials (while the host keeps their results), starts
// making the general compressor's piece of `source` on the host's workers,
// for the module to take when it compresses that chunk: a bitmap whose JPEG
// the module encodes first. When `source` is in the order the trials are
// expected to take (TrialResults::ExpectOrder), the pieces of the chunks
// after it are started too, while the budget lasts. Nothing is made twice.
void MakeTrialPieceAhead(Host& host, const std::shared_ptr<const ByteSource>& source);
// Whether the general compressor's piece of `source`, made during the
// trials, is kept for the writing: the compressor then takes it from there
// (a piece still being made may yet be dropped, and is not counted).
bool TrialPieceKept(Host& host, const ByteSource* source);

// Enters both classes in the host's class table and the general compressor
// in its registry (for tav::kIID_ITavGeneralCompressor, with "CompressLevel",
// "Speed" and "Name"). The standard compressor is not in the registry: the
// module creates it by its class identifier and never offers it data of its
// own accord. Returns the registry's failure unchanged.
tav::Result InstallCompressors(Host& host);

}  // namespace hostkit
