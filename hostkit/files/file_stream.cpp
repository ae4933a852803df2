#include "hostkit/files/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/phase_account.h"
#include "hostkit/threads/pipeline.h"

namespace hostkit {

namespace {

constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

bool DeniedAccess(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Writes `count` bytes at `position`; 0, or the errno of the failure.
int WriteAll(int fd, std::atomic<uint64_t>& writes, uint32_t position, const uint8_t* data, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    writes.fetch_add(1, std::memory_order_relaxed);
    const ssize_t n = ::pwrite(fd, data + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace

// The buffers handed behind the caller, a ring written oldest first, and
// the one job that writes them. A buffer is the caller's while free; from
// its hand-over until it is written only read, by the job and by the
// caller's reads. The job writes buffer after buffer until none is left,
// so buffers handed over while it runs need no job of their own; when a
// write fails it stops, and that buffer and the later ones wait for the
// caller, who writes them itself, in order, at its next wait.
class FileStream::Behind {
 public:
  static constexpr size_t kBuffers = 8;

  Behind(Pipeline& pipeline, int fd, std::atomic<uint64_t>& writes) : pipeline_(pipeline), fd_(fd), writes_(writes) {}
  // Waits for a job still queued or running, which refers to this.
  ~Behind() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (active_) {
      const uint64_t number = number_;
      lock.unlock();
      const bool ran = pipeline_.Help(number);
      lock.lock();
      if (!ran) done_.wait(lock, [&] { return !active_; });
    }
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;

  // Waits until a buffer can be handed over; 0, or the errno of a write the
  // caller made itself meanwhile (nothing was handed over).
  int Reserve() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queued_ < kBuffers) return 0;
    // Once full, until half are free: the job then wakes the caller once
    // for several buffers, not for each.
    wakeBelow_ = kBuffers / 2 + 1;
    const int error = WaitUntil(lock, [&] { return queued_ < wakeBelow_; });
    wakeBelow_ = 1;
    return error;
  }
  // After Reserve: takes `*buffer` (kBufferSize bytes, `count` of them to
  // write at `position`) and gives back a free one in its place, perhaps
  // null. 0, or the errno of the write the caller made itself because no
  // job could be posted; the bytes then wait for the next wait to retry.
  int HandOver(IoBuffer* buffer, uint32_t position, uint32_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    Held& held = held_[(head_ + queued_) % kBuffers];
    held.bytes.swap(*buffer);
    held.position = position;
    held.count = count;
    ++queued_;
    if (active_) return 0;  // the job takes this one too
    // What a failed job left goes out before this, in order.
    if (queued_ > 1) {
      lock.unlock();
      return WriteLeft();
    }
    active_ = true;
    lock.unlock();
    const uint64_t number = pipeline_.Post([this](Pipeline::Call call) { Run(call); }, Pipeline::Helpers::kItsWaiter,
                                           Pipeline::Lane::kFirst);
    lock.lock();
    if (number != 0) {
      number_ = number;
      return 0;
    }
    active_ = false;
    lock.unlock();
    return WriteLeft();
  }
  // Waits until every buffer handed over is in the file; 0, or the errno
  // of the write that failed when the caller made it itself.
  int Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    return WaitUntil(lock, [&] { return queued_ == 0; });
  }

  // Whether a buffer not yet written reaches into [position, position + count).
  bool Overlaps(uint32_t position, uint32_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t end = static_cast<uint64_t>(position) + count;
    for (size_t i = 0; i < queued_; ++i) {
      const Held& held = held_[(head_ + i) % kBuffers];
      if (held.position < end && position < static_cast<uint64_t>(held.position) + held.count) return true;
    }
    return false;
  }

  // The buffers not yet written, oldest first, as a read sees them.
  struct Waiting {
    size_t head = 0, count = 0;
  };
  Waiting Snapshot() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return Waiting{head_, queued_};
  }
  // Lays the bytes of `waiting` over `out`, the content of [position,
  // position + count) as the file had it when or after the snapshot was
  // taken: later buffers over earlier ones, as the file will have them.
  void Overlay(const Waiting& waiting, uint32_t position, uint8_t* out, uint32_t count) const {
    for (size_t i = 0; i < waiting.count; ++i) {
      const Held& held = held_[(waiting.head + i) % kBuffers];
      const uint64_t begin = std::max<uint64_t>(position, held.position);
      const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(position) + count,
                                              static_cast<uint64_t>(held.position) + held.count);
      if (begin < end) std::memcpy(out + (begin - position), held.bytes.get() + (begin - held.position), end - begin);
    }
  }

