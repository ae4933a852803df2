// Writes a movie file for the comparison run (bench/compare.sh), its chunk
// data computed while the file is written, so nothing is held in memory:
//
//   zorb_make_movie generated SIZE -o FILE   chunks of 1 KiB to 4 MiB, each
//       octave of sizes carrying about the same bytes; by bytes a quarter
//       text, a quarter structured records, a tenth runs, a quarter PCM
//       sound and 15% noise
//   zorb_make_movie realistic SIZE -o FILE   photos asking for JPEG,
//       screenshots, PCM music and compressed audio, scripts and texts
//   zorb_make_movie media SIZE -o FILE       mostly compressed media (MP3
//       stored as it is, MPEG-4 and AAC that the compressor finds dense),
//       repetitive bitmaps of tiles, scripts and a little text: a few
//       thousand chunks, most of the bytes incompressible
//   zorb_make_movie members N -o FILE        one byte stream (--total,
//       default 200M) cut into N chunks, one member each, in score order
//   zorb_make_movie ownerless N -o FILE      the same bytes in N chunks that
//       no member owns
//
// Every byte depends only on the seed and its place, so a file can be made
// again bit for bit. Sizes take K, M and G (binary); counts take k and M
// (decimal: 10k, 1M).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/movie/movie_format.h"

