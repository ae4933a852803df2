// Chunk sources that read from a file on disk when asked.
//
// A movie read from disk keeps one FileSource over the whole file, opened
// once, and one SliceSource per chunk over the range of its data; nothing is
// read until a source is asked for bytes. Not safe for concurrent use: the
// sources of one file share one descriptor and one read-ahead window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostkit/movie/chunk_source.h"

namespace hostkit {

// An open file descriptor, closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (with errno set) when the close reports an error, as
  // a write the system had buffered may.
  bool Close();
  // Hands the descriptor over: this one closes nothing any more.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class FileSource final : public ChunkSource {
 public:
  // Small reads are served from a window of this many bytes read ahead;
  // larger ones go straight to the file.
  static constexpr uint32_t kWindowSize = 64 * 1024;

  // Opens `path` for reading. kErrFileIo when it cannot be opened or is not
  // a regular file; kErrBadData when it is larger than a source can be
  // (4 GiB - 1 bytes). `error` gets one line naming the path; *out is null
  // on failure.
  static tav::Result Open(const std::string& path, std::shared_ptr<FileSource>* out, std::string* error);

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // The file's size when it was opened.
  uint32_t size() const override { return size_; }
  // kErrFileIo when the system call fails or the file has become shorter.
  tav::Result Read(uint32_t offset, void* dest, uint32_t n) override;

  const std::string& path() const { return path_; }
  // True when `path` names the file this source reads (the same device and
  // inode), whatever the spelling of the path.
  bool IsFileAt(const std::string& path) const;
  // The number of read system calls so far.
  uint64_t reads() const { return reads_; }

 private:
  FileSource(std::string path, int fd, uint32_t size, uint64_t device, uint64_t inode)
      : path_(std::move(path)), fd_(fd), size_(size), device_(device), inode_(inode) {}
  // Reads exactly `n` bytes at `offset` from the file.
  tav::Result ReadFully(uint32_t offset, uint8_t* dest, uint32_t n);

  std::string path_;
  FileDescriptor fd_;
  uint32_t size_;
  uint64_t device_;
  uint64_t inode_;
  uint64_t reads_ = 0;
  // The bytes at [windowStart_, windowStart_ + windowLength_); allocated on
  // the first small read.
  std::unique_ptr<uint8_t[]> window_;
  uint32_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
};

// `size` bytes of another source from `start` on; the other source is
// shared.
class SliceSource final : public ChunkSource {
 public:
  // The range must lie within `base`.
  SliceSource(std::shared_ptr<ChunkSource> base, uint32_t start, uint32_t size)
      : base_(std::move(base)), start_(start), size_(size) {}

  uint32_t size() const override { return size_; }
  tav::Result Read(uint32_t offset, void* dest, uint32_t n) override;

  const std::shared_ptr<ChunkSource>& base() const { return base_; }
  uint32_t start() const { return start_; }

 private:
  std::shared_ptr<ChunkSource> base_;
  uint32_t start_;
  uint32_t size_;
};

}  // namespace hostkit
