// Random access to the bytes of a container or package. A reader asks only
// for the ranges it needs, so a container larger than memory can be read from
// a file: the header, the map and the initial load segment are small, and a
// chunk is read when it is expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "container/status.h"

namespace container {

class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `count` bytes at `offset` into `buffer`. A range that runs
  // past size() is kErrBadData; a failing read is kErrFileIo.
  virtual Status Read(uint64_t offset, void* buffer, size_t count) = 0;
};

// Bytes held in memory, owned by the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Status Read(uint64_t offset, void* buffer, size_t count) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes somebody else owns; they must outlive the source.
class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Status Read(uint64_t offset, void* buffer, size_t count) override;

 private:
  std::span<const uint8_t> bytes_;
};

// A range of another source, which it keeps: a container that begins after
// other bytes of a stream. kErrBadParameter for a range past its end.
class SliceSource final : public Source {
 public:
  static Status Make(std::unique_ptr<Source> inner, uint64_t offset, uint64_t length, std::unique_ptr<Source>* out);
  uint64_t size() const override { return length_; }
  Status Read(uint64_t offset, void* buffer, size_t count) override;

 private:
  SliceSource(std::unique_ptr<Source> inner, uint64_t offset, uint64_t length)
      : inner_(std::move(inner)), offset_(offset), length_(length) {}
  std::unique_ptr<Source> inner_;
  uint64_t offset_;
  uint64_t length_;
};

// A file opened for reading. Small reads are served from a read-ahead window
// so that walking a header byte by byte costs few system calls; large reads
// go to the file directly.
class FileSource final : public Source {
 public:
  // kErrFileIo with the path and the system's reason when it cannot be
  // opened or is not a regular file.
  static Status Open(const std::string& path, std::unique_ptr<FileSource>* out);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return size_; }
  Status Read(uint64_t offset, void* buffer, size_t count) override;

 private:
  FileSource(int fd, uint64_t size, std::string path);
  Status ReadFile(uint64_t offset, void* buffer, size_t count);

  static constexpr size_t kWindow = 64 * 1024;
  int fd_;
  uint64_t size_;
  std::string path_;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

}  // namespace container
