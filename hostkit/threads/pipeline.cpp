#include "hostkit/threads/pipeline.h"

#include <algorithm>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/thread_start.h"

namespace hostkit {

Pipeline::Pipeline(unsigned workers) {
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.push_back(StartThread([this] { Work(); }));
  } catch (...) {
    // No room for another thread (a process limit, an address-space
    // limit): the pipeline works with those it has, inline with none.
  }
}

Pipeline::~Pipeline() {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    queued_ = queuedAny_ = 0;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  // Failed outside the lock: a job's failure takes its owner's mutex.
  for (Entry& e : dropped) {
    if (e.job) e.job(Call::kFail);
  }
}

uint64_t Pipeline::Post(Job job, Helpers helpers) noexcept {
  try {
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || queued_ >= kMaxQueued) return 0;
      number = posted_ + 1;
      const bool any = helpers == Helpers::kAnyWaiter;
      queue_.push_back(Entry{number, std::move(job), any});
      ++queued_;
      queuedAny_ += any ? 1 : 0;
      posted_ = number;
    }
    if (!workers_.empty()) wake_.notify_one();
    return number;
  } catch (...) {
    return 0;  // no room in the queue: nothing was posted
  }
}

bool Pipeline::Help(uint64_t number) {
  Job job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty() || number < queue_.front().number || number > queue_.back().number) return false;
    // Numbers are consecutive in the queue, so the entry is found at once.
    Entry& e = queue_[static_cast<size_t>(number - queue_.front().number)];
    if (!e.job) return false;
    job = TakeLocked(e);
  }
  Run(job);
  return true;
}

bool Pipeline::HelpOther() {
  Job job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queuedAny_ == 0 || idle_ > 0) return false;
    // The front is taken already or mostly of this kind: the search is short.
    for (Entry& e : queue_) {
      if (e.job && e.anyWaiter) {
        job = TakeLocked(e);
        break;
      }
    }
  }
  Run(job);
  return true;
}

Pipeline::Job Pipeline::TakeLocked(Entry& e) {
  Job job = std::move(e.job);
  e.job = nullptr;
  --queued_;
  queuedAny_ -= e.anyWaiter ? 1 : 0;
  // The taken entries at the front go, so the queue holds only what waits.
  while (!queue_.empty() && !queue_.front().job) queue_.pop_front();
  return job;
}

unsigned Pipeline::Resolve(unsigned requested) {
  if (requested != 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void Pipeline::Run(Job& job) noexcept {
  try {
    job(Call::kRun);
  } catch (...) {
    try {
      job(Call::kFail);
    } catch (...) {
      // A failure that throws has nothing left to hand back.
    }
  }
}

void Pipeline::Work() {
  for (;;) {
    Entry e;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || queued_ > 0; });
      --idle_;
      if (stopping_) return;
      while (!queue_.front().job) queue_.pop_front();
      e = std::move(queue_.front());
      queue_.pop_front();
      --queued_;
      queuedAny_ -= e.anyWaiter ? 1 : 0;
    }
    const WorkerFaults::InJob in(e.number);
    Run(e.job);
  }
}

}  // namespace hostkit
