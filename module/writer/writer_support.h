// What the writer's steps share: progress reports with the cancellation
// check before each, and little helpers over the run state.
#pragma once

#include "module/run/run_state.h"

namespace zorb {

// Polls the host's progress monitor, then reports (done, total) to the
// caller. kErrCancelled once the user asked to cancel.
inline Result ReportProgress(RunState& s, int32_t done, int32_t total) {
  if (s.progressMonitor->IsCancelled() != 0) return kErrCancelled;
  if (s.progressCallback != nullptr) s.progressCallback(done, total);
  return kOk;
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
