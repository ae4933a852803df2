#include "container/read_ahead.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "container/wire.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"

namespace container {

namespace {

// At most this many chunks are planned ahead, however small they are.
constexpr size_t kMaxPlanned = 4096;
// A job of small chunks takes them until they hold this many bytes, stored
// and expanded, or this many chunks.
constexpr uint64_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchChunks = 64;
// A chunk past kWholeChunkLimit is expanded in parts of this size, and the
// one being read may hold this many of them whatever the budget, so it
// always moves on.
constexpr size_t kPartSize = 1u << 20;
constexpr size_t kHeadParts = 2;
// Buffers from this size on are mapped pages of their own, in size classes
// of powers of two up to kWholeChunkLimit: the allocator would keep them in
// the arena of the worker that freed them, out of the budget's sight. Up to
// kKeptBytes of them are kept for reuse.
constexpr size_t kMappedSize = 128u << 10;
constexpr int kClasses = 6;  // 128 KiB to 4 MiB
static_assert((kMappedSize << (kClasses - 1)) == kWholeChunkLimit);
constexpr uint64_t kKeptBytes = 4u << 20;
// Smaller buffers come in size classes of powers of two from 1 KiB, and up
// to kKeptSmallBytes of them are kept for reuse too: a buffer filled on a
// worker and let go on the caller's thread would otherwise go back to the
// worker's arena under its lock, once for every small chunk.
constexpr size_t kSmallestClass = 1u << 10;
constexpr int kSmallClasses = 7;  // 1 KiB to 64 KiB
static_assert((kSmallestClass << kSmallClasses) == kMappedSize);
constexpr uint64_t kKeptSmallBytes = 4u << 20;
// What the allocator adds to each small buffer.
constexpr uint64_t kAllocatorHeader = 16;
// A chunk only compared, whose stored and expanded bytes together are at
// most this, is expanded into buffers of the worker's own, kept from chunk
// to chunk: no buffer is taken from or given back to the shared lists (whose
// lock the workers would take twice each for every small chunk).
constexpr uint64_t kScratchBytes = 128u << 10;

// A worker's view of the container's source: every read a shared one.
class SharedReads final : public hostkit::ByteSource {
 public:
  explicit SharedReads(const hostkit::ByteSource& base) : base_(base) {}
  uint64_t size() const override { return base_.size(); }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override { return base_.ReadShared(offset, dest, n); }

 private:
  const hostkit::ByteSource& base_;
};

}  // namespace

namespace detail {

// What the workers and the caller's thread share: the bytes in flight,
// counted against the budget. Two conditions, so that a change wakes only
// who waits for it: `ready` for the caller's thread (a chunk done, a part
// ready), `room` for the workers of large chunks (bytes let go, a part
// taken, a chunk being read or dropped, a stop).
struct AheadShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  uint64_t budget = 0;
  // Counted without the mutex (raised only within the budget by Count, or
  // past it by the part being read), so that bytes let go cost no lock
  // unless a worker waits for room.
  std::atomic<uint64_t> inFlight{0};
  std::atomic<bool> stopping{false};
  // The pipeline the jobs run on, once there is one; the caller's thread's.
  hostkit::Pipeline* pipe = nullptr;
  // Plans more chunks as the budget frees while a large chunk is read; null
  // once the read-ahead is gone. The caller's thread's alone.
  std::function<void()> refill;
  // The chunk the caller's thread waits for, null when it does not wait:
  // a worker done with another one wakes nobody.
  std::atomic<const void*> awaited{nullptr};
  // Workers waiting for room, and the least room one of them needs: bytes
  // let go wake them only once that much is free. Changed under the mutex;
  // the count read without it after bytes are let go (both counts are
  // sequentially consistent, so either the waiter sees the bytes let go or
  // the one who let them go sees the waiter).
  std::atomic<unsigned> roomWaiting{0};
  uint64_t roomNeed = UINT64_MAX;
  // Mapped buffers let go, kept for reuse by size class (a power of two):
  // mapping fresh pages and giving them back costs more than expanding
  // into them. Under a mutex of their own.
  std::mutex keptMutex;
  std::vector<uint8_t*> kept[kClasses];
  uint64_t keptBytes = 0;
  // Buffers let go and not kept (up to keptCap): unmapped by the next
  // worker to take one, not by whoever let go, often the thread that writes
  // the file.
  std::vector<std::pair<uint8_t*, size_t>> unmapLater;
  std::atomic<uint64_t> unmapLaterBytes{0};            // at most keptCap; past it, unmapped at once
  std::vector<uint8_t*> keptSmall[kSmallClasses + 1];  // the last: from 64 KiB to kMappedSize
  uint64_t keptSmallBytes = 0;
  // The most kept of each kind, mapped and small: out of the budget given,
  // which counts what is in flight without them.
  uint64_t keptCap = 0;
  uint64_t keptSmallCap = 0;
  // Jobs posted and not ended: counted once posted, so it may dip below 0
  // for a moment. Under the mutex; `ended` wakes the owner's end.
  int64_t jobsLive = 0;
  std::condition_variable ended;

  void JobEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    --jobsLive;
    ended.notify_all();
  }

