#include "hostkit/codecs/piece_codec.h"

#include <libdeflate.h>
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
// Pieces below this are compressed without a probe: trying costs as much.
constexpr size_t kProbeMinimum = 16 * 1024;
constexpr size_t kProbeSample = 4 * 1024;
constexpr size_t kProbeSamples = 4;
// Incompressible: the samples shrink by less than 1 part in this.
constexpr size_t kProbeSavingDivisor = 100;

// One libdeflate compressor per level, made on a thread's first use of the
// level and kept for the thread's life: setting one up costs more than
// compressing a small piece.
class ThreadCompressors {
 public:
  ~ThreadCompressors() {
    for (libdeflate_compressor* c : compressors_) libdeflate_free_compressor(c);
  }
  libdeflate_compressor* At(int level) {
    libdeflate_compressor*& c = compressors_[static_cast<size_t>(std::clamp(level, 0, kMaxLevel))];
    if (c == nullptr) c = libdeflate_alloc_compressor(std::clamp(level, 0, kMaxLevel));
    if (c == nullptr) throw std::bad_alloc();
    return c;
  }

 private:
  std::array<libdeflate_compressor*, kMaxLevel + 1> compressors_{};
};

libdeflate_compressor* CompressorAt(int level) {
  thread_local ThreadCompressors compressors;
  return compressors.At(level);
}

// A compressor for the probe, taken from a few that all threads share: a
// probe is short, so few run at once, and a compressor of one's own in
// every thread would cost each a few hundred kilobytes.
class ProbeCompressor {
 public:
  ProbeCompressor() {
    {
      const std::lock_guard<std::mutex> lock(Free().mutex);
      if (!Free().compressors.empty()) {
        c_ = Free().compressors.back();
        Free().compressors.pop_back();
        return;
      }
    }
    c_ = libdeflate_alloc_compressor(kProbeLevel);
    if (c_ == nullptr) throw std::bad_alloc();
  }
  ~ProbeCompressor() {
    const std::lock_guard<std::mutex> lock(Free().mutex);
    try {
      Free().compressors.push_back(c_);
    } catch (...) {
      libdeflate_free_compressor(c_);
    }
  }
  ProbeCompressor(const ProbeCompressor&) = delete;
  ProbeCompressor& operator=(const ProbeCompressor&) = delete;
  libdeflate_compressor* get() const { return c_; }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<libdeflate_compressor*> compressors;
    ~Pool() {
      for (libdeflate_compressor* c : compressors) libdeflate_free_compressor(c);
    }
  };
  static Pool& Free() {
    static Pool pool;
    return pool;
  }
  libdeflate_compressor* c_;
};

int LevelFor(const uint8_t* data, size_t n, int level, bool probe = true) {
  return probe && LooksIncompressible(data, n) ? kStoredLevel : level;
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

bool LooksIncompressible(const uint8_t* data, size_t n) {
  if (n < kProbeMinimum) return false;
  const ProbeCompressor probe;
  libdeflate_compressor* c = probe.get();
  std::array<uint8_t, kProbeSample + 1024> out;
  size_t sampled = 0;
  size_t packed = 0;
  for (size_t i = 0; i < kProbeSamples; ++i) {
    const size_t at = (n - kProbeSample) / (kProbeSamples - 1) * i;
    const size_t size = libdeflate_deflate_compress(c, data + at, kProbeSample, out.data(), out.size());
    sampled += kProbeSample;
    packed += size == 0 ? kProbeSample : size;
  }
  return packed >= sampled - sampled / kProbeSavingDivisor;
}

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

// Compresses with `write(room)`, which returns the bytes it wrote (at most
// `bound`), into *out: a large result is written in place and cut.
template <class Write>
void PackInto(size_t bound, PackedBytes* out, Write write) {
  if (bound > OutputRoom::kKept) {
    out->Cut(write(out->Room(bound)));
    return;
  }
  const OutputRoom room(bound);
  out->Assign(room.get(), write(room.get()));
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

uint8_t* PackedBytes::Room(size_t n) {
  bytes_.reset();
  size_ = 0;
  auto* room = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (room == nullptr) throw std::bad_alloc();
  bytes_.reset(room);
  return room;
}

void PackedBytes::Cut(size_t size) {
  size_ = size;
  if (bytes_ == nullptr) return;
  // Giving back the rest may fail; the bytes stay where they are then.
  if (auto* cut = static_cast<uint8_t*>(std::realloc(bytes_.get(), size == 0 ? 1 : size))) {
    (void)bytes_.release();
    bytes_.reset(cut);
  }
}

void CompressWhole(const uint8_t* data, size_t n, int level, std::vector<uint8_t>* out, bool probe) {
  libdeflate_compressor* c = CompressorAt(LevelFor(data, n, level, probe));
  const size_t bound = libdeflate_zlib_compress_bound(c, n);
  const OutputRoom room(bound);
  const size_t size = libdeflate_zlib_compress(c, data, n, room.get(), bound);
  out->insert(out->end(), room.get(), room.get() + size);
}

void CompressWhole(const uint8_t* data, size_t n, int level, PackedBytes* out) {
  libdeflate_compressor* c = CompressorAt(LevelFor(data, n, level));
  const size_t bound = libdeflate_zlib_compress_bound(c, n);
  PackInto(bound, out, [&](uint8_t* room) { return libdeflate_zlib_compress(c, data, n, room, bound); });
}

void CompressStretch(const uint8_t* data, size_t n, int level, bool last, Stretch* out, bool probe) {
  libdeflate_compressor* c = CompressorAt(LevelFor(data, n, level, probe));
  // Room for the stored block that ends a stretch on a byte boundary.
  const size_t bound = libdeflate_deflate_compress_bound(c, n) + 5;
  out->adler = static_cast<uint32_t>(libdeflate_adler32(1, data, n));
  out->inputSize = n;
  bool ended = true;
  PackInto(bound, &out->bytes, [&](uint8_t* room) {
    size_t size = libdeflate_deflate_compress(c, data, n, room, bound - 5);
    if (!last) ended = EndStretch(room, &size);
    return size;
  });
  if (!ended) DeflateStretchWithZlib(data, n, level, out);
}

void AppendZlibHeader(int level, std::vector<uint8_t>* out) {
  // What libdeflate writes for the level, so that a split piece opens as a
  // whole one does.
  std::array<uint8_t, 16> empty;
  const size_t size = libdeflate_zlib_compress(CompressorAt(level), nullptr, 0, empty.data(), empty.size());
  out->insert(out->end(), empty.data(), empty.data() + std::min<size_t>(size, 2));
}

void AppendZlibTrailer(uint32_t adler, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(adler >> shift));
}

uint32_t CombineAdler(uint32_t first, uint32_t adler2, size_t second) {
  return static_cast<uint32_t>(adler32_combine(first, adler2, static_cast<z_off_t>(second)));
}

}  // namespace hostkit
