// The movie most movie tests share, and small helpers around chunk bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/movie/movie_builder.h"

namespace hostkit::testing {

// Indices of the sample movie, in the order the builder gives them out.
struct SampleIndices {
  static constexpr int32_t kKeyTable = 3, kConfig = 4, kCastList = 5;
  static constexpr int32_t kSlots1 = 6, kRecord1 = 7, kBitmap = 8, kUnused = 9;
  static constexpr int32_t kSlots2 = 10, kRecord2 = 11, kSound = 12, kJunk = 13, kEmpty = 14, kScore = 15;
  static constexpr int32_t kCount = 16;
};

inline const std::vector<uint8_t> kSamplePixels = {0xFF, 0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60};
inline const std::vector<uint8_t> kSampleSound = {0x00, 0x00, 0x1F, 0x40, 0x00, 0x01, 0x00, 0x08, 0x80, 0x81};

// Two cast libraries: library 1 "Internal" (version 2000) with a bitmap in
// slot 1 owning "BITD"; library 2 "Shared" (version 1990) with a sound in
// slot 3 (slots 1 and 2 empty) owning "snd ". Then a "junk" chunk, an empty
// "QQQQ" chunk no table names, index 9 unused, and the score order
// (2, 3), (1, 1).
inline MovieBuilder SampleBuilder(ByteOrder order) {
  MovieBuilder b(order);
  b.SetVersion(2000);
  b.SetConfig(Property("movieImageCompression", Sym{"Jpeg"}));
  b.SetConfig(Property("movieimageQuality", 75));
  const int32_t lib1 = b.AddCastLib("Internal", 2000);
  const tav::MemberRef bitmap = b.AddMember(lib1, MemberType::kBitmap,
                                            {{"width", 2},
                                             {"height", 1},
                                             {"depth", 32},
                                             {"name", Str{"dot"}},
                                             {"mediaFormat", Sym{"kTavCfFormat_JPEG"}},
                                             {"imageCompression", Sym{"Jpeg"}}});
  b.AddMemberChunk(bitmap, "BITD", kSamplePixels);
  b.SkipIndices(1);
  const int32_t lib2 = b.AddCastLib("Shared", 1990);
  const tav::MemberRef sound = b.AddMemberAt(lib2, 3, MemberType::kSound, {{"name", Str{"beep"}}});
  b.AddMemberChunk(sound, "snd ", kSampleSound);
  b.AddChunk("junk", {1, 2, 3});
  b.AddChunk("QQQQ");
  b.SetScoreOrder({sound, bitmap});
  return b;
}

// Key table entries making the sample's bitmap member own seven different
// chunks, one more than a member may.
inline std::vector<KeyEntry> SevenChunksOfOneMember() {
  std::vector<KeyEntry> keys;
  for (const int32_t child :
       {SampleIndices::kBitmap, SampleIndices::kSound, SampleIndices::kJunk, SampleIndices::kEmpty,
        SampleIndices::kScore, SampleIndices::kConfig, SampleIndices::kCastList}) {
    keys.push_back(KeyEntry{child, SampleIndices::kRecord1, tav::MakeTag("BITD")});
  }
  return keys;
}

inline std::shared_ptr<const Movie> SampleMovie(ByteOrder order) {
  std::string error;
  auto movie = SampleBuilder(order).Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

inline std::vector<uint8_t> BytesOf(const Chunk& chunk) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadWholeChunk(chunk, &bytes), tav::kOk);
  return bytes;
}

// The whole score order as (cast library, member) pairs, read through the
// chunk's source.
inline std::vector<std::pair<int32_t, int32_t>> ScoreOrderOf(const Movie& movie) {
  std::vector<std::pair<int32_t, int32_t>> entries;
  EXPECT_EQ(movie.scoreOrder().ForEach(
                [&](const tav::MemberRef& e) { entries.emplace_back(e.castLibNumber, e.memberNumber); }),
            tav::kOk);
  return entries;
}

// Words and tags in a byte order, for writing expected bytes by hand.
inline void Word(std::vector<uint8_t>& out, uint32_t v, ByteOrder order = ByteOrder::kBig) {
  // Grown, then written in place: an insert of a fixed array into an empty
  // vector is what g++ 12 warns of wrongly (-Wstringop-overflow).
  const size_t at = out.size();
  out.resize(at + 4);
  for (size_t i = 0; i < 4; ++i) {
    const size_t shift = order == ByteOrder::kBig ? 24 - 8 * i : 8 * i;
    out[at + i] = static_cast<uint8_t>(v >> shift);
  }
}
inline void Zeros(std::vector<uint8_t>& out, size_t n) { out.insert(out.end(), n, 0); }
inline void Text(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// The same words with each group of four bytes reversed: the little-endian
// form of a structure made only of 32-bit fields.
inline std::vector<uint8_t> Swapped32(const std::vector<uint8_t>& big) {
  std::vector<uint8_t> out(big.size());
  for (size_t i = 0; i + 4 <= big.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) out[i + k] = big[i + 3 - k];
  }
  return out;
}

}  // namespace hostkit::testing