  ~AheadShared() {
    for (int c = 0; c < kClasses; ++c) {
      for (uint8_t* p : kept[c]) ::munmap(p, ClassSize(c));
    }
    for (const auto& [p, n] : unmapLater) ::munmap(p, n);
    for (auto& list : keptSmall) {
      for (uint8_t* p : list) delete[] p;
    }
  }
  // The class of a buffer of `size` bytes below kMappedSize, and its size.
  static int SmallClassOf(size_t size) {
    int c = 0;
    while ((kSmallestClass << c) < size) ++c;
    return c;
  }
  static size_t SmallClassSize(int c) { return c < kSmallClasses ? kSmallestClass << c : kMappedSize; }
  // A buffer of `size` bytes below kMappedSize, null when none can be had.
  uint8_t* TakeSmall(size_t size) {
    const int c = SmallClassOf(size);
    {
      std::lock_guard<std::mutex> lock(keptMutex);
      if (!keptSmall[c].empty()) {
        uint8_t* p = keptSmall[c].back();
        keptSmall[c].pop_back();
        keptSmallBytes -= SmallClassSize(c);
        return p;
      }
    }
    return new (std::nothrow) uint8_t[SmallClassSize(c)];
  }
  // Lets go of a buffer of `size` bytes from TakeSmall and of the count of
  // `counted` bytes.
  void GiveSmall(uint8_t* p, size_t size, uint64_t counted) {
    const int c = SmallClassOf(size);
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(keptMutex);
      keep = p != nullptr && keptSmallBytes + SmallClassSize(c) <= keptSmallCap;
      if (keep) {
        keptSmall[c].push_back(p);
        keptSmallBytes += SmallClassSize(c);
      }
    }
    if (!keep) delete[] p;
    Release(counted);
  }
  // The caller's thread, for `entry`. Until it is ready, the caller runs
  // jobs no worker has started that were posted for any waiter (those of
  // whole chunks, which never wait), the mutex let go meanwhile: at -T 2
  // that makes two threads expanding. It sleeps only when there is none,
  // since only it posts.
  template <typename Done>
  void WaitReady(std::unique_lock<std::mutex>& lock, const void* entry, Done done) {
    while (!done()) {
      if (pipe != nullptr) {
        lock.unlock();
        const bool helped = pipe->HelpOther();
        lock.lock();
        if (helped) continue;
      }
      awaited = entry;
      ready.wait(lock, done);
      awaited = nullptr;
    }
  }
  // A worker, for room of `need` bytes in the budget or whatever else
  // `done` also takes.
  template <typename Done>
  void WaitRoom(std::unique_lock<std::mutex>& lock, uint64_t need, Done done) {
    ++roomWaiting;
    room.wait(lock, [&] {
      if (done()) return true;
      roomNeed = std::min(roomNeed, need);
      return false;
    });
    --roomWaiting;
  }
  // Under the mutex: whether to wake the workers waiting for room, after a
  // change other than bytes let go (`freed`: only after bytes let go).
  bool TakeRoomWake(bool freed) {
    const uint64_t now = inFlight.load();
    if (roomWaiting.load() == 0 || (freed && (now > budget || roomNeed > budget - now))) return false;
    roomNeed = UINT64_MAX;
    return true;
  }
  // Counts `n` bytes more in flight if the budget has room for them.
  // Buffers waiting to be unmapped still take their pages: they count too.
  bool Count(uint64_t n) {
    uint64_t now = inFlight.load();
    do {
      const uint64_t held = now + unmapLaterBytes.load();
      if (held > budget || n > budget - held) return false;
    } while (!inFlight.compare_exchange_weak(now, now + n));
    return true;
  }
  void Release(uint64_t n) {
    inFlight.fetch_sub(n);
    if (roomWaiting.load() == 0) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wake = TakeRoomWake(true);
    }
    if (wake) room.notify_all();
  }
  static size_t ClassSize(int c) { return kMappedSize << c; }
  // What `size` bytes take, as counted against the budget: a buffer its
  // whole class, since a buffer kept for reuse has every page in use, and a
  // small one the allocator's header besides.
  static uint64_t Footprint(uint64_t size) {
    if (size < kMappedSize) return SmallClassSize(SmallClassOf(static_cast<size_t>(size))) + kAllocatorHeader;
    const int c = ClassOf(size);
    return c < 0 ? size : ClassSize(c);
  }
  // The class of `size` bytes, -1 above the largest.
  static int ClassOf(uint64_t size) {
    for (int c = 0; c < kClasses; ++c) {
      if (size <= ClassSize(c)) return c;
    }
    return -1;
  }
  // A mapped buffer of at least `size` bytes, `*mapped` of them; null when
  // none can be had.
  uint8_t* Take(size_t size, size_t* mapped) {
    const int c = ClassOf(size);
    *mapped = c < 0 ? size : ClassSize(c);
    std::vector<std::pair<uint8_t*, size_t>> dropped;
    uint8_t* reused = nullptr;
    {
      std::lock_guard<std::mutex> lock(keptMutex);
      if (c >= 0 && !kept[c].empty()) {
        reused = kept[c].back();
        kept[c].pop_back();
        keptBytes -= *mapped;
      }
      dropped.swap(unmapLater);
      unmapLaterBytes = 0;
    }
    // Every take, so that what waits to be unmapped stays little.
    for (const auto& [p, n] : dropped) ::munmap(p, n);
    if (reused != nullptr) return reused;
    void* p = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  // Lets go of a buffer from Take and of the count of `counted` bytes.
  void Give(uint8_t* p, size_t mapped, uint64_t counted) {
    const int c = ClassOf(mapped);
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(keptMutex);
      keep = p != nullptr && c >= 0 && ClassSize(c) == mapped && keptBytes + mapped <= keptCap;
      if (keep) {
        kept[c].push_back(p);
        keptBytes += mapped;
      } else if (p != nullptr && unmapLaterBytes + mapped <= keptCap) {
        unmapLater.emplace_back(p, mapped);
        unmapLaterBytes += mapped;
        p = nullptr;
      }
    }
    if (!keep && p != nullptr) ::munmap(p, mapped);
    Release(counted);
  }
};

}  // namespace detail