namespace {

using hostkit::ChunkSource;
using hostkit::MemberType;
using hostkit::PropertyList;
using hostkit::Str;
using hostkit::Sym;
using tav::MemberRef;

// Bumped whenever the bytes a given command line makes change, so that the
// comparison script stops reusing files made by an older generator.
constexpr int kGeneratorVersion = 1;

// Chunk data is made in units of this size: each unit is a function of its
// key and its number alone, so a read that starts mid-unit recomputes the
// unit and copies the part asked for.
constexpr uint32_t kUnit = 4096;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(Mix(seed) | 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [0, n).
  uint32_t Below(uint32_t n) { return uint32_t(((Next() >> 32) * n) >> 32); }

 private:
  uint64_t state_;
};

void PutBig16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBig32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Fills `n` bytes of `total` from `offset` through `fill(unit, out, len)`,
// which makes whole units of `unitSize` (the last one shorter).
template <class Fill>
void WalkUnits(uint64_t total, uint32_t unitSize, uint64_t offset, uint8_t* dest, uint64_t n, const Fill& fill) {
  thread_local std::vector<uint8_t> scratch;
  while (n > 0) {
    const uint64_t unit = offset / unitSize;
    const uint64_t start = unit * unitSize;
    const auto len = uint32_t(std::min<uint64_t>(unitSize, total - start));
    const auto skip = uint32_t(offset - start);
    const auto take = uint32_t(std::min<uint64_t>(n, len - skip));
    if (skip == 0 && take == len) {
      fill(unit, dest, len);
    } else {
      scratch.resize(len);
      fill(unit, scratch.data(), len);
      std::memcpy(dest, scratch.data() + skip, take);
    }
    dest += take;
    offset += take;
    n -= take;
  }
}

using UnitFill = std::function<void(uint64_t unit, uint8_t* out, uint32_t n)>;

std::shared_ptr<ChunkSource> Units(uint32_t size, uint32_t unitSize, UnitFill fill) {
  return std::make_shared<hostkit::GeneratedSource>(
      size, [size, unitSize, fill = std::move(fill)](uint32_t offset, uint8_t* dest, uint32_t n) {
        WalkUnits(size, unitSize, offset, dest, n, fill);
      });
}

// ---- Content kinds ----

enum Kind { kText, kStructured, kRuns, kWave, kNoise, kScript, kKindCount };

constexpr std::array<std::string_view, 96> kWords = {
    "the",     "of",      "and",    "to",      "a",       "in",      "is",       "that",    "for",      "it",
    "as",      "was",     "with",   "be",      "by",      "on",      "not",      "he",      "this",     "are",
    "or",      "his",     "from",   "at",      "which",   "but",     "have",     "an",      "had",      "they",
    "you",     "were",    "their",  "one",     "all",     "we",      "can",      "her",     "has",      "there",
    "been",    "if",      "more",   "when",    "will",    "would",   "who",      "so",      "no",       "time",
    "picture", "sound",   "frame",  "scene",   "player",  "window",  "colour",   "light",   "morning",  "river",
    "garden",  "station", "letter", "evening", "between", "through", "without",  "another", "question", "number",
    "history", "people",  "little", "because", "nothing", "country", "together", "against", "children", "music",
    "stage",   "screen",  "movie",  "button",  "score",   "sprite",  "channel",  "marker",  "cursor",   "palette",
    "member",  "library", "record", "volume",  "pattern", "surface"};

// Words picked with a skew toward the common ones, in lines of about 70
// characters with some punctuation.
void FillText(Rng& r, uint8_t* out, uint32_t n) {
  uint32_t at = 0, column = 0;
  bool capital = true;
  while (at < n) {
    const std::string_view word = kWords[std::min(r.Below(kWords.size()), r.Below(kWords.size()))];
    for (size_t k = 0; k < word.size() && at < n; ++k) {
      const char c = word[k];
      out[at++] = uint8_t(k == 0 && capital ? c - 'a' + 'A' : c);
    }
    column += uint32_t(word.size()) + 1;
    capital = false;
    const uint32_t p = r.Below(24);
    if (p == 0 && at < n) {
      out[at++] = '.';
      capital = true;
    } else if (p == 1 && at < n) {
      out[at++] = ',';
    }
    if (at < n) out[at++] = column > 68 ? '\n' : ' ';
    if (column > 68) column = 0;
  }
}

// Handler-shaped lines of a scripting language.
void FillScript(Rng& r, uint8_t* out, uint32_t n) {
  static constexpr std::array<const char*, 6> kLines = {"on handler%u\n",
                                                        "  set the %s of sprite %u to %u\n",
                                                        "  if %s > %u then go to frame %u\n",
                                                        "  put \"%s\" & field %u into item %u\n",
                                                        "  repeat with i = 1 to %u\n    add %u to %s\n  end repeat\n",
                                                        "end\n"};
  char line[160];
  uint32_t at = 0;
  while (at < n) {
    const uint32_t which = r.Below(kLines.size());
    const std::string_view word = kWords[r.Below(kWords.size())];
    int len = 0;
    switch (which) {
      case 0:
      case 5:
        len = std::snprintf(line, sizeof line, kLines[which], r.Below(400));
        break;
      case 1:
        len = std::snprintf(line, sizeof line, kLines[which], word.data(), r.Below(48), r.Below(1024));
        break;
      case 4:
        len = std::snprintf(line, sizeof line, kLines[which], r.Below(100), r.Below(10), word.data());
        break;
      default:
        len = std::snprintf(line, sizeof line, kLines[which], word.data(), r.Below(100), r.Below(300));
        break;
    }
    const auto take = std::min<uint32_t>(uint32_t(len), n - at);
    std::memcpy(out + at, line, take);
    at += take;
  }
}

// 32-byte records as a table of a file holds them: a running id, a small
// type, flags, slowly moving coordinates, a tag from a short list, zeros.
void FillStructured(Rng& r, uint64_t firstRecord, uint8_t* out, uint32_t n) {
  static constexpr std::array<const char*, 6> kTags = {"sprt", "cast", "fram", "chan", "tran", "cues"};
  uint8_t record[32];
  int32_t x = int32_t(r.Below(640)), y = int32_t(r.Below(480));
  for (uint32_t at = 0, k = 0; at < n; ++k) {
    std::memset(record, 0, sizeof record);
    PutBig32(record, uint32_t(firstRecord + k));
    PutBig16(record + 4, r.Below(8));
    PutBig16(record + 6, r.Below(4) << 8);
    x += int32_t(r.Below(9)) - 4;
    y += int32_t(r.Below(5)) - 2;
    PutBig32(record + 8, uint32_t(x));
    PutBig32(record + 12, uint32_t(y));
    std::memcpy(record + 16, kTags[r.Below(kTags.size())], 4);
    PutBig16(record + 28, r.Below(1000));
    const auto take = std::min<uint32_t>(sizeof record, n - at);
    std::memcpy(out + at, record, take);
    at += take;
  }
}

// Runs of one byte, most of them zeros or 0xFF.
void FillRuns(Rng& r, uint8_t* out, uint32_t n) {
  for (uint32_t at = 0; at < n;) {
    const uint32_t pick = r.Below(4);
    const uint8_t value = pick == 0 ? 0xFF : pick == 1 ? uint8_t(r.Below(256)) : 0;
    const auto len = std::min<uint32_t>(16 + r.Below(2048), n - at);
    std::memset(out + at, value, len);
    at += len;
  }
}

void FillNoise(Rng& r, uint8_t* out, uint32_t n) {
  uint32_t at = 0;
  for (; at + 8 <= n; at += 8) {
    const uint64_t v = r.Next();
    std::memcpy(out + at, &v, 8);
  }
  for (const uint64_t v = r.Next(); at < n; ++at) out[at] = uint8_t(v >> (8 * (at & 7)));
}

// One period of a sine as signed 16-bit samples.
const std::array<int16_t, 4096>& SineTable() {
  static const std::array<int16_t, 4096> table = [] {
    std::array<int16_t, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = int16_t(std::lround(32767.0 * std::sin(2 * M_PI * double(i) / 4096)));
    return t;
  }();
  return table;
}

// Big-endian 16-bit stereo PCM from byte `start` on: two tones that the key
// picks, a slow swell, and a little noise. Phases come from the sample's
// number, so units join without a seam.
void FillWave(uint64_t key, Rng& r, uint64_t start, uint8_t* out, uint32_t n) {
  const auto& sine = SineTable();
  const uint64_t k = Mix(key);
  // Phase steps in 1/2^32 of a period per sample: tones of 110 to 880 Hz at
  // 44.1 kHz.
  const uint32_t step1 = uint32_t(10713000 + (k & 0xFFFFF) * 70);
  const uint32_t step2 = step1 + step1 / 2 + uint32_t((k >> 20) & 0xFFFF);
  for (uint32_t at = 0; at < n;) {
    const uint64_t frame = (start + at) / 4;
    const uint32_t p1 = uint32_t(frame * step1), p2 = uint32_t(frame * step2);
    const int32_t swell = sine[uint32_t(frame * 97) >> 20] / 4 + 24576;
    const int32_t noise = int32_t(r.Below(512)) - 256;
    const int32_t left = (((sine[p1 >> 20] + sine[p2 >> 20] / 2) / 2) * swell >> 15) + noise;
    const int32_t right = (((sine[p1 >> 20] / 2 + sine[p2 >> 20]) / 2) * swell >> 15) - noise;
    uint8_t bytes[4];
    PutBig16(bytes, uint16_t(std::clamp(left, -32768, 32767)));
    PutBig16(bytes + 2, uint16_t(std::clamp(right, -32768, 32767)));
    // A unit may start mid-frame only past a chunk's end; keep to 4-byte frames.
    const uint32_t within = uint32_t((start + at) % 4);
    const auto take = std::min<uint32_t>(4 - within, n - at);
    std::memcpy(out + at, bytes + within, take);
    at += take;
  }
}

void FillKind(Kind kind, uint64_t key, uint64_t unit, uint8_t* out, uint32_t n) {
  Rng r(key ^ Mix(unit + 0x51ED));
  switch (kind) {
    case kText:
      return FillText(r, out, n);
    case kScript:
      return FillScript(r, out, n);
    case kStructured:
      return FillStructured(r, unit * (kUnit / 32), out, n);
    case kRuns:
      return FillRuns(r, out, n);
    case kWave:
      return FillWave(key, r, unit * kUnit, out, n);
    case kNoise:
    case kKindCount:
      return FillNoise(r, out, n);
  }
}

std::shared_ptr<ChunkSource> Content(Kind kind, uint64_t key, uint32_t size) {
  return Units(size, kUnit,
               [kind, key](uint64_t unit, uint8_t* out, uint32_t n) { FillKind(kind, key, unit, out, n); });
}

// A "snd " chunk: sample rate, channels, bits per sample, then the PCM.
std::shared_ptr<ChunkSource> Sound(uint64_t key, uint32_t rate, uint32_t bytes) {
  auto chunk = std::make_shared<hostkit::ConcatSource>();
  uint8_t header[8];
  PutBig32(header, rate);
  PutBig16(header + 4, 2);
  PutBig16(header + 6, 16);
  chunk->AppendBytes(header, sizeof header);
  chunk->AppendSource(Content(kWave, key, bytes & ~3u));
  return chunk;
}

// ---- Bitmaps ----

struct Image {
  uint32_t width, height, depth;
};

uint32_t RowBytes(const Image& im) {
  const uint32_t row = im.width * im.depth / 8;
  return row + (row & 1);
}

// One pixel into a row at depth 32 (A, R, G, B) or 16 (big-endian 5-5-5).
inline void PutPixel(uint8_t* row, uint32_t x, uint32_t depth, int r, int g, int b) {
  r = std::clamp(r, 0, 255);
  g = std::clamp(g, 0, 255);
  b = std::clamp(b, 0, 255);
  if (depth == 32) {
    uint8_t* p = row + 4 * x;
    p[0] = 0xFF;
    p[1] = uint8_t(r);
    p[2] = uint8_t(g);
    p[3] = uint8_t(b);
  } else {
    PutBig16(row + 2 * x, uint32_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)));
  }
}

