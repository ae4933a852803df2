// Compressing one piece of data into a zlib stream (RFC 1950), the same
// bytes on one thread or many.
//
// A piece of at most kStretchSize bytes is one libdeflate call. A longer one
// is cut into stretches of kStretchSize bytes (the last one shorter), each
// compressed on its own, so that stretches can be compressed at the same
// time: every stretch but the last is made non-final and padded to a byte
// boundary with an empty stored block, and the stream's checksum combines
// the stretches' own. zlib's inflate reads the result as any zlib stream.
//
// Data that a quick sample shows incompressible is written as stored deflate
// blocks (libdeflate's level 0), in the same stream format, unless the
// caller asks for no probe: a sample misses what little a denser level
// still finds in mixed, mostly compressed data. Under kFittedLevels each
// piece or stretch takes the level its own bytes call for (piece_codec.cpp
// says which), so the bytes never depend on the threads.
//
// Everything here is safe on several threads at once; each thread keeps its
// own libdeflate compressors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace hostkit {

// The level that asks each piece to fit its level to its own bytes.
inline constexpr int kFittedLevels = 0;

// The stretch size, the same whatever the number of threads, so that the
// output never depends on it.
inline constexpr size_t kStretchSize = size_t{1} << 20;

// Compressed bytes held at their own size. A large result is written where
// it stays and then cut to its size, so that making it needs no buffer of
// the bound's size beside it; one that fills most of its room (a stretch
// stored or barely compressed) keeps the room, which is reused for later
// results rather than unmapped (piece_codec.cpp says how).
class PackedBytes {
 public:
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

  // Room for `n` bytes, not zero-filled, replacing the content; Cut then
  // keeps the first `size` of them. Throws std::bad_alloc.
  uint8_t* Room(size_t n);
  void Cut(size_t size);
  // The bytes the allocator really holds for these, its rounding included.
  size_t allocated() const;
  void Assign(const uint8_t* bytes, size_t n) {
    if (n > 0) std::memcpy(Room(n), bytes, n);
    Cut(n);
  }

 private:
  // Frees the bytes, or gives a kept room back.
  struct Free {
    // From malloc below its mapping threshold, mapped, or a kept room.
    enum class Kind { kHeap, kMapped, kRoom };
    Free() : kind(Kind::kHeap) {}
    explicit Free(Kind k) : kind(k) {}
    void operator()(uint8_t* p) const;
    Kind kind;
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

// One compressed stretch of a longer piece: raw deflate that ends on a byte
// boundary (final only for the piece's last stretch), and the checksum of
// its input.
struct Stretch {
  PackedBytes bytes;
  uint32_t adler = 1;
  size_t inputSize = 0;
};

// Whether `n` bytes look incompressible: samples of them compressed at the
// fastest level save almost nothing.
bool LooksIncompressible(const uint8_t* data, size_t n);
// The level a piece of `n` bytes is compressed at under `level` (a forced
// one, or kFittedLevels): 0 for stored blocks.
int LevelOfPiece(const uint8_t* data, size_t n, int level);

// A piece of at most kStretchSize bytes as one zlib stream, appended to
// *out; without `probe`, compressed at `level` whatever it looks like.
// Throws std::bad_alloc.
void CompressWhole(const uint8_t* data, size_t n, int level, std::vector<uint8_t>* out, bool probe = true);
// The same into *out, replacing its content.
void CompressWhole(const uint8_t* data, size_t n, int level, PackedBytes* out);

// Stretch `data` of a longer piece into *out; `last` for the piece's final
// stretch, `probe` as above. Throws std::bad_alloc.
void CompressStretch(const uint8_t* data, size_t n, int level, bool last, Stretch* out, bool probe = true);

// The two bytes that open a zlib stream at `level`, and the four that close
// one whose stretches' checksums combine to `adler`.
void AppendZlibHeader(int level, std::vector<uint8_t>* out);
void AppendZlibTrailer(uint32_t adler, std::vector<uint8_t>* out);
// The checksum of a piece made of the data behind `first`, then `second`
// bytes of checksum `adler2`.
uint32_t CombineAdler(uint32_t first, uint32_t adler2, size_t second);

}  // namespace hostkit
