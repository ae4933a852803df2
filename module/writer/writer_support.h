// What the writer's steps share: progress reports with the cancellation
// check before each, and little helpers over the run state.
#pragma once

#include "module/run/run_state.h"

namespace zorb {

// The open option the writer passes for its piecewise stream use.
inline constexpr uint32_t kOpenOptionStream = 2;

// Polls the host's progress monitor, then reports (done, total) to the
// caller. kErrCancelled once the user asked to cancel.
inline Result ReportProgress(RunState& s, int32_t done, int32_t total) {
  if (s.progressMonitor->IsCancelled() != 0) return kErrCancelled;
  if (s.progressCallback != nullptr) s.progressCallback(done, total);
  return kOk;
}

inline bool HasMember(const MemberRef& m) { return m.castLibNumber != 0 || m.memberNumber != 0; }

}  // namespace zorb
