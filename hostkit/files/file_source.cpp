/*
 * Serves ranges of one regular file with pread, which takes its offset from the call, so no file
 * position is shared. Open fixes the size that bounds later reads. Read sends large requests to
 * ReadFully and small ones through the window, which it alone changes. ReadShared has its own loop
 * and leaves the counters and the error record alone, so lastError tells only of failures in
 * ReadFully.
 */
#include "hostkit/files/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "hostkit/memory/accounting.h"

namespace hostkit {

tav::Result FileSource::Open(const std::string& path, std::shared_ptr<FileSource>* out, std::string* error) {
  out->reset();
  const auto fail = [&](tav::Result r, const std::string& what) {
    if (error != nullptr) *error = path + ": " + what;
    return r;
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(tav::kErrFileIo, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  // Asks the descriptor, not the path, so the type, size and inode are those of the file opened
  // even if the path now names another.
  if (::fstat(fd.get(), &st) != 0) {
    return fail(tav::kErrFileIo, std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(tav::kErrFileIo, S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
  }
  out->reset(new (std::nothrow) FileSource(path, fd.get(), static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino));
  if (*out == nullptr) return fail(tav::kErrOutOfMemory, "out of memory");
  // The new source owns the descriptor from here, so this guard must let go or it would be closed
  // twice. Had the allocation failed, the guard would have closed it.
  fd.Release();
  return tav::kOk;
}

std::string FileSource::lastError() const {
  const std::lock_guard<std::mutex> lock(failureMutex_);
  const std::string at = std::to_string(failedAt_);
  if (failure_ == 0) return path_ + ": file ended early at " + at;
  return path_ + ": read failed at " + at + ": " + std::strerror(failure_);
}

bool FileSource::IsFileAt(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

tav::Result FileSource::ReadFully(uint64_t offset, uint8_t* dest, size_t n) {
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (n > 0) {
    reads_.fetch_add(1, std::memory_order_relaxed);
    const ssize_t got = ::pread(fd_.get(), dest, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero bytes: the file became shorter since it was opened.
      const int failure = got < 0 ? errno : 0;
      // errno was saved before this lock, which might change it. The offset recorded is where
      // reading stopped, not where the request began.
      const std::lock_guard<std::mutex> lock(failureMutex_);
      failedAt_ = offset;
      failure_ = failure;
      return tav::kErrFileIo;
    }
    bytesRead_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    dest += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return tav::kOk;
}

tav::Result FileSource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (WorkerFaults::ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  auto* out = static_cast<uint8_t*>(dest);
  while (n > 0) {
    const ssize_t got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return tav::kErrFileIo;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return tav::kOk;
}

tav::Result FileSource::ReadDirect(uint64_t offset, void* dest, size_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  return ReadFully(offset, static_cast<uint8_t*>(dest), n);
}

tav::Result FileSource::Read(uint64_t offset, void* dest, size_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n == 0) return tav::kOk;
  auto* out = static_cast<uint8_t*>(dest);
  // A request this large would gain nothing from the window, which stays as it was.
  if (n >= kWindowSize) return ReadFully(offset, out, n);
  // With an empty window this is false, because n is at least 1 here.
  const bool inWindow = offset >= windowStart_ && offset + n <= windowStart_ + windowLength_;
  if (!inWindow) {
    if (window_ == nullptr) {
      window_.reset(new (std::nothrow) uint8_t[kWindowSize]);
      if (window_ == nullptr) return ReadFully(offset, out, n);
    }
    // Twice as far as the reads the last window served reached, so reads
    // along the file soon fill whole windows; a read within a window of the
    // last start reads at least kMinimumWindow (records close together), one
    // further away little more than its own bytes (the headers of large
    // chunks, one after another). The first read fills a whole window.
    const bool near = offset >= windowStart_ && offset - windowStart_ + n <= kWindowSize;
    // For example, a first read of 16 bytes at 0 fills 64 KB and reaches 16. A read of 16 bytes at
    // 100000 is far away and fetches 32; the next, at 100032, is near and fetches 4096.
    const uint64_t reach = std::max<uint64_t>(n, 2 * windowReach_);
    const uint64_t ahead = windowLength_ == 0 ? kWindowSize : near ? std::max<uint64_t>(reach, kMinimumWindow) : reach;
    // Never less than n: n is below kWindowSize, ahead is at least n, and the range was checked
    // against the file's size.
    const auto length = static_cast<size_t>(std::min({ahead, uint64_t{kWindowSize}, size_ - offset}));
    // Emptied before the read, which may overwrite part of the buffer and then fail; stale bytes
    // would otherwise be served as valid. After a failure the next small read tries a whole window
    // again.
    windowLength_ = 0;
    if (const tav::Result r = ReadFully(offset, window_.get(), length); r != tav::kOk) return r;
    windowStart_ = offset;
    windowLength_ = length;
    windowReach_ = 0;
  }
  // Measured from the window's start, so the next window grows with how much of this one was used,
  // not with how much was fetched.
  windowReach_ = std::max<uint64_t>(windowReach_, offset + n - windowStart_);
  std::memcpy(out, window_.get() + (offset - windowStart_), n);
  return tav::kOk;
}

}  // namespace hostkit
