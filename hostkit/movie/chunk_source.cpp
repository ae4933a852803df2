/*
 * Serves byte ranges from a generator, a list of joined parts or a slice of a file, and keeps the
 * counts that decide how long those sources live. A Chunk packs a pointer and its kind into data_,
 * and its reads pick the source by that kind. Slices sit in one FileChunks array, made by New and
 * filled through a Batch; the array holds itself through self_ while chunkRefs_ is above zero.
 * Chunks give their counts back singly in Drop or in runs in ReleaseChunks.
 */
#include "hostkit/movie/chunk_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "hostkit/memory/accounting.h"
#include "hostkit/threads/thread_start.h"

namespace hostkit {

uint8_t GeneratedSource::PatternByte(uint32_t seed, uint32_t offset) {
  // A 32-bit mix (the finalizer of a well-known hash): every bit of the
  // offset reaches the low byte.
  uint32_t x = offset ^ (seed * 0x9E3779B9u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return static_cast<uint8_t>(x);
}

std::shared_ptr<GeneratedSource> GeneratedSource::Pattern(uint32_t size, uint32_t seed) {
  return std::make_shared<GeneratedSource>(size, [seed](uint32_t offset, uint8_t* dest, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dest[i] = PatternByte(seed, offset + i);
  });
}

tav::Result GeneratedSource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (WorkerFaults::ShouldFail(FaultKind::kFileRead)) return tav::kErrFileIo;
  // Within size_, so both fit in 32 bits.
  if (n > 0) generator_(static_cast<uint32_t>(offset), static_cast<uint8_t*>(dest), static_cast<uint32_t>(n));
  return tav::kOk;
}

void ConcatSource::AppendBytes(const uint8_t* bytes, uint32_t n) {
  if (n == 0) return;
  // Bytes after bytes join the same part: a file image is mostly small
  // headers between large chunk sources.
  if (parts_.empty() || parts_.back().source != nullptr) parts_.push_back(Part{total_, {}, nullptr});
  parts_.back().bytes.insert(parts_.back().bytes.end(), bytes, bytes + n);
  total_ += n;
}

void ConcatSource::AppendSource(std::shared_ptr<ByteSource> source) {
  // An empty part would share its start with the next one. Skipping it keeps the starts strictly
  // rising, which the search in ReadParts relies on, and leaves no part that yields nothing.
  if (source == nullptr || source->size() == 0) return;
  const uint64_t n = source->size();
  parts_.push_back(Part{total_, {}, std::move(source)});
  total_ += n;
}

// Both reads walk the parts the same way; `shared` picks the parts' read.
template <class Parts, class ReadPart>
static tav::Result ReadParts(const Parts& parts, uint64_t total, uint64_t offset, void* dest, size_t n,
                             ReadPart readPart) {
  if (!InRange(offset, n, total) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  // Must come before the search: with no parts, stepping back from the search result would leave
  // the vector.
  if (n == 0) return tav::kOk;
  auto* out = static_cast<uint8_t*>(dest);
  uint64_t at = offset;
  const uint64_t end = at + n;
  // The last part that starts at or before `at`.
  auto it = std::upper_bound(parts.begin(), parts.end(), at,
                             [](uint64_t position, const auto& p) { return position < p.start; });
  // With parts of 10 and 20 bytes, a read of 5 at offset 8 finds the part starting at 10 and steps
  // back to the one at 0. It takes 2 bytes there (within = 8), then 3 from the next part.
  for (--it; at < end; ++it) {
    const uint64_t within = at - it->start;
    const auto count = static_cast<size_t>(std::min(end - at, it->size() - within));
    if (it->source != nullptr) {
      // A failure here leaves the bytes of earlier parts already written to dest.
      if (const tav::Result r = readPart(*it->source, within, out, count); r != tav::kOk) return r;
    } else {
      std::memcpy(out, it->bytes.data() + within, count);
    }
    out += count;
    at += count;
  }
  return tav::kOk;
}

tav::Result ConcatSource::Read(uint64_t offset, void* dest, size_t n) {
  return ReadParts(parts_, total_, offset, dest, n,
                   [](ByteSource& s, uint64_t at, void* to, size_t count) { return s.Read(at, to, count); });
}

tav::Result ConcatSource::ReadShared(uint64_t offset, void* dest, size_t n) const {
  return ReadParts(parts_, total_, offset, dest, n, [](const ByteSource& s, uint64_t at, void* to, size_t count) {
    return s.ReadShared(at, to, count);
  });
}

std::shared_ptr<FileChunks> FileChunks::New(std::shared_ptr<ByteSource> file, size_t count) {
  std::shared_ptr<FileChunks> chunks(new FileChunks(std::move(file)));
  // A block has 65536 / 16 - 1 = 4095 slots, so 4095 chunks take one block and 4096 take two. A
  // count of zero still gets one.
  const size_t blocks = std::max<size_t>(1, (count + kSlotsPerBlock - 1) / kSlotsPerBlock);
  if (blocks > SIZE_MAX / kBlockBytes) throw std::bad_alloc();
  // The alignment must equal the block size: Slice::owner() clears the low bits of its own address
  // to reach the block head.
  void* storage = std::aligned_alloc(kBlockBytes, blocks * kBlockBytes);
  if (storage == nullptr) throw std::bad_alloc();
  chunks->storage_ = static_cast<std::byte*>(storage);
  chunks->capacity_ = count;
  // Only the block heads are written here; a slice's storage is written
  // when it is made.
  for (size_t b = 0; b < blocks; ++b) {
    new (chunks->storage_ + b * kBlockBytes) FileChunks*(chunks.get());
  }
  // Comes after the heads are written; faulting the pages in for writing keeps their content.
  PrepareLargeArray(storage, blocks * kBlockBytes);
  return chunks;
}

FileChunks::~FileChunks() {
  for (size_t i = 0; i < count_; ++i) static_cast<Slice*>(SlotAt(i))->~Slice();
  std::free(storage_);
}

FileChunks::Batch::Batch(const std::shared_ptr<FileChunks>& chunks, size_t n)
    : chunks_(*chunks), left_(std::min<uint64_t>(n, chunks->capacity_ - chunks->count_)) {
  if (left_ == 0) return;
  // Chunks are made while the caller holds the array, so the count goes
  // from 0 up only here, never while the last chunk goes.
  if (chunks_.self_ == nullptr) chunks_.self_ = chunks;
  // Add only lowers left_, so each count taken here passes to the chunk it makes.
  chunks_.chunkRefs_.fetch_add(left_, std::memory_order_relaxed);
}

FileChunks::Batch::~Batch() {
  if (left_ == 0) return;
  // The count before the subtraction equals left_ only when no chunk is alive. A batch of 10 that
  // made 7 gives back 3 and leaves 7, so the array stays.
  if (chunks_.chunkRefs_.fetch_sub(left_, std::memory_order_acq_rel) == left_) chunks_.self_.reset();
}

tav::Result FileChunks::Slice::Read(uint64_t offset, void* dest, size_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  return owner().file_->Read(start_ + offset, dest, n);
}

tav::Result FileChunks::Slice::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  return owner().file_->ReadShared(start_ + offset, dest, n);
}

// A borrowed source has no count, so for it only data_ is cleared.
void Chunk::Drop() noexcept {
  if (detail::OwnChunkSource* o = own()) {
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
  } else if (slice() != nullptr) {
    // This may destroy the array and the slice with it, so data_ must not be followed afterwards.
    slice()->owner().Drop();
  }
  data_ = 0;
}

void ReleaseChunks(std::vector<Chunk>& chunks) noexcept {
  FileChunks* owner = nullptr;
  uint64_t run = 0;
  for (Chunk& c : chunks) {
    const FileChunks::Slice* s = c.slice();
    // Chunks of other kinds do not break a run; clear() destroys them and their destructors drop
    // what they hold.
    if (s == nullptr) continue;
    FileChunks* of = &s->owner();
    if (of != owner) {
      // The counts of a run are given back only once it ends, so its array outlives the loop's use
      // of its slices. Owners A, A, B give Drop(2) on A, then Drop(1) on B.
      if (run > 0) owner->Drop(run);
      owner = of;
      run = 0;
    }
    ++run;
    // Keeps the destructor run by clear() from giving the same count back again.
    c.data_ = 0;
  }
  if (run > 0) owner->Drop(run);
  chunks.clear();
}

tav::Result Chunk::Read(uint64_t offset, void* dest, size_t n) const {
  // A chunk without data has data_ 0, which slice() returns as null, so it fails all three tests
  // and ends in the error.
  if (const FileChunks::Slice* s = slice()) return const_cast<FileChunks::Slice*>(s)->Read(offset, dest, n);
  if (const detail::OwnChunkSource* o = own()) return o->source->Read(offset, dest, n);
  if (ChunkSource* b = borrowed()) return b->Read(offset, dest, n);
  return tav::kErrBadParameter;
}

tav::Result Chunk::ReadShared(uint64_t offset, void* dest, size_t n) const {
  if (const FileChunks::Slice* s = slice()) return s->ReadShared(offset, dest, n);
  if (const detail::OwnChunkSource* o = own()) return o->source->ReadShared(offset, dest, n);
  if (const ChunkSource* b = borrowed()) return b->ReadShared(offset, dest, n);
  return tav::kErrBadParameter;
}

std::string Chunk::lastError() const {
  if (const FileChunks::Slice* s = slice()) return s->lastError();
  if (const detail::OwnChunkSource* o = own()) return o->source->lastError();
  if (const ChunkSource* b = borrowed()) return b->lastError();
  return {};
}

std::shared_ptr<ChunkSource> Chunk::source() const {
  if (const FileChunks::Slice* s = slice()) {
    // Shares the array's count: no allocation, and the same address as
    // every other source of this chunk.
    return std::shared_ptr<ChunkSource>(s->owner().self_, const_cast<FileChunks::Slice*>(s));
  }
  if (const detail::OwnChunkSource* o = own()) return o->source;
  // Aliases an empty shared_ptr: the result points at the source but owns nothing, so whoever
  // called Borrowing must still keep it alive.
  if (ChunkSource* b = borrowed()) return std::shared_ptr<ChunkSource>(std::shared_ptr<void>(), b);
  return nullptr;
}

Chunk Chunk::Borrowing(tav::Tag tag, ChunkSource* source) {
  Chunk c;
  c.tag = tag;
  c.used = true;
  if (source != nullptr) c.data_ = reinterpret_cast<uintptr_t>(source) | kBorrowed;
  return c;
}

Chunk Chunk::Of(tav::Tag tag, std::shared_ptr<ChunkSource> data) {
  // Checked before the size is narrowed to 32 bits below, where a larger one would wrap.
  if (data != nullptr && data->size() > kMaxChunkSize) throw std::length_error("a chunk holds at most 4 GiB - 1 bytes");
  Chunk c;
  c.tag = tag;
  c.used = true;
  if (data == nullptr) return c;
  // The record starts with refs at 1, which is this chunk's own count.
  auto* own = new detail::OwnChunkSource;
  own->size = static_cast<uint32_t>(data->size());
  own->source = std::move(data);
  c.data_ = reinterpret_cast<uintptr_t>(own) | kOwn;
  return c;
}

void PrepareLargeArray(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto at = reinterpret_cast<uintptr_t>(data);
  // Rounds inward so that only whole huge pages inside the array are touched: 5 MiB starting at
  // address 1 MiB gives the range from 2 MiB to 6 MiB.
  const uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (at + bytes) & ~(kHugePage - 1);
  if (end <= first) return;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kPopulated = 4u << 20;
  constexpr size_t kThreads = 4;
  const size_t n = end - first;
  if (n < kPopulated) return;
  // The system zeroes each page as it is faulted in; four threads zero four
  // parts at once, where one filling the array would wait for each in turn.
  const size_t part = (n / kThreads + kHugePage - 1) & ~(kHugePage - 1);
  const auto populate = [first, n, part](size_t k) {
    ::madvise(reinterpret_cast<void*>(first + k * part), std::min(part, n - k * part), MADV_POPULATE_WRITE);
  };
  // Declared after populate, which the threads use by reference: they are joined on destruction,
  // before populate goes away.
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  // Rounding part up can leave fewer than four parts. For n = 4 MiB, part is 2 MiB, so one thread
  // starts and the caller does the other half.
  for (size_t k = 1; k * part < n; ++k) {
    try {
      threads.push_back(StartThread<std::jthread>([&populate, k] { populate(k); }));
    } catch (const std::system_error&) {
      // When no thread can be started, the caller populates that part itself.
      populate(k);
    }
  }
  populate(0);
#endif
#else
  (void)data;
  (void)bytes;
#endif
}

tav::Result ReadWholeChunk(const Chunk& chunk, std::vector<uint8_t>* bytes) {
  const uint32_t size = chunk.size();
  AssignLarge<uint8_t>(*bytes, size, 0);
  if (size == 0) return tav::kOk;
  // On failure the vector keeps its full size, with zeros wherever nothing was read, so only the
  // result tells whether the bytes are the chunk's.
  return chunk.Read(0, bytes->data(), size);
}

}  // namespace hostkit
