// The checks of chunks held whole in memory whose bytes are looked into
// (JPEGs decoded), made on a thread of their own beside the caller's
// writing (`zorb expand`), or as each is added when there is none. Each
// chunk's reader is kept until it was checked. The chunks are checked in
// the order they were added and the checks stop at the first damage, so
// the damage named is the first in that order whatever the threads, as long
// as the caller asks (FirstDamage) before it names damage of its own.
//
// Threads: every method on the caller's thread; the checks on the checking
// thread (started with the signals blocked), or on the caller's in Add
// without one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "container/chunk_check.h"
#include "container/container.h"

namespace container {

// What a check found wrong, or "": a JPEG too large to decode here is only
// written, as `zorb test` only reads it.
std::string DamageIn(const Status& s);

class WholeChunkCheck {
 public:
  // `threaded`: on a thread of its own, when one can be started.
  WholeChunkCheck(const ChunkCheck& check, bool threaded);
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
  static constexpr uint64_t kPending = 32u << 20;

  struct Job {
    size_t step;
    const MapEntry* entry;
    std::shared_ptr<ChunkReader> reader;
  };
  std::string Run(const Job& job) const;
  void Record(size_t step, std::string why);
  void Serve();

  const ChunkCheck& check_;
  std::mutex mutex_;
  std::condition_variable work_;  // for the checking thread
  std::condition_variable done_;  // for the caller's
  std::deque<Job> queue_;
  uint64_t pendingBytes_ = 0;
  size_t checking_ = SIZE_MAX;  // the step being checked, if any
  std::string damage_;          // the first found
  size_t damageStep_ = SIZE_MAX;
  std::atomic<bool> failed_{false};
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace container
