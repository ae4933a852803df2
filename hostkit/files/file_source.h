// A byte source that reads a file on disk when asked.
//
// A movie read from disk keeps one FileSource over the whole file, opened
// once, and one SliceSource per chunk over the range of its data; the
// container reader keeps one over the container. Nothing is read until the
// source is asked for bytes. Read is not safe for concurrent use: the slices of
// one file share its descriptor and its read-ahead window; ReadShared is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hostkit/files/byte_source.h"
#include "hostkit/files/file_descriptor.h"

namespace hostkit {

class FileSource final : public ByteSource {
 public:
  // Small reads are served from a window of up to this many bytes read
  // ahead; larger ones go straight to the file. A window is filled twice as
  // far as the reads the last one served reached (at least kMinimumWindow
  // for a read close to the last window), so reads along the file soon fill
  // whole windows, while reads that jump from one place to the next (the
  // member records and chunk headers between large chunks) read little more
  // than their own bytes.
  static constexpr size_t kWindowSize = 64 * 1024;
  static constexpr size_t kMinimumWindow = 4 * 1024;

  // Opens `path` for reading. kErrFileIo when it cannot be opened or is not
  // a regular file, kErrOutOfMemory; `error` gets one line naming the path.
  // *out is null on failure.
  static tav::Result Open(const std::string& path, std::shared_ptr<FileSource>* out, std::string* error);

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // The file's size when it was opened.
  uint64_t size() const override { return size_; }
  // kErrFileIo when the system call fails or the file has become shorter.
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  // "PATH: read failed at OFFSET: REASON" or "PATH: file ended early at
  // OFFSET".
  std::string lastError() const override;
  // Straight from the file with pread, no window: safe on several threads.
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;
  // Exactly these bytes with one read, no window, for a caller that plans
  // its reads itself (a movie's chunk headers); counted, and failing, as
  // Read does. Safe on several threads at once.
  tav::Result ReadDirect(uint64_t offset, void* dest, size_t n);

  const std::string& path() const { return path_; }
  // True when `path` names the file this source reads (the same device and
  // inode), whatever the spelling of the path.
  bool IsFileAt(const std::string& path) const;
  // The number of read system calls so far, and the bytes they read.
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

 private:
  FileSource(std::string path, int fd, uint64_t size, uint64_t device, uint64_t inode)
      : path_(std::move(path)), fd_(fd), size_(size), device_(device), inode_(inode) {}
  // Reads exactly `n` bytes at `offset` from the file.
  tav::Result ReadFully(uint64_t offset, uint8_t* dest, size_t n);

  std::string path_;
  FileDescriptor fd_;
  uint64_t size_;
  uint64_t device_;
  uint64_t inode_;
  // Counted from every thread that reads with ReadDirect.
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> bytesRead_{0};
  // The last failing read: where, and the system's error (0: the file ended
  // early). Kept as numbers, so a failing read allocates nothing.
  mutable std::mutex failureMutex_;
  uint64_t failedAt_ = 0;
  int failure_ = 0;
  // The bytes at [windowStart_, windowStart_ + windowLength_); allocated on
  // the first small read.
  std::unique_ptr<uint8_t[]> window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
  // From windowStart_ to the end of the furthest read the window served.
  uint64_t windowReach_ = 0;
};

}  // namespace hostkit