namespace {

using detail::AheadShared;

// Bytes counted in flight while they live: the count of their Footprint
// was taken before they were made, and is given back when they go (never
// under the shared mutex). `data` is null when they could not be had.
class Buffer {
 public:
  // `counted`: what the count in flight was raised by for these bytes, when
  // not their Footprint (the bytes of several chunks in one buffer).
  Buffer(std::shared_ptr<AheadShared> shared, size_t size, uint64_t counted = UINT64_MAX)
      : shared_(std::move(shared)),
        size_(size),
        counted_(counted != UINT64_MAX ? counted : AheadShared::Footprint(size)) {
    if (size_ >= kMappedSize) {
      data_ = shared_->Take(size_, &mapped_);
    } else {
      data_ = shared_->TakeSmall(size_);
    }
  }
  ~Buffer() {
    if (size_ >= kMappedSize) {
      shared_->Give(data_, mapped_, counted_);
    } else {
      shared_->GiveSmall(data_, size_, counted_);
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::shared_ptr<AheadShared> shared_;
  size_t size_;
  uint64_t counted_;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
};

// A buffer for a worker's job, counted as `counted` bytes in flight (its
// footprint by default). Throws std::bad_alloc, the count given back, when
// there is no memory for the buffer itself or a fault hits it; a buffer
// whose bytes cannot be had has null data.
std::unique_ptr<Buffer> NewBuffer(const std::shared_ptr<AheadShared>& shared, size_t size,
                                  uint64_t counted = UINT64_MAX) {
  Buffer* buffer = new (std::nothrow) Buffer(shared, size, counted);
  if (buffer == nullptr) {
    shared->Release(counted != UINT64_MAX ? counted : AheadShared::Footprint(size));
    throw std::bad_alloc();
  }
  std::unique_ptr<Buffer> out(buffer);
  hostkit::WorkerFaults::Allocating();
  return out;
}

}  // namespace

namespace detail {

// One chunk of the order. What a worker makes (`ok`, `bytes`, `parts`,
// `done`) and the flags the reader sets change under the shared mutex only.
struct AheadEntry {
  enum class Kind {
    kOpen,   // opened when asked for, as OpenChunk opens it
    kWhole,  // expanded (or read) whole by a worker
    kParts,  // expanded (or read) by a worker in parts, taken as they come
    kFetch,  // opened when asked for; a worker reads the bytes to compare it with
  };
  int32_t index = 0;
  tav::Tag tag = 0;
  Kind kind = Kind::kOpen;
  bool zlib = false;
  uint64_t at = 0;      // of the stored bytes in the container
  uint64_t length = 0;  // stored
  uint64_t size = 0;    // expanded
  uint64_t cost = 0;    // counted in flight when planned (whole chunks)
  // What of `cost` no buffer has taken over yet: given back by whoever
  // ends the entry without one (a failed job, one never run, a compare
  // that kept nothing), so the count never keeps bytes nobody holds.
  std::atomic<uint64_t> held{0};
  const hostkit::ByteSource* expected = nullptr;  // to compare the expanded bytes with
  bool inSteps = false;                           // stored, compared a step at a time and not held (kWhole)
  bool verdictOnly = false;                       // its bytes let go once compared (kWhole)
  bool inScratch = false;                         // verdictOnly, expanded in the worker's own buffers
  std::unique_ptr<Buffer> packed;                 // read on the caller's thread, when the source cannot share

  bool done = false;
  bool ok = false;
  bool compared = false;
  uint64_t firstDifference = 0;
  std::unique_ptr<Buffer> bytes;
  std::shared_ptr<Buffer> fetched;  // holds the expected bytes at fetchedAt (kFetch)
  size_t fetchedAt = 0;
  std::vector<std::unique_ptr<Buffer>> parts;  // few: as many as the budget holds
  bool head = false;                           // being read: it may pass the budget by kHeadParts
  std::atomic<bool> cancelled{false};          // nobody will read it; set under the shared mutex
  uint64_t job = 0;                            // its job in the pipeline; the caller's thread's
};

}  // namespace detail

namespace {

using Entry = detail::AheadEntry;

void Cancel(AheadShared& shared, Entry& entry) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    entry.cancelled = true;
    wake = entry.kind == Entry::Kind::kParts && shared.TakeRoomWake(false);
  }
  if (wake) shared.room.notify_all();
}

// A chunk expanded whole by a worker.
class WholeReader final : public ChunkReader {
 public:
  WholeReader(ReaderName name, uint64_t size, std::unique_ptr<Buffer> bytes)
      : ChunkReader(std::move(name), size), bytes_(std::move(bytes)) {}
  const uint8_t* held() const override { return bytes_->data(); }
  bool Compared(uint64_t* firstDifference) const override {
    if (compared_) *firstDifference = firstDifference_;
    return compared_;
  }
  void SetCompared(uint64_t firstDifference) {
    compared_ = true;
    firstDifference_ = firstDifference;
  }

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override {
    std::memcpy(dest, bytes_->data() + at, n);
    return Status::Ok();
  }

 private:
  std::unique_ptr<Buffer> bytes_;
  bool compared_ = false;
  uint64_t firstDifference_ = 0;
};

// A chunk a worker compared with its expected bytes, keeping none of it (a
// stored one read a step at a time, or one expanded and let go): read again
// from the container on the caller's thread, as OpenChunk's reader reads
// it, should its bytes be asked for.
class ComparedReader final : public ChunkReader {
 public:
  ComparedReader(ReaderName name, const Entry& entry, std::shared_ptr<hostkit::ByteSource> source)
      : ChunkReader(std::move(name), entry.size),
        source_(std::move(source)),
        start_(entry.at),
        length_(entry.length),
        zlib_(entry.zlib),
        firstDifference_(entry.firstDifference) {}
  bool Compared(uint64_t* firstDifference) const override {
    *firstDifference = firstDifference_;
    return true;
  }

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override {
    if (!zlib_) return ReadRange(*source_, start_ + at, dest, n);
    // Read in order, as every reader is: one stream from the start.
    if (stream_ == nullptr) stream_ = std::make_unique<InflateStream>(*source_, start_, length_, size());
    return stream_->Read(dest, n);
  }
  Status CheckEnd() override { return stream_ != nullptr ? stream_->Finish() : Status::Ok(); }