// A photograph's look: colour ramps across the frame, broad soft shapes
// from low sines, and sensor-like noise. One unit is one row.
std::shared_ptr<ChunkSource> Photo(uint64_t key, const Image& im) {
  const uint32_t rowBytes = RowBytes(im);
  return Units(rowBytes * im.height, rowBytes, [key, im, rowBytes](uint64_t y, uint8_t* out, uint32_t n) {
    thread_local std::vector<uint8_t> row;
    row.assign(rowBytes, 0);
    const auto& sine = SineTable();
    Rng r(key ^ Mix(y));
    const uint64_t k = Mix(key);
    const int base[3] = {int(k & 127) + 40, int((k >> 8) & 127) + 40, int((k >> 16) & 127) + 40};
    const uint32_t fx = 1 + uint32_t((k >> 24) & 3), fy = 1 + uint32_t((k >> 26) & 3);
    const int vy = sine[(uint32_t(y) * fy * 4096 / im.height) & 4095] >> 10;  // -32..32
    for (uint32_t x = 0; x < im.width; ++x) {
      const int vx = sine[(x * fx * 4096 / im.width + 1024) & 4095] >> 10;
      const int ramp = int(x * 64 / im.width) - int(uint32_t(y) * 48 / im.height);
      const int noise = int(r.Below(13)) - 6;
      PutPixel(row.data(), x, im.depth, base[0] + ramp + vx + noise, base[1] + vy + vx / 2 + noise,
               base[2] - ramp + vy + noise);
    }
    std::memcpy(out, row.data(), n);
  });
}

