#include "hostkit/codecs/piece_codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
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

int LevelFor(const uint8_t* data, size_t n, int level) { return LooksIncompressible(data, n) ? kStoredLevel : level; }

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

// What libdeflate cannot make: a non-final segment, through zlib's deflate
// (flushed to a byte boundary). Used only if the block structure of
// libdeflate's output is ever not as expected.
void DeflateSegmentWithZlib(const uint8_t* data, size_t n, int level, Segment* out) {
  z_stream z{};
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  out->bytes.resize(deflateBound(&z, n) + 16);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out->bytes.data();
  z.avail_out = static_cast<uInt>(out->bytes.size());
  const int r = deflate(&z, Z_SYNC_FLUSH);
  out->bytes.resize(out->bytes.size() - z.avail_out);
  deflateEnd(&z);
  if (r != Z_OK || z.avail_in != 0) throw std::bad_alloc();
}

}  // namespace

bool LooksIncompressible(const uint8_t* data, size_t n) {
  if (n < kProbeMinimum) return false;
  libdeflate_compressor* c = CompressorAt(kProbeLevel);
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

// A thread's buffer for what libdeflate writes, grown to the largest bound
// it has met, so that a result is copied out at its own size instead of
// being held at the bound's and zero-filled first.
uint8_t* OutputRoom(size_t bound) {
  thread_local std::unique_ptr<uint8_t[]> room;
  thread_local size_t size = 0;
  if (size < bound) {
    room.reset(new uint8_t[bound]);
    size = bound;
  }
  return room.get();
}

void CompressWhole(const uint8_t* data, size_t n, int level, std::vector<uint8_t>* out) {
  libdeflate_compressor* c = CompressorAt(LevelFor(data, n, level));
  const size_t bound = libdeflate_zlib_compress_bound(c, n);
  uint8_t* room = OutputRoom(bound);
  const size_t size = libdeflate_zlib_compress(c, data, n, room, bound);
  out->insert(out->end(), room, room + size);
}

void CompressSegment(const uint8_t* data, size_t n, int level, bool last, Segment* out) {
  libdeflate_compressor* c = CompressorAt(LevelFor(data, n, level));
  // Room for the stored block that ends a segment on a byte boundary.
  const size_t bound = libdeflate_deflate_compress_bound(c, n) + 5;
  uint8_t* room = OutputRoom(bound);
  size_t size = libdeflate_deflate_compress(c, data, n, room, bound - 5);
  out->adler = static_cast<uint32_t>(libdeflate_adler32(1, data, n));
  out->inputSize = n;
  if (!last) {
    StreamEnds ends;
    if (!FindStreamEnds(room, size, &ends)) {
      DeflateSegmentWithZlib(data, n, level, out);
      return;
    }
    room[ends.lastBlockBit / 8] &= static_cast<uint8_t>(~(1u << (ends.lastBlockBit % 8)));
    // An empty stored block: its three header bits are the zero bits after
    // the last block's end, or a zero byte when fewer remain; then the
    // length and its complement.
    if (ends.unusedBits < 3) room[size++] = 0;
    for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) room[size++] = b;
  }
  out->bytes.assign(room, room + size);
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
