/*
 * Serves byte ranges of an open file through pread, with one read-ahead window for small requests.
 * Open takes regular files whose size fits in 32 bits, and the size found there bounds later
 * reads. A request of kWindowSize or more goes straight to ReadFully; a smaller one is copied out
 * of the window, which is refilled from the requested offset on a miss. A slice checks its own
 * bounds and forwards to its base with its start added, so slices over one file share that window.
 */
#include "hostkit/movie/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace hostkit {

namespace {

// Adds in 64 bits: offset 0xFFFFFFFF with n = 2 would wrap to 1 in 32 bits and pass.
bool InRange(uint32_t offset, uint32_t n, uint32_t size) { return static_cast<uint64_t>(offset) + n <= size; }

}  // namespace

tav::Result FileSource::Open(const std::string& path, std::shared_ptr<FileSource>* out, std::string* error) {
  out->reset();
  const auto fail = [&](tav::Result r, const std::string& what) {
    if (error != nullptr) *error = path + ": " + what;
    return r;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(tav::kErrFileIo, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st{};
  std::string problem;
  tav::Result result = tav::kOk;
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot be examined: ") + std::strerror(errno);
    result = tav::kErrFileIo;
  } else if (!S_ISREG(st.st_mode)) {
    problem = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file";
    result = tav::kErrFileIo;
  } else if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    problem = "chunk 0 \"RIFX\": the file is " + std::to_string(st.st_size) +
              " bytes; a movie file holds at most 4 GiB - 1 bytes (4294967295)";
    result = tav::kErrBadData;
  } else {
    out->reset(new (std::nothrow) FileSource(path, fd, static_cast<uint32_t>(st.st_size)));
    if (*out != nullptr) return tav::kOk;
    problem = "out of memory";
    result = tav::kErrOutOfMemory;
  }
  ::close(fd);
  return fail(result, problem);
}

FileSource::~FileSource() { ::close(fd_); }

tav::Result FileSource::ReadFully(uint32_t offset, uint8_t* dest, uint32_t n) {
  while (n > 0) {
    ++reads_;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t got = ::pread(fd_, dest, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes: the file became shorter since it was opened.
    if (got <= 0) return tav::kErrFileIo;
    dest += got;
    offset += static_cast<uint32_t>(got);
    n -= static_cast<uint32_t>(got);
  }
  return tav::kOk;
}

tav::Result FileSource::Read(uint32_t offset, void* dest, uint32_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n == 0) return tav::kOk;
  auto* out = static_cast<uint8_t*>(dest);
  if (n >= kWindowSize) return ReadFully(offset, out, n);
  const bool inWindow = offset >= windowStart_ && static_cast<uint64_t>(offset) + n <=
                                                      static_cast<uint64_t>(windowStart_) + windowLength_;
  if (!inWindow) {
    if (window_ == nullptr) {
      window_.reset(new (std::nothrow) uint8_t[kWindowSize]);
      if (window_ == nullptr) return ReadFully(offset, out, n);
    }
    // A failed refill may leave the buffer partly overwritten; with length 0 the old range no
    // longer matches a later read.
    windowLength_ = 0;
    // Cut at the end of the file: size 100000 and offset 90000 give 10000 bytes. The range check
    // above ensures that this still covers n.
    const uint32_t length = std::min<uint32_t>(kWindowSize, size_ - offset);
    if (const tav::Result r = ReadFully(offset, window_.get(), length); r != tav::kOk) return r;
    windowStart_ = offset;
    windowLength_ = length;
  }
  std::memcpy(out, window_.get() + (offset - windowStart_), n);
  return tav::kOk;
}

tav::Result SliceSource::Read(uint32_t offset, void* dest, uint32_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  return base_->Read(start_ + offset, dest, n);
}

}  // namespace hostkit
