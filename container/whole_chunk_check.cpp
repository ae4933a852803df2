#include "container/whole_chunk_check.h"

#include <new>
#include <system_error>

#include "hostkit/threads/thread_start.h"

namespace container {

std::string DamageIn(const Status& s) { return s || s.code == tav::kErrOutOfMemory ? "" : s.message; }

WholeChunkCheck::WholeChunkCheck(const ChunkCheck& check, bool threaded) : check_(check) {
  if (!threaded) return;
  try {
    thread_ = hostkit::StartThread([this] { Serve(); });
  } catch (const std::system_error&) {
    // No thread to be had: each chunk is checked as it is added.
  }
}

WholeChunkCheck::~WholeChunkCheck() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void WholeChunkCheck::Add(size_t step, const MapEntry& e, std::shared_ptr<ChunkReader> reader) {
  Job job{step, &e, std::move(reader)};
  if (!thread_.joinable()) {
    if (damage_.empty()) Record(step, Run(job));
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pendingBytes_ < kPending || !damage_.empty(); });
  if (!damage_.empty()) return;
  pendingBytes_ += job.reader->size();
  queue_.push_back(std::move(job));
  lock.unlock();
  work_.notify_one();
}

std::string WholeChunkCheck::FirstDamage(size_t step) {
  std::unique_lock<std::mutex> lock(mutex_);
  // In order: damage at a step means every step before it was checked.
  done_.wait(
      lock, [&] { return !damage_.empty() || ((queue_.empty() || queue_.front().step >= step) && checking_ >= step); });
  return damageStep_ < step ? damage_ : "";
}

std::string WholeChunkCheck::Run(const Job& job) const {
  try {
    return DamageIn(check_.Check(*job.entry, {job.reader->held(), job.reader->size()}));
  } catch (const std::bad_alloc&) {
    return "";  // not checked, as a JPEG too large to decode is not
  }
}

// Under the mutex when threaded.
void WholeChunkCheck::Record(size_t step, std::string why) {
  if (why.empty() || !damage_.empty()) return;
  damage_ = std::move(why);
  damageStep_ = step;
  failed_.store(true, std::memory_order_relaxed);
}

void WholeChunkCheck::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    checking_ = job.step;
    const bool skip = !damage_.empty();
    lock.unlock();
    std::string why = skip ? "" : Run(job);
    const uint64_t size = job.reader->size();
    job.reader.reset();  // not under the mutex
    lock.lock();
    Record(job.step, std::move(why));
    checking_ = SIZE_MAX;
    pendingBytes_ -= size;
    done_.notify_all();
  }
  queue_.clear();
}

}  // namespace container
