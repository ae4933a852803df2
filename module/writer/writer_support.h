// What the writer's steps share: progress reports with the cancellation
// check before each, and little helpers over the run state.
#pragma once

#include "module/run/run_state.h"

namespace zorb {

// Polls the host's progress monitor, then reports (done, total) to the
// caller. kErrCancelled once the user asked to cancel. The caller takes
// 32-bit counts, so past 2 GiB both are reported in units of 2, 4, ... bytes.
inline Result ReportProgress(RunState& s, int64_t done, int64_t total) {
  if (s.progressMonitor->IsCancelled() != 0) return kErrCancelled;
  int shift = 0;
  while ((done >> shift) > INT32_MAX || (total >> shift) > INT32_MAX) ++shift;
  if (s.progressCallback != nullptr) {
    (void)s.progressCallback(static_cast<int32_t>(done >> shift), static_cast<int32_t>(total >> shift));
  }
  return kOk;
}

// count x unit (+ extra) as the size of a 32-bit allocation, computed wide;
// false when it does not fit, which the caller reports as kErrOutOfMemory.
inline bool AllocationSize(uint64_t count, uint64_t unit, uint64_t extra, uint32_t* size) {
  if (unit != 0 && count > (UINT64_MAX - extra) / unit) return false;
  const uint64_t bytes = count * unit + extra;
  if (bytes > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

inline bool HasMember(const MemberRef& m) { return m.castLibNumber != 0 || m.memberNumber != 0; }

// A chunk of the source opened through the movie access service, with the
// scratch record the host's chunk stream works in. The record is declared
// before the stream, so it outlives the stream on every path.
class SourceChunk {
 public:
  // The chunk's stream (closed); its tag and size when the places are given.
  Result Open(RunState& s, int32_t index, Tag* tag = nullptr, uint32_t* size = nullptr) {
    return s.movieAccess->OpenChunk(s.movieFileId, index, scratch_, stream_.put(), tag, size);
  }
  ITavStream* get() const { return stream_.get(); }
  ITavStream* operator->() const { return stream_.get(); }
  // Releases the stream early, for a chunk written from another stream.
  void Reset() { stream_.Reset(); }

 private:
  uint8_t scratch_[kChunkScratchSize];
  Ref<ITavStream> stream_;
};

}  // namespace zorb
