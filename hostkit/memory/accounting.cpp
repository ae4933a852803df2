#include "hostkit/memory/accounting.h"

namespace hostkit {

std::string Accounting::Describe() const {
  return "blocks " + std::to_string(liveBlocks.load()) + ", handles " + std::to_string(liveHandles.load()) +
         ", locked " + std::to_string(lockedHandles.load()) + ", objects " + std::to_string(liveObjects.load()) +
         ", values " + std::to_string(liveValues.load()) + ", misuses " + std::to_string(handleMisuses.load());
}

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBlockAlloc:
      return "block allocation";
    case FaultKind::kHandleAlloc:
      return "handle allocation";
    case FaultKind::kHandleResize:
      return "handle resize";
    case FaultKind::kFileRead:
      return "file read";
    case FaultKind::kFileWrite:
      return "file write";
    case FaultKind::kFileSeek:
      return "file seek";
    case FaultKind::kFileResize:
      return "file resize";
    case FaultKind::kCompressor:
      return "compressor call";
    case FaultKind::kCount:
      break;
  }
  return "unknown";
}

void FaultPlan::FailAt(FaultKind kind, uint64_t n, bool persistent) {
  calls_[Index(kind)] = 0;
  arms_[Index(kind)] = Arm{n, persistent};
}

void FaultPlan::Clear() {
  calls_ = {};
  arms_ = {};
  injected_ = 0;
}

bool FaultPlan::ShouldFail(FaultKind kind) {
  const uint64_t call = ++calls_[Index(kind)];
  const Arm& arm = arms_[Index(kind)];
  const bool fail = arm.at != 0 && (call == arm.at || (arm.persistent && call > arm.at));
  if (fail) ++injected_;
  return fail;
}

}  // namespace hostkit
