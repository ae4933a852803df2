// Pieces compressed whole or in stretches read back with zlib's inflate, as
// one zlib stream each, and the bytes never depend on the way they were made.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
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

// Noise but where the probe takes its four samples, which are text: the
// probe foretells a small result, and the result that does not fit the
// room foretold is made again into the bytes libdeflate makes with room to
// spare.
TEST(PieceCodec, AResultLargerThanItsSamplesForetellIsStillLibdeflatesOwn) {
  for (const size_t n : {size_t{600000}, kStretchSize}) {
    SCOPED_TRACE(n);
    Bytes data = Noise(n);
    const Bytes text = Text(4096);
    for (size_t i = 0; i < 4; ++i) std::copy(text.begin(), text.end(), data.begin() + (n - 4096) / 3 * i);
    const int level = hostkit::LevelOfPiece(data.data(), data.size(), hostkit::kFittedLevels);
    ASSERT_NE(level, 0) << "the samples must look compressible";
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes whole(libdeflate_zlib_compress_bound(c, n));
    whole.resize(libdeflate_zlib_compress(c, data.data(), n, whole.data(), whole.size()));
    Bytes raw(libdeflate_deflate_compress_bound(c, n));
    raw.resize(libdeflate_deflate_compress(c, data.data(), n, raw.data(), raw.size()));
    libdeflate_free_compressor(c);
    ASSERT_GT(whole.size(), n * 9 / 10);

    hostkit::PackedBytes packed;
    hostkit::CompressWhole(data.data(), n, hostkit::kFittedLevels, &packed);
    EXPECT_TRUE(Bytes(packed.begin(), packed.end()) == whole);
    hostkit::Stretch last;
    hostkit::CompressStretch(data.data(), n, hostkit::kFittedLevels, /*last=*/true, &last);
    EXPECT_TRUE(Bytes(last.bytes.begin(), last.bytes.end()) == raw);
  }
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

// 16-bit stereo PCM: a tone and some noise, as sound members hold.
Bytes Wave(size_t n, uint32_t seed = 3) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (size_t i = 0; i + 1 < n; i += 2) {
    const auto v = static_cast<int16_t>(12000 * std::sin(double(i) * 0.01) + double(random() % 512));
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
  }
  return out;
}

// A bitmap of 16 x 16 tiles of a few colours on a grid, 32 bits a pixel.
Bytes Tiles(size_t n, uint32_t seed = 4) {
  std::mt19937 random(seed);
  constexpr size_t kWidth = 512, kTile = 16;
  std::vector<uint32_t> palette(8), tiles(6 * kTile * kTile), grid(kWidth / kTile * (n / (kWidth * 4) / kTile + 1));
  for (auto& c : palette) c = random();
  for (size_t i = 0, colour = 0; i < tiles.size(); ++i) {
    if (random() % 5 == 0) colour = random() % palette.size();
    tiles[i] = palette[colour];
  }
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = i > 0 && random() % 3 != 0 ? grid[i - 1] : random() % 6;
  Bytes out(n);
  for (size_t at = 0; at + 4 <= n; at += 4) {
    const size_t pixel = at / 4, x = pixel % kWidth, y = pixel / kWidth;
    const uint32_t c = tiles[(grid[y / kTile * (kWidth / kTile) + x / kTile] * kTile + y % kTile) * kTile + x % kTile];
    std::memcpy(&out[at], &c, 4);
  }
  return out;
}

// Prose of a few hundred words, the common ones more often.
Bytes Prose(size_t n, uint32_t seed = 6) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (int k = 0, len = 2 + static_cast<int>(random() % 8); k < len; ++k) w += static_cast<char>('a' + random() % 26);
    words.push_back(w);
  }
  Bytes out;
  while (out.size() < n) {
    const std::string& w = words[std::min(random() % words.size(), random() % words.size())];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

// Records of 32 bytes: a counter, small fields, slowly moving values.
Bytes Records(size_t n, uint32_t seed = 5) {
  std::mt19937 random(seed);
  Bytes out(n);
  uint32_t x = 300;
  for (size_t at = 0, k = 0; at + 32 <= n; at += 32, ++k) {
    x += random() % 9 - 4;
    const uint32_t fields[] = {static_cast<uint32_t>(k), static_cast<uint32_t>(random() % 8), x,
                               static_cast<uint32_t>(random() % 1000)};
    std::memcpy(&out[at], fields, sizeof fields);
  }
  return out;
}

// Under fitted levels each piece's level follows from its own bytes; a
// forced level holds for every piece the probe does not store.
TEST(PieceCodec, FittedLevelsFollowEachPiecesOwnBytes) {
  const struct {
    const char* name;
    Bytes data;
    int fitted;
  } cases[] = {
      {"noise", Noise(200000), 0},           {"sound", Wave(200000), 1},  {"tiled bitmap", Tiles(400000), 7},
      {"records", Records(200000), 5},       {"prose", Prose(200000), 4}, {"too short to sample", Text(9000), 5},
      {"a few hundred bytes", Text(300), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostkit::LevelOfPiece(c.data.data(), c.data.size(), hostkit::kFittedLevels), c.fitted);
    EXPECT_EQ(hostkit::LevelOfPiece(c.data.data(), c.data.size(), 9), c.fitted == 0 ? 0 : 9);
    // A whole piece's header names the level it was made at, as libdeflate
    // writes it, and the stream reads back.
    Bytes expectedHeader;
    hostkit::AppendZlibHeader(c.fitted == 0 ? 1 : c.fitted, &expectedHeader);
    const Bytes packed = Piece(c.data, hostkit::kFittedLevels);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[1], expectedHeader[1]);
    EXPECT_TRUE(Inflate(packed, c.data.size()) == c.data);
  }
  // In segments, each segment takes its own level: a piece of a bitmap
  // then noise is smaller than the bitmap at level 5 plus the noise stored.
  Bytes mixed = Tiles(kStretchSize);
  const Bytes noise = Noise(kStretchSize);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes fitted = Piece(mixed, hostkit::kFittedLevels);
  EXPECT_TRUE(Inflate(fitted, mixed.size()) == mixed);
  EXPECT_LT(fitted.size(), Piece(Tiles(kStretchSize), 5).size() + noise.size());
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