 private:
  std::shared_ptr<hostkit::ByteSource> source_;
  uint64_t start_;
  uint64_t length_;
  bool zlib_;
  uint64_t firstDifference_;
  std::unique_ptr<InflateStream> stream_;
};

// A chunk expanded by a worker in parts, taken as they come. Should the
// worker fail, for whatever reason, the chunk is read here from where the
// parts ended as the streaming reader reads it (a stream expanded again
// from its start): a damaged chunk fails at the same byte, with the same
// message, as it does on one thread.
class PartReader final : public ChunkReader {
 public:
  PartReader(std::shared_ptr<Entry> entry, std::shared_ptr<AheadShared> shared,
             std::shared_ptr<hostkit::ByteSource> source)
      : ChunkReader(ReaderName(entry->index, entry->tag), entry->size),
        entry_(std::move(entry)),
        shared_(std::move(shared)),
        source_(std::move(source)) {}
  ~PartReader() override {
    Cancel(*shared_, *entry_);
    part_.reset();
  }

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override {
    while (n > 0 && !fellBack_) {
      if (part_ != nullptr && used_ < part_->size()) {
        const size_t step = std::min(n, part_->size() - used_);
        std::memcpy(dest, part_->data() + used_, step);
        used_ += step;
        dest += step;
        n -= step;
        at += step;
        continue;
      }
      part_.reset();
      if (!NextPart()) {
        if (Status s = FallBack(at); !s) return s;
      }
    }
    if (n == 0) return Status::Ok();
    if (stream_ != nullptr) return stream_->Read(dest, n);
    return ReadRange(*source_, entry_->at + at, dest, n);
  }
  // The worker checked the end with its last part.
  Status CheckEnd() override { return stream_ != nullptr ? stream_->Finish() : Status::Ok(); }

 private:
  // The next part; false when the worker failed or stopped before it.
  bool NextPart() {
    if (shared_->refill) shared_->refill();
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->WaitReady(lock, entry_.get(), [&] { return !entry_->parts.empty() || entry_->done; });
    if (entry_->parts.empty()) return false;
    part_ = std::move(entry_->parts.front());
    entry_->parts.erase(entry_->parts.begin());
    used_ = 0;
    const bool wake = shared_->TakeRoomWake(false);  // the worker may wait for room among the parts
    lock.unlock();
    if (wake) shared_->room.notify_all();
    return true;
  }
  Status FallBack(uint64_t at) {
    fellBack_ = true;
    Cancel(*shared_, *entry_);
    if (!entry_->zlib) return Status::Ok();
    stream_ = std::make_unique<InflateStream>(*source_, entry_->at, entry_->length, entry_->size);
    std::vector<uint8_t> scrap(static_cast<size_t>(std::min<uint64_t>(at, kReadStep)));
    for (uint64_t left = at; left > 0;) {
      const auto step = static_cast<size_t>(std::min<uint64_t>(left, scrap.size()));
      if (Status s = stream_->Read(scrap.data(), step); !s) return s;
      left -= step;
    }
    return Status::Ok();
  }

  std::shared_ptr<Entry> entry_;
  std::shared_ptr<AheadShared> shared_;
  std::shared_ptr<hostkit::ByteSource> source_;
  std::unique_ptr<Buffer> part_;
  size_t used_ = 0;
  bool fellBack_ = false;
  std::unique_ptr<InflateStream> stream_;  // after a fallback, for a zlib stream
};

// Where `size` bytes first differ from `expected`'s (the shorter length
// when one begins the other), read a step at a time as the caller's
// thread reads them; false when `expected` cannot be read so.
bool FirstDifference(const uint8_t* bytes, uint64_t size, const hostkit::ByteSource& expected, uint64_t* first) {
  thread_local std::vector<uint8_t> theirs;
  const uint64_t common = std::min<uint64_t>(size, expected.size());
  theirs.resize(static_cast<size_t>(std::min<uint64_t>(common, kReadStep)));
  for (uint64_t at = 0; at < common; at += theirs.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(common - at, theirs.size()));
    if (expected.ReadShared(at, theirs.data(), n) != tav::kOk) return false;
    if (std::memcmp(bytes + at, theirs.data(), n) != 0) {
      *first =
          at + static_cast<uint64_t>(std::mismatch(bytes + at, bytes + at + n, theirs.begin()).first - (bytes + at));
      return true;
    }
  }
  *first = common;
  return true;
}

// Marks `entries` done, for the caller's thread to take.
void Publish(const std::shared_ptr<Entry>* entries, size_t n, AheadShared& shared) {
  if (n == 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (size_t i = 0; i < n; ++i) {
      entries[i]->done = true;
      wake = wake || shared.awaited == entries[i].get();
    }
  }
  if (wake) shared.ready.notify_one();
}

// A job that failed (it threw, or the pipeline ended before it ran): each
// of its entries not published yet is, with whatever the job made for it, so
// its reader does the rest as the caller's thread does on its own.
void Fail(const std::shared_ptr<Entry>* entries, size_t n, AheadShared& shared) {
  bool wake = false;
  uint64_t freed = 0;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (size_t i = 0; i < n; ++i) {
      Entry& entry = *entries[i];
      if (entry.done) continue;
      freed += entry.held.exchange(0);
      if (entry.kind == Entry::Kind::kParts) entry.ok = false;
      entry.done = true;
      wake = wake || shared.awaited == &entry;
    }
  }
  if (freed != 0) shared.Release(freed);  // outside the mutex, which Release may take
  if (wake) shared.ready.notify_one();
}

// A stored chunk read a step at a time and compared with its expected
// bytes as it goes, into buffers of the worker's own that stay in its
// cache: no buffer of the chunk's size is made (faulted in, zeroed, let
// go), and nothing is copied but the two reads. False when the chunk cannot
// be read so; `*compared` says whether the expected bytes could be, and
// `*first` then where the two first differ, as FirstDifference tells.
bool CompareInSteps(const Entry& entry, const hostkit::ByteSource& source, bool* compared, uint64_t* first) {
  thread_local std::vector<uint8_t> ours, theirs;
  ours.resize(kReadStep);
  theirs.resize(kReadStep);
  const uint64_t common = std::min<uint64_t>(entry.size, entry.expected->size());
  *compared = true;
  *first = common;
  bool differs = false;
  for (uint64_t at = 0; at < entry.size; at += kReadStep) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(entry.size - at, kReadStep));
    if (source.ReadShared(entry.at + at, ours.data(), n) != tav::kOk) return false;
    if (!*compared || differs || at >= common) continue;
    const auto m = static_cast<size_t>(std::min<uint64_t>(common - at, n));
    if (entry.expected->ReadShared(at, theirs.data(), m) != tav::kOk) {
      *compared = false;
    } else if (std::memcmp(ours.data(), theirs.data(), m) != 0) {
      differs = true;
      *first =
          at + static_cast<uint64_t>(std::mismatch(ours.data(), ours.data() + m, theirs.data()).first - ours.data());
    }
  }
  return true;
}

