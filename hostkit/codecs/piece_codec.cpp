#include "hostkit/codecs/piece_codec.h"

#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>

namespace hostkit {

namespace {

constexpr int kMaxLevel = 12;
constexpr int kStoredLevel = 0;
constexpr int kProbeLevel = 1;
// The second look at a sample, which tells whether effort finds more.
constexpr int kEffortProbeLevel = 6;
// Fitted levels: what a piece too short for a probe takes, and below
// kFittedFastBelow bytes, where libdeflate's setup (clearing its tables on
// every call) costs more than its search: level 1's tables are a third the
// size, which takes 12% off a million pieces of 100 bytes (zlib with a kept
// stream and a small hash measured 10% slower than level 5 there).
constexpr int kFittedShortLevel = 5;
constexpr size_t kFittedFastBelow = 512;
// The level the zlib header of a piece in stretches names under fitted
// levels; its stretches may each have their own.
constexpr int kFittedHeaderLevel = 5;
// Pieces below this are compressed without a probe: trying costs as much.
constexpr size_t kProbeMinimum = 16 * 1024;
constexpr size_t kProbeSample = 4 * 1024;
constexpr size_t kProbeSamples = 4;
// Incompressible: the samples shrink by less than 1 part in this.
constexpr size_t kProbeSavingDivisor = 100;

// Compressors of the larger levels (2 to 9 take 652 KiB each) a thread let
// go of, for any thread that next asks for that level: the fitted levels
// alternate between a few, and a thread keeping one of each would hold
// megabytes on every core, while freeing and making them anew each time
// would cost more than a small piece does. A few are kept, the oldest freed
// first.
class IdleCompressors {
 public:
  static constexpr size_t kKept = 6;

  // Only the first count_ are held: a Take leaves a copy of what it moved
  // down behind them.
  ~IdleCompressors() {
    for (size_t i = 0; i < count_; ++i) libdeflate_free_compressor(idle_[i].c);
  }
  // One of `level` let go of earlier, or null.
  libdeflate_compressor* Take(int level) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
      if (idle_[i].level != level) continue;
      libdeflate_compressor* c = idle_[i].c;
      std::move(idle_.begin() + static_cast<std::ptrdiff_t>(i) + 1, idle_.begin() + static_cast<std::ptrdiff_t>(count_),
                idle_.begin() + static_cast<std::ptrdiff_t>(i));
      --count_;
      return c;
    }
    return nullptr;
  }
  void Give(libdeflate_compressor* c, int level) {
    libdeflate_compressor* oldest = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == kKept) {
        oldest = idle_[0].c;
        std::move(idle_.begin() + 1, idle_.end(), idle_.begin());
        --count_;
      }
      idle_[count_++] = Idle{c, level};
    }
    libdeflate_free_compressor(oldest);
  }

 private:
  struct Idle {
    libdeflate_compressor* c = nullptr;
    int level = 0;
  };
  std::mutex mutex_;
  std::array<Idle, kKept> idle_{};
  size_t count_ = 0;
};

IdleCompressors& Idle() {
  static IdleCompressors idle;
  return idle;
}

// A thread's libdeflate compressors, each made on first use, since setting
// one up costs more than compressing a small piece. Stored blocks and level
// 1 take little memory and keep one each; of the larger levels the thread
// keeps the one it used last and trades it through IdleCompressors when the
// level changes, so that all threads together hold about one large
// compressor each.
class ThreadCompressors {
 public:
  ~ThreadCompressors() {
    for (libdeflate_compressor* c : small_) libdeflate_free_compressor(c);
    libdeflate_free_compressor(large_);
  }
  libdeflate_compressor* At(int level) {
    level = std::clamp(level, 0, kMaxLevel);
    if (level <= 1) return Made(small_[static_cast<size_t>(level)], level);
    if (large_ != nullptr && largeLevel_ == level) return large_;
    libdeflate_compressor* c = Idle().Take(level);
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    if (c == nullptr) throw std::bad_alloc();
    if (large_ != nullptr) Idle().Give(large_, largeLevel_);
    large_ = c;
    largeLevel_ = level;
    return c;
  }

 private:
  static libdeflate_compressor* Made(libdeflate_compressor*& c, int level) {
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    if (c == nullptr) throw std::bad_alloc();
    return c;
  }
  std::array<libdeflate_compressor*, 2> small_{};
  libdeflate_compressor* large_ = nullptr;
  int largeLevel_ = 0;
};

libdeflate_compressor* CompressorAt(int level) {
  thread_local ThreadCompressors compressors;
  return compressors.At(level);
}

