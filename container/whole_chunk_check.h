// The checks of chunks held whole in memory whose bytes are looked into
// (JPEGs decoded), made as jobs of a pipeline beside the caller's writing
// (`zorb expand`), or as each is added when it has no worker. Each chunk's
// reader is kept until it was checked. Damage is kept with the step it was
// found at, the earliest one, and FirstDamage waits for every check before
// its step, so the damage named is the first in the order of the steps
// whatever the threads, as long as the caller asks before it names damage
// of its own. A check whose job failed (it never ran) is made on the
// caller's thread when it waits.
//
// Threads: every method on the caller's thread; the checks on the
// pipeline's workers, or on the caller's (in Add without a worker, or when
// it waits for a check no worker has started).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "container/chunk_check.h"
#include "container/container.h"

namespace hostkit {
class Pipeline;
}

namespace container {

// What a check found wrong, or "": a JPEG too large to decode here is only
// written, as `zorb test` only reads it.
std::string DamageIn(const Status& s);

class WholeChunkCheck {
 public:
  // `pipeline`, when it has workers, runs the checks; it must outlive this.
  WholeChunkCheck(const ChunkCheck& check, hostkit::Pipeline* pipeline);
  // Cancels the checks no worker started and waits for the running ones.
  ~WholeChunkCheck();
  WholeChunkCheck(const WholeChunkCheck&) = delete;
  WholeChunkCheck& operator=(const WholeChunkCheck&) = delete;

  // Checks the chunk of `e`, whose bytes `reader` holds, as step `step` of
  // the caller's, which only grows. Waits while kPending bytes wait.
  void Add(size_t step, const MapEntry& e, std::shared_ptr<ChunkReader> reader);
  // Whether damage was found (a hint: FirstDamage says which).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The first damage in the chunks added before step `step`, once each of
  // them was checked; "" for none.
  std::string FirstDamage(size_t step);

 private:
  // Bytes of readers kept for their check at most: a check that falls
  // behind holds back the reading ahead, not the memory.
  static constexpr int64_t kPending = 16 << 20;

  struct Task;
  // `asJob`: a lack of memory fails the job (it throws) instead of leaving
  // the chunk unchecked.
  std::string Run(const Task& task, bool asJob) const;
  void Record(size_t step, std::string why);
  void Serve(Task& task, bool run, bool here);
  // Under the mutex: drops the checks done from the front, makes the front
  // one here when its job failed or no worker started it, and otherwise
  // sleeps until a check ends. False when there is nothing to wait for.
  bool Progress(std::unique_lock<std::mutex>& lock);

  const ChunkCheck& check_;
  hostkit::Pipeline* pipeline_;  // null: each check made in Add
  std::mutex mutex_;
  std::condition_variable done_;             // for the caller's thread
  std::deque<std::shared_ptr<Task>> tasks_;  // in step order, till done
  int64_t pendingBytes_ = 0;                 // counted once posted, so it may dip below 0
  std::string damage_;                       // the earliest found
  size_t damageStep_ = SIZE_MAX;
  std::atomic<bool> failed_{false};
};

}  // namespace container
