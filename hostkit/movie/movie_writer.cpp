#include "hostkit/movie/movie_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"
#include "hostkit/threads/thread_start.h"

namespace hostkit {

namespace {

// A run of bytes that follow one another in the file.
struct Run {
  uint64_t at;   // in the file
  size_t from;   // its first part
  size_t count;  // of parts
};

}  // namespace

// Bytes to be written: runs, each at its offset in the file, made of parts
// that are either the step's own bytes or bytes a keeper holds.
struct MovieWriter::Step {
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(kWriteStep);
  size_t used = 0;
  std::vector<iovec> parts;
  std::vector<Run> runs;
  std::vector<std::shared_ptr<const void>> keepers;  // of parts not in `bytes`
  uint64_t held = 0;                                 // bytes of the keepers'
  uint64_t total = 0;                                // bytes to write
};

// The steps handed over to be written: as jobs of `pipeline`, else as they
// come. One job at a time writes the steps queued until none is left, and a
// new one is posted only once the last has ended, so the writes never
// overlap and their order leaves the file as one thread leaves it; the
// first one that fails stops the rest. A job that fails (it never ran, a
// fault on its worker) leaves its steps queued, and the caller's thread
// writes them when it waits. Steps are kept for reuse, kSteps at most, so
// what waits to be written stays bounded.
class MovieWriter::StepQueue {
 public:
  StepQueue(int fd, Pipeline* pipeline)
      : fd_(fd), pipeline_(pipeline != nullptr && !pipeline->inlineMode() ? pipeline : nullptr) {}
  // The job is cancelled when no worker started it, else waited for: it
  // uses this queue to its end.
  ~StepQueue() {
    if (pipeline_ == nullptr) return;
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      number = number_;
    }
    if (number != 0) pipeline_->Cancel(number);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return !active_; });
  }
  StepQueue(const StepQueue&) = delete;
  StepQueue& operator=(const StepQueue&) = delete;

  // An empty step, waiting while every one is still to be written.
  std::unique_ptr<Step> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    Wait(lock, [&] { return !free_.empty() || made_ < kSteps || error_ != 0; });
    if (free_.empty()) {
      ++made_;
      return std::make_unique<Step>();
    }
    std::unique_ptr<Step> step = std::move(free_.back());
    free_.pop_back();
    return step;
  }
  // Writes the step, or hands it over; dropped after a failure.
  void Write(std::unique_ptr<Step> step) {
    if (pipeline_ == nullptr) {
      if (error_ == 0) error_ = Put(*step);
      Done(std::move(step));
      return;
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_ != 0) {
        Done(std::move(step));
        return;
      }
      queue_.push_back(std::move(step));
      post = !active_;
      active_ = true;
    }
    if (post) Post();
  }
  int error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // Waits for everything handed over; the errno of a failure, or 0.
  int Settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    Wait(lock, [&] { return (queue_.empty() && !active_) || error_ != 0; });
    return error_;
  }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kSteps = 8;

  // A job for the steps queued. active_ was raised for it before, and is
  // dropped here when the pipeline takes none: the steps wait for the
  // caller's thread.
  void Post() {
    const uint64_t number = pipeline_->Post([this](Pipeline::Call call) { Serve(call); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (number == 0) {
      active_ = false;
    } else if (active_) {
      number_ = number;  // not ended yet
    }
  }
  // Until `ready`, under the mutex: the caller's thread writes the steps no
  // job will, runs the job itself when no worker has started it (a long
  // read-ahead job ahead of it may hold the only worker), runs other jobs
  // posted for any waiter while a worker writes, and sleeps only when
  // there is none.
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
      if (!active_ && !queue_.empty()) {
        std::unique_ptr<Step> step = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const int error = error_ == 0 ? Put(*step) : 0;
        step->keepers.clear();
        lock.lock();
        if (error != 0 && error_ == 0) error_ = error;
        Done(std::move(step));
        continue;
      }
      if (active_ && number_ != 0) {
        const uint64_t number = number_;
        lock.unlock();
        const bool helped = pipeline_->Help(number);
        lock.lock();
        if (helped) continue;
      }
      // While a worker writes, the caller does other work posted for any
      // waiter (the read-ahead's whole chunks) rather than sleep.
      if (pipeline_ != nullptr) {
        lock.unlock();
        const bool helped = pipeline_->HelpOther();
        lock.lock();
        if (helped) continue;
      }
      callerWaits_ = true;
      done_.wait(lock, [&] { return ready() || !active_; });
      callerWaits_ = false;
    }
  }
  // 0, or the errno of the first write that failed.
  int Put(Step& step) const {
    for (const Run& r : step.runs) {
      if (const int error = Put(r.at, step.parts.data() + r.from, r.count); error != 0) return error;
    }
    return 0;
  }
  // The `count` parts from `part` on, one after another from `at`; the
  // parts are used up.
  int Put(uint64_t at, iovec* part, size_t count) const {
    while (count > 0) {
      const int n = static_cast<int>(std::min<size_t>(count, IOV_MAX));
      const ssize_t put = ::pwritev(fd_, part, n, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? errno : ENOSPC;
      at += static_cast<uint64_t>(put);
      for (auto left = static_cast<size_t>(put); left > 0;) {
        const size_t step = std::min(left, part->iov_len);
        part->iov_base = static_cast<uint8_t*>(part->iov_base) + step;
        part->iov_len -= step;
        left -= step;
        if (part->iov_len == 0) {
          ++part;
          --count;
        }
      }
      while (count > 0 && part->iov_len == 0) {
        ++part;
        --count;
      }
    }
    return 0;
  }
  // After the step was written (or dropped): its keepers let go, itself
  // kept for reuse. Under the mutex with a pipeline.
  void Done(std::unique_ptr<Step> step) {
    written_ += step->total;
    step->keepers.clear();
    step->parts.clear();
    step->runs.clear();
    step->used = 0;
    step->held = 0;
    step->total = 0;
    free_.push_back(std::move(step));
  }
  // The job: writes the steps queued until none is left. Failed, or hit by
  // a fault before a write, it leaves the rest queued for the caller.
  void Serve(Pipeline::Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (call == Pipeline::Call::kRun && !queue_.empty() && !stopping_ && error_ == 0) {
      if (WorkerFaults::ShouldFail(FaultKind::kFileWrite)) break;
      std::unique_ptr<Step> step = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const int error = Put(*step);
      step->keepers.clear();  // not under the mutex
      lock.lock();
      if (error != 0 && error_ == 0) error_ = error;
      Done(std::move(step));
      if (callerWaits_) done_.notify_one();
    }
    if (stopping_ || error_ != 0) {
      while (!queue_.empty()) {
        Done(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    active_ = false;
    number_ = 0;
    // Under the mutex: the destructor may end this queue once it sees the
    // job ended.
    done_.notify_all();
  }

  int fd_;
  Pipeline* pipeline_;  // null: every step written as it comes
  std::mutex mutex_;
  std::condition_variable done_;  // for the caller's thread
  std::deque<std::unique_ptr<Step>> queue_;
  std::vector<std::unique_ptr<Step>> free_;
  size_t made_ = 0;
  bool active_ = false;  // a job is posted for the queue, or about to be
  uint64_t number_ = 0;  // its number, once known
  bool callerWaits_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::atomic<uint64_t> written_{0};
};

// Readies a file's pages ahead of its writes. The kernel zeroes every page
// it adds to a file's page cache, and does so under the file's lock, one
// page after another: that took most of the writing thread's time. Once the
// file has its final size, the range not written yet reads as zeros, and
// reading it (readahead(2), nothing copied) on threads of their own has
// those pages made and zeroed there instead: at most kFillLead bytes ahead
// of what was written, so the cache holds no more than that before its
// time. Only advice: the file is the same whether or not a page was
// readied, or a thread could be had.
class MovieWriter::PageFiller {
 public:
  PageFiller(int fd, uint64_t size, unsigned threads, const StepQueue& queue) : fd_(fd), size_(size), queue_(queue) {
    if (threads == 0 || size < kFillMinimum || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    threads_.reserve(threads);  // so that only starting a thread can fail below
    try {
      for (unsigned k = 0; k < threads; ++k) threads_.push_back(StartThread([this] { Fill(); }));
    } catch (const std::system_error&) {
      // Fewer threads, or none: the writes make their own pages.
    }
  }
  ~PageFiller() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    moved_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PageFiller(const PageFiller&) = delete;
  PageFiller& operator=(const PageFiller&) = delete;

 private:
  static constexpr uint64_t kFillMinimum = 1u << 20;
  static constexpr uint64_t kFillLead = 128u << 20;
  static constexpr uint64_t kFillStep = 2u << 20;

  void Fill() {
    for (;;) {
      const uint64_t at = next_.fetch_add(kFillStep);
      if (at >= size_) return;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The writer's progress is polled, not signalled: a wait of a
        // millisecond is nothing next to the 128 MiB of lead.
        while (!stopping_ && at > queue_.written() + kFillLead) moved_.wait_for(lock, std::chrono::milliseconds(1));
        if (stopping_) return;
      }
      (void)::readahead(fd_, static_cast<off_t>(at), static_cast<size_t>(std::min(kFillStep, size_ - at)));
    }
  }

  int fd_;
  uint64_t size_;
  const StepQueue& queue_;
  std::atomic<uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is set
};

MovieWriter::MovieWriter(int fd, ByteOrder order, uint64_t fileSize, Threads threads,
                         std::function<void(uint64_t)> progress)
    : order_(order), fileSize_(fileSize), progress_(std::move(progress)) {
  // The blocks asked for are allocated at once: a write into blocks the
  // file has needs no reservation of its own, which took a third of each
  // write's time. Only advice, like the fillers: where it cannot be done (a
  // full disk, a device, a pipe, a file system without it) the writes
  // allocate as they go, and fail where they would have failed.
  if (const uint64_t n = std::min(threads.allocate, fileSize); n >= kAllocateMinimum && n <= INT64_MAX) {
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(n));
  }
  queue_ = std::make_unique<StepQueue>(fd, threads.pipeline);
  if (threads.fillers > 0) filler_ = std::make_unique<PageFiller>(fd, fileSize, threads.fillers, *queue_);
  step_ = queue_->Take();
}

// The fillers stop and the write job ends before the steps they read go.
MovieWriter::~MovieWriter() {
  filler_.reset();
  queue_.reset();
}

void MovieWriter::WriteHead(uint64_t entries) {
  const std::vector<uint8_t> head = EncodeFileHead(order_, fileSize_, entries);
  Put(head.data(), head.size());
  MemoryMapEntry fixed[3];
  FixedMapEntries(fileSize_, entries, fixed);
  for (const MemoryMapEntry& e : fixed) WriteMapEntry(e);
}

void MovieWriter::WriteMapEntry(const MemoryMapEntry& e) {
  uint8_t bytes[kMemoryMapEntrySize];
  EncodeMapEntry(order_, e, bytes);
  Put(bytes, sizeof bytes);
}

std::string MovieWriter::WriteChunk(const PlacedChunk& c, const NextBytes& next) {
  BeginChunk(c);
  for (uint64_t done = 0; done < c.size;) {
    // After a failed write the rest would only be dropped.
    if (queue_->error() != 0) return "";
    const auto n = static_cast<size_t>(std::min<uint64_t>(c.size - done, kWriteStep - step_->used));
    if (std::string why = next(done, step_->bytes.get() + step_->used, n); !why.empty()) return why;
    Grow(n);
    done += n;
  }
  EndChunk(c);
  return "";
}

void MovieWriter::WriteChunk(const PlacedChunk& c, const uint8_t* bytes, std::shared_ptr<const void> keeper) {
  BeginChunk(c);
  Part(bytes, c.size);
  step_->keepers.push_back(std::move(keeper));
  step_->held += c.size;
  EndChunk(c);
  if (step_->held >= kHeldPerStep || step_->parts.size() >= kPartsPerStep) Drain();
}

void MovieWriter::BeginChunk(const PlacedChunk& c) {
  Seek(c.offset);
  Put32(c.tag);
  Put32(c.size);
}

void MovieWriter::AddToChunk(const uint8_t* bytes, size_t n) { Put(bytes, n); }

void MovieWriter::EndChunk(const PlacedChunk& c) {
  static constexpr uint8_t kZero = 0;
  if ((c.size & 1) != 0) Put(&kZero, 1);
}

// The chunks held in memory and those of a container's initial load
// segment come first in the read order but lie all over the file: written
// as they come, each would be a write of its own.
std::string MovieWriter::StageChunk(const PlacedChunk& c, const NextBytes& next) {
  const uint64_t length = ChunkSpan(c.size);
  if (length > kStageChunk) return WriteChunk(c, next);
  if (!staged_.empty() && stage_.size() + length > kStageLimit) WriteStaged(UINT64_MAX);
  // Never more than kStageLimit is staged: reserved once, the buffer is not
  // copied while it grows, and only the pages used are resident.
  if (stage_.capacity() == 0) stage_.reserve(kStageLimit);
  const size_t from = stage_.size();
  stage_.resize(from + static_cast<size_t>(length));
  uint8_t* at = stage_.data() + from;
  Encode32(c.tag, at);
  Encode32(c.size, at + 4);
  if (c.size > 0) {
    if (std::string why = next(0, at + kChunkHeaderSize, c.size); !why.empty()) return why;
  }
  if ((c.size & 1) != 0) at[length - 1] = 0;
  if (!staged_.empty() && staged_.back().at > c.offset) stagedSorted_ = false;
  staged_.push_back({c.offset, from, static_cast<size_t>(length)});
  return "";
}

void MovieWriter::WriteStaged(uint64_t offset) {
  if (!stagedSorted_) {
    std::sort(staged_.begin() + static_cast<long>(nextStaged_), staged_.end(),
              [](const Staged& a, const Staged& b) { return a.at < b.at; });
    stagedSorted_ = true;
  }
  for (; nextStaged_ < staged_.size() && staged_[nextStaged_].at < offset; ++nextStaged_) {
    const Staged& c = staged_[nextStaged_];
    Seek(c.at);
    Put(stage_.data() + c.from, c.n);
  }
  if (nextStaged_ == staged_.size()) {
    staged_.clear();
    stage_.clear();
    nextStaged_ = 0;
  }
}

int MovieWriter::writeError() { return queue_->error(); }

int MovieWriter::Settle() {
  Drain();
  return queue_->Settle();
}

int MovieWriter::Finish() {
  WriteStaged(UINT64_MAX);
  const int error = Settle();
  filler_.reset();
  queue_.reset();
  return error;
}

// The next bytes go to `offset`: a run of their own unless it follows the
// last one.
void MovieWriter::Seek(uint64_t offset) {
  if (offset == at_) return;
  at_ = offset;
  open_ = false;
}

// `n` bytes more of the step's own, just filled, at at_.
void MovieWriter::Grow(size_t n) {
  Part(step_->bytes.get() + step_->used, n);
  step_->used += n;
  if (step_->used == kWriteStep || step_->parts.size() >= kPartsPerStep) Drain();
}

// `n` bytes at `bytes` go to at_, which moves past them.
void MovieWriter::Part(const uint8_t* bytes, size_t n) {
  if (!open_) {
    step_->runs.push_back({at_, step_->parts.size(), 0});
    open_ = true;
  }
  Run& run = step_->runs.back();
  iovec* last = run.count > 0 ? &step_->parts.back() : nullptr;
  auto* start = const_cast<uint8_t*>(bytes);  // only read: pwritev's iovec is not const
  if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == start) {
    last->iov_len += n;
  } else {
    step_->parts.push_back({start, n});
    ++run.count;
  }
  step_->total += n;
  at_ += n;
}

void MovieWriter::Put(const uint8_t* bytes, size_t n) {
  for (size_t done = 0; done < n;) {
    const size_t step = std::min(n - done, kWriteStep - step_->used);
    std::memcpy(step_->bytes.get() + step_->used, bytes + done, step);
    Grow(step);
    done += step;
  }
}

void MovieWriter::Encode32(uint32_t v, uint8_t* out) const {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (order_ == ByteOrder::kBig ? 24 - 8 * k : 8 * k));
}

void MovieWriter::Put32(uint32_t v) {
  uint8_t b[4];
  Encode32(v, b);
  Put(b, 4);
}

// Hands the step over and goes on with another.
void MovieWriter::Drain() {
  open_ = false;
  if (step_->total == 0) return;
  queue_->Write(std::move(step_));
  if (progress_) progress_(queue_->written());
  step_ = queue_->Take();
}

}  // namespace hostkit