// A compressor for a short call (the effort probe's sample, a zlib header), taken
// from a few of its level that all threads share: such calls are short, so
// few run at once, and a compressor of one's own in every thread would cost
// each hundreds of kilobytes.
class SharedCompressor {
 public:
  explicit SharedCompressor(int level) : pool_(PoolOf(level)) {
    {
      const std::lock_guard<std::mutex> lock(pool_.mutex);
      if (!pool_.compressors.empty()) {
        c_ = pool_.compressors.back();
        pool_.compressors.pop_back();
        return;
      }
    }
    c_ = libdeflate_alloc_compressor(level);
    if (c_ == nullptr) throw std::bad_alloc();
  }
  ~SharedCompressor() {
    const std::lock_guard<std::mutex> lock(pool_.mutex);
    try {
      pool_.compressors.push_back(c_);
    } catch (...) {
      libdeflate_free_compressor(c_);
    }
  }
  SharedCompressor(const SharedCompressor&) = delete;
  SharedCompressor& operator=(const SharedCompressor&) = delete;
  libdeflate_compressor* get() const { return c_; }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<libdeflate_compressor*> compressors;
    ~Pool() {
      for (libdeflate_compressor* c : compressors) libdeflate_free_compressor(c);
    }
  };
  static Pool& PoolOf(int level) {
    static std::array<Pool, kMaxLevel + 1> pools;
    return pools[static_cast<size_t>(std::clamp(level, 0, kMaxLevel))];
  }
  Pool& pool_;
  libdeflate_compressor* c_ = nullptr;
};

// Where the probe's samples lie: kProbeSamples of kProbeSample bytes,
// spread evenly from the first byte to the last.
size_t SampleAt(size_t n, size_t i) { return (n - kProbeSample) / (kProbeSamples - 1) * i; }

size_t PackedSample(libdeflate_compressor* c, const uint8_t* sample) {
  std::array<uint8_t, kProbeSample + 1024> out;
  const size_t size = libdeflate_deflate_compress(c, sample, kProbeSample, out.data(), out.size());
  return size == 0 ? kProbeSample : size;
}

// What the samples keep at the fastest level, of kProbeSamples *
// kProbeSample bytes, and the second sample alone.
struct ProbeFigures {
  size_t kept = 0;
  size_t secondKept = 0;
};

ProbeFigures Probe(const uint8_t* data, size_t n) {
  // The thread's own: it keeps one of the probe's level in any case.
  static_assert(kProbeLevel <= 1);
  libdeflate_compressor* probe = CompressorAt(kProbeLevel);
  ProbeFigures f;
  for (size_t i = 0; i < kProbeSamples; ++i) {
    const size_t kept = PackedSample(probe, data + SampleAt(n, i));
    f.kept += kept;
    if (i == 1) f.secondKept = kept;
  }
  return f;
}

bool Incompressible(const ProbeFigures& f) {
  constexpr size_t sampled = kProbeSample * kProbeSamples;
  return f.kept >= sampled - sampled / kProbeSavingDivisor;
}

// The level a piece's own bytes call for, when no level is forced. Measured
// per piece kind on the bench's movies (bench/level_survey.cpp), against
// level 5 for all:
// - Nearly incompressible (the samples keep 3/4 or more: PCM sound, dense
//   media headers): level 1, as small as any level here and the cheapest.
// - Effort pays (a sample at level 6 keeps under 93% of what it keeps at
//   level 1: tiled and flat bitmaps, runs, scripts): level 7, the smallest
//   before the costly levels; bitmaps of tiles come out 17% smaller than at
//   level 5.
// - Otherwise the samples' own ratio decides: under 38% kept (structured
//   records, where level 5's lazy matching finds 6% more than level 4)
//   level 5; from 38% (prose, photographs) level 4, within 1% of level 5's
//   size for a quarter less time.
// Pieces too short for a probe take level 5, and the shortest level 1.
int FittedLevel(const uint8_t* data, size_t n, const ProbeFigures& f) {
  constexpr size_t sampled = kProbeSample * kProbeSamples;
  if (f.kept * 4 >= sampled * 3) return 1;
  const SharedCompressor effort(kEffortProbeLevel);
  const size_t effortKept = PackedSample(effort.get(), data + SampleAt(n, 1));
  if (effortKept * 100 < f.secondKept * 93) return 7;
  return f.kept * 100 >= sampled * 38 ? 4 : 5;
}

