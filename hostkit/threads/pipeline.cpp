#include "hostkit/threads/pipeline.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/phase_account.h"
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
  std::deque<Entry> droppedFirst;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    droppedFirst.swap(first_);
    queued_ = queuedAny_ = 0;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  // Failed outside the lock: a job's failure takes its owner's mutex.
  for (std::deque<Entry>* queue : {&droppedFirst, &dropped}) {
    for (Entry& e : *queue) {
      if (e.job) e.job(Call::kFail);
    }
  }
}

uint64_t Pipeline::Post(Job job, Helpers helpers, Lane lane) noexcept {
  try {
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || queued_ >= kMaxQueued) return 0;
      number = posted_ + 1;
      if (lane == Lane::kFirst) {
        first_.push_back(Entry{number, std::move(job), false});
        ++queued_;
        posted_ = number;
      } else {
        const bool any = helpers == Helpers::kAnyWaiter;
        queue_.push_back(Entry{number, std::move(job), any});
        ++queued_;
        queuedAny_ += any ? 1 : 0;
        posted_ = number;
      }
    }
    if (!workers_.empty()) wake_.notify_one();
    return number;
  } catch (...) {
    return 0;  // no room in the queue: nothing was posted
  }
}

Pipeline::Job Pipeline::TakeNumbered(uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Few wait first in line: the search is short.
  for (Entry& e : first_) {
    if (e.number == number) return e.job ? TakeLocked(first_, e) : nullptr;
  }
  // The rest of the numbers are in the queue in order, with gaps only where
  // a job went first in line: the entry is at most that many places early.
  if (queue_.empty() || number < queue_.front().number || number > queue_.back().number) return nullptr;
  for (size_t i = std::min<size_t>(static_cast<size_t>(number - queue_.front().number), queue_.size() - 1);; --i) {
    if (queue_[i].number == number) return queue_[i].job ? TakeLocked(queue_, queue_[i]) : nullptr;
    if (queue_[i].number < number || i == 0) return nullptr;
  }
}

bool Pipeline::Help(uint64_t number) {
  Job job = TakeNumbered(number);
  if (!job) return false;
  const WorkerFaults::InJob in(number);
  Run(job);
  return true;
}

bool Pipeline::Cancel(uint64_t number) {
  Job job = TakeNumbered(number);
  if (!job) return false;
  // Outside the lock, as in the destructor: a job's failure takes its
  // owner's mutex.
  try {
    job(Call::kFail);
  } catch (...) {
    // A failure that throws has nothing left to hand back.
  }
  return true;
}

bool Pipeline::HelpOther() {
  Job job;
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queuedAny_ == 0 || idle_ > 0) return false;
    // The front is taken already or mostly of this kind: the search is short.
    for (Entry& e : queue_) {
      if (e.job && e.anyWaiter) {
        number = e.number;
        job = TakeLocked(queue_, e);
        break;
      }
    }
  }
  const WorkerFaults::InJob in(number);
  Run(job);
  return true;
}

Pipeline::Job Pipeline::TakeLocked(std::deque<Entry>& queue, Entry& e) {
  Job job = std::move(e.job);
  e.job = nullptr;
  --queued_;
  queuedAny_ -= e.anyWaiter ? 1 : 0;
  // The taken entries at the front go, so the queue holds only what waits.
  while (!queue.empty() && !queue.front().job) queue.pop_front();
  return job;
}

// Each thread's stack takes address space, and so does the budget: under
// a limit on it (ulimit -v) only as many start as leave room for both.
unsigned Pipeline::WorkersThatFit(unsigned wanted, uint64_t budget) {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  rlimit stack{};
  const uint64_t perThread =
      (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? static_cast<uint64_t>(stack.rlim_cur)
                                                                                 : uint64_t{2} << 20) +
      (1u << 20);
  for (unsigned n = wanted; n > 0; n /= 2) {
    const uint64_t need = n * perThread + budget;
    void* p = ::mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      ::munmap(p, need);
      return n;
    }
  }
  return 0;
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
      // Both queues keep a job at their front, so the one not empty has one.
      std::deque<Entry>& from = first_.empty() ? queue_ : first_;
      e.number = from.front().number;
      e.anyWaiter = from.front().anyWaiter;
      e.job = TakeLocked(from, from.front());
    }
    if (phases::Enabled()) {
      static std::atomic<bool> marked{false};
      if (!marked.exchange(true)) phases::Mark("worker busy");
    }
    const WorkerFaults::InJob in(e.number);
    Run(e.job);
  }
}

}  // namespace hostkit