// A screenshot's look: a flat desktop, a few flat windows with title bars,
// and lines of dark glyph-like marks on them.
std::shared_ptr<ChunkSource> Screenshot(uint64_t key, const Image& im) {
  struct Rect {
    uint32_t x0, y0, x1, y1;
    int r, g, b;
  };
  std::vector<Rect> windows;
  Rng setup(key);
  for (int i = 0, count = 2 + int(setup.Below(4)); i < count; ++i) {
    const uint32_t w = im.width / 4 + setup.Below(im.width / 2), h = im.height / 4 + setup.Below(im.height / 2);
    const uint32_t x0 = setup.Below(im.width - w), y0 = setup.Below(im.height - h);
    const int grey = 200 + int(setup.Below(56));
    windows.push_back({x0, y0, x0 + w, y0 + h, grey, grey, grey - int(setup.Below(20))});
  }
  const int desk[3] = {int(setup.Below(80)), int(setup.Below(120)) + 40, int(setup.Below(80)) + 120};
  const uint32_t rowBytes = RowBytes(im);
  const auto fill = [key, im, rowBytes, windows, desk](uint64_t y, uint8_t* out, uint32_t n) {
    thread_local std::vector<uint8_t> row;
    row.assign(rowBytes, 0);
    for (uint32_t x = 0; x < im.width; ++x) {
      int r = desk[0], g = desk[1], b = desk[2];
      // The topmost window under the pixel: the last one listed.
      for (size_t w = windows.size(); w-- > 0;) {
        const Rect& rc = windows[w];
        if (x < rc.x0 || x >= rc.x1 || y < rc.y0 || y >= rc.y1) continue;
        const uint32_t wy = uint32_t(y) - rc.y0, wx = x - rc.x0;
        if (wy < 20) {  // title bar
          r = 40, g = 70, b = 150 + int(w) * 10;
        } else {
          r = rc.r, g = rc.g, b = rc.b;
          // Text lines 16 pixels apart, glyph cells 8 wide, words of 2 to 9.
          const uint32_t line = (wy - 20) / 16, ly = (wy - 20) % 16, cell = wx / 8, cx = wx % 8;
          const uint64_t word = Mix(key ^ (uint64_t(w) << 48) ^ (uint64_t(line) << 24) ^ (cell / 6));
          if (ly >= 3 && ly < 13 && cx < 6 && wx > 8 && wx + 8 < rc.x1 - rc.x0 && (word & 7) != 0 &&
              cell % 6 < 2 + (word >> 3) % 4) {
            const uint64_t glyph = Mix(word ^ cell);
            if ((glyph >> ((ly - 3) * 6 + cx)) & 1) r = g = b = 20;
          }
        }
        break;
      }
      PutPixel(row.data(), x, im.depth, r, g, b);
    }
    std::memcpy(out, row.data(), n);
  };
  return Units(rowBytes * im.height, rowBytes, fill);
}

// A bitmap built of tiles, as sprite sheets, patterned backgrounds and
// interface art are: a few 16 x 16 tiles of a small palette (each with runs
// of one colour and scattered detail), laid on a grid where a tile often
// repeats its neighbour. Its bytes repeat at many distances, so the
// compressor's effort decides how much of it is found.
std::shared_ptr<ChunkSource> Tiles(uint64_t key, const Image& im) {
  constexpr uint32_t kTile = 16;
  Rng setup(key);
  const uint32_t tileCount = 3 + setup.Below(14);
  const uint32_t colours = 4 + setup.Below(13);
  std::vector<std::array<int, 3>> palette(colours);
  for (auto& c : palette) c = {int(setup.Below(256)), int(setup.Below(256)), int(setup.Below(256))};
  // Each tile's pixels as palette indices.
  std::vector<uint8_t> tiles(size_t{tileCount} * kTile * kTile);
  for (uint32_t t = 0; t < tileCount; ++t) {
    uint8_t current = uint8_t(setup.Below(colours));
    for (uint32_t i = 0; i < kTile * kTile; ++i) {
      if (setup.Below(5) == 0) current = uint8_t(setup.Below(colours));
      tiles[t * kTile * kTile + i] = current;
    }
  }
  const uint32_t cols = (im.width + kTile - 1) / kTile, rows = (im.height + kTile - 1) / kTile;
  std::vector<uint8_t> grid(size_t{cols} * rows);
  for (uint32_t i = 0; i < grid.size(); ++i) {
    grid[i] = i > 0 && setup.Below(3) != 0 ? grid[i - 1] : uint8_t(setup.Below(tileCount));
  }
  const uint32_t rowBytes = RowBytes(im);
  return Units(rowBytes * im.height, rowBytes,
               [im, rowBytes, tiles, grid, palette, cols](uint64_t y, uint8_t* out, uint32_t n) {
                 thread_local std::vector<uint8_t> row;
                 row.assign(rowBytes, 0);
                 const uint32_t ty = uint32_t(y) / kTile, py = uint32_t(y) % kTile;
                 for (uint32_t x = 0; x < im.width; ++x) {
                   const uint8_t tile = grid[ty * cols + x / kTile];
                   const auto& c = palette[tiles[(size_t{tile} * kTile + py) * kTile + x % kTile]];
                   PutPixel(row.data(), x, im.depth, c[0], c[1], c[2]);
                 }
                 std::memcpy(out, row.data(), n);
               });
}