// How a piece is compressed: its level, and the room its result is first
// written into, which the probe's samples foretell (room 0: the bound).
// The room is cut to that size with a quarter of the input to spare, so
// that a stretch in flight holds less than the bound's megabyte; a result
// that does not fit is made again in the bound's room, into the same bytes,
// since libdeflate's output never depends on the room it is given.
struct PieceLevel {
  int level = 0;
  size_t room = 0;
};

size_t RoomFor(size_t n, const ProbeFigures& f) {
  constexpr size_t sampled = kProbeSample * kProbeSamples;
  const uint64_t foretold = uint64_t{n} * std::min<size_t>(f.kept + sampled / 4, sampled) / sampled;
  return static_cast<size_t>(foretold) + 4096;
}

// The level a piece is compressed at: stored when the probe finds it
// incompressible, else the forced level or the one its bytes call for.
// Without `probe`, a forced level whatever the bytes look like.
PieceLevel PlanFor(const uint8_t* data, size_t n, int level, bool probe = true) {
  if (!probe && level != kFittedLevels) return {level, 0};
  if (n < kProbeMinimum) {
    if (level != kFittedLevels) return {level, 0};
    return {n < kFittedFastBelow ? 1 : kFittedShortLevel, 0};
  }
  const ProbeFigures f = Probe(data, n);
  if (Incompressible(f)) return {kStoredLevel, 0};
  return {level == kFittedLevels ? FittedLevel(data, n, f) : level, RoomFor(n, f)};
}

int LevelFor(const uint8_t* data, size_t n, int level, bool probe = true) {
  return PlanFor(data, n, level, probe).level;
}

// Where the last block of a raw deflate stream begins (in bits from its
// start) and how many bits of its last byte are unused, found by inflating
// it block by block.
struct StreamEnds {
  size_t lastBlockBit = 0;
  int unusedBits = 0;
};

bool FindStreamEnds(const uint8_t* stream, size_t size, StreamEnds* ends) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  // inflate keeps its own window, so one small buffer takes all the output.
  thread_local std::array<uint8_t, 64 * 1024> scratch;
  z.next_in = const_cast<uint8_t*>(stream);
  z.avail_in = static_cast<uInt>(size);
  bool ended = false;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    if (inflate(&z, Z_BLOCK) != Z_OK) break;
    // Stopped right after a block's end: the next block starts at the first
    // unused bit, unless the block that ended was the last.
    if ((z.data_type & 128) != 0) {
      const size_t bit = static_cast<size_t>(z.total_in) * 8 - static_cast<size_t>(z.data_type & 7);
      if ((z.data_type & 64) == 0) {
        ends->lastBlockBit = bit;
      } else {
        ends->unusedBits = z.data_type & 7;
        ended = true;
        break;
      }
    }
  }
  const bool whole = ended && z.total_in == size;
  inflateEnd(&z);
  return whole;
}

// What libdeflate cannot make: a non-final stretch, through zlib's deflate
// (flushed to a byte boundary). Used only if the block structure of
// libdeflate's output is ever not as expected.
void DeflateStretchWithZlib(const uint8_t* data, size_t n, int level, Stretch* out) {
  z_stream z{};
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  const size_t bound = deflateBound(&z, n) + 16;
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out->bytes.Room(bound);
  z.avail_out = static_cast<uInt>(bound);
  const int r = deflate(&z, Z_SYNC_FLUSH);
  out->bytes.Cut(bound - z.avail_out);
  deflateEnd(&z);
  if (r != Z_OK || z.avail_in != 0) throw std::bad_alloc();
}

}  // namespace

bool LooksIncompressible(const uint8_t* data, size_t n) { return n >= kProbeMinimum && Incompressible(Probe(data, n)); }

int LevelOfPiece(const uint8_t* data, size_t n, int level) { return LevelFor(data, n, level); }

namespace {

// Where libdeflate writes a result that is then copied out at its own size
// (instead of being held at the bound's and zero-filled first). Small
// results use a buffer the thread keeps; a large one gets its own, given
// back at once, so that no thread keeps a megabyte it seldom uses.
class OutputRoom {
 public:
  static constexpr size_t kKept = 128 * 1024;