// A small zlib chunk whose verdict is all its reader needs, expanded into
// the worker's own buffers and compared there. A chunk that cannot be
// compared so is left not made, for the caller's thread to read.
void CompareInScratch(Entry& entry, AheadShared& shared, const hostkit::ByteSource& source) {
  thread_local std::vector<uint8_t> packed, out;
  hostkit::WorkerFaults::Allocating();  // as a buffer of its own would be
  const auto length = static_cast<size_t>(entry.length);
  const auto size = static_cast<size_t>(entry.size);
  if (packed.size() < length) packed.resize(length);
  if (out.size() < size) out.resize(size);
  uint64_t first = 0;
  const bool ok = !entry.cancelled.load() && !shared.stopping.load() &&
                  source.ReadShared(entry.at, packed.data(), length) == tav::kOk &&
                  InflateWhole(packed.data(), length, out.data(), size) &&
                  FirstDifference(out.data(), size, *entry.expected, &first);
  shared.Release(entry.held.exchange(0));
  entry.ok = ok;
  entry.compared = ok;
  entry.firstDifference = first;
}

// A worker's job for a chunk expanded whole; what it makes is for the
// caller's thread once the entry is published.
void ExpandWhole(Entry& entry, const std::shared_ptr<AheadShared>& shared, const hostkit::ByteSource& source) {
  if (entry.inSteps) {
    bool compared = false;
    uint64_t first = 0;
    const bool ok =
        !entry.cancelled.load() && !shared->stopping.load() && CompareInSteps(entry, source, &compared, &first);
    // The count taken for the bytes when planned: none are held.
    shared->Release(entry.held.exchange(0));
    entry.ok = ok && compared;
    entry.compared = entry.ok;
    entry.firstDifference = first;
    return;
  }
  if (entry.inScratch) {
    CompareInScratch(entry, *shared, source);
    return;
  }
  entry.held -= AheadShared::Footprint(entry.size);
  auto out = NewBuffer(shared, static_cast<size_t>(entry.size));
  std::unique_ptr<Buffer> packed = std::move(entry.packed);
  bool ok = !entry.cancelled.load() && !shared->stopping.load();
  if (entry.zlib && packed == nullptr) {
    entry.held -= AheadShared::Footprint(entry.length);
    packed = NewBuffer(shared, static_cast<size_t>(entry.length));
    ok = ok && packed->data() != nullptr &&
         source.ReadShared(entry.at, packed->data(), static_cast<size_t>(entry.length)) == tav::kOk;
  }
  ok = ok && out->data() != nullptr;
  if (ok && entry.zlib) {
    ok = InflateWhole(packed->data(), packed->size(), out->data(), out->size());
  } else if (ok) {
    ok = source.ReadShared(entry.at, out->data(), out->size()) == tav::kOk;
  }
  packed.reset();
  if (!ok) out.reset();
  uint64_t first = 0;
  entry.compared =
      ok && entry.expected != nullptr && FirstDifference(out->data(), out->size(), *entry.expected, &first);
  entry.firstDifference = first;
  entry.ok = ok;
  // A verdict is all its reader needs: the bytes go back now, not once the
  // caller's thread has taken it, so what is in flight is the work under
  // way rather than every chunk done ahead.
  if (entry.verdictOnly && entry.compared) out.reset();
  entry.bytes = std::move(out);
}

// A worker's job for the bytes to compare chunks opened when asked for
// with, read into one buffer for them all (they are small, and many): each
// entry's `fetched` gets it, or stays null when its bytes cannot be read so.
void FetchExpected(const std::vector<Entry*>& entries, const std::shared_ptr<AheadShared>& shared) {
  uint64_t total = 0, counted = 0;
  for (Entry* entry : entries) {
    total += entry->size;
    counted += entry->held.exchange(0);
  }
  const bool stopping = shared->stopping.load();
  std::shared_ptr<Buffer> buffer = NewBuffer(shared, static_cast<size_t>(total), counted);
  std::vector<bool> ok(entries.size(), false);
  size_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    ok[i] = !stopping && buffer->data() != nullptr &&
            entries[i]->expected->ReadShared(0, buffer->data() + at, static_cast<size_t>(entries[i]->size)) == tav::kOk;
    entries[i]->fetchedAt = at;
    at += static_cast<size_t>(entries[i]->size);
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i]->ok = ok[i];
      if (ok[i]) entries[i]->fetched = buffer;
      entries[i]->done = true;
      wake = wake || shared->awaited == entries[i];
    }
  }
  buffer.reset();  // outside the mutex: the last one gives the buffer back
  if (wake) shared->ready.notify_one();
}

// A worker's job for a chunk expanded in parts: each part waits for room
// in the budget, or, while the chunk is being read, for room among its
// kHeadParts.
void ExpandInParts(Entry& entry, const std::shared_ptr<AheadShared>& shared, const hostkit::ByteSource& source) {
  SharedReads reads(source);
  std::unique_ptr<InflateStream> stream;
  if (entry.zlib) stream = std::make_unique<InflateStream>(reads, entry.at, entry.length, entry.size);
  bool ok = true;
  for (uint64_t done = 0; ok && done < entry.size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kPartSize, entry.size - done));
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      const uint64_t need = AheadShared::Footprint(n);
      bool counted = false;
      shared->WaitRoom(lock, need, [&] {
        if (shared->stopping || entry.cancelled) return true;
        // The part being read may pass the budget.
        if (entry.head && entry.parts.size() < kHeadParts) {
          shared->inFlight += need;
          counted = true;
        }
        return counted || (counted = shared->Count(need));
      });
      if (!counted) break;
    }
    auto part = NewBuffer(shared, n);
    ok = part->data() != nullptr && (stream != nullptr ? stream->Read(part->data(), n).ok()
                                                       : reads.Read(entry.at + done, part->data(), n) == tav::kOk);
    if (!ok) break;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      entry.parts.push_back(std::move(part));
      wake = shared->awaited == &entry;
    }
    if (wake) shared->ready.notify_one();
    done += n;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    entry.ok = ok;
    entry.done = true;
    wake = shared->awaited == &entry;
  }
  if (wake) shared->ready.notify_one();
}

}  // namespace