// Compressed audio as MPEG frames carry it: a four-byte frame header every
// 418 bytes, the rest dense.
std::shared_ptr<ChunkSource> CodedAudio(uint64_t key, uint32_t size) {
  constexpr uint32_t kFrame = 418;
  return Units(size, kFrame, [key](uint64_t unit, uint8_t* out, uint32_t n) {
    Rng r(key ^ Mix(unit + 0xA0D));
    FillNoise(r, out, n);
    constexpr std::array<uint8_t, 4> kHeader = {0xFF, 0xFB, 0x90, 0x64};
    std::memcpy(out, kHeader.data(), std::min<uint32_t>(n, 4));
  });
}

// ---- Movies ----

// The movie builder, with members numbered for the generator: each in the
// last library's next slot, and a new library when the last is full (member
// numbers are 16-bit).
class BulkBuilder {
 public:
  void SetConfig(hostkit::Property property) { builder_.SetConfig(std::move(property)); }
  MemberRef AddMember(MemberType type, PropertyList properties = {}) {
    if (lib_ == 0 || inLib_ == kPerLib) {
      ++libs_;
      lib_ = builder_.AddCastLib("Cast " + std::to_string(libs_), 2000);
      inLib_ = 0;
    }
    ++inLib_;
    ++members_;
    return builder_.AddMember(lib_, type, std::move(properties));
  }
  void AddMemberChunk(const MemberRef& m, hostkit::ChunkTag tag, std::shared_ptr<ChunkSource> data) {
    builder_.AddMemberChunk(m, tag, std::move(data));
  }
  void AddChunk(hostkit::ChunkTag tag, std::shared_ptr<ChunkSource> data) { builder_.AddChunk(tag, std::move(data)); }
  void SetScoreOrder(std::vector<MemberRef> order) { builder_.SetScoreOrder(std::move(order)); }
  uint64_t members() const { return members_; }

  std::shared_ptr<const hostkit::Movie> Build() {
    std::string error;
    std::shared_ptr<const hostkit::Movie> movie = builder_.Build(&error);
    if (movie == nullptr) throw std::runtime_error("the movie does not build: " + error);
    return movie;
  }

 private:
  static constexpr size_t kPerLib = 32000;
  hostkit::MovieBuilder builder_{hostkit::ByteOrder::kBig};
  int32_t lib_ = 0;
  int32_t libs_ = 0;
  size_t inLib_ = 0;
  uint64_t members_ = 0;
};

// The score order: the members as made, shuffled within windows of 16, as
// playback visits them roughly in cast order.
std::vector<MemberRef> ScoreOrder(std::vector<MemberRef> members, uint64_t seed) {
  Rng r(seed ^ 0x5C0E);
  for (size_t start = 0; start < members.size(); start += 16) {
    const size_t end = std::min(members.size(), start + 16);
    for (size_t i = end - 1; i > start; --i) std::swap(members[i], members[start + r.Below(uint32_t(i - start + 1))]);
  }
  return members;
}

// The kind whose share of the bytes so far lags its target most.
template <size_t N>
size_t MostBehind(const std::array<double, N>& target, const std::array<uint64_t, N>& done, uint64_t total) {
  size_t best = 0;
  double gap = -1e300;
  for (size_t i = 0; i < N; ++i) {
    const double g = target[i] * double(total) - double(done[i]);
    if (g > gap) gap = g, best = i;
  }
  return best;
}

struct Summary {
  uint64_t chunks = 0, members = 0, dataBytes = 0;
};

