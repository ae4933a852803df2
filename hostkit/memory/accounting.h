// Live counts of what the host has handed out, and fault injection. Every
// test ends by asserting that all live counts are zero.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace hostkit {

class ReleaseLog;
// Notes one Release of a host object in `log` (release_log.h); called by
// every host object's Release while its accounting has a log set.
void NoteRelease(ReleaseLog& log, const void* object);

struct Accounting {
  std::atomic<int64_t> liveBlocks{0};
  std::atomic<int64_t> liveHandles{0};
  std::atomic<int64_t> lockedHandles{0};
  std::atomic<int64_t> liveObjects{0};
  // String values made and not yet released.
  std::atomic<int64_t> liveValues{0};
  // Misuses that the host survives but a test must see: a handle freed while
  // locked, an unlock without a lock. Never decreases.
  std::atomic<int64_t> handleMisuses{0};
  // While set, every Release of a host object is noted there, on the
  // releasing thread: a test of the order in which objects are given back.
  std::atomic<ReleaseLog*> releaseLog{nullptr};

  bool AllZero() const {
    return liveBlocks == 0 && liveHandles == 0 && lockedHandles == 0 && liveObjects == 0 && liveValues == 0 &&
           handleMisuses == 0;
  }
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

}  // namespace hostkit