 private:
  struct Held {
    IoBuffer bytes;
    uint32_t position = 0;
    uint32_t count = 0;
  };

  // The job: writes the oldest buffers until none is left, or a write
  // fails; buffers that follow one another in the file go out in one call.
  void Run(Pipeline::Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (call == Pipeline::Call::kRun && queued_ > 0) {
      const size_t head = head_;
      const size_t n = RunLocked();
      lock.unlock();
      const int error = WorkerFaults::ShouldFail(FaultKind::kFileWrite) ? EIO : WriteRun(head, n);
      lock.lock();
      if (error != 0) break;
      head_ = (head_ + n) % kBuffers;
      queued_ -= n;
      if (queued_ < wakeBelow_) done_.notify_all();
    }
    active_ = false;
    done_.notify_all();
  }

  // How many buffers from the oldest on lie end to end in the file, at most
  // half the ring: a caller waiting for room gets half of it back while the
  // job writes the rest. The caller only fills slots past the queued ones,
  // so these stay as they are until they leave the ring.
  size_t RunLocked() const {
    size_t n = 1;
    while (n < queued_ && n < kBuffers / 2) {
      const Held& before = held_[(head_ + n - 1) % kBuffers];
      if (held_[(head_ + n) % kBuffers].position != static_cast<uint64_t>(before.position) + before.count) break;
      ++n;
    }
    return n;
  }

  // Writes the `n` buffers from `head` on, end to end from the first one's
  // position, with as few system calls as the kernel allows; 0, or the errno.
  int WriteRun(size_t head, size_t n) {
    std::array<iovec, kBuffers> parts{};
    for (size_t i = 0; i < n; ++i) {
      const Held& held = held_[(head + i) % kBuffers];
      parts[i] = iovec{held.bytes.get(), held.count};
    }
    uint64_t position = held_[head].position;
    size_t first = 0;
    while (first < n) {
      writes_.fetch_add(1, std::memory_order_relaxed);
      const ssize_t got =
          ::pwritev(fd_, parts.data() + first, static_cast<int>(n - first), static_cast<off_t>(position));
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) return ENOSPC;
      position += static_cast<uint64_t>(got);
      // Past the parts written in full, into the one written in part.
      for (auto left = static_cast<size_t>(got); left > 0;) {
        iovec& part = parts[first];
        const size_t step = std::min(left, part.iov_len);
        part.iov_base = static_cast<uint8_t*>(part.iov_base) + step;
        part.iov_len -= step;
        left -= step;
        if (part.iov_len == 0) ++first;
      }
      while (first < n && parts[first].iov_len == 0) ++first;
    }
    return 0;
  }

  // Waits under `lock` until `ready`: runs the job here when no worker has
  // started it, and once it has stopped with buffers left, writes them here.
  template <class Ready>
  int WaitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
      if (!active_) {
        lock.unlock();
        const int error = WriteLeft();
        lock.lock();
        if (error != 0) return error;
        continue;
      }
      const uint64_t number = number_;
      if (helped_ != number) {
        helped_ = number;
        lock.unlock();
        pipeline_.Help(number);
        lock.lock();
        continue;
      }
      done_.wait(lock);
    }
    return 0;
  }

  // Writes, on the caller's thread, the buffers left while no job runs.
  int WriteLeft() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (queued_ > 0) {
      const Held& held = held_[head_];
      lock.unlock();
      const int error = WriteAll(fd_, writes_, held.position, held.bytes.get(), held.count);
      lock.lock();
      if (error != 0) return error;
      head_ = (head_ + 1) % kBuffers;
      --queued_;
    }
    return 0;
  }

  Pipeline& pipeline_;
  const int fd_;
  std::atomic<uint64_t>& writes_;
  std::array<Held, kBuffers> held_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t head_ = 0;      // the oldest buffer not written
  size_t queued_ = 0;    // buffers handed over and not written
  bool active_ = false;  // a job is posted and has not ended
  uint64_t number_ = 0;  // its number in the pipeline
  uint64_t helped_ = 0;  // the job last helped with, tried once
  // The job wakes a waiting caller once fewer buffers than this wait.
  size_t wakeBelow_ = 1;
};