std::shared_ptr<const hostkit::Movie> Generated(uint64_t total, uint64_t seed, Summary* sum) {
  BulkBuilder b;
  Rng r(seed);
  std::vector<MemberRef> score;
  // text, structured, runs, sound, noise
  constexpr std::array<double, 5> kShare = {0.25, 0.25, 0.10, 0.25, 0.15};
  constexpr std::array<Kind, 5> kKinds = {kText, kStructured, kRuns, kWave, kNoise};
  std::array<uint64_t, 5> done{};
  uint64_t made = 0;
  for (uint64_t i = 0; made < total; ++i) {
    // Octave o (1 KiB << o to twice that) with odds 2^-(o+1): every octave
    // carries about the same bytes, the last (2 to 4 MiB) takes the rest.
    const int octave = std::min(11, std::countr_zero(r.Next() | (uint64_t(1) << 63)));
    const uint32_t low = 1024u << octave;
    const auto size = uint32_t(std::min<uint64_t>(low + r.Below(low), total - made));
    const size_t k = MostBehind(kShare, done, made + size);
    done[k] += size;
    made += size;
    const uint64_t key = Mix(seed * 1000003 + i);
    const std::string name = "m" + std::to_string(i);
    ++sum->chunks;
    sum->dataBytes += size;
    // About one chunk in a hundred is owned by no member; structured data
    // also sits in members the score never names. Media chunks stay with
    // members in the score: a compressor leaves out media nobody plays.
    if (r.Below(100) == 0) {
      b.AddChunk("DATA", Content(kKinds[k], key, size));
      continue;
    }
    switch (kKinds[k]) {
      case kText: {
        const MemberRef m = b.AddMember(MemberType::kText, {{"name", Str{name}}});
        b.AddMemberChunk(m, "STXT", Content(kText, key, size));
        score.push_back(m);
        break;
      }
      case kWave: {
        const MemberRef m = b.AddMember(MemberType::kSound, {{"name", Str{name}}});
        b.AddMemberChunk(m, "snd ", Sound(key, 44100, std::max<uint32_t>(size, 12) - 8));
        score.push_back(m);
        break;
      }
      case kStructured: {
        const MemberRef m = b.AddMember(MemberType::kOther, {{"name", Str{name}}});
        b.AddMemberChunk(m, "DATA", Content(kStructured, key, size));
        if (r.Below(5) != 0) score.push_back(m);
        break;
      }
      default: {
        const MemberRef m = b.AddMember(MemberType::kOther, {{"name", Str{name}}});
        b.AddMemberChunk(m, "XMED", Content(kKinds[k], key, size));
        score.push_back(m);
        break;
      }
    }
  }
  sum->members = b.members();
  b.SetScoreOrder(ScoreOrder(std::move(score), seed));
  return b.Build();
}

std::shared_ptr<const hostkit::Movie> Realistic(uint64_t total, uint64_t seed, Summary* sum) {
  BulkBuilder b;
  b.SetConfig(hostkit::Property("movieImageCompression", Sym{"Jpeg"}));
  b.SetConfig(hostkit::Property("movieimageQuality", 75));
  Rng r(seed);
  std::vector<MemberRef> score;
  enum Item { kPhoto, kThumb, kShot, kPcm, kCoded, kScripts, kTexts, kPalette, kItemCount };
  constexpr std::array<double, kItemCount> kShare = {0.40, 0.02, 0.20, 0.20, 0.12, 0.02, 0.03, 0.01};
  std::array<uint64_t, kItemCount> done{};
  static constexpr std::array<Image, 6> kPhotoSizes = {
      {{640, 480, 32}, {800, 600, 32}, {1024, 768, 32}, {1280, 720, 32}, {1600, 1200, 32}, {1920, 1080, 32}}};
  static constexpr std::array<Image, 4> kShotSizes = {
      {{800, 600, 32}, {1024, 768, 32}, {1280, 800, 32}, {1440, 900, 32}}};
  uint64_t made = 0;
  for (uint64_t i = 0; made < total; ++i) {
    const uint64_t key = Mix(seed * 1000003 + i);
    const std::string name = "m" + std::to_string(i);
    // The next item is of the kind furthest behind its share, sized first
    // so that the shares count what it adds.
    const auto item = Item(MostBehind(kShare, done, made + 1));
    uint32_t size = 0;
    switch (item) {
      case kPhoto:
      case kThumb:
      case kShot: {
        Image im = item == kPhoto  ? kPhotoSizes[r.Below(kPhotoSizes.size())]
                   : item == kShot ? kShotSizes[r.Below(kShotSizes.size())]
                                   : Image{160, 120, 32};
        if (r.Below(5) == 0) im.depth = 16;
        PropertyList props = {{"name", Str{name}},
                              {"width", int32_t(im.width)},
                              {"height", int32_t(im.height)},
                              {"depth", int32_t(im.depth)}};
        // Photos ask for JPEG at a quality of their own or at the movie's;
        // half the screenshots ask too (the trial keeps the bitmap).
        if (item != kShot || r.Below(2) == 0) {
          if (item == kPhoto && r.Below(6) == 0) {
            props.push_back({"imageCompression", Sym{"MovieSetting"}});
          } else {
            props.push_back({"imageCompression", Sym{"Jpeg"}});
            props.push_back({"imageQuality", int32_t(item == kShot ? 80 : 60 + r.Below(31))});
          }
        } else {
          props.push_back({"imageCompression", Sym{"Standard"}});
        }
        const MemberRef m = b.AddMember(MemberType::kBitmap, std::move(props));
        auto pixels = item == kShot ? Screenshot(key, im) : Photo(key, im);
        size = uint32_t(pixels->size());
        b.AddMemberChunk(m, "BITD", std::move(pixels));
        score.push_back(m);
        break;
      }
      case kPcm: {
        // 2 to 30 seconds of stereo at 22.05 or 44.1 kHz.
        const uint32_t rate = r.Below(2) ? 44100 : 22050;
        const uint32_t bytes = rate * 4 * (2 + r.Below(29));
        const MemberRef m = b.AddMember(MemberType::kSound, {{"name", Str{name}}});
        auto pcm = Sound(key, rate, bytes);
        size = uint32_t(pcm->size());
        b.AddMemberChunk(m, "snd ", std::move(pcm));
        score.push_back(m);
        break;
      }
      case kCoded: {
        // Compressed audio: dense bytes that the compressor stores as they are.
        size = 256 * 1024 + r.Below(6 << 20);
        const MemberRef m =
            b.AddMember(MemberType::kSound, {{"name", Str{name}}, {"mediaFormat", Sym{"kTavCfFormat_MPEG3"}}});
        b.AddMemberChunk(m, "ediM", Content(kNoise, key, size));
        score.push_back(m);
        break;
      }
      case kScripts: {
        size = 512 + r.Below(24 * 1024);
        const MemberRef m = b.AddMember(MemberType::kScript, {{"name", Str{name}}});
        b.AddMemberChunk(m, "Lscr", Content(kScript, key, size));
        score.push_back(m);
        break;
      }
      case kTexts: {
        size = 256 + r.Below(48 * 1024);
        const MemberRef m = b.AddMember(MemberType::kText, {{"name", Str{name}}});
        b.AddMemberChunk(m, "STXT", Content(kText, key, size));
        score.push_back(m);
        break;
      }
      case kPalette:
      case kItemCount: {
        size = 1024;
        const MemberRef m = b.AddMember(MemberType::kOther, {{"name", Str{name}}});
        b.AddMemberChunk(m, "CLUT", Content(kStructured, key, size));
        score.push_back(m);
        break;
      }
    }
    done[item] += size;
    made += size;
    ++sum->chunks;
    sum->dataBytes += size;
  }
  sum->members = b.members();
  b.SetScoreOrder(ScoreOrder(std::move(score), seed));
  return b.Build();
}

