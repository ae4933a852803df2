/*
 * Serves exact byte ranges from a vector, a borrowed span, part of another source or an open file.
 * Each Read first checks its range against the source's own size, so a bad range gives BadData
 * before a byte is copied. A slice then shifts the offset and hands the read to the source it
 * wraps. A file keeps one read-ahead window between calls, so reading it changes the object.
 */
#include "container/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace container {

namespace {

// Checks a range against a size without overflowing.
bool InRange(uint64_t offset, uint64_t count, uint64_t size) { return offset <= size && count <= size - offset; }

Status PastEnd(uint64_t offset, size_t count, uint64_t size) {
  return Status::BadData("read of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
                         " runs past the end (" + std::to_string(size) + " bytes)");
}

}  // namespace

Status MemorySource::Read(uint64_t offset, void* buffer, size_t count) {
  if (!InRange(offset, count, bytes_.size())) return PastEnd(offset, count, bytes_.size());
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (count != 0) std::memcpy(buffer, bytes_.data() + offset, count);
  return Status::Ok();
}

Status SpanSource::Read(uint64_t offset, void* buffer, size_t count) {
  if (!InRange(offset, count, bytes_.size())) return PastEnd(offset, count, bytes_.size());
  if (count != 0) std::memcpy(buffer, bytes_.data() + offset, count);
  return Status::Ok();
}

Status SliceSource::Make(std::unique_ptr<Source> inner, uint64_t offset, uint64_t length,
                         std::unique_ptr<Source>* out) {
  out->reset();
  // Read later adds offset_ to its own offset; that sum cannot wrap because the slice is known to
  // fit here. An empty slice right at the end passes, such as length 0 at offset 100 of 100 bytes.
  if (!InRange(offset, length, inner->size())) {
    return Status::BadParameter("slice of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                                " runs past the end (" + std::to_string(inner->size()) + " bytes)");
  }
  out->reset(new SliceSource(std::move(inner), offset, length));
  return Status::Ok();
}

Status SliceSource::Read(uint64_t offset, void* buffer, size_t count) {
  if (!InRange(offset, count, length_)) return PastEnd(offset, count, length_);
  return inner_->Read(offset_ + offset, buffer, count);
}

Status FileSource::Open(const std::string& path, std::unique_ptr<FileSource>* out) {
  out->reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::FileIo(path + ": cannot open: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string reason = S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file";
    ::close(fd);
    return Status::FileIo(path + ": " + reason);
  }
  out->reset(new FileSource(fd, static_cast<uint64_t>(st.st_size), path));
  return Status::Ok();
}

FileSource::FileSource(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}

FileSource::~FileSource() { ::close(fd_); }

Status FileSource::ReadFile(uint64_t offset, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  // pread may return fewer bytes than asked for, so the loop advances by what it got until nothing
  // is left.
  while (count > 0) {
    const ssize_t got = ::pread(fd_, p, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return Status::FileIo(path_ + ": read failed at " + std::to_string(offset) + ": " + std::strerror(errno));
    // The range was checked against the size taken in Open, so the file has become shorter since.
    if (got == 0) return Status::FileIo(path_ + ": file ended early at " + std::to_string(offset));
    p += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return Status::Ok();
}

Status FileSource::Read(uint64_t offset, void* buffer, size_t count) {
  if (!InRange(offset, count, size_)) return PastEnd(offset, count, size_);
  if (count == 0) return Status::Ok();
  if (count >= kWindow) return ReadFile(offset, buffer, count);
  // The window serves a read only when it covers all of it; a partial overlap refills from the
  // read's own offset.
  if (offset < windowStart_ || offset + count > windowStart_ + windowLength_) {
    const uint64_t left = size_ - offset;
    // With 1,000 bytes left in the file, a 10-byte read fetches 1,000. The length is never below
    // count, which is under kWindow and within what is left.
    const size_t length = left < kWindow ? static_cast<size_t>(left) : kWindow;
    window_.resize(kWindow);
    // Emptied first, so a failed read that overwrote part of window_ cannot leave the old range
    // looking valid.
    windowLength_ = 0;
    if (Status s = ReadFile(offset, window_.data(), length); !s) return s;
    windowStart_ = offset;
    windowLength_ = length;
  }
  std::memcpy(buffer, window_.data() + (offset - windowStart_), count);
  return Status::Ok();
}

}  // namespace container