// The windows read ahead of sequential reads, a ring taken oldest first.
// One job at a time reads every window posted, in order (a job a window
// would cost a worker's wake-up each, as much as the read itself). A window
// is posted only over bytes that are in the file (no write waits for them),
// and a later write into it discards it: the caller's, so a window it takes
// is the content. A window whose read failed, or that a write discarded,
// the caller reads itself.
class FileStream::Ahead {
 public:
  static constexpr size_t kWindows = 8;

  Ahead(Pipeline& pipeline, int fd) : pipeline_(pipeline), fd_(fd) {}
  ~Ahead() {
    while (count_ > 0) Pop();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return !active_; });
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  size_t count() const { return count_; }
  bool full() const { return count_ == kWindows; }
  // Where the windows posted end.
  uint32_t end() const {
    const Window& last = windows_[(head_ + count_ - 1) % kWindows];
    return last.start + last.length;
  }

  // When a window read ahead starts at `position`: waits for it (running
  // the job here when no worker has started it) and swaps its bytes into
  // `*into`, `*length`; true when it read them. Windows before it go.
  bool Take(uint32_t position, IoBuffer* into, uint32_t* length) {
    while (count_ > 0) {
      Window& window = windows_[head_];
      if (window.start != position || window.discarded) {
        Pop();
        continue;
      }
      const bool read = Finish(window, true);
      if (read) {
        into->swap(window.bytes);
        *length = window.length;
      }
      Pop();
      return read;
    }
    return false;
  }

  // Posts the read of [start, start + length) into the next free window;
  // false when there is no room for it.
  bool Post(uint32_t start, uint32_t length) {
    if (full()) return false;
    Window& window = windows_[(head_ + count_) % kWindows];
    if (window.bytes == nullptr) window.bytes = NewIoBuffer(kBufferSize);
    if (window.bytes == nullptr) return false;
    window.start = start;
    window.length = length;
    window.discarded = false;
    ++count_;
    std::unique_lock<std::mutex> lock(mutex_);
    window.state = State::kQueued;
    window.skip = false;
    ++toRead_;
    if (active_) return true;  // the job reads this one too
    active_ = true;
    lock.unlock();
    const uint64_t number = pipeline_.Post([this](Pipeline::Call call) { Run(call); }, Pipeline::Helpers::kItsWaiter,
                                           Pipeline::Lane::kFirst);
    lock.lock();
    if (number != 0) {
      number_ = number;
    } else {
      FailQueuedLocked();  // the caller reads them itself
      active_ = false;
    }
    return true;
  }

  // A write into [position, position + count): the windows it reaches into
  // no longer hold the content.
  void Discard(uint32_t position, uint32_t count) {
    const uint64_t end = static_cast<uint64_t>(position) + count;
    for (size_t k = 0; k < count_; ++k) {
      Window& window = windows_[(head_ + k) % kWindows];
      if (window.start < end && position < static_cast<uint64_t>(window.start) + window.length) window.discarded = true;
    }
  }

 private:
  enum class State { kQueued, kReading, kRead, kFailed };
  // `state` and `skip` are under the mutex, the rest are the caller's.
  struct Window {
    IoBuffer bytes;
    uint32_t start = 0;
    uint32_t length = 0;
    bool discarded = false;
    bool skip = false;  // nobody wants it: fail it unread
    State state = State::kFailed;
  };

  // The job: reads the next window posted until none is left.
  void Run(Pipeline::Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (call == Pipeline::Call::kRun && toRead_ > 0) {
      Window& window = windows_[next_];
      if (!window.skip) {
        window.state = State::kReading;
        lock.unlock();
        const bool read = !WorkerFaults::ShouldFail(FaultKind::kFileRead) && ReadAll(window);
        lock.lock();
        window.state = read ? State::kRead : State::kFailed;
      } else {
        window.state = State::kFailed;
      }
      next_ = (next_ + 1) % kWindows;
      --toRead_;
      done_.notify_all();
    }
    FailQueuedLocked();
    active_ = false;
    done_.notify_all();
  }

  void FailQueuedLocked() {
    for (; toRead_ > 0; --toRead_, next_ = (next_ + 1) % kWindows) windows_[next_].state = State::kFailed;
  }

  // The window's bytes from the file, zeros past its end; false on an error.
  bool ReadAll(Window& window) const {
    uint32_t done = 0;
    while (done < window.length) {
      const ssize_t n =
          ::pread(fd_, window.bytes.get() + done, window.length - done, static_cast<off_t>(window.start) + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    std::memset(window.bytes.get() + done, 0, window.length - done);
    return true;
  }

  // Waits until the window is read or failed: runs the job here when no
  // worker has started it (`help`), or has it skipped. True when read.
  bool Finish(Window& window, bool help) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!help && window.state == State::kQueued) window.skip = true;
    while (window.state == State::kQueued || window.state == State::kReading) {
      if (active_ && helped_ != number_) {
        helped_ = number_;
        const uint64_t number = number_;
        lock.unlock();
        if (help) {
          pipeline_.Help(number);
        } else {
          pipeline_.Cancel(number);
        }
        lock.lock();
        continue;
      }
      done_.wait(lock);
    }
    return window.state == State::kRead;
  }

  // The oldest window goes, once the job is past it.
  void Pop() {
    Finish(windows_[head_], false);
    head_ = (head_ + 1) % kWindows;
    --count_;
  }

  Pipeline& pipeline_;
  const int fd_;
  std::array<Window, kWindows> windows_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t head_ = 0;      // the oldest window posted (the caller's)
  size_t count_ = 0;     // windows posted and not taken (the caller's)
  size_t next_ = 0;      // the next window the job reads
  size_t toRead_ = 0;    // windows posted and not yet read
  bool active_ = false;  // a job is posted and has not ended
  uint64_t number_ = 0;  // its number in the pipeline
  uint64_t helped_ = 0;  // the job last helped with or cancelled, tried once
};

