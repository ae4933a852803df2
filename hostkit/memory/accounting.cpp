/*
 * Turns the live counts into text and decides which operations fail on purpose. FaultPlan counts
 * calls per kind in its own plain fields. WorkerFaults shares one armed fault between threads
 * through atomics, while the current job and its call counts are thread-local, so jobs running in
 * parallel do not disturb each other's counting.
 */
#include "hostkit/memory/accounting.h"

#include <new>

namespace hostkit {

// Each count is loaded separately, so the text is a consistent picture only while no other thread
// changes them.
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
  // Restarting the count makes `n` relative to this moment; an `n` of 0 leaves the kind disarmed.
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
  // Armed at 2, call 1 passes and call 2 fails; call 3 fails only if persistent.
  const bool fail = arm.at != 0 && (call == arm.at || (arm.persistent && call > arm.at));
  if (fail) ++injected_;
  return fail;
}

namespace {

// -1 equals no FaultKind, so nothing is armed.
std::atomic<int> armedKind{-1};
std::atomic<uint64_t> armedJob{0};
std::atomic<uint64_t> armedNth{0};
std::atomic<uint64_t> workerInjected{0};
std::atomic<uint64_t> lastJob{0};
thread_local uint64_t currentJob = 0;
thread_local std::array<uint64_t, static_cast<size_t>(FaultKind::kCount)> callsInJob{};

}  // namespace

void WorkerFaults::FailAt(FaultKind kind, uint64_t job, uint64_t nth) {
  armedJob = job;
  armedNth = nth;
  // Stored last, so a thread that sees a newly armed kind also sees its job and call number.
  armedKind = static_cast<int>(kind);
}

void WorkerFaults::Clear() {
  armedKind = -1;
  armedJob = 0;
  armedNth = 0;
  workerInjected = 0;
  lastJob = 0;
}

uint64_t WorkerFaults::Injected() { return workerInjected.load(); }

uint64_t WorkerFaults::LastJob() { return lastJob.load(); }

bool WorkerFaults::ShouldFail(FaultKind kind) {
  // 0 means outside a job, as jobs are numbered from 1.
  if (currentJob == 0) return false;
  const uint64_t call = ++callsInJob[static_cast<size_t>(kind)];
  if (armedKind.load() != static_cast<int>(kind) || armedJob.load() != currentJob || armedNth.load() != call) {
    return false;
  }
  ++workerInjected;
  return true;
}

void WorkerFaults::Allocating() {
  if (ShouldFail(FaultKind::kBlockAlloc)) throw std::bad_alloc();
}

WorkerFaults::InJob::InJob(uint64_t job) : outer_(currentJob), outerCalls_(callsInJob) {
  currentJob = job;
  callsInJob = {};
  // Raises lastJob to at least `job`. A failed exchange reloads `seen`, so with 7 already stored,
  // job 5 leaves it alone.
  uint64_t seen = lastJob.load();
  while (seen < job && !lastJob.compare_exchange_weak(seen, job)) {
  }
}

WorkerFaults::InJob::~InJob() {
  // If job 4 had made two calls of a kind before running job 6 inside it, its next one counts as
  // the third.
  currentJob = outer_;
  callsInJob = outerCalls_;
}

}  // namespace hostkit