// Mostly media a compressor cannot shrink (MP3 frames the module stores as
// they are; MPEG-4 video and AAC that reach the compressor), repetitive
// bitmaps and scripts: about 1 chunk per 300 KiB.
std::shared_ptr<const hostkit::Movie> Media(uint64_t total, uint64_t seed, Summary* sum) {
  BulkBuilder b;
  Rng r(seed);
  std::vector<MemberRef> score;
  enum Item { kMp3, kVideo, kAac, kBitmap, kScripts, kTexts, kItemCount };
  constexpr std::array<double, kItemCount> kShare = {0.22, 0.30, 0.10, 0.28, 0.08, 0.02};
  std::array<uint64_t, kItemCount> done{};
  static constexpr std::array<Image, 6> kSizes = {
      {{64, 64, 32}, {128, 128, 32}, {320, 240, 32}, {640, 480, 32}, {800, 600, 32}, {1024, 768, 32}}};
  uint64_t made = 0;
  for (uint64_t i = 0; made < total; ++i) {
    const uint64_t key = Mix(seed * 1000003 + i);
    const std::string name = "m" + std::to_string(i);
    const auto item = Item(MostBehind(kShare, done, made + 1));
    uint32_t size = 0;
    switch (item) {
      case kMp3:
      case kVideo:
      case kAac: {
        size = item == kVideo ? (1u << 20) + r.Below(7u << 20) : 128 * 1024 + r.Below(3u << 20);
        const char* format = item == kMp3     ? "kTavCfFormat_MPEG3"
                             : item == kVideo ? "kTavCfFormat_MPEG4"
                                              : "kTavCfFormat_AAC";
        const MemberRef m = b.AddMember(item == kVideo ? MemberType::kOther : MemberType::kSound,
                                        {{"name", Str{name}}, {"mediaFormat", Sym{format}}});
        b.AddMemberChunk(m, "ediM", item == kVideo ? Content(kNoise, key, size) : CodedAudio(key, size));
        score.push_back(m);
        break;
      }
      case kBitmap: {
        Image im = kSizes[std::min(r.Below(kSizes.size()), r.Below(kSizes.size() + 2))];
        if (r.Below(4) == 0) im.depth = 16;
        const MemberRef m = b.AddMember(MemberType::kBitmap, {{"name", Str{name}},
                                                              {"width", int32_t(im.width)},
                                                              {"height", int32_t(im.height)},
                                                              {"depth", int32_t(im.depth)},
                                                              {"imageCompression", Sym{"Standard"}}});
        auto pixels = Tiles(key, im);
        size = uint32_t(pixels->size());
        b.AddMemberChunk(m, "BITD", std::move(pixels));
        score.push_back(m);
        break;
      }
      case kScripts: {
        size = 1024 + r.Below(40 * 1024);
        const MemberRef m = b.AddMember(MemberType::kScript, {{"name", Str{name}}});
        b.AddMemberChunk(m, "Lscr", Content(kScript, key, size));
        score.push_back(m);
        break;
      }
      case kTexts:
      case kItemCount: {
        size = 256 + r.Below(32 * 1024);
        const MemberRef m = b.AddMember(MemberType::kText, {{"name", Str{name}}});
        b.AddMemberChunk(m, "STXT", Content(kText, key, size));
        score.push_back(m);
        break;
      }
    }
    done[item] += size;
    made += size;
    ++sum->chunks;
    sum->dataBytes += size;
  }
  sum->members = b.members();
  b.SetScoreOrder(ScoreOrder(std::move(score), seed));
  return b.Build();
}