uint64_t ReadAheadRoom(uint64_t most, unsigned workers, uint64_t reserved) {
  // Pages freed while the model was made go back first: the workers'
  // buffers come from elsewhere, so they would stay resident unused.
  ::malloc_trim(0);
  // The resident pages, as the second number of statm.
  unsigned long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return most;
  const bool read = std::fscanf(statm, "%lu %lu", &pages, &resident) == 2;
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!read || pageSize <= 0) return most;
  const uint64_t held =
      static_cast<uint64_t>(resident) * static_cast<uint64_t>(pageSize) + reserved + uint64_t{workers} * kPerWorker;
  const uint64_t room = held < kReaderMemory ? kReaderMemory - held : 0;
  const uint64_t least = std::min(kLeastReadAhead, kLeastBase + uint64_t{workers} * kLeastPerWorker);
  return std::clamp(room, std::min(least, most), most);
}

ReadAhead::ReadAhead(Container& container, std::vector<int32_t> order, unsigned threads, uint64_t budget,
                     ExpectedBytes expected, VerdictOnly verdictOnly)
    : container_(container),
      order_(std::move(order)),
      expected_(std::move(expected)),
      verdictOnly_(std::move(verdictOnly)),
      threads_(threads) {
  if (threads == 1) return;
  Init(budget);
}

ReadAhead::ReadAhead(Container& container, std::vector<int32_t> order, hostkit::Pipeline* pipeline, unsigned maxJobs,
                     uint64_t budget, ExpectedBytes expected, VerdictOnly verdictOnly)
    : container_(container),
      order_(std::move(order)),
      expected_(std::move(expected)),
      verdictOnly_(std::move(verdictOnly)),
      threads_(1) {
  if (pipeline == nullptr || pipeline->inlineMode()) return;
  pipe_ = pipeline;
  maxJobs_ = std::max(1u, maxJobs);
  Init(budget);
}

void ReadAhead::Init(uint64_t budget) {
  if (container_.source() == nullptr) return;
  ahead_ = true;
  // The positions of the indices are sorted out only when a chunk is asked
  // for out of the order, or an index is named twice: a pass in order needs
  // no table of them.
  {
    std::vector<int32_t> sorted(order_);
    std::sort(sorted.begin(), sorted.end());
    namedTwice_ = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  }
  uint8_t probe = 0;
  sharedReads_ = container_.size() > 0 && container_.source()->ReadShared(0, &probe, 1) == tav::kOk;
  shared_ = std::make_shared<AheadShared>();
  // The buffers kept for reuse are within the budget given too: enough of
  // them that what is let go is mostly taken again, not made afresh.
  shared_->keptCap = std::min<uint64_t>(kKeptBytes, budget / 8);
  shared_->keptSmallCap = std::min<uint64_t>(kKeptSmallBytes, budget / 8);
  shared_->budget = budget - shared_->keptCap - shared_->keptSmallCap;
  shared_->pipe = pipe_;
  shared_->refill = [this] { Fill(); };
  Fill();
}

ReadAhead::~ReadAhead() {
  if (shared_ == nullptr) return;
  shared_->refill = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping.store(true);
  }
  shared_->room.notify_all();
  waiting_.clear();
  // A job not started is failed here; a running one sees the stop.
  if (pipe_ != nullptr) {
    for (const uint64_t number : posted_) pipe_->Cancel(number);
  }
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended.wait(lock, [&] { return shared_->jobsLive <= 0; });
  }
  pool_.reset();
  entries_.clear();
}

std::shared_ptr<Entry> ReadAhead::Plan(size_t position) const {
  const int32_t index = order_[position];
  auto entry = std::make_shared<Entry>();
  entry->index = index;
  if (noWorkers_) return entry;
  const MapEntry* e = container_.Find(index);
  // Chunks in the initial load segment, unwritten ones and empty ones are
  // opened when asked for: there is nothing to expand on their own.
  if (e == nullptr || e->offset < 0 || e->uncompressedSize == 0) return Fetch(position, std::move(entry));
  const CompressorKind kind = KindOf(container_.compressors()[static_cast<size_t>(e->compressorIndex)].id);
  const uint64_t length = e->compressedSize;
  const uint64_t size = e->uncompressedSize;
  // A size the stored bytes cannot expand to is damage, reported when asked.
  if (kind == CompressorKind::kUnknown || (kind == CompressorKind::kZlib && size > length * kMaxDeflateRatio)) {
    return Fetch(position, std::move(entry));
  }
  const bool whole = length <= kWholeChunkLimit && size <= kWholeChunkLimit;
  // Without shared reads, only a zlib stream of a size held whole is read
  // here and expanded on a worker.
  if (!sharedReads_ && (kind == CompressorKind::kStored || !whole)) return Fetch(position, std::move(entry));
  entry->tag = e->tag;
  entry->kind = whole ? Entry::Kind::kWhole : Entry::Kind::kParts;
  entry->zlib = kind == CompressorKind::kZlib;
  entry->at = container_.header().dataStart + static_cast<uint32_t>(e->offset);
  entry->length = length;
  entry->size = size;
  if (entry->kind == Entry::Kind::kWhole) {
    entry->cost = AheadShared::Footprint(size) + (entry->zlib ? AheadShared::Footprint(length) : 0);
    if (expected_) entry->expected = expected_(index);
    // A stored chunk with bytes to compare it with needs only the verdict.
    entry->inSteps = !entry->zlib && entry->expected != nullptr;
    entry->verdictOnly = entry->zlib && entry->expected != nullptr && verdictOnly_ && verdictOnly_(index);
    // Its bytes live only in a worker's own buffers, which stay at most
    // kScratchBytes a worker whatever the chunks: nothing is counted.
    entry->inScratch = entry->verdictOnly && sharedReads_ && length + size <= kScratchBytes;
    if (entry->inScratch) entry->cost = 0;
  }
  return entry;
}