  explicit OutputRoom(size_t bound) {
    if (bound > kKept) {
      own_.reset(new uint8_t[bound]);
      data_ = own_.get();
      return;
    }
    thread_local std::unique_ptr<uint8_t[]> kept;
    if (kept == nullptr) kept.reset(new uint8_t[kKept]);
    data_ = kept.get();
  }
  uint8_t* get() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* data_ = nullptr;
};

// Compresses with `write(room, size)`, which returns the bytes it wrote in
// at most `size`, or 0 when they did not fit, into *out: a large result is
// written in place and cut, first into `foretold` bytes when that is less
// than `bound` (0: the bound), then into the bound if they did not fit.
template <class Write>
void PackInto(size_t bound, size_t foretold, PackedBytes* out, Write write) {
  if (bound > OutputRoom::kKept) {
    if (foretold != 0 && foretold < bound) {
      const size_t size = write(out->Room(foretold), foretold);
      if (size != 0) {
        out->Cut(size);
        return;
      }
    }
    out->Cut(write(out->Room(bound), bound));
    return;
  }
  const OutputRoom room(bound);
  out->Assign(room.get(), write(room.get(), bound));
}

// A non-final stretch ends on a byte boundary: the last block loses its
// final bit, and an empty stored block follows. False when the stream is
// not as expected.
bool EndStretch(uint8_t* room, size_t* size) {
  StreamEnds ends;
  if (!FindStreamEnds(room, *size, &ends)) return false;
  room[ends.lastBlockBit / 8] &= static_cast<uint8_t>(~(1u << (ends.lastBlockBit % 8)));
  // An empty stored block: its three header bits are the zero bits after
  // the last block's end, or a zero byte when fewer remain; then the length
  // and its complement.
  if (ends.unusedBits < 3) room[(*size)++] = 0;
  for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) room[(*size)++] = b;
  return true;
}

}  // namespace

namespace {

// Where the results of stretches live. Each is above the allocator's
// mapping threshold, so a fresh one is a mapping that its worker faults in
// and that is unmapped again once the result is written out; an unmapping
// interrupts every core that runs a worker, and the thread that unmaps
// waits for them all, which on the thread driving the module is time no
// other thread can take over. So:
// - A result that fills at least half its room (stored and dense data)
//   keeps the room, which goes back to a few idle ones when the result
//   goes, for the next stretch.
// - A smaller result is cut to its size as before, so that results waiting
//   to be written hold no more than their bytes.
// - What is to be unmapped is left for the next thread that takes a room,
//   a worker mostly, up to a few at a time; the rest is freed at once.
// Idle and waiting, this holds at most kKeptIdle rooms and kDeferred
// results beyond what the results in flight hold.
class ResultRooms {
 public:
  // A stretch of kStretchSize bytes compresses into at most its size and a
  // few bytes a stored block (with the block that ends a stretch, or the
  // zlib wrapper of a whole piece); zlib's bound, where libdeflate fails,
  // is below this too.
  static constexpr size_t kRoom = kStretchSize + 16 * 1024;
  static constexpr size_t kKeptIdle = 4;
  static constexpr size_t kDeferred = 8;

  // A room of kRoom bytes, not zero-filled; null when memory runs out.
  // Frees what was left to be freed first.
  uint8_t* Take() {
    std::array<uint8_t*, kDeferred> drained{};
    size_t n = 0;
    uint8_t* room = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      n = deferredCount_;
      std::copy_n(deferred_.begin(), n, drained.begin());
      deferredCount_ = 0;
      if (idleCount_ > 0) room = idle_[--idleCount_];
    }
    for (size_t i = 0; i < n; ++i) std::free(drained[i]);
    return room != nullptr ? room : static_cast<uint8_t*>(std::malloc(kRoom));
  }
  // A room no result holds any more.
  void Give(uint8_t* room) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (idleCount_ < kKeptIdle) {
        idle_[idleCount_++] = room;
        return;
      }
    }
    Discard(room);
  }
  // A mapped block to free, later when there is room to wait.
  void Discard(uint8_t* bytes) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (deferredCount_ < kDeferred) {
        deferred_[deferredCount_++] = bytes;
        return;
      }
    }
    std::free(bytes);
  }

 private:
  std::mutex mutex_;
  std::array<uint8_t*, kKeptIdle> idle_{};
  size_t idleCount_ = 0;
  std::array<uint8_t*, kDeferred> deferred_{};
  size_t deferredCount_ = 0;
};

// Never destroyed: a result may be let go of by a thread's or a static's
// destructor at exit, after any static here would be gone.
ResultRooms& Rooms() {
  static ResultRooms* rooms = new ResultRooms;
  return *rooms;
}

}  // namespace

void PackedBytes::Free::operator()(uint8_t* p) const {
  switch (kind) {
    case Kind::kRoom:
      Rooms().Give(p);
      break;
    case Kind::kMapped:
      Rooms().Discard(p);
      break;
    case Kind::kHeap:
      std::free(p);
      break;
  }
}

