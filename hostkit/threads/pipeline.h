// The one job pipeline every threaded part of the host kit runs on: the
// chunks compressed ahead, the stretches of long pieces, the JPEG trial's
// pieces, the container's read-ahead, and the output file's writes behind
// and reads ahead of the thread that drives the module.
//
// - Jobs are numbered as they are posted, from 1, and workers take them in
//   that order.
// - Posted, then counted: Post either queues a job and returns its number,
//   or returns 0 having changed nothing (the queue is full, or there is no
//   memory for it). A caller marks a job queued, or counts it against a
//   budget, only once it has its number, so nothing ever waits for a job
//   that was not posted.
// - A job cannot throw out of the pipeline: it is called once with kRun,
//   and should that throw, once more with kFail, which must not throw and
//   hands back "failed" through the job's own result. A job dropped before
//   it ran (the pipeline ends) is called with kFail too. Whoever waits for
//   a failed job does that work itself, as one thread would.
// - Inline mode: with no worker (none asked for, or the system could start
//   none), Post only queues, and a caller runs the job it waits for with
//   Help. Help does the same with workers for a job none has started yet,
//   so no wait depends on a job that has not run. A job that may itself
//   wait for its caller must therefore never be helped (the read-ahead of a
//   long chunk, which runs only on workers).
// - The caller as a worker: a job posted for any waiter (kAnyWaiter) may
//   also be run by a caller that waits for another job, with HelpOther,
//   the oldest first, so that -T 2 has two threads compressing; but not
//   while a worker waits for work, which takes the job as soon as it wakes
//   (the caller then stays free for what only it does). Only a job
//   that never waits and takes no lock its poster may hold while it waits
//   is posted so; the rest (kItsWaiter, the default) run on workers, or in
//   Help on the caller that waits for them.
// - A job posted first in line (Lane::kFirst) is taken by the next free
//   worker before the jobs posted in turn, keeping its number: for a short
//   job the caller will soon wait for (the file stream's writes behind it),
//   which would otherwise queue behind every chunk compressed ahead. Only
//   its own waiter helps with it.
// - Workers start with SIGINT, SIGTERM, SIGHUP and SIGPIPE blocked
//   (thread_start.h).
// - What is in flight is bounded twice: here by the queue's length, and by
//   each user's budget in bytes, counted once its jobs are posted.
//
// Threads: everything but the jobs on the thread that owns the pipeline
// (the one driving the module, or the container's reader); a job on a
// worker, or on the owner inside Help or HelpOther.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hostkit {

class Pipeline {
 public:
  enum class Call { kRun, kFail };
  using Job = std::function<void(Call)>;
  // Who besides a worker may run a job: the caller that waits for it, or
  // any caller that waits.
  enum class Helpers { kItsWaiter, kAnyWaiter };
  // Where a job joins the queue: in turn, or before every job in turn.
  enum class Lane { kInTurn, kFirst };
  // Jobs queued and not started at most; Post refuses more.
  static constexpr size_t kMaxQueued = 4096;

  // Starts `workers` threads, fewer when the system cannot start them; with
  // none the pipeline is inline.
  explicit Pipeline(unsigned workers);
  // Fails the jobs not started (kFail) and waits for the running ones.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }
  bool inlineMode() const { return workers_.empty(); }

  // Queues `job`; its number, or 0 when it was not queued (nothing changed).
  uint64_t Post(Job job, Helpers helpers = Helpers::kItsWaiter, Lane lane = Lane::kInTurn) noexcept;
  // Runs job `number` here when no worker has started it; true when it ran
  // here, false when it is running or done elsewhere (or never posted).
  bool Help(uint64_t number);
  // Runs here the oldest job posted for any waiter that no worker has
  // started: for a caller whose own job runs elsewhere. False when there is
  // none, or a worker is idle (woken for it, or about to be); the waiter
  // then sleeps, since only it posts.
  bool HelpOther();
  // Takes job `number` out of the queue when no one has started it, and
  // fails it (kFail) here: for an owner that goes before its jobs ran.
  // False when it is running or done elsewhere (or never posted).
  bool Cancel(uint64_t number);

  // Runs `job` on the calling thread, failing it when it throws: for a job
  // the pipeline did not take.
  static void RunHere(Job& job) noexcept { Run(job); }

  // The threads a setting asks for in all, the calling thread included: 0
  // for every core.
  static unsigned Resolve(unsigned requested);
  // The workers beside the calling thread for a setting.
  static unsigned WorkersFor(unsigned requested) { return Resolve(requested) - 1; }
  // How many of `wanted` workers leave room in the address space (ulimit
  // -v) for their stacks and `budget` bytes more, perhaps none: past it, an
  // allocation after the threads started would fail instead.
  static unsigned WorkersThatFit(unsigned wanted, uint64_t budget);

 private:
  struct Entry {
    uint64_t number = 0;
    Job job;  // empty once taken by Help
    bool anyWaiter = false;
  };
  void Work();
  // Takes entry `e` (holding a job) out of `queue`; under the mutex.
  Job TakeLocked(std::deque<Entry>& queue, Entry& e);
  // Takes job `number` out of the queue when no one has started it, else
  // gives an empty job.
  Job TakeNumbered(uint64_t number);
  // Runs `job`, failing it when it throws.
  static void Run(Job& job) noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::deque<Entry> first_;  // posted first in line, taken before queue_
  size_t queued_ = 0;        // entries of queue_ and first_ with a job
  size_t queuedAny_ = 0;     // of those, posted for any waiter
  unsigned idle_ = 0;        // workers waiting for a job, or woken and not yet past the mutex
  uint64_t posted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace hostkit
