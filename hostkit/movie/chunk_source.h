// The bytes of one chunk, read piecewise. The movie model keeps only a source
// per chunk, never the bytes themselves: a file reader serves them from disk
// (a slice of the file's source), a builder from memory or from a generator,
// so a movie larger than memory costs only its map and its small structures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/files/byte_source.h"
#include "module/host/tav_types.h"

namespace hostkit {

// A chunk's bytes: a byte source of at most kMaxChunkSize bytes, the most a
// movie file's map can record.
using ChunkSource = ByteSource;
inline constexpr uint64_t kMaxChunkSize = UINT32_MAX;

// Bytes computed when they are read; nothing is held, so a benchmark can
// offer hundreds of megabytes.
class GeneratedSource final : public ChunkSource {
 public:
  // Fills `dest` with the `n` bytes that start at `offset`; called from
  // several threads at once when the host compresses on its workers.
  using Generator = std::function<void(uint32_t offset, uint8_t* dest, uint32_t n)>;
  GeneratedSource(uint32_t size, Generator generator) : size_(size), generator_(std::move(generator)) {}

  // Bytes that look random (they do not compress) and depend only on the
  // seed and the offset: byte i is PatternByte(seed, i).
  static std::shared_ptr<GeneratedSource> Pattern(uint32_t size, uint32_t seed);
  static uint8_t PatternByte(uint32_t seed, uint32_t offset);

  uint64_t size() const override { return size_; }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override { return ReadShared(offset, dest, n); }
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;

 private:
  uint32_t size_;
  Generator generator_;
};

// Parts one after another, each either bytes of its own or another source;
// the image of a whole movie file is one of these.
class ConcatSource final : public ChunkSource {
 public:
  void AppendBytes(const uint8_t* bytes, uint32_t n);
  void AppendSource(std::shared_ptr<ByteSource> source);

  uint64_t size() const override { return total_; }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;

 private:
  struct Part {
    uint64_t start;
    std::vector<uint8_t> bytes;          // when source is null
    std::shared_ptr<ByteSource> source;  // else
    uint64_t size() const { return source != nullptr ? source->size() : bytes.size(); }
  };
  std::vector<Part> parts_;
  uint64_t total_ = 0;
};

// The chunks of one movie file, each a range of the file, all in one array
// that the chunks' source pointers share (aliasing pointers): a movie of a
// million chunks costs one allocation for its sources, 24 bytes each.
// Offsets and sizes are a movie file's, 32-bit.
class FileChunks {
 public:
  class Slice final : public ChunkSource {
   public:
    Slice(ByteSource* file, uint32_t start, uint32_t size) : file_(file), start_(start), size_(size) {}
    uint64_t size() const override { return size_; }
    tav::Result Read(uint64_t offset, void* dest, size_t n) override;
    tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;
    std::string lastError() const override { return file_->lastError(); }

    const ByteSource& file() const { return *file_; }
    uint32_t start() const { return start_; }

   private:
    ByteSource* file_;  // owned by the FileChunks
    uint32_t start_;
    uint32_t size_;
  };

  // Room for `count` chunks of `file`; throws std::bad_alloc.
  static std::shared_ptr<FileChunks> New(std::shared_ptr<ByteSource> file, size_t count);
  // The source of `size` bytes at `start` in the file of `chunks`, which
  // the caller has checked lie in the file; at most `count` of them. The
  // source shares `chunks` (one count for every chunk of the file, taken
  // from the caller's pointer).
  static std::shared_ptr<ChunkSource> Add(const std::shared_ptr<FileChunks>& chunks, uint32_t start, uint32_t size);

 private:
  explicit FileChunks(std::shared_ptr<ByteSource> file) : file_(std::move(file)) {}

  std::shared_ptr<ByteSource> file_;
  std::vector<Slice> slices_;  // never grows past its first capacity
};

// One index of a movie's memory map: a chunk in use (tag and data) or an
// unused index ("free", no data).
struct Chunk {
  tav::Tag tag = tav::MakeTag("free");
  bool used = false;
  std::shared_ptr<ChunkSource> data;  // null for an unused index; may be null for an empty chunk

  uint32_t size() const { return data != nullptr ? static_cast<uint32_t>(data->size()) : 0; }

  static Chunk Unused() { return Chunk{}; }
  // Throws std::length_error for data of more than kMaxChunkSize bytes.
  static Chunk Of(tav::Tag tag, std::shared_ptr<ChunkSource> data);
  static Chunk Of(tav::Tag tag, std::vector<uint8_t> bytes) {
    return Of(tag, std::make_shared<MemorySource>(std::move(bytes)));
  }
};

// Readies the storage of a large array that is about to be filled: asks the
// system to back its whole 2 MiB pages with huge pages and, from 4 MiB on,
// has them faulted in (zeroed by the system) on a few threads at once.
// Opening a movie of a million chunks fills arrays of tens of megabytes,
// where taking their 4 KiB pages one fault at a time on one thread costs
// more than writing them. Only advice: nothing changes where the system
// declines.
void PrepareLargeArray(const void* data, size_t bytes);
// `v` made `n` copies of `value` in storage so readied.
template <class T>
void AssignLarge(std::vector<T>& v, size_t n, const T& value) {
  if (v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    PrepareLargeArray(v.data(), n * sizeof(T));
  }
  v.assign(n, value);
}

// Reads a whole chunk into memory (for the small structures); the result of
// the source's Read.
tav::Result ReadWholeChunk(const Chunk& chunk, std::vector<uint8_t>* bytes);

}  // namespace hostkit