std::shared_ptr<Entry> ReadAhead::Fetch(size_t position, std::shared_ptr<Entry> entry) const {
  const hostkit::ByteSource* expected = expected_ ? expected_(order_[position]) : nullptr;
  if (expected == nullptr || expected->size() == 0 || expected->size() > kWholeChunkLimit) return entry;
  entry->kind = Entry::Kind::kFetch;
  entry->expected = expected;
  entry->size = expected->size();
  entry->cost = AheadShared::Footprint(entry->size);
  return entry;
}

void ReadAhead::Fill() {
  // Small chunks one after another go to a worker as one job, so that a
  // job's hand-over costs little next to its work. A job that is not full
  // yet waits for more chunks (the budget frees a chunk at a time while it
  // is full), unless its first chunk is asked for: FlushBatch.
  while (planned_ < order_.size() && entries_.size() < kMaxPlanned) {
    std::shared_ptr<Entry> entry = pending_ != nullptr ? std::move(pending_) : Plan(planned_);
    if (entry->cost != 0) {
      if (entries_.empty() && shared_->inFlight.load() + shared_->unmapLaterBytes.load() <= shared_->budget) {
        // At least one while the budget is not passed yet, whatever its
        // cost, so that a chunk larger than the budget moves on.
        shared_->inFlight += entry->cost;
      } else if (!shared_->Count(entry->cost)) {
        pending_ = std::move(entry);  // planned again only once there is room
        break;
      }
      entry->held = entry->cost;
    }
    if ((entry->kind == Entry::Kind::kWhole && sharedReads_ && entry->length + entry->size <= kBatchBytes) ||
        (entry->kind == Entry::Kind::kFetch && entry->size <= kBatchBytes)) {
      if (batch_.empty()) batchStart_ = planned_;
      batchBytes_ += entry->length + entry->size;
      batch_.push_back(entry);
      if (batch_.size() == kBatchChunks || batchBytes_ >= kBatchBytes) FlushBatch();
    } else if (entry->kind != Entry::Kind::kOpen) {
      FlushBatch();
      Start(entry);
    }
    ++planned_;
    entries_.push_back(std::move(entry));
  }
  if (planned_ == order_.size()) FlushBatch();
  if (!waiting_.empty()) PostWaiting();
}

void ReadAhead::FlushBatch() {
  if (!batch_.empty()) StartBatch(std::move(batch_));
  batch_.clear();
  batchBytes_ = 0;
}

bool ReadAhead::EnsurePool() {
  // Started with the first chunk that needs it, so a container with nothing
  // to expand ahead costs no threads. With none to be had, every chunk is
  // opened when asked for, as on one thread: the job of a long chunk waits
  // for its reader, so it must never run on the reader's own thread.
  if (pipe_ == nullptr && !noWorkers_) {
    const unsigned workers =
        hostkit::Pipeline::WorkersThatFit(hostkit::Pipeline::WorkersFor(threads_), shared_->budget);
    if (workers != 0) pool_ = std::make_unique<hostkit::Pipeline>(workers);
    if (pool_ != nullptr && pool_->inlineMode()) pool_.reset();
    pipe_ = pool_.get();
    shared_->pipe = pipe_;
    noWorkers_ = pool_ == nullptr;
  }
  return !noWorkers_;
}

void ReadAhead::Enqueue(hostkit::Pipeline::Job job, std::vector<std::shared_ptr<Entry>> entries, bool waits) {
  // Every job says when it ends, failed or not, so that the end of this
  // waits for it.
  auto counted = [job = std::move(job), shared = shared_](hostkit::Pipeline::Call call) {
    try {
      job(call);
    } catch (...) {
      // A run that throws is called again to fail, and ends then.
      if (call == hostkit::Pipeline::Call::kFail) shared->JobEnded();
      throw;
    }
    shared->JobEnded();
  };
  waiting_.push_back({std::move(counted), std::move(entries),
                      waits ? hostkit::Pipeline::Helpers::kItsWaiter : hostkit::Pipeline::Helpers::kAnyWaiter});
  PostWaiting();
}

void ReadAhead::PostWaiting(const Entry* entry) {
  while (!waiting_.empty()) {
    if (entry != nullptr ? entry->job != 0 || entry->kind == Entry::Kind::kOpen : [&] {
          std::lock_guard<std::mutex> lock(shared_->mutex);
          return shared_->jobsLive >= static_cast<int64_t>(maxJobs_);
        }()) {
      break;
    }
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    const uint64_t number = pipe_->Post(std::move(w.job), w.helpers);
    for (const std::shared_ptr<Entry>& e : w.entries) {
      if (number == 0) {
        e->packed.reset();  // gives back its share of the count
        Unplan(*e);
      } else {
        e->job = number;
      }
    }
    if (number == 0) continue;
    posted_.push_back(number);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->jobsLive;
  }
}

// A chunk planned ahead that no worker will make: opened when asked for.
void ReadAhead::Unplan(Entry& entry) {
  if (const uint64_t held = entry.held.exchange(0); held != 0) shared_->Release(held);
  entry.cost = 0;
  entry.kind = Entry::Kind::kOpen;
}

void ReadAhead::StartBatch(std::vector<std::shared_ptr<Entry>> batch) {
  if (batch.size() == 1 || !EnsurePool()) {
    for (const std::shared_ptr<Entry>& entry : batch) Start(entry);
    return;
  }
  auto job = [batch, shared = shared_, source = container_.source()](hostkit::Pipeline::Call call) {
    if (call == hostkit::Pipeline::Call::kFail) {
      Fail(batch.data(), batch.size(), *shared);
      return;
    }
    std::vector<Entry*> fetches;
    for (const std::shared_ptr<Entry>& entry : batch) {
      if (entry->kind == Entry::Kind::kFetch) fetches.push_back(entry.get());
    }
    if (!fetches.empty()) FetchExpected(fetches, shared);
    // Published together, or as far as they are done once the caller's
    // thread waits (most likely for one of them).
    std::vector<std::shared_ptr<Entry>> wholes;
    for (const std::shared_ptr<Entry>& entry : batch) {
      if (entry->kind == Entry::Kind::kWhole) wholes.push_back(entry);
    }
    size_t published = 0;
    for (size_t i = 0; i < wholes.size(); ++i) {
      ExpandWhole(*wholes[i], shared, *source);
      if (shared->awaited.load() != nullptr) {
        Publish(wholes.data() + published, i + 1 - published, *shared);
        published = i + 1;
      }
    }
    Publish(wholes.data() + published, wholes.size() - published, *shared);
  };
  Enqueue(std::move(job), std::move(batch), false);
}