FileStream* FileStream::New(Accounting& accounting, FaultPlan& faults, std::string path) {
  return new (std::nothrow) FileStream(accounting, faults, std::move(path));
}

FileStream::FileStream(Accounting& accounting, FaultPlan& faults, std::string path)
    : StreamBase(accounting, faults), path_(std::move(path)) {}

FileStream::~FileStream() {
  // Nobody is left to hear a failure here; Close, or ending a hold, reports
  // it to those who ask.
  ahead_.reset();
  WritePending();
  behind_.reset();
}

tav::Result FileStream::Fail(const char* what, int error) {
  try {
    lastError_ = path_ + ": " + what + ": " + std::strerror(error);
  } catch (const std::bad_alloc&) {
    lastError_.clear();
  }
  return tav::kErrFileIo;
}

tav::Result FileStream::FailSize() {
  try {
    lastError_ = path_ + ": larger than " + std::to_string(kMaxSize) + " bytes, more than a stream can address";
  } catch (const std::bad_alloc&) {
    lastError_.clear();
  }
  return tav::kErrFileIo;
}

bool FileStream::EnsureBuffers() {
  if (window_ == nullptr) window_ = NewIoBuffer(kBufferSize);
  if (pending_ == nullptr) pending_ = NewIoBuffer(kBufferSize);
  return window_ != nullptr && pending_ != nullptr;
}

tav::Result FileStream::Acquire(bool write) {
  if (fd_.valid() && (writable_ || !write)) return tav::kOk;
  const int flags = write ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  int opened = -1;
  do {
    opened = ::open(path_.c_str(), flags, 0666);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    const int error = errno;
    Fail("cannot open", error);
    return DeniedAccess(error) ? tav::kErrStreamNoAccess : tav::kErrFileIo;
  }
  FileDescriptor fd(opened);
  struct stat info {};
  tav::Result r = tav::kOk;
  if (::fstat(fd.get(), &info) != 0) {
    r = Fail("cannot read its status", errno);
  } else if (!S_ISREG(info.st_mode)) {
    r = Fail("cannot open", S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  } else if (static_cast<uint64_t>(info.st_size) > kMaxSize) {
    r = FailSize();
  }
  if (r != tav::kOk) return r;
  // A read-only descriptor being replaced has nothing pending.
  ahead_.reset();  // its jobs read the descriptor being replaced
  fd_.Reset(fd.Release());
  writable_ = write;
  size_ = static_cast<uint32_t>(info.st_size);
  return tav::kOk;
}

tav::Result FileStream::StoredSize(uint32_t* size) {
  if (fd_.valid()) {
    *size = size_;
    return tav::kOk;
  }
  // Not opened yet: the file as it is on disk; a missing one is empty.
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      *size = 0;
      return tav::kOk;
    }
    return Fail("cannot read its status", errno);
  }
  if (!S_ISREG(info.st_mode)) return Fail("cannot read its size", S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  if (static_cast<uint64_t>(info.st_size) > kMaxSize) return FailSize();
  *size = static_cast<uint32_t>(info.st_size);
  return tav::kOk;
}

