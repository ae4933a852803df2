#include "container/whole_chunk_check.h"

#include <new>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"

namespace container {

std::string DamageIn(const Status& s) { return s || s.code == tav::kErrOutOfMemory ? "" : s.message; }

struct WholeChunkCheck::Task {
  enum class State { kQueued, kDone, kFailed };
  size_t step = 0;
  const MapEntry* entry = nullptr;
  std::shared_ptr<ChunkReader> reader;  // let go by whoever checks it
  int64_t size = 0;
  uint64_t number = 0;  // its job; the caller's thread's
  State state = State::kQueued;
};

WholeChunkCheck::WholeChunkCheck(const ChunkCheck& check, hostkit::Pipeline* pipeline)
    : check_(check), pipeline_(pipeline != nullptr && !pipeline->inlineMode() ? pipeline : nullptr) {}

WholeChunkCheck::~WholeChunkCheck() {
  if (pipeline_ == nullptr) return;
  for (const std::shared_ptr<Task>& task : tasks_) {
    if (task->number != 0) pipeline_->Cancel(task->number);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] {
    for (const std::shared_ptr<Task>& task : tasks_) {
      if (task->state == Task::State::kQueued) return false;
    }
    return true;
  });
}

void WholeChunkCheck::Add(size_t step, const MapEntry& e, std::shared_ptr<ChunkReader> reader) {
  auto task = std::make_shared<Task>();
  task->step = step;
  task->entry = &e;
  task->size = static_cast<int64_t>(reader->size());
  task->reader = std::move(reader);
  if (pipeline_ == nullptr) {
    if (damage_.empty()) Record(step, Run(*task, false));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (pendingBytes_ >= kPending && damage_.empty() && Progress(lock)) {
    }
    if (!damage_.empty()) return;
  }
  const uint64_t number = pipeline_->Post(
      [this, task](hostkit::Pipeline::Call call) { Serve(*task, call == hostkit::Pipeline::Call::kRun, false); });
  if (number == 0) {
    // No room in the pipeline: checked here, as with no worker.
    const std::string why = Run(*task, false);
    std::lock_guard<std::mutex> lock(mutex_);
    Record(step, why);
    return;
  }
  task->number = number;
  std::lock_guard<std::mutex> lock(mutex_);
  pendingBytes_ += task->size;
  tasks_.push_back(std::move(task));
}

std::string WholeChunkCheck::FirstDamage(size_t step) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty() && (tasks_.front()->step < step || tasks_.front()->state != Task::State::kQueued) &&
         Progress(lock)) {
  }
  return damageStep_ < step ? damage_ : "";
}

bool WholeChunkCheck::Progress(std::unique_lock<std::mutex>& lock) {
  while (!tasks_.empty() && tasks_.front()->state == Task::State::kDone) tasks_.pop_front();
  if (tasks_.empty()) return false;
  const std::shared_ptr<Task> task = tasks_.front();
  if (task->state == Task::State::kFailed) {
    tasks_.pop_front();
    lock.unlock();
    Serve(*task, true, true);
    lock.lock();
    return true;
  }
  const uint64_t number = task->number;
  lock.unlock();
  const bool helped = pipeline_->Help(number);
  lock.lock();
  if (!helped) done_.wait(lock, [&] { return task->state != Task::State::kQueued; });
  return true;
}

// A check, as a job (on a worker, or in Help on the caller's thread) or
// `here` on the caller's thread for a job that failed; `run` false when
// its job failed, which leaves it to the caller's thread. A job that runs
// out of memory fails, so the check is made again here rather than skipped.
void WholeChunkCheck::Serve(Task& task, bool run, bool here) {
  if (!run) {
    std::lock_guard<std::mutex> lock(mutex_);
    task.state = Task::State::kFailed;
    done_.notify_all();
    return;
  }
  bool skip = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    skip = damageStep_ < task.step;
  }
  // Thrown before anything changed: the job then fails (kFail).
  std::string why = skip ? "" : Run(task, !here);
  task.reader.reset();  // not under the mutex
  std::lock_guard<std::mutex> lock(mutex_);
  Record(task.step, std::move(why));
  pendingBytes_ -= task.size;
  task.state = Task::State::kDone;
  // Under the mutex: the destructor may end this once it sees the last
  // check done.
  done_.notify_all();
}

std::string WholeChunkCheck::Run(const Task& task, bool asJob) const {
  try {
    // The decoder's memory, where a fault on a worker can fail it.
    if (asJob) hostkit::WorkerFaults::Allocating();
    return DamageIn(check_.Check(*task.entry, {task.reader->held(), task.reader->size()}));
  } catch (const std::bad_alloc&) {
    if (asJob) throw;
    return "";  // not checked, as a JPEG too large to decode is not
  }
}

// Under the mutex with a pipeline.
void WholeChunkCheck::Record(size_t step, std::string why) {
  if (why.empty() || step >= damageStep_) return;
  damage_ = std::move(why);
  damageStep_ = step;
  failed_.store(true, std::memory_order_relaxed);
}

}  // namespace container