void ReadAhead::Start(const std::shared_ptr<Entry>& entry) {
  bool started = EnsurePool();
  if (started && !sharedReads_ && entry->kind != Entry::Kind::kFetch) {
    // The stored bytes are read here, under the count taken for them; a
    // failing read is reported when the chunk is asked for.
    entry->held -= AheadShared::Footprint(entry->length);
    entry->packed = std::make_unique<Buffer>(shared_, static_cast<size_t>(entry->length));
    started = entry->packed->data() != nullptr &&
              ReadRange(*container_.source(), entry->at, entry->packed->data(), entry->packed->size()).ok();
    if (!started) entry->packed.reset();  // gives back its share of the count
  }
  if (!started) {
    Unplan(*entry);
    return;
  }
  Enqueue(
      [entry, shared = shared_, source = container_.source()](hostkit::Pipeline::Call call) {
        if (call == hostkit::Pipeline::Call::kFail) {
          Fail(&entry, 1, *shared);
        } else if (entry->kind == Entry::Kind::kWhole) {
          ExpandWhole(*entry, shared, *source);
          Publish(&entry, 1, *shared);
        } else if (entry->kind == Entry::Kind::kParts) {
          ExpandInParts(*entry, shared, *source);
        } else {
          FetchExpected({entry.get()}, shared);
        }
      },
      {entry}, entry->kind == Entry::Kind::kParts);
}

Status ReadAhead::Open(int32_t index, std::unique_ptr<ChunkReader>* reader, Placement* placement) {
  fetched_.reset();
  reader->reset();  // its bytes are let go before more are planned
  if (!ahead_) return container_.OpenChunk(index, reader, placement);
  size_t position = next_;
  if (namedTwice_ || next_ >= order_.size() || order_[next_] != index) {
    MakePositions();
    const auto found = std::lower_bound(positions_.begin(), positions_.end(), index,
                                        [](const auto& p, int32_t i) { return p.first < i; });
    if (found == positions_.end() || found->first != index || found->second < next_)
      return container_.OpenChunk(index, reader, placement);
    position = found->second;
  }
  // Chunks the caller passed over are let go; a worker still at one stops,
  // or lets its bytes go when it ends.
  while (next_ < position && !entries_.empty()) {
    Cancel(*shared_, *entries_.front());
    entries_.pop_front();
    ++next_;
  }
  if (next_ < position) {
    next_ = planned_ = position;
    pending_.reset();
  }
  Fill();
  // The job of small chunks still being gathered goes now when it holds
  // this chunk.
  if (!batch_.empty() && position >= batchStart_) FlushBatch();
  if (entries_.empty()) {
    // The budget is full of bytes their readers' takers still hold (a
    // writer's steps, a check's queue): this chunk is opened here, as on
    // one thread, rather than held past the budget.
    pending_.reset();
    next_ = planned_ = position + 1;
    Fill();
    return container_.OpenChunk(index, reader, placement);
  }
  std::shared_ptr<Entry> entry = std::move(entries_.front());
  entries_.pop_front();
  ++next_;
  reader->reset();
  // Its job goes now whatever the count; should it not, the chunk is
  // opened here.
  if (entry->kind != Entry::Kind::kOpen) PostWaiting(entry.get());
  switch (entry->kind) {
    case Entry::Kind::kOpen:
      Fill();
      return container_.OpenChunk(index, reader, placement);
    case Entry::Kind::kFetch: {
      pipe_->Help(entry->job);  // not started yet: made here rather than waited for
      {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->WaitReady(lock, entry.get(), [&] { return entry->done; });
      }
      if (entry->fetched != nullptr) fetched_ = std::move(entry);
      Fill();
      return container_.OpenChunk(index, reader, placement);
    }
    case Entry::Kind::kWhole: {
      pipe_->Help(entry->job);
      std::unique_ptr<Buffer> bytes;
      {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->WaitReady(lock, entry.get(), [&] { return entry->done; });
        bytes = std::move(entry->bytes);
      }
      Fill();
      if ((entry->inSteps || (entry->verdictOnly && entry->compared)) && entry->ok) {
        *reader = std::make_unique<ComparedReader>(ReaderName(index, entry->tag), *entry, container_.source());
        break;
      }
      if (bytes == nullptr) return container_.OpenChunk(index, reader, placement);
      auto whole = std::make_unique<WholeReader>(ReaderName(index, entry->tag), entry->size, std::move(bytes));
      if (entry->compared) whole->SetCompared(entry->firstDifference);
      *reader = std::move(whole);
      break;
    }
    case Entry::Kind::kParts: {
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        entry->head = true;
        wake = shared_->TakeRoomWake(false);
      }
      if (wake) shared_->room.notify_all();
      Fill();
      *reader = std::make_unique<PartReader>(entry, shared_, container_.source());
      break;
    }
  }
  if (placement != nullptr) *placement = Placement::kDataArea;
  return Status::Ok();
}

void ReadAhead::MakePositions() {
  if (!positions_.empty()) return;
  positions_.reserve(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) positions_.emplace_back(order_[i], static_cast<uint32_t>(i));
  // An index named twice is found at its first place.
  std::stable_sort(positions_.begin(), positions_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  positions_.erase(std::unique(positions_.begin(), positions_.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   positions_.end());
}

const uint8_t* ReadAhead::expected() const {
  return fetched_ != nullptr ? fetched_->fetched->data() + fetched_->fetchedAt : nullptr;
}

uint64_t ReadAhead::inFlight() const { return shared_ != nullptr ? shared_->inFlight.load() : 0; }

}  // namespace container