tav::Result FileStream::ReadThrough(uint32_t position, uint8_t* buffer, uint32_t count) {
  // Taken before the file is read: a buffer written meanwhile is laid over
  // again with the same bytes, one written before is in the file.
  const Behind::Waiting waiting = behind_ != nullptr ? behind_->Snapshot() : Behind::Waiting{};
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_.get(), buffer + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot read", errno);
    }
    // The file ends early only where a write waits in the buffer behind a
    // gap; the gap reads as zeros.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  std::memset(buffer + done, 0, count - done);
  if (behind_ != nullptr) behind_->Overlay(waiting, position, buffer, count);
  const uint64_t begin = std::max<uint64_t>(position, pendingStart_);
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(position) + count,
                                          static_cast<uint64_t>(pendingStart_) + pendingLength_);
  if (begin < end) std::memcpy(buffer + (begin - position), pending_.get() + (begin - pendingStart_), end - begin);
  return tav::kOk;
}

tav::Result FileStream::WriteFully(uint32_t position, const uint8_t* buffer, uint32_t count) {
  // Behind the caller, copied through the write buffer, once the writes go
  // there; the write buffer is empty here.
  const bool behind = behind_ != nullptr || (pipeline_ != nullptr && !pipeline_->inlineMode() && !behindFailed_);
  uint32_t done = 0;
  while (behind && done < count) {
    if (!EnsureBuffers()) return tav::kErrOutOfMemory;
    const uint32_t n = std::min<uint32_t>(count - done, kBufferSize);
    pendingStart_ = position + done;
    pendingLength_ = n;
    std::memcpy(pending_.get(), buffer + done, n);
    tav::Result r = tav::kOk;
    const bool handed = WriteBehind(&r);
    // A write that failed leaves nothing waiting, as on the caller's thread.
    pendingLength_ = 0;
    if (!handed) break;
    if (r != tav::kOk) return r;
    done += n;
  }
  if (done == count) return tav::kOk;
  if (const tav::Result r = Drain(); r != tav::kOk) return r;
  if (const int error = WriteAll(fd_.get(), writes_, position + done, buffer + done, count - done); error != 0) {
    return Fail("cannot write", error);
  }
  return tav::kOk;
}

void FileStream::PatchWindow(uint32_t position, const uint8_t* data, uint32_t count) {
  const uint64_t begin = std::max<uint64_t>(position, windowStart_);
  const uint64_t end =
      std::min<uint64_t>(static_cast<uint64_t>(position) + count, static_cast<uint64_t>(windowStart_) + windowLength_);
  if (begin < end) std::memcpy(window_.get() + (begin - windowStart_), data + (begin - position), end - begin);
}

tav::Result FileStream::ReadAt(uint32_t position, void* buffer, uint32_t count) {
  if (!read_ && phases::Enabled()) {
    read_ = true;
    phases::Mark("first read back");
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = static_cast<uint64_t>(position) + count;
  if (position >= windowStart_ && end <= static_cast<uint64_t>(windowStart_) + windowLength_) {
    std::memcpy(out, window_.get() + (position - windowStart_), count);
    return tav::kOk;
  }
  if (count >= kBufferSize) return ReadThrough(position, out, count);
  if (!EnsureBuffers()) return tav::kErrOutOfMemory;
  // A refill where the last window ended reads on sequentially: the next
  // windows are read ahead.
  const bool sequential = windowLength_ > 0 && position == windowStart_ + windowLength_;
  uint32_t length = 0;
  windowLength_ = 0;
  if (ahead_ == nullptr || !ahead_->Take(position, &window_, &length)) {
    length = static_cast<uint32_t>(std::min<uint64_t>(kBufferSize, size_ - position));
    if (const tav::Result r = ReadThrough(position, window_.get(), length); r != tav::kOk) return r;
  }
  windowStart_ = position;
  windowLength_ = length;
  std::memcpy(out, window_.get(), count);
  if (sequential) ReadAhead();
  return tav::kOk;
}

void FileStream::ReadAhead() {
  if (ahead_ == nullptr) {
    if (pipeline_ == nullptr || pipeline_->inlineMode() || aheadFailed_) return;
    ahead_.reset(new (std::nothrow) Ahead(*pipeline_, fd_.get()));
    if (ahead_ == nullptr) {
      aheadFailed_ = true;
      return;
    }
  }
  uint32_t next = ahead_->count() > 0 ? ahead_->end() : windowStart_ + windowLength_;
  while (!ahead_->full() && next < size_) {
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(kBufferSize, size_ - next));
    // Only bytes already in the file: none a write still holds.
    const uint64_t end = static_cast<uint64_t>(next) + length;
    const bool pending =
        pendingLength_ > 0 && pendingStart_ < end && next < static_cast<uint64_t>(pendingStart_) + pendingLength_;
    if (pending || (behind_ != nullptr && behind_->Overlaps(next, length))) return;
    if (!ahead_->Post(next, length)) return;
    next += length;
  }
}