uint8_t* PackedBytes::Room(size_t n) {
  bytes_.reset();
  size_ = 0;
  Free::Kind kind = Free::Kind::kHeap;
  // A room of its own when most of a kept room would go unused.
  if (n > OutputRoom::kKept) {
    kind = n >= ResultRooms::kRoom / 2 && n <= ResultRooms::kRoom ? Free::Kind::kRoom : Free::Kind::kMapped;
  }
  auto* bytes = kind == Free::Kind::kRoom ? Rooms().Take() : static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (bytes == nullptr) throw std::bad_alloc();
  bytes_ = std::unique_ptr<uint8_t, Free>(bytes, Free(kind));
  return bytes;
}

size_t PackedBytes::allocated() const {
  if (bytes_ == nullptr) return 0;
  if (bytes_.get_deleter().kind == Free::Kind::kRoom) return ResultRooms::kRoom;
  return malloc_usable_size(bytes_.get());
}

void PackedBytes::Cut(size_t size) {
  size_ = size;
  if (bytes_ == nullptr) return;
  Free::Kind& kind = bytes_.get_deleter().kind;
  if (kind == Free::Kind::kRoom && size >= ResultRooms::kRoom / 2) return;
  // A mapped block stays mapped when it shrinks.
  if (kind == Free::Kind::kRoom) kind = Free::Kind::kMapped;
  // Giving back the rest may fail; the bytes stay where they are then.
  if (auto* cut = static_cast<uint8_t*>(std::realloc(bytes_.get(), size == 0 ? 1 : size))) {
    (void)bytes_.release();
    bytes_ = std::unique_ptr<uint8_t, Free>(cut, Free(kind));
  }
}

namespace {

// Room for a whole piece's zlib stream at any level.
size_t WholeBound(size_t n) { return libdeflate_zlib_compress_bound(nullptr, n); }

}  // namespace

void CompressWhole(const uint8_t* data, size_t n, int level, std::vector<uint8_t>* out, bool probe) {
  const size_t bound = WholeBound(n);
  const OutputRoom room(bound);
  const size_t size =
      libdeflate_zlib_compress(CompressorAt(LevelFor(data, n, level, probe)), data, n, room.get(), bound);
  out->insert(out->end(), room.get(), room.get() + size);
}

void CompressWhole(const uint8_t* data, size_t n, int level, PackedBytes* out) {
  const size_t bound = WholeBound(n);
  const PieceLevel plan = PlanFor(data, n, level);
  libdeflate_compressor* c = CompressorAt(plan.level);
  PackInto(bound, plan.room, out,
           [&](uint8_t* room, size_t size) { return libdeflate_zlib_compress(c, data, n, room, size); });
}

void CompressStretch(const uint8_t* data, size_t n, int level, bool last, Stretch* out, bool probe) {
  const PieceLevel plan = PlanFor(data, n, level, probe);
  libdeflate_compressor* c = CompressorAt(plan.level);
  // Room for the stored block that ends a stretch on a byte boundary.
  const size_t bound = libdeflate_deflate_compress_bound(c, n) + 5;
  out->adler = static_cast<uint32_t>(libdeflate_adler32(1, data, n));
  out->inputSize = n;
  bool ended = true;
  PackInto(bound, plan.room == 0 ? 0 : plan.room + 5, &out->bytes, [&](uint8_t* room, size_t space) {
    size_t size = libdeflate_deflate_compress(c, data, n, room, space - 5);
    if (size != 0 && !last) ended = EndStretch(room, &size);
    return size;
  });
  if (!ended) DeflateStretchWithZlib(data, n, plan.level, out);
}

void AppendZlibHeader(int level, std::vector<uint8_t>* out) {
  // What libdeflate writes for the level, so that a split piece opens as a
  // whole one does.
  std::array<uint8_t, 16> empty;
  const SharedCompressor c(level == kFittedLevels ? kFittedHeaderLevel : level);
  const size_t size = libdeflate_zlib_compress(c.get(), nullptr, 0, empty.data(), empty.size());
  out->insert(out->end(), empty.data(), empty.data() + std::min<size_t>(size, 2));
}

void AppendZlibTrailer(uint32_t adler, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(adler >> shift));
}

uint32_t CombineAdler(uint32_t first, uint32_t adler2, size_t second) {
  return static_cast<uint32_t>(adler32_combine(first, adler2, static_cast<z_off_t>(second)));
}

}  // namespace hostkit
