// The bytes of one chunk, read piecewise. The movie model keeps only a source
// per chunk, never the bytes themselves: a file reader serves them from disk
// (a slice of the file's source), a builder from memory or from a generator,
// so a movie larger than memory costs only its map and its small structures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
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

struct Chunk;

// Empties `chunks` as destroying them one by one would, with one change of
// a file's count of chunks for each run of chunks of the same file: a movie
// of millions of chunks is given up without an atomic operation for each.
void ReleaseChunks(std::vector<Chunk>& chunks) noexcept;

// The chunks of one movie file, each a range of the file, all in one
// aligned array: a movie of a million chunks costs one allocation for their
// sources, 16 bytes each, and a chunk points at its own. A slice finds its
// array from its own address (the array is made of 64 KiB blocks, each
// opening with the array's address), so it carries no pointer back. The
// array lives as long as a chunk or a source handed out of it. Offsets and
// sizes are a movie file's, 32-bit.
class FileChunks {
 public:
  class Slice final : public ChunkSource {
   public:
    Slice(uint32_t start, uint32_t size) : start_(start), size_(size) {}
    uint64_t size() const override { return size_; }
    tav::Result Read(uint64_t offset, void* dest, size_t n) override;
    tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const override;
    std::string lastError() const override { return owner().file_->lastError(); }

    const ByteSource& file() const { return *owner().file_; }
    uint32_t start() const { return start_; }
    uint32_t length() const { return size_; }
    FileChunks& owner() const {
      return **reinterpret_cast<FileChunks* const*>(reinterpret_cast<uintptr_t>(this) & ~(kBlockBytes - 1));
    }

   private:
    uint32_t start_;
    uint32_t size_;
  };

  ~FileChunks();
  FileChunks(const FileChunks&) = delete;
  FileChunks& operator=(const FileChunks&) = delete;

  // Room for `count` chunks of `file`; throws std::bad_alloc.
  static std::shared_ptr<FileChunks> New(std::shared_ptr<ByteSource> file, size_t count);

  // Makes the chunks of an array. The count of chunks is raised once for
  // all the room the batch may fill, not once a chunk: a million chunks are
  // a million atomic adds less, in a loop that is otherwise only stores.
  // What the batch did not fill is given back when it ends.
  class Batch {
   public:
    // Room for `n` chunks of `chunks`, at most its room left.
    Batch(const std::shared_ptr<FileChunks>& chunks, size_t n);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // The chunk `tag` of `size` bytes at `start` in the file, which the
    // caller has checked lie in the file. Throws std::length_error past the
    // batch's room.
    inline Chunk Add(tav::Tag tag, uint32_t start, uint32_t size);

   private:
    FileChunks& chunks_;
    uint64_t left_;
  };

 private:
  friend struct Chunk;
  // A block: the array's address in its first slot, then slices.
  static constexpr uintptr_t kBlockBytes = 64 * 1024;
  static constexpr size_t kSlotsPerBlock = kBlockBytes / 16 - 1;
  static_assert(sizeof(Slice) == 16, "a slice is 16 bytes: a block holds a whole number of them");
  static inline Chunk Made(tav::Tag tag, const Slice& slice);
  explicit FileChunks(std::shared_ptr<ByteSource> file) : file_(std::move(file)) {}
  void* SlotAt(size_t i) const { return storage_ + (i / kSlotsPerBlock) * kBlockBytes + (i % kSlotsPerBlock + 1) * 16; }
  void Hold() { chunkRefs_.fetch_add(1, std::memory_order_relaxed); }
  // The last chunk gone lets the array go once no source of it is held.
  void Drop(uint64_t n = 1) {
    if (chunkRefs_.fetch_sub(n, std::memory_order_acq_rel) == n) self_.reset();
  }
  friend void ReleaseChunks(std::vector<Chunk>& chunks) noexcept;

  std::shared_ptr<ByteSource> file_;
  // The blocks, and how many slices they have room for and hold; the
  // slices never move.
  std::byte* storage_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
  // Chunks pointing into the slices; while there are any, self_ keeps the
  // array, and the sources handed out share its count.
  std::atomic<uint64_t> chunkRefs_{0};
  std::shared_ptr<FileChunks> self_;
};

namespace detail {
// A chunk's own source, shared by the copies of the chunk.
struct OwnChunkSource {
  std::atomic<uint32_t> refs{1};
  uint32_t size = 0;
  std::shared_ptr<ChunkSource> source;
};
}  // namespace detail

// One index of a movie's memory map: a chunk in use (tag and data) or an
// unused index ("free", no data). 16 bytes: the tag, and a pointer to the
// chunk's source: a range of its file (FileChunks), a counted source of its
// own, or one its maker keeps (Borrowing).
struct Chunk {
  tav::Tag tag = tav::MakeTag("free");
  bool used = false;