tav::Result FileStream::WriteAt(uint32_t position, const void* buffer, uint32_t count) {
  const auto* data = static_cast<const uint8_t*>(buffer);
  const uint64_t end = static_cast<uint64_t>(position) + count;
  if (!overwrote_ && position < size_ && phases::Enabled()) {
    overwrote_ = true;
    phases::Mark("first overwrite");
  }
  if (count >= kBufferSize) {
    if (const tav::Result r = WritePending(false); r != tav::kOk) return r;
    if (const tav::Result r = WriteFully(position, data, count); r != tav::kOk) return r;
  } else {
    if (!EnsureBuffers()) return tav::kErrOutOfMemory;
    const uint64_t pendingEnd = static_cast<uint64_t>(pendingStart_) + pendingLength_;
    const bool joins = pendingLength_ > 0 && position >= pendingStart_ && position <= pendingEnd &&
                       end <= static_cast<uint64_t>(pendingStart_) + kBufferSize;
    if (!joins) {
      if (const tav::Result r = WritePending(false); r != tav::kOk) return r;
      // A buffer handed behind the caller came back as a free one, or none.
      if (!EnsureBuffers()) return tav::kErrOutOfMemory;
      pendingStart_ = position;
    }
    std::memcpy(pending_.get() + (position - pendingStart_), data, count);
    pendingLength_ = std::max(pendingLength_, static_cast<uint32_t>(end - pendingStart_));
  }
  PatchWindow(position, data, count);
  if (ahead_ != nullptr) ahead_->Discard(position, count);
  size_ = std::max(size_, static_cast<uint32_t>(end));
  return tav::kOk;
}

tav::Result FileStream::Resize(uint32_t size) {
  if (read_ && phases::Enabled()) phases::Mark("resized after read");
  ahead_.reset();
  if (const tav::Result r = WritePending(); r != tav::kOk) return r;
  int result = 0;
  do {
    result = ::ftruncate(fd_.get(), static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail("cannot resize", errno);
  size_ = size;
  windowLength_ = windowStart_ >= size ? 0 : std::min(windowLength_, size - windowStart_);
  return tav::kOk;
}

tav::Result FileStream::HoldWrites(bool hold) {
  holding_ = hold;
  return hold ? tav::kOk : WritePending();
}

tav::Result FileStream::FlushStored() { return holding_ ? tav::kOk : WritePending(); }

tav::Result FileStream::WritePending(bool reach) {
  if (pendingLength_ > 0) {
    tav::Result r = tav::kOk;
    if (!WriteBehind(&r)) {
      if (const tav::Result e = Drain(); e != tav::kOk) return e;
      if (const int error = WriteAll(fd_.get(), writes_, pendingStart_, pending_.get(), pendingLength_); error != 0) {
        return Fail("cannot write", error);
      }
      pendingLength_ = 0;
    }
    if (r != tav::kOk) return r;
  }
  return reach ? Drain() : tav::kOk;
}

bool FileStream::WriteBehind(tav::Result* r) {
  *r = tav::kOk;
  if (behind_ == nullptr) {
    // A small file stays on the caller's thread: the jobs start on the
    // first full buffer.
    if (pipeline_ == nullptr || pipeline_->inlineMode() || behindFailed_ || pendingLength_ < kBufferSize) {
      return false;
    }
    behind_.reset(new (std::nothrow) Behind(*pipeline_, fd_.get(), writes_));
    if (behind_ == nullptr) {
      behindFailed_ = true;
      return false;
    }
  }
  if (const int error = behind_->Reserve(); error != 0) {
    *r = Fail("cannot write", error);
    return true;
  }
  const int error = behind_->HandOver(&pending_, pendingStart_, pendingLength_);
  // Handed over either way: a failed write there is retried by the next wait.
  pendingLength_ = 0;
  if (error != 0) *r = Fail("cannot write", error);
  return true;
}

tav::Result FileStream::Drain() {
  if (behind_ == nullptr) return tav::kOk;
  if (const int error = behind_->Drain(); error != 0) return Fail("cannot write", error);
  return tav::kOk;
}

}  // namespace hostkit
