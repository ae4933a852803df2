// The bytes of one chunk, read piecewise. The movie model keeps only a source
// per chunk, never the bytes themselves: a file reader serves them from disk,
// a builder from memory or from a generator, so a movie larger than memory
// costs only its map and its small structures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "module/host/tav_types.h"

namespace hostkit {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual uint32_t size() const = 0;
  // Copies `n` bytes at `offset` to `dest`. kErrBadParameter for a range
  // past size(); kErrFileIo (or the storage's own code) when the bytes
  // cannot be had. Not const: a source may keep a read-ahead window.
  virtual tav::Result Read(uint32_t offset, void* dest, uint32_t n) = 0;
};

// Bytes held in memory, owned by the source.
class MemorySource final : public ChunkSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes);
  uint32_t size() const override { return static_cast<uint32_t>(bytes_.size()); }
  tav::Result Read(uint32_t offset, void* dest, uint32_t n) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes computed when they are read; nothing is held, so a benchmark can
// offer hundreds of megabytes.
class GeneratedSource final : public ChunkSource {
 public:
  // Fills `dest` with the `n` bytes that start at `offset`.
  using Generator = std::function<void(uint32_t offset, uint8_t* dest, uint32_t n)>;
  GeneratedSource(uint32_t size, Generator generator) : size_(size), generator_(std::move(generator)) {}

  // Bytes that look random (they do not compress) and depend only on the
  // seed and the offset: byte i is PatternByte(seed, i).
  static std::shared_ptr<GeneratedSource> Pattern(uint32_t size, uint32_t seed);
  static uint8_t PatternByte(uint32_t seed, uint32_t offset);

  uint32_t size() const override { return size_; }
  tav::Result Read(uint32_t offset, void* dest, uint32_t n) override;

 private:
  uint32_t size_;
  Generator generator_;
};

// Pieces one after another, each either bytes of its own or another source;
// the image of a whole movie file is one of these.
class ConcatSource final : public ChunkSource {
 public:
  void AppendBytes(const uint8_t* bytes, uint32_t n);
  void AppendSource(std::shared_ptr<ChunkSource> source);
  // False when the pieces would pass 4 GiB - 1 bytes.
  bool fits() const { return total_ <= UINT32_MAX; }

  uint32_t size() const override { return static_cast<uint32_t>(total_); }
  tav::Result Read(uint32_t offset, void* dest, uint32_t n) override;

 private:
  struct Piece {
    uint64_t start;
    std::vector<uint8_t> bytes;           // when source is null
    std::shared_ptr<ChunkSource> source;  // else
    uint64_t size() const { return source != nullptr ? source->size() : bytes.size(); }
  };
  std::vector<Piece> pieces_;
  uint64_t total_ = 0;
};

// One index of a movie's memory map: a chunk in use (tag and data) or an
// unused index ("free", no data).
struct Chunk {
  tav::Tag tag = tav::MakeTag("free");
  bool used = false;
  std::shared_ptr<ChunkSource> data;  // null for an unused index; may be null for an empty chunk

  uint32_t size() const { return data != nullptr ? data->size() : 0; }

  static Chunk Unused() { return Chunk{}; }
  static Chunk Of(tav::Tag tag, std::shared_ptr<ChunkSource> data) { return Chunk{tag, true, std::move(data)}; }
  static Chunk Of(tav::Tag tag, std::vector<uint8_t> bytes) {
    return Of(tag, std::make_shared<MemorySource>(std::move(bytes)));
  }
};

// Reads a whole chunk into memory (for the small structures); the result of
// the source's Read.
tav::Result ReadWholeChunk(const Chunk& chunk, std::vector<uint8_t>* bytes);

}  // namespace hostkit