// One stream of `total` bytes in patches of 64 KiB, each of a kind drawn
// with the generated movie's shares; chunk i of n is its i-th slice.
std::shared_ptr<const hostkit::Movie> Series(bool owned, uint64_t count, uint64_t total, uint64_t seed, Summary* sum) {
  if (count == 0 || count > total) throw std::runtime_error("the chunk count must be from 1 to the byte count");
  constexpr uint32_t kPatchUnits = 16;
  const auto fill = [seed](uint64_t unit, uint8_t* out, uint32_t n) {
    const uint64_t patch = unit / kPatchUnits;
    const uint32_t pick = uint32_t(Mix(seed ^ (patch << 8)) % 100);
    const Kind kind = pick < 25 ? kText : pick < 50 ? kStructured : pick < 60 ? kRuns : pick < 85 ? kWave : kNoise;
    FillKind(kind, Mix(seed + patch), unit % kPatchUnits, out, n);
  };
  BulkBuilder b;
  std::vector<MemberRef> score;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t start = total * i / count, end = total * (i + 1) / count;
    auto slice = std::make_shared<hostkit::GeneratedSource>(
        uint32_t(end - start), [start, total, fill](uint32_t offset, uint8_t* dest, uint32_t n) {
          WalkUnits(total, kUnit, start + offset, dest, n, fill);
        });
    if (owned) {
      const MemberRef m = b.AddMember(MemberType::kOther);
      b.AddMemberChunk(m, "DATA", std::move(slice));
      score.push_back(m);
    } else {
      b.AddChunk("DATA", std::move(slice));
    }
  }
  sum->chunks = count;
  sum->members = b.members();
  sum->dataBytes = total;
  // An empty score for the ownerless kind: the compressor needs one to
  // take the whole movie, and every chunk then follows in index order.
  b.SetScoreOrder(std::move(score));
  return b.Build();
}

// "200M" -> bytes (K, M, G binary); "10k" -> 10000 and "1M" -> 1000000 for
// counts.
uint64_t ParseAmount(const std::string& text, bool count) {
  size_t used = 0;
  const unsigned long long value = std::stoull(text, &used);
  const std::string suffix = text.substr(used);
  uint64_t multiplier = 1;
  if (suffix.empty()) {
    multiplier = 1;
  } else if (count && (suffix == "k" || suffix == "K")) {
    multiplier = 1000;
  } else if (count && suffix == "M") {
    multiplier = 1000000;
  } else if (!count && (suffix == "K" || suffix == "k")) {
    multiplier = uint64_t(1) << 10;
  } else if (!count && suffix == "M") {
    multiplier = uint64_t(1) << 20;
  } else if (!count && suffix == "G") {
    multiplier = uint64_t(1) << 30;
  } else {
    throw std::runtime_error("cannot read the amount \"" + text + "\"");
  }
  return uint64_t(value) * multiplier;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Writes a generated movie file for the comparison benchmark.");
  std::string kind, amount, output, totalText = "200M";
  uint64_t seed = 1;
  bool version = false;
  app.add_flag("--generator-version", version, "print the generator's version (files differ across versions) and stop");
  app.add_option("KIND", kind, "generated, realistic, media, members or ownerless")
      ->check(CLI::IsMember({"generated", "realistic", "media", "members", "ownerless"}));
  app.add_option("AMOUNT", amount, "the size (generated, realistic, media) or the chunk count (members, ownerless)");
  app.add_option("-o,--output", output, "the movie file to write");
  app.add_option("--total", totalText, "the bytes that members and ownerless movies cut into chunks")
      ->capture_default_str();
  app.add_option("--seed", seed, "the seed")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (version) {
    std::printf("%d\n", kGeneratorVersion);
    return 0;
  }
  if (kind.empty() || amount.empty() || output.empty()) {
    std::fprintf(stderr, "zorb_make_movie: KIND, AMOUNT and -o are required (see --help)\n");
    return 2;
  }
  try {
    const auto begin = std::chrono::steady_clock::now();
    Summary sum;
    std::shared_ptr<const hostkit::Movie> movie;
    const bool series = kind == "members" || kind == "ownerless";
    const uint64_t value = ParseAmount(amount, series);
    if (kind == "generated") {
      movie = Generated(value, seed, &sum);
    } else if (kind == "realistic") {
      movie = Realistic(value, seed, &sum);
    } else if (kind == "media") {
      movie = Media(value, seed, &sum);
    } else {
      movie = Series(kind == "members", value, ParseAmount(totalText, false), seed, &sum);
    }
    std::string error;
    if (const tav::Result r = hostkit::WriteMovieFile(*movie, output, &error); r != tav::kOk) {
      std::fprintf(stderr, "zorb_make_movie: %s (%s)\n", error.c_str(), tav::ResultName(r));
      return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%s: %s %s, %llu data chunks, %llu members, %.1f MiB of chunk data, %.1f s\n", output.c_str(),
                kind.c_str(), amount.c_str(), static_cast<unsigned long long>(sum.chunks),
                static_cast<unsigned long long>(sum.members), double(sum.dataBytes) / (1 << 20), seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorb_make_movie: %s\n", e.what());
    return 1;
  }
  return 0;
}
