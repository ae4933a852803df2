// Pieces compressed whole or in stretches read back with zlib's inflate, as
// one zlib stream each, and the bytes never depend on the way they were made.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "hostkit/codecs/piece_codec.h"

namespace {

using hostkit::kStretchSize;
using Bytes = std::vector<uint8_t>;

Bytes Text(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"score ", "member ", "cast ", "frame ", "sprite ", "\n", "bitmap ", "sound "};
  std::mt19937 random(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[random() % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

Bytes Noise(size_t n, uint32_t seed = 2) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// The piece as the compressor writes it: whole, or header, stretches, trailer.
Bytes Piece(const Bytes& data, int level) {
  Bytes out;
  if (data.size() <= kStretchSize) {
    hostkit::CompressWhole(data.data(), data.size(), level, &out);
    return out;
  }
  hostkit::AppendZlibHeader(level, &out);
  uint32_t adler = 1;
  for (size_t at = 0; at < data.size(); at += kStretchSize) {
    const size_t n = std::min(kStretchSize, data.size() - at);
    hostkit::Stretch s;
    hostkit::CompressStretch(data.data() + at, n, level, at + n == data.size(), &s);
    adler = at == 0 ? s.adler : hostkit::CombineAdler(adler, s.adler, n);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  hostkit::AppendZlibTrailer(adler, &out);
  return out;
}

// Exactly one zlib stream, using every byte of `packed`.
Bytes Inflate(const Bytes& packed, size_t expected) {
  Bytes out(expected + 1);
  uLongf size = out.size();
  uLong used = packed.size();
  EXPECT_EQ(uncompress2(out.data(), &size, packed.data(), &used), Z_OK);
  EXPECT_EQ(used, packed.size()) << "bytes after the stream";
  out.resize(size);
  return out;
}

TEST(PieceCodec, EveryShapeReadsBackAsOneZlibStream) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes mixed = Text(kStretchSize + 5000);
  const Bytes noise = Noise(kStretchSize);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes tail = Text(300000, 9);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"exactly one stretch", Text(kStretchSize)},
      {"one byte past a stretch", Text(kStretchSize + 1)},
      {"zeros over several stretches", Bytes(3 * kStretchSize + 77, 0)},
      {"noise over several stretches", Noise(2 * kStretchSize + 1000)},
      {"text, noise and text", mixed},
  };
  for (const Case& c : cases) {
    // Level 12 parses differently from the others but is slow: one case.
    for (const int level : {1, 6, c.data.size() == kStretchSize + 1 ? 12 : 6}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      const Bytes packed = Piece(c.data, level);
      EXPECT_TRUE(Inflate(packed, c.data.size()) == c.data);
    }
  }
}

TEST(PieceCodec, CompressibleWholePiecesAreLibdeflatesOwnStream) {
  const Bytes data = Text(200000);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes expected(libdeflate_zlib_compress_bound(c, data.size()));
  expected.resize(libdeflate_zlib_compress(c, data.data(), data.size(), expected.data(), expected.size()));
  libdeflate_free_compressor(c);
  EXPECT_TRUE(Piece(data, 6) == expected);
}

TEST(PieceCodec, IncompressibleDataIsStoredAndCompressibleIsNot) {
  const Bytes noise = Noise(500000);
  EXPECT_TRUE(hostkit::LooksIncompressible(noise.data(), noise.size()));
  const Bytes packed = Piece(noise, 6);
  // Stored blocks: the data and 5 bytes a block of at most 65535, plus the
  // zlib header and trailer.
  EXPECT_LE(packed.size(), noise.size() + 5 * (noise.size() / 65535 + 1) + 6);
  EXPECT_EQ(packed[1], 0x01) << "a stored stream says it was made at the fastest level";
  const Bytes text = Text(500000);
  EXPECT_FALSE(hostkit::LooksIncompressible(text.data(), text.size()));
  EXPECT_LT(Piece(text, 6).size(), text.size() / 3);
}

TEST(PieceCodec, SplitPiecesCostLittleOverAWholeOne) {
  const Bytes data = Text(4 * kStretchSize, 5);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes whole(libdeflate_zlib_compress_bound(c, data.size()));
  whole.resize(libdeflate_zlib_compress(c, data.data(), data.size(), whole.data(), whole.size()));
  libdeflate_free_compressor(c);
  EXPECT_LT(Piece(data, 6).size(), whole.size() + whole.size() / 100);
}

}  // namespace
