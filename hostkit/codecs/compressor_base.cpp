/*
 * Runs each step of a compressor plug-in behind argument checks and a guard that turns an injected
 * fault or an exception into kErrOutOfMemory. The run's state is running_: a successful Begin sets
 * it, Continue and Finish refuse without it, and a successful Finish, an Abort or a guarded
 * failure clears it.
 */
#include "hostkit/codecs/compressor_base.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace hostkit {

template <class Step>
tav::Result CompressorBase::Guarded(Step step) {
  // Calls refused for their arguments return before this, so they do not consult the fault plan.
  if (faults_.ShouldFail(FaultKind::kCompressor)) {
    Drop();
    running_ = false;
    return tav::kErrOutOfMemory;
  }
  try {
    return step();
  } catch (...) {
    // Only allocation throws in a run (std::bad_alloc, or a length_error
    // for a size no allocation could meet).
    Drop();
    running_ = false;
    return tav::kErrOutOfMemory;
  }
}

tav::Result CompressorBase::Begin(tav::ITavStream* input, tav::ITavStream* output) {
  if (input == nullptr || output == nullptr) return tav::kErrBadParameter;
  return Guarded([&] {
    // An unfinished earlier run is discarded first, so Begin may follow any state; if DoBegin then
    // fails, running_ stays false.
    Drop();
    running_ = false;
    const tav::Result r = DoBegin(input);
    running_ = r == tav::kOk;
    return r;
  });
}

tav::Result CompressorBase::Continue(tav::ITavStream* input, tav::ITavStream* output) {
  if (input == nullptr || output == nullptr || !running_) return tav::kErrBadParameter;
  return Guarded([&] { return DoContinue(input, output); });
}

tav::Result CompressorBase::Finish(tav::ITavStream* input, tav::ITavStream* output, tav::TavId* compressorId) {
  if (input == nullptr || output == nullptr || compressorId == nullptr || !running_) return tav::kErrBadParameter;
  return Guarded([&] {
    const tav::Result r = DoFinish(input, output);
    // A failure DoFinish returns, unlike a thrown one, leaves the run open and *compressorId
    // unwritten; Abort or a new Begin then discards it.
    if (r == tav::kOk) {
      *compressorId = id_;
      Drop();
      running_ = false;
    }
    return r;
  });
}

tav::Result CompressorBase::Abort() {
  Drop();
  running_ = false;
  return tav::kOk;
}

tav::Result CompressorBase::GetCompressorName(const tav::TavId& compressorId, char* name) {
  if (name == nullptr || !tav::SameId(compressorId, id_)) return tav::kErrBadParameter;
  const size_t length = std::min<size_t>(name_.size(), tav::kCompressorNameBufferSize - 1);
  std::memcpy(name, name_.data(), length);
  name[length] = '\0';
  return tav::kOk;
}

tav::Result CompressorBase::WriteAll(tav::ITavStream* output, const uint8_t* data, size_t size) {
  // Stream counts are 32-bit; larger outputs go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (size > 0) {
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB; a size of 0 writes nothing.
    const size_t piece = std::min(size, kPiece);
    if (const tav::Result r = output->Write(data, static_cast<uint32_t>(piece), nullptr); r != tav::kOk) return r;
    data += piece;
    size -= piece;
  }
  return tav::kOk;
}

}  // namespace hostkit