  Chunk() = default;
  Chunk(const Chunk& other) noexcept : tag(other.tag), used(other.used), data_(other.data_) { Hold(); }
  Chunk(Chunk&& other) noexcept : tag(other.tag), used(other.used), data_(other.data_) { other.data_ = 0; }
  Chunk& operator=(const Chunk& other) noexcept {
    if (this != &other) {
      Chunk copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Chunk& operator=(Chunk&& other) noexcept {
    if (this != &other) {
      if (data_ != 0) Drop();
      tag = other.tag;
      used = other.used;
      data_ = other.data_;
      other.data_ = 0;
    }
    return *this;
  }
  // Inline for the moved-from chunks of loops over millions, which hold
  // nothing.
  ~Chunk() {
    if (data_ != 0) Drop();
  }

  uint32_t size() const {
    if (const FileChunks::Slice* s = slice()) return s->length();
    if (const ChunkSource* b = borrowed()) return static_cast<uint32_t>(b->size());
    return own() != nullptr ? own()->size : 0;
  }
  // False for an unused index, and may be false for an empty chunk.
  bool hasData() const { return data_ != 0; }
  // The chunk's bytes from `offset`, as its source reads them: Read is not
  // for concurrent use (a file's reads share its position and buffer),
  // ReadShared is where the source allows it. kErrBadParameter for a range
  // past size(), and for a chunk without data.
  tav::Result Read(uint64_t offset, void* dest, size_t n) const;
  tav::Result ReadShared(uint64_t offset, void* dest, size_t n) const;
  // The source's message about its last failure.
  std::string lastError() const;
  // The chunk's source, null without data: the same object for every copy
  // of the chunk and every call, which those who keep work per chunk go by.
  std::shared_ptr<ChunkSource> source() const;
  // The same source, not shared: valid as long as the chunk or a copy of it.
  const ChunkSource* sourcePointer() const {
    if (const FileChunks::Slice* s = slice()) return s;
    if (const ChunkSource* b = borrowed()) return b;
    return own() != nullptr ? own()->source.get() : nullptr;
  }
  // The range of its file the chunk is, or null when it has a source of
  // its own or none.
  const FileChunks::Slice* slice() const {
    return (data_ & kKinds) == 0 ? reinterpret_cast<const FileChunks::Slice*>(data_) : nullptr;
  }

  static Chunk Unused() { return Chunk{}; }
  // Throws std::length_error for data of more than kMaxChunkSize bytes,
  // std::bad_alloc.
  static Chunk Of(tav::Tag tag, std::shared_ptr<ChunkSource> data);
  static Chunk Of(tav::Tag tag, std::vector<uint8_t> bytes) {
    return Of(tag, std::make_shared<MemorySource>(std::move(bytes)));
  }
  // Over `source`, which the caller keeps alive (and of at most
  // kMaxChunkSize bytes) for as long as the chunk and its copies: for a
  // model made only to be checked, at no cost per chunk.
  static Chunk Borrowing(tav::Tag tag, ChunkSource* source);

 private:
  friend class FileChunks;
  friend void ReleaseChunks(std::vector<Chunk>& chunks) noexcept;
  // The low bits tell a slice, an own source and a borrowed one apart (all
  // are aligned to 8).
  static constexpr uintptr_t kOwn = 1;
  static constexpr uintptr_t kBorrowed = 2;
  static constexpr uintptr_t kKinds = 3;
  detail::OwnChunkSource* own() const {
    return (data_ & kKinds) == kOwn ? reinterpret_cast<detail::OwnChunkSource*>(data_ & ~kKinds) : nullptr;
  }
  ChunkSource* borrowed() const {
    return (data_ & kKinds) == kBorrowed ? reinterpret_cast<ChunkSource*>(data_ & ~kKinds) : nullptr;
  }
  void Hold() noexcept {
    if (detail::OwnChunkSource* o = own()) {
      o->refs.fetch_add(1, std::memory_order_relaxed);
    } else if (slice() != nullptr) {
      slice()->owner().Hold();
    }
  }
  void Drop() noexcept;

  uintptr_t data_ = 0;
};

inline Chunk FileChunks::Made(tav::Tag tag, const Slice& slice) {
  Chunk c;
  c.tag = tag;
  c.used = true;
  c.data_ = reinterpret_cast<uintptr_t>(&slice);
  return c;
}

inline Chunk FileChunks::Batch::Add(tav::Tag tag, uint32_t start, uint32_t size) {
  // Past the room, a pointer into slices_ would move.
  if (left_ == 0) throw std::length_error("more chunks than the file's map lists");
  --left_;
  return Made(tag, *new (chunks_.SlotAt(chunks_.count_++)) FileChunks::Slice(start, size));
}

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
