#include "hostkit/files/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "hostkit/threads/phase_account.h"

namespace hostkit {

namespace {

constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

bool DeniedAccess(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

FileStream* FileStream::New(Accounting& accounting, FaultPlan& faults, std::string path) {
  return new (std::nothrow) FileStream(accounting, faults, std::move(path));
}

FileStream::FileStream(Accounting& accounting, FaultPlan& faults, std::string path)
    : StreamBase(accounting, faults), path_(std::move(path)) {}

FileStream::~FileStream() {
  // Nobody is left to hear a failure here; Close, or ending a hold, reports
  // it to those who ask.
  WritePending();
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
  const uint64_t begin = std::max<uint64_t>(position, pendingStart_);
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(position) + count,
                                          static_cast<uint64_t>(pendingStart_) + pendingLength_);
  if (begin < end) std::memcpy(buffer + (begin - position), pending_.get() + (begin - pendingStart_), end - begin);
  return tav::kOk;
}

tav::Result FileStream::WriteFully(uint32_t position, const uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ++writes_;
    const ssize_t n = ::pwrite(fd_.get(), buffer + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot write", errno);
    }
    if (n == 0) return Fail("cannot write", ENOSPC);
    done += static_cast<uint32_t>(n);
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
  const auto length = static_cast<uint32_t>(std::min<uint64_t>(kBufferSize, size_ - position));
  windowLength_ = 0;
  if (const tav::Result r = ReadThrough(position, window_.get(), length); r != tav::kOk) return r;
  windowStart_ = position;
  windowLength_ = length;
  std::memcpy(out, window_.get(), count);
  return tav::kOk;
}

tav::Result FileStream::WriteAt(uint32_t position, const void* buffer, uint32_t count) {
  const auto* data = static_cast<const uint8_t*>(buffer);
  const uint64_t end = static_cast<uint64_t>(position) + count;
  if (!overwrote_ && position < size_ && phases::Enabled()) {
    overwrote_ = true;
    phases::Mark("first overwrite");
  }
  if (count >= kBufferSize) {
    if (const tav::Result r = WritePending(); r != tav::kOk) return r;
    if (const tav::Result r = WriteFully(position, data, count); r != tav::kOk) return r;
  } else {
    if (!EnsureBuffers()) return tav::kErrOutOfMemory;
    const uint64_t pendingEnd = static_cast<uint64_t>(pendingStart_) + pendingLength_;
    const bool joins = pendingLength_ > 0 && position >= pendingStart_ && position <= pendingEnd &&
                       end <= static_cast<uint64_t>(pendingStart_) + kBufferSize;
    if (!joins) {
      if (const tav::Result r = WritePending(); r != tav::kOk) return r;
      pendingStart_ = position;
    }
    std::memcpy(pending_.get() + (position - pendingStart_), data, count);
    pendingLength_ = std::max(pendingLength_, static_cast<uint32_t>(end - pendingStart_));
  }
  PatchWindow(position, data, count);
  size_ = std::max(size_, static_cast<uint32_t>(end));
  return tav::kOk;
}

tav::Result FileStream::Resize(uint32_t size) {
  if (read_ && phases::Enabled()) phases::Mark("resized after read");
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

tav::Result FileStream::WritePending() {
  if (pendingLength_ == 0) return tav::kOk;
  if (const tav::Result r = WriteFully(pendingStart_, pending_.get(), pendingLength_); r != tav::kOk) return r;
  pendingLength_ = 0;
  return tav::kOk;
}

}  // namespace hostkit
