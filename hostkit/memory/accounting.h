// Live counts of what the host has handed out, and fault injection. Every
// test ends by asserting that all live counts are zero.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace hostkit {

// A live count that the thread which made it (the one driving the module)
// changes with a plain load and store, and any other thread with a locked
// add into a second count on its own cache line: a member record costs the
// caller about twenty counted operations, and a locked add each would be
// most of what the host does for it. A reading is the sum of the two, exact
// once the threads that changed it are done.
class LiveCount {
 public:
  LiveCount() = default;
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;

  LiveCount& operator++() {
    Add(1);
    return *this;
  }
  LiveCount& operator--() {
    Add(-1);
    return *this;
  }
  // Sets the count, for a test that starts one afresh; no thread may change
  // it meanwhile.
  LiveCount& operator=(int64_t value) {
    shared_.store(0, std::memory_order_relaxed);
    own_.store(value, std::memory_order_relaxed);
    return *this;
  }
  int64_t load() const { return own_.load(std::memory_order_relaxed) + shared_.load(std::memory_order_relaxed); }
  operator int64_t() const { return load(); }  // NOLINT: reads as the number it counts

 private:
  void Add(int64_t delta) {
    if (std::this_thread::get_id() == owner_) {
      own_.store(own_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    } else {
      shared_.fetch_add(delta, std::memory_order_relaxed);
    }
  }

  // Only the owner writes this line; the other threads' adds go to the
  // next, beside the owner's identity, which every change reads.
  alignas(64) std::atomic<int64_t> own_{0};
  alignas(64) std::atomic<int64_t> shared_{0};
  const std::thread::id owner_ = std::this_thread::get_id();
};

class ReleaseLog;
// Notes one Release of a host object in `log` (release_log.h); called by
// every host object's Release while its accounting has a log set.
void NoteRelease(ReleaseLog& log, const void* object);

struct Accounting {
  LiveCount liveBlocks;
  LiveCount liveHandles;
  LiveCount lockedHandles;
  LiveCount liveObjects;
  // String values made and not yet released.
  LiveCount liveValues;
  // Misuses that the host survives but a test must see: a handle freed while
  // locked, an unlock without a lock. Never decreases.
  LiveCount handleMisuses;
  // While set, every Release of a host object is noted there, on the
  // releasing thread: a test of the order in which objects are given back.
  std::atomic<ReleaseLog*> releaseLog{nullptr};

  // "blocks 0, handles 0, locked 0, objects 0, values 0, misuses 0", for test
  // messages.
  std::string Describe() const;
};

// The operations a fault plan can fail.
enum class FaultKind : int {
  kBlockAlloc,
  kHandleAlloc,
  kHandleResize,
  kFileRead,
  kFileWrite,
  kFileSeek,
  kFileResize,
  kCompressor,
  kCount
};

const char* FaultKindName(FaultKind kind);

// Fails the Nth call of one kind of operation (counting from 1), or every
// call from the Nth on. Calls are counted per kind whether or not a fault is
// armed, so a clean run tells how many fault points a sweep has.
class FaultPlan {
 public:
  // Arms a fault for `kind`: the nth call from now fails (and, when
  // `persistent`, every call after it). Resets that kind's count.
  void FailAt(FaultKind kind, uint64_t n, bool persistent = false);
  // Disarms every fault and zeroes the counts.
  void Clear();
  // Counts one call of `kind` and answers whether it must fail.
  bool ShouldFail(FaultKind kind);
  uint64_t Calls(FaultKind kind) const { return calls_[Index(kind)]; }
  // How many calls were failed since the last Clear.
  uint64_t Injected() const { return injected_; }

 private:
  static size_t Index(FaultKind k) { return static_cast<size_t>(k); }
  struct Arm {
    uint64_t at = 0;  // 0 = disarmed
    bool persistent = false;
  };
  std::array<uint64_t, static_cast<size_t>(FaultKind::kCount)> calls_{};
  std::array<Arm, static_cast<size_t>(FaultKind::kCount)> arms_{};
  uint64_t injected_ = 0;
};

// Faults on worker threads. A pipeline numbers its jobs as they are posted
// (from 1), on the one thread that posts them, so a job's number is the
// same in every run whatever the timing: a fault is armed for the nth call
// of a kind (kFileRead: a shared read; kBlockAlloc: an allocation) inside
// the job of one number, whichever thread runs it: a worker, or a caller
// that helps while it waits (which thread takes a job is timing, its number
// is not). Process-wide, since a pipeline may run without a host (the
// container's reader); a test arms it before the run and clears it after.
// Only calls inside a job count: what the calling thread does outside one,
// such as redoing a failed job's work, is the work of one thread and must
// succeed as it does there.
//
// Threads: FailAt, Clear and the readings on the thread that runs the test;
// ShouldFail and Allocating on any thread; InJob on the thread running a
// job.
class WorkerFaults {
 public:
  static void FailAt(FaultKind kind, uint64_t job, uint64_t nth = 1);
  static void Clear();
  static uint64_t Injected();
  // The highest job number started since the last Clear.
  static uint64_t LastJob();
  // Counts a call of `kind` and answers whether it fails.
  static bool ShouldFail(FaultKind kind);
  // An allocation on a worker: throws std::bad_alloc when it fails.
  static void Allocating();

  // Marks the calling thread as running job `job` while alive; a job run
  // inside another (a helping wait) gives the outer one back its count.
  class InJob {
   public:
    explicit InJob(uint64_t job);
    ~InJob();
    InJob(const InJob&) = delete;
    InJob& operator=(const InJob&) = delete;

   private:
    uint64_t outer_;
    std::array<uint64_t, static_cast<size_t>(FaultKind::kCount)> outerCalls_;
  };
};

}  // namespace hostkit
