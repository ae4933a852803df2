#include "container/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "container/integrity.h"
#include "container/jpeg_check.h"
#include "container/load_order.h"
#include "container/media_policy.h"
#include "container/read_ahead.h"
#include "container/wire.h"
#include "hostkit/movie/bitmap_data.h"
#include "hostkit/movie/format_numbers.h"
#include "hostkit/tag_text.h"
#include "hostkit/threads/pipeline.h"

namespace container {

namespace {

using tav::MakeTag;
using tav::Tag;

// The reader's own chunk tags and tables, written apart from the host kit's
// on purpose: verify is an independent check of what the host kit and the
// module write, so it shares none of their lists.
constexpr Tag kTagMemoryMap = MakeTag("mmap");
constexpr Tag kTagKeyTable = MakeTag("KEY*");
constexpr Tag kTagMemberRecord = MakeTag("CASt");
constexpr Tag kTagEmptyText = MakeTag("RTE0");
constexpr Tag kTagBitmap = MakeTag("BITD");
constexpr Tag kTagSound = MakeTag("snd ");
constexpr Tag kTagMedia = MakeTag("ediM");
// The structures the data area's order is made of.
constexpr Tag kOrderStructureTags[] = {MakeTag("MCsL"), MakeTag("CAS*"), MakeTag("KEY*"), MakeTag("Sord")};

// Chunks the writer keeps in the initial load segment.
constexpr Tag kHeaderTags[] = {MakeTag("KEY*"), MakeTag("PKCF"), MakeTag("QNCF"), MakeTag("PLXl"), MakeTag("Sord"),
                               MakeTag("CAS*"), MakeTag("CASt"), MakeTag("Lctx"), MakeTag("LctX"), MakeTag("Lnam"),
                               MakeTag("QNSC"), MakeTag("Lscr"), MakeTag("Fmap"), MakeTag("QNLB"), MakeTag("QNTL"),
                               MakeTag("QNFM"), MakeTag("QNFI"), MakeTag("MCsL"), MakeTag("Cinf"), MakeTag("ccl "),
                               MakeTag("Chan")};

// Chunks the writer leaves out of every container.
constexpr Tag kSkippedTags[] = {MakeTag("imap"), MakeTag("junk"), MakeTag("free"), MakeTag("THUM"), MakeTag("Thum"),
                                MakeTag("FCOL"), MakeTag("ACOL"), MakeTag("SCRF"), MakeTag("Lval"), MakeTag("QNtc"),
                                MakeTag("sndH"), MakeTag("sndS"), MakeTag("QNtk"), MakeTag("OLED"), MakeTag("PUBL"),
                                MakeTag("GRID"), MakeTag("MDFL")};
template <size_t N>
bool In(const Tag (&table)[N], Tag tag) {
  return std::find(std::begin(table), std::end(table), tag) != std::end(table);
}

std::string N(uint64_t v) { return std::to_string(v); }

// What the writer's run saw of the movie: every index, or the view of one
// cast library.
struct View {
  int32_t castLib = 0;           // 0: the whole movie
  std::vector<int32_t> indices;  // the cast library's, ascending

  bool Lists(int32_t index) const { return castLib == 0 || std::binary_search(indices.begin(), indices.end(), index); }
};

Status SourceReadFailed(const hostkit::Chunk& chunk, int32_t index, tav::Result r) {
  return Status{r, "source " + ChunkName(index, chunk.tag) + ": read failed (" + tav::ResultName(r) + ")"};
}

// What comparing a container's chunk with the source found.
struct Comparison {
  bool same = false;
  uint64_t firstDifference = 0;  // the shorter length when one is a prefix of the other
  Status container;              // why the container's chunk could not be read
};

// Gives the next `n` bytes of the container's chunk: copies them to
// `scratch` and points `*bytes` there, or points it at them where they are.
using NextBytes = std::function<Status(uint8_t* scratch, size_t n, const uint8_t** bytes)>;

// Compares `size` bytes of the container's chunk with the source's, a step
// of each at a time; the source's are `fetched` when they were read ahead
// (all of them). Fails only when the source cannot be read.
Status CompareWithSource(const hostkit::Chunk& chunk, int32_t index, uint64_t size, const NextBytes& next,
                         const uint8_t* fetched, Comparison* out) {
  const uint64_t common = std::min<uint64_t>(chunk.size(), size);
  std::vector<uint8_t> ours(static_cast<size_t>(std::min<uint64_t>(common, kReadStep)));
  std::vector<uint8_t> theirs(fetched != nullptr ? 0 : ours.size());
  out->firstDifference = common;
  for (uint64_t at = 0; at < common; at += ours.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(common - at, ours.size()));
    const uint8_t* bytes = nullptr;
    if (out->container = next(ours.data(), n, &bytes); !out->container) return Status::Ok();
    const uint8_t* source = fetched != nullptr ? fetched + at : theirs.data();
    if (fetched == nullptr) {
      if (const tav::Result r = chunk.Read(at, theirs.data(), n); r != tav::kOk) {
        return SourceReadFailed(chunk, index, r);
      }
    }
    if (std::memcmp(bytes, source, n) != 0) {  // the fast test first, then where
      const auto mismatch = std::mismatch(bytes, bytes + n, source);
      out->firstDifference = at + static_cast<uint64_t>(mismatch.first - bytes);
      return Status::Ok();
    }
  }
  out->same = chunk.size() == size;
  return Status::Ok();
}

// The same for a chunk read through `reader`. Past a difference the chunk
// is still read to its end, so a damaged one reports its damage. Bytes the
// reader holds whole are compared where they are: they are checked.
Status CompareWithSource(const hostkit::Chunk& chunk, int32_t index, ChunkReader& reader, const uint8_t* fetched,
                         Comparison* out) {
  if (uint64_t first = 0; reader.Compared(&first)) {
    // Compared on a worker, as below, which read every byte of it.
    out->firstDifference = first;
    out->same = first == std::min<uint64_t>(chunk.size(), reader.size()) && chunk.size() == reader.size();
    return Status::Ok();
  }
  if (const uint8_t* held = reader.held(); held != nullptr) {
    uint64_t at = 0;
    const auto view = [&](uint8_t*, size_t n, const uint8_t** bytes) {
      *bytes = held + at;
      at += n;
      return Status::Ok();
    };
    return CompareWithSource(chunk, index, reader.size(), view, fetched, out);
  }
  const auto next = [&reader](uint8_t* dest, size_t n, const uint8_t** bytes) {
    *bytes = dest;
    return reader.Read(dest, n);
  };
  if (Status s = CompareWithSource(chunk, index, reader.size(), next, fetched, out); !s) return s;
  if (out->container) out->container = reader.Finish();
  out->same = out->same && out->container.ok();
  return Status::Ok();
}

// The same for bytes in memory.
Status CompareWithSource(const hostkit::Chunk& chunk, int32_t index, const std::vector<uint8_t>& bytes,
                         const uint8_t* fetched, Comparison* out) {
  size_t at = 0;
  const auto next = [&](uint8_t*, size_t n, const uint8_t** view) {
    *view = bytes.data() + at;
    at += n;
    return Status::Ok();
  };
  return CompareWithSource(chunk, index, bytes.size(), next, fetched, out);
}

Status ReadSource(const hostkit::Chunk& chunk, int32_t index, std::vector<uint8_t>* bytes) {
  const uint32_t size = chunk.size();
  if (size > kMaxStructureSize) {
    return Status::BadData("source " + ChunkName(index, chunk.tag) + ": " + N(size) + " bytes, too large to check");
  }
  bytes->assign(size, 0);
  if (size == 0) return Status::Ok();
  if (const tav::Result r = chunk.Read(0, bytes->data(), size); r != tav::kOk) {
    return SourceReadFailed(chunk, index, r);
  }
  return Status::Ok();
}

// The container's copy of a structure that is checked whole: a key table
// or a member record. "" when it was read, else why it is wrong.
std::string ReadStructure(ChunkReader& reader, std::vector<uint8_t>* bytes) {
  if (reader.size() > kMaxStructureSize) return N(reader.size()) + " bytes, too large to check";
  const Status s = ReadToEnd(reader, bytes);
  return s ? "" : s.message;
}

// A member record: type, then a property list of count, and per property
// name length, name, kind (1 integer, 2 symbol, 3 string), value (a number,
// or a length and bytes), zero bytes up to a multiple of 4 from the
// property's start. "" when `bytes` are one, else what is wrong.
std::string ParseMemberRecord(const std::vector<uint8_t>& bytes, bool bigEndian, uint32_t* type) {
  ByteReader r(bytes, bigEndian);
  uint32_t count = 0;
  if (Status s = r.U32("member type", type); !s) return s.message;
  if (Status s = r.U32("property count", &count); !s) return s.message;
  if (count > r.remaining() / 12)
    return "property count " + N(count) + " does not fit in " + N(r.remaining()) + " bytes";
  for (uint32_t k = 0; k < count; ++k) {
    const size_t start = r.position();
    uint32_t length = 0, kind = 0, value = 0;
    std::span<const uint8_t> skipped;
    Status s = r.U32("name length", &length);
    if (s) s = r.Bytes("name", length, &skipped);
    if (s) s = r.U32("kind", &kind);
    if (s && (kind < 1 || kind > 3)) s = Status::BadData("kind " + N(kind));
    if (s) s = r.U32("value", &value);
    if (s && kind != 1) s = r.Bytes("value", value, &skipped);
    const size_t padding = (4 - (r.position() - start) % 4) % 4;
    if (s) s = r.Bytes("padding", padding, &skipped);
    if (s && std::any_of(skipped.begin(), skipped.end(), [](uint8_t b) { return b != 0; })) {
      s = Status::BadData("padding is not zero");
    }
    if (!s) return "property " + N(k) + ": " + s.message;
  }
  if (!r.atEnd()) return N(r.remaining()) + " bytes follow the property list";
  return "";
}

// A key table in the container's order: entry size 12, count, then (child,
// owner, tag) per entry. Every entry must be one of the source's (its tag
// the source's or the one the container stores the child under), and every
// source entry whose child the container holds must be there. For a cast
// library, the source's entries are those of its view, as the writer's run
// has them: child and owner both in it (a chunk that a member of another
// library owns too keeps only its own library's owner). "" when so.
std::string CheckKeyTable(Container& container, const std::vector<uint8_t>& bytes, const hostkit::Movie& movie,
                          const View& view) {
  ByteReader r(bytes, container.header().bigEndian);
  uint32_t entrySize = 0, count = 0;
  if (Status s = r.U32("entry size", &entrySize); !s) return s.message;
  if (entrySize != 12) return "entry size " + N(entrySize) + ", expected 12";
  if (Status s = r.U32("count", &count); !s) return s.message;
  if (static_cast<uint64_t>(count) * 12 != r.remaining()) {
    return "count " + N(count) + " disagrees with the " + N(r.remaining()) + " bytes of entries";
  }
  std::vector<hostkit::KeyEntry> seen;
  for (const hostkit::KeyEntry& e : movie.keyTable()) {
    if (view.Lists(e.child) && view.Lists(e.owner)) seen.push_back(e);
  }
  std::map<std::pair<int32_t, int32_t>, Tag> source;
  for (const hostkit::KeyEntry& e : seen) source.emplace(std::make_pair(e.child, e.owner), e.tag);
  std::set<std::pair<int32_t, int32_t>> present;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t child = 0, owner = 0;
    Tag tag = 0;
    (void)r.U32("child", &child);
    (void)r.U32("owner", &owner);
    (void)r.Tag("tag", &tag);
    const auto c = static_cast<int32_t>(child);
    const auto o = static_cast<int32_t>(owner);
    const auto it = source.find({c, o});
    if (it == source.end()) return "entry " + N(k) + " (" + N(child) + ", " + N(owner) + ") is not the source's";
    const MapEntry* stored = container.Find(c);
    if (tag != it->second && (stored == nullptr || stored->tag != tag)) {
      return "entry " + N(k) + " gives chunk " + N(child) + " the tag " + hostkit::TagText(tag) + ", the source " +
             hostkit::TagText(it->second);
    }
    present.insert({c, o});
  }
  for (const hostkit::KeyEntry& e : seen) {
    Placement where{};
    if (container.Find(e.child) == nullptr || !container.Locate(e.child, &where) || where == Placement::kNotWritten) {
      continue;
    }
    if (present.count({e.child, e.owner}) == 0) {
      return "lacks the entry (" + N(static_cast<uint32_t>(e.child)) + ", " + N(static_cast<uint32_t>(e.owner)) +
             ") of a chunk it holds";
    }
  }
  return "";
}

std::string MemberName(const hostkit::Member& m) {
  return "cast library " + std::to_string(m.ref.castLibNumber) + " member " + std::to_string(m.ref.memberNumber);
}

// Over a member's properties or the movie's configuration.
template <class List>
std::optional<hostkit::PropertyView> PropertyOf(const List& list, const char* name, hostkit::PropertyKind kind) {
  const std::optional<hostkit::PropertyView> p = hostkit::LookUpProperty(list, name);
  return p && p->kind == kind ? p : std::nullopt;
}

template <class List>
int32_t IntegerProperty(const List& list, const char* name, int32_t absent) {
  const std::optional<hostkit::PropertyView> p = PropertyOf(list, name, hostkit::PropertyKind::kInteger);
  return p ? p->integer : absent;
}

// Symbols compare ignoring ASCII case, as the host's do.
template <class List>
bool SymbolIs(const List& list, const char* name, const char* symbol) {
  const std::optional<hostkit::PropertyView> p = PropertyOf(list, name, hostkit::PropertyKind::kSymbol);
  return p && hostkit::SamePropertyName(p->text, symbol);
}

// What the media policy does with one media chunk of the member whose slot
// lists it first in the load order, and why.
MediaDecision DecideMedia(const hostkit::Member& m, Tag tag) {
  std::vector<Tag> slots;
  for (size_t k = 0; k < std::min<size_t>(m.chunks.size(), kMemberSlots); ++k) slots.push_back(m.chunks[k].tag);
  return container::DecideMedia(MediaFormatOf(m.properties), slots, tag, MemberName(m));
}

constexpr int32_t kNoJpeg = -1;
// No JPEG is wider or taller.
constexpr int32_t kMaxJpegSide = 65500;

// The JPEG quality, 0 to 100, that a bitmap member asks for, or kNoJpeg:
// only bitmaps of more than 8 bits per pixel are recompressed, by their
// own setting or the movie's.
int32_t JpegQualityOf(const hostkit::Movie& movie, const hostkit::Member& m) {
  const auto quality = [](const auto& list, const char* name) {
    const int32_t q = IntegerProperty(list, name, kNoJpeg);
    return q >= 0 && q <= 100 ? q : kNoJpeg;
  };
  if (IntegerProperty(m.properties, "depth", 0) <= 8) return kNoJpeg;
  if (SymbolIs(m.properties, "imageCompression", "Jpeg")) return quality(m.properties, "imageQuality");
  if (SymbolIs(m.properties, "imageCompression", "MovieSetting") &&
      SymbolIs(movie.config(), "movieImageCompression", "Jpeg")) {
    return quality(movie.config(), "movieimageQuality");
  }
  return kNoJpeg;
}

// For each chunk of the source, the member of the run's load order whose
// slots list it first, or null: the member whose media policy decides it.
// The load order is the score's, or for a cast library its member numbers;
// chunks the walk passes over (header, memory map, skipped tags, outside
// the view) are nobody's.
class LoadOrderOwners {
 public:
  Status Make(const hostkit::Movie& movie, const View& view) {
    members_ = movie.members().data();
    owners_.assign(static_cast<size_t>(movie.chunkCount()), kNobody);
    const auto visit = [&](const hostkit::Member* m) {
      if (m == nullptr) return;
      const size_t slots = std::min<size_t>(m->chunks.size(), kMemberSlots);
      for (size_t k = 0; k < slots; ++k) {
        const int32_t x = m->chunks[k].child;
        const hostkit::Chunk* chunk = movie.ChunkAt(x);
        if (chunk == nullptr || x <= 1 || !view.Lists(x) || chunk->tag == kTagMemoryMap ||
            In(kSkippedTags, chunk->tag) || In(kHeaderTags, chunk->tag) || owners_[static_cast<size_t>(x)] != kNobody) {
          continue;
        }
        owners_[static_cast<size_t>(x)] = static_cast<int32_t>(m - members_);
      }
    };
    if (view.castLib != 0) {
      const hostkit::CastLib* lib = movie.FindCastLib(view.castLib);
      for (size_t s = 0; lib != nullptr && s < lib->slots.size(); ++s) {
        if (lib->slots[s] != 0) visit(movie.FindMember({view.castLib, static_cast<int32_t>(s + 1)}));
      }
      return Status::Ok();
    }
    if (movie.scoreOrderIndex() == -1) return Status::Ok();
    const tav::Result r = movie.scoreOrder().ForEach([&](const tav::MemberRef& ref) { visit(movie.FindMember(ref)); });
    if (r != tav::kOk) return SourceReadFailed(*movie.ChunkAt(movie.scoreOrderIndex()), movie.scoreOrderIndex(), r);
    return Status::Ok();
  }

  const hostkit::Member* Of(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= owners_.size()) return nullptr;
    const int32_t at = owners_[static_cast<size_t>(index)];
    return at != kNobody ? members_ + at : nullptr;
  }

 private:
  static constexpr int32_t kNobody = -1;
  const hostkit::Member* members_ = nullptr;
  // By chunk index, the member's position in the movie's members: half a
  // pointer, for every index of a movie that may have millions.
  std::vector<int32_t> owners_;
};

// The most bytes a JPEG of `width` x `height` pixels takes: the worst case
// of baseline coding, 6 bytes per pixel of the image padded to whole 16 x 16
// blocks, with room for its markers and tables.
uint64_t JpegBound(int32_t width, int32_t height) {
  const auto padded = [](int32_t n) { return (static_cast<uint64_t>(n) + 15) / 16 * 16; };
  return padded(width) * padded(height) * 6 + (64u << 10);
}

// How near a JPEG must come to the bitmap it replaced, by the quality it
// was made with. Two measures, each a peak signal-to-noise ratio: of the
// luma (the channel the encoder keeps at full resolution), and of the mean
// colours of 16 x 16 blocks (what survives the chroma's subsampling and
// every quality's quantisation). The floors are the lowest values the
// encoder gave photo-like, flat, text-like, noisy, grey-noise, checkered
// and striped images of 1 x 1 to 200 x 150 pixels at 16 and 32 bits per
// pixel, for every quality of each band, less 2 dB. Noise holds no more
// than 11 dB of luma at any quality, and a checkerboard keeps none of its
// detail below quality 25: low qualities cannot be told from a picture of
// something else by its pixels alone. A solid colour in place of any of
// those images stays below 7 dB on its block colours.
struct JpegFloor {
  double luma;
  double blocks;
};
JpegFloor FloorFor(int32_t quality) {
  static constexpr double kLuma[] = {3.0, 3.5, 7.0, 11.0, 14.5, 16.5, 20.0, 21.0, 24.5, 31.0, 40.5};
  return {kLuma[std::clamp(quality, 0, 100) / 10], quality < 10 ? 9.5 : 14.0};
}

double Psnr(double squaredError, double samples) {
  if (squaredError <= 0) return 99.0;  // identical
  return 10.0 * std::log10(255.0 * 255.0 * samples / squaredError);
}

std::string Decibels(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", db);
  return text;
}

// Compares the rows of a JPEG with those of the bitmap it replaced, read
// from the source a row at a time.
class BitmapComparison final : public JpegRowSink {
 public:
  BitmapComparison(const hostkit::Chunk& chunk, int32_t index, const hostkit::BitmapLayout& layout)
      : chunk_(chunk),
        index_(index),
        layout_(layout),
        row_(static_cast<size_t>(layout.RowBytes())),
        bitmap_(static_cast<size_t>(layout.width) * 3),
        columns_((layout.width + 15) / 16),
        sums_(columns_ * 6) {}

  bool Begin(uint32_t width, uint32_t height) noexcept override {
    width_ = width;
    height_ = height;
    return width == layout_.width && height == layout_.height;
  }

  bool Row(uint32_t y, const uint8_t* rgb) noexcept override {
    const tav::Result r = chunk_.Read(layout_.RowBytes() * y, row_.data(), static_cast<uint32_t>(row_.size()));
    if (r != tav::kOk) {
      readFailure_ = r;
      return false;
    }
    hostkit::DecodeBitmapRow(layout_, row_.data(), 0, bitmap_.data());
    for (uint32_t x = 0; x < layout_.width; ++x) {
      const uint8_t* a = &bitmap_[3 * static_cast<size_t>(x)];
      const uint8_t* b = rgb + 3 * static_cast<size_t>(x);
      const double luma = 0.299 * (a[0] - b[0]) + 0.587 * (a[1] - b[1]) + 0.114 * (a[2] - b[2]);
      lumaError_ += luma * luma;
      double* sums = &sums_[6 * static_cast<size_t>(x / 16)];
      for (int c = 0; c < 3; ++c) {
        sums[c] += a[c];
        sums[3 + c] += b[c];
      }
    }
    if (y % 16 == 15 || y + 1 == layout_.height) EndBand(y % 16 + 1);
    return true;
  }

  // "" when the JPEG is near enough to the bitmap for `quality`, else how
  // far it is. Only once every row was compared.
  std::string Judge(int32_t quality) const {
    const double luma = Psnr(lumaError_, static_cast<double>(layout_.width) * layout_.height);
    const double blocks = Psnr(blockError_, static_cast<double>(blockSamples_));
    const JpegFloor floor = FloorFor(quality);
    if (luma >= floor.luma && blocks >= floor.blocks) return "";
    const bool lumaLow = luma < floor.luma;
    return std::string("a JPEG of other pixels: its ") + (lumaLow ? "luma" : "16 x 16 block colours") +
           " come within " + Decibels(lumaLow ? luma : blocks) + " of the bitmap's, less than the " +
           Decibels(lumaLow ? floor.luma : floor.blocks) + " of quality " + std::to_string(quality);
  }

  // "" when the JPEG has the bitmap's size, else what it has.
  std::string SizeProblem() const {
    if (width_ == layout_.width && height_ == layout_.height) return "";
    return "a JPEG of " + std::to_string(width_) + " x " + std::to_string(height_) + " pixels for a bitmap of " +
           std::to_string(layout_.width) + " x " + std::to_string(layout_.height);
  }
  Status SourceRead() const {
    return readFailure_ == tav::kOk ? Status::Ok() : SourceReadFailed(chunk_, index_, readFailure_);
  }

 private:
  // Adds the mean colours of a band of 16 rows (fewer at the bottom).
  void EndBand(uint32_t rows) {
    for (size_t col = 0; col < columns_; ++col) {
      const uint32_t width = std::min<uint32_t>(16, layout_.width - static_cast<uint32_t>(col) * 16);
      const double n = static_cast<double>(width) * rows;
      double* sums = &sums_[6 * col];
      for (int c = 0; c < 3; ++c) {
        const double d = (sums[c] - sums[3 + c]) / n;
        blockError_ += d * d;
      }
      std::fill_n(sums, 6, 0.0);
    }
    blockSamples_ += 3 * columns_;
  }

  const hostkit::Chunk& chunk_;
  int32_t index_;
  hostkit::BitmapLayout layout_;
  std::vector<uint8_t> row_;     // the source's row
  std::vector<uint8_t> bitmap_;  // the same as R, G, B
  size_t columns_;
  std::vector<double> sums_;  // per block column: the bitmap's R, G, B sums, then the JPEG's
  double lumaError_ = 0;
  double blockError_ = 0;
  uint64_t blockSamples_ = 0;
  uint32_t width_ = 0, height_ = 0;  // the JPEG's
  tav::Result readFailure_ = tav::kOk;
};

// A "BITD" stored as "ediM": the writer's JPEG of the bitmap, when the
// member of the load order that decides it asks for JPEG, and the JPEG
// decodes to the bitmap's size and near enough to its pixels for the
// quality asked for. Kinds of this are wrong with `detail` saying why; a
// failing source read is returned.
Status JudgeBitmapAsJpeg(const hostkit::Movie& movie, int32_t index, const hostkit::Chunk& source,
                         const hostkit::Member* owner, ChunkReader& reader, Reason* reason, std::string* detail) {
  *reason = Reason::kNone;
  if (owner == nullptr) {
    *detail = "stored as JPEG, but no member of the load order owns it";
    return Status::Ok();
  }
  if (const MediaDecision d = DecideMedia(*owner, kTagBitmap); !d.written) {
    *detail = "stored as JPEG, but the media policy leaves it out (" + d.why + ")";
    return Status::Ok();
  }
  const int32_t quality = JpegQualityOf(movie, *owner);
  if (quality == kNoJpeg) {
    *detail = "stored as JPEG, but " + MemberName(*owner) + " asks for no JPEG";
    return Status::Ok();
  }
  const int32_t width = IntegerProperty(owner->properties, "width", -1);
  const int32_t height = IntegerProperty(owner->properties, "height", -1);
  const int32_t depth = IntegerProperty(owner->properties, "depth", -1);
  if (width <= 0 || height <= 0 || width > kMaxJpegSide || height > kMaxJpegSide || (depth != 16 && depth != 32)) {
    *detail = "stored as JPEG for a bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels at " + std::to_string(depth) + " bits, which the host does not decode";
    return Status::Ok();
  }
  const hostkit::BitmapLayout layout{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                     static_cast<uint32_t>(depth), movie.byteOrder() == hostkit::ByteOrder::kBig};
  if (layout.DataSize() != source.size()) {
    *detail = "stored as JPEG, but the source's bitmap of " + N(source.size()) + " bytes is not " +
              std::to_string(width) + " x " + std::to_string(height) + " pixels at " + std::to_string(depth) + " bits";
    return Status::Ok();
  }
  if (reader.size() > JpegBound(width, height)) {
    *detail = "stored as " + hostkit::TagText(kTagMedia) + " in " + N(reader.size()) + " bytes, more than a JPEG of " +
              std::to_string(width) + " x " + std::to_string(height) + " pixels takes";
    return Status::Ok();
  }
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(reader.size(), 3)));
  if (Status s = reader.Read(head.data(), head.size()); !s) {
    *detail = s.message;
    return Status::Ok();
  }
  if (!LooksLikeJpeg(head)) {
    *detail = "stored as JPEG, but its bytes do not begin a JPEG";
    return Status::Ok();
  }
  BitmapComparison compare(source, index, layout);
  const Status decoded = DecodeJpegRows(reader, head, "stored as JPEG", compare);
  if (Status s = compare.SourceRead(); !s) return s;
  if (!decoded) {
    *detail = decoded.message;
  } else if (const std::string size = compare.SizeProblem(); !size.empty()) {
    *detail = size;
  } else if (const std::string far = compare.Judge(quality); !far.empty()) {
    *detail = far;
  } else {
    *reason = Reason::kBitmapAsJpeg;
  }
  return Status::Ok();
}

uint32_t LittleEndian32(const uint8_t* b) { return TagFromBytes(b, false); }

}  // namespace

const char* StatusName(ChunkStatus status) {
  switch (status) {
    case ChunkStatus::kEqual:
      return "equal";
    case ChunkStatus::kTransformed:
      return "transformed";
    case ChunkStatus::kWrong:
      return "wrong";
    case ChunkStatus::kOmitted:
      return "omitted";
    case ChunkStatus::kNotCompared:
      return "not compared";
  }
  return "?";
}

const char* ReasonText(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "";
    case Reason::kKeyTableRewritten:
      return "key table rewritten";
    case Reason::kMemberRecordRewritten:
      return "member record rewritten";
    case Reason::kMediaDropped:
      return "media dropped by policy";
    case Reason::kWrittenEmpty:
      return "written without content";
    case Reason::kBitmapAsJpeg:
      return "bitmap stored as JPEG";
    case Reason::kSoundFromHost:
      return "sound supplied by the host";
    case Reason::kOutsideLoadOrder:
      return "media outside the load order";
  }
  return "?";
}

std::string Describe(const ChunkVerdict& v) {
  std::string line = ChunkName(v.index, v.tag) + ": " + StatusName(v.status);
  if (v.reason != Reason::kNone) line += std::string(" (") + ReasonText(v.reason) + ")";
  if (!v.detail.empty()) line += ": " + v.detail.str();
  return line;
}

const ChunkVerdict* VerifyReport::Find(int32_t index) const {
  const auto it = std::lower_bound(chunks.begin(), chunks.end(), index,
                                   [](const ChunkVerdict& v, int32_t i) { return v.index < i; });
  return it != chunks.end() && it->index == index ? &*it : nullptr;
}

std::vector<std::string> VerifyReport::Problems() const {
  std::vector<std::string> lines;
  for (const ChunkVerdict& v : chunks) {
    if (v.status == ChunkStatus::kWrong) lines.push_back(Describe(v));
  }
  lines.insert(lines.end(), headerProblems.begin(), headerProblems.end());
  if (!orderProblem.empty()) lines.push_back(orderProblem);
  return lines;
}

namespace {

// Verdicts are set through this, which returns Ok for JudgeChunk to pass on.
class Verdict {
 public:
  explicit Verdict(ChunkVerdict* v) : v_(v) {}
  Status operator()(ChunkStatus status, Reason reason, std::string detail = {}) const {
    v_->status = status;
    v_->reason = reason;
    v_->detail = std::move(detail);
    return Status::Ok();
  }

 private:
  ChunkVerdict* v_;
};

// A key table or a member record that differs from the source's: one the
// writer means to rewrite, or wrong.
Status JudgeStructure(Container& container, const hostkit::Movie& movie, const View& view, int32_t index,
                      const hostkit::Chunk& chunk, const std::vector<uint8_t>& bytes, const Verdict& set) {
  if (chunk.tag == kTagKeyTable) {
    const std::string problem = CheckKeyTable(container, bytes, movie, view);
    if (problem.empty()) return set(ChunkStatus::kTransformed, Reason::kKeyTableRewritten);
    return set(ChunkStatus::kWrong, Reason::kNone, "key table " + problem);
  }
  std::vector<uint8_t> original;
  if (Status s = ReadSource(chunk, index, &original); !s) return s;
  uint32_t sourceType = 0, storedType = 0;
  const bool bigEndian = movie.byteOrder() == hostkit::ByteOrder::kBig;
  if (!ParseMemberRecord(original, bigEndian, &sourceType).empty()) {
    const hostkit::Member* member = movie.MemberOfRecord(index);
    sourceType = member != nullptr ? member->type : 0;
  }
  const std::string problem = ParseMemberRecord(bytes, container.header().bigEndian, &storedType);
  if (!problem.empty()) return set(ChunkStatus::kWrong, Reason::kNone, "member record " + problem);
  if (storedType != sourceType) {
    return set(ChunkStatus::kWrong, Reason::kNone,
               "member type " + N(storedType) + ", the source's is " + N(sourceType));
  }
  return set(ChunkStatus::kTransformed, Reason::kMemberRecordRewritten);
}

// Compares a key table or a member record, which are held whole to be
// checked when they differ.
Status CompareStructure(Container& container, const hostkit::Movie& movie, const View& view, int32_t index,
                        const hostkit::Chunk& chunk, ChunkReader& reader, const uint8_t* fetched, const Verdict& set) {
  std::vector<uint8_t> bytes;
  if (const std::string problem = ReadStructure(reader, &bytes); !problem.empty()) {
    return set(ChunkStatus::kWrong, Reason::kNone, problem);
  }
  Comparison c;
  if (Status s = CompareWithSource(chunk, index, bytes, fetched, &c); !s) return s;
  if (c.same) return set(ChunkStatus::kEqual, Reason::kNone);
  return JudgeStructure(container, movie, view, index, chunk, bytes, set);
}

// A media chunk whose bytes the container does not hold (`listed`: its map
// entry says it was not written): right when the media policy of the
// member that decides it leaves it out, or when no member of the load
// order owns it, which the writer lists and does not write.
Status JudgeAbsentMedia(const hostkit::Chunk& chunk, const hostkit::Member* owner, bool listed, const Verdict& set) {
  const char* absent = listed ? "listed and not written" : "not listed in the map";
  if (owner == nullptr) {
    if (listed) return set(ChunkStatus::kTransformed, Reason::kOutsideLoadOrder, "listed, not written");
    return set(ChunkStatus::kWrong, Reason::kNone,
               std::string(absent) + "; no member of the load order owns it, and the writer lists such media");
  }
  const MediaDecision d = DecideMedia(*owner, chunk.tag);
  if (!d.written)
    return set(ChunkStatus::kTransformed, Reason::kMediaDropped, listed ? "listed, not written" : "not listed");
  return set(ChunkStatus::kWrong, Reason::kNone,
             std::string(absent) + ", but the media policy keeps it (" + d.why + ")");
}

// The verdict of one index that the source has in use and expects listed.
Status JudgeChunk(Container& container, ReadAhead& ahead, const hostkit::Movie& movie, const View& view,
                  const LoadOrderOwners& owners, int32_t index, ChunkVerdict* v) {
  const hostkit::Chunk& chunk = *movie.ChunkAt(index);
  const bool media = IsMediaTag(chunk.tag);
  const MapEntry* entry = container.Find(index);
  const Verdict set(v);
  if (entry == nullptr) {
    if (media) return JudgeAbsentMedia(chunk, owners.Of(index), false, set);
    return set(ChunkStatus::kWrong, Reason::kNone, "not listed in the map");
  }
  v->storedTag = entry->tag;
  std::unique_ptr<ChunkReader> reader;
  Placement where{};
  if (Status s = ahead.Open(index, &reader, &where); !s) return set(ChunkStatus::kWrong, Reason::kNone, s.message);
  if (where == Placement::kNotWritten) {
    if (media) return JudgeAbsentMedia(chunk, owners.Of(index), true, set);
    return set(ChunkStatus::kWrong, Reason::kNone, "listed, but not written");
  }
  if (entry->tag != chunk.tag) {
    std::string why = "stored as " + hostkit::TagText(entry->tag);
    if (chunk.tag == kTagBitmap && entry->tag == kTagMedia) {
      Reason r = Reason::kNone;
      if (Status s = JudgeBitmapAsJpeg(movie, index, chunk, owners.Of(index), *reader, &r, &why); !s) return s;
      if (r != Reason::kNone) return set(ChunkStatus::kTransformed, r);
    }
    // A chunk that cannot be read is wrong for that first.
    if (Status s = reader->Finish(); !s) return set(ChunkStatus::kWrong, Reason::kNone, s.message);
    return set(ChunkStatus::kWrong, Reason::kNone, why);
  }
  if (chunk.tag == kTagKeyTable || chunk.tag == kTagMemberRecord) {
    return CompareStructure(container, movie, view, index, chunk, *reader, ahead.expected(), set);
  }
  Comparison c;
  if (Status s = CompareWithSource(chunk, index, *reader, ahead.expected(), &c); !s) return s;
  if (!c.container) return set(ChunkStatus::kWrong, Reason::kNone, c.container.message);
  if (c.same) return set(ChunkStatus::kEqual, Reason::kNone);
  if (chunk.tag == kTagEmptyText && reader->size() == 0) return set(ChunkStatus::kTransformed, Reason::kWrittenEmpty);
  return set(ChunkStatus::kWrong, Reason::kNone,
             N(reader->size()) + " bytes, the source has " + N(chunk.size()) + "; they differ from byte " +
                 N(c.firstDifference));
}

// The indices that get a verdict: those the source has in use and those the
// container lists, whatever their number; never the empty ones between. In
// the container's read order, so its initial load segment is expanded once:
// every listed index once, then the source's unlisted ones ascending
// (`*unlisted` gets those alone).
std::vector<int32_t> IndicesToJudge(Container& container, const hostkit::Movie& source,
                                    std::vector<int32_t>* unlisted) {
  std::vector<int32_t> indices = container.ReadOrder();
  unlisted->clear();
  for (int32_t i = 0; i < source.chunkCount(); ++i) {
    if (source.InUse(i) && container.Find(i) == nullptr) unlisted->push_back(i);
  }
  if (!unlisted->empty()) {
    indices.reserve(indices.size() + unlisted->size());  // not the double that growing would leave
    indices.insert(indices.end(), unlisted->begin(), unlisted->end());
  }
  return indices;
}

// Where the verdict of `index` goes among those of every index judged,
// ascending: the listed ones and the `unlisted` (ascending) before it.
size_t VerdictPlace(const Container& container, const std::vector<int32_t>& unlisted, int32_t index) {
  const std::vector<MapEntry>& entries = container.entries();
  const auto listed =
      std::lower_bound(entries.begin(), entries.end(), index, [](const MapEntry& e, int32_t i) { return e.index < i; });
  const auto others = std::lower_bound(unlisted.begin(), unlisted.end(), index);
  return static_cast<size_t>(listed - entries.begin()) + static_cast<size_t>(others - unlisted.begin());
}

// Whether JudgeIndex reads the container's chunk of `index`: the cases it
// hands to JudgeChunk that have a map entry.
bool ReadsChunk(Container& container, const hostkit::Movie& source, const View& view, int32_t index) {
  const hostkit::Chunk* chunk = source.ChunkAt(index);
  return chunk != nullptr && index > 1 && index != kSegmentIndex && chunk->tag != kTagMemoryMap && view.Lists(index) &&
         !In(kSkippedTags, chunk->tag) && container.Find(index) != nullptr;
}

// The verdict of one index.
Status JudgeIndex(Container& container, ReadAhead& ahead, const hostkit::Movie& source, const View& view,
                  const LoadOrderOwners& owners, int32_t index, ChunkVerdict* v) {
  const hostkit::Chunk* chunk = source.ChunkAt(index);
  const MapEntry* entry = container.Find(index);
  v->index = index;
  v->tag = chunk != nullptr ? chunk->tag : entry->tag;
  v->storedTag = entry != nullptr ? entry->tag : 0;
  if (chunk == nullptr) {
    v->status = ChunkStatus::kWrong;
    v->detail = "listed, but the source has no chunk " + std::to_string(index);
  } else if (index <= 1 || index == kSegmentIndex || chunk->tag == kTagMemoryMap) {
    v->status = ChunkStatus::kNotCompared;
  } else if (!view.Lists(index)) {
    v->status = entry != nullptr ? ChunkStatus::kWrong : ChunkStatus::kOmitted;
    if (entry != nullptr) v->detail = "listed, but outside cast library " + std::to_string(view.castLib);
  } else if (In(kSkippedTags, chunk->tag)) {
    v->status = entry != nullptr ? ChunkStatus::kWrong : ChunkStatus::kOmitted;
    if (entry != nullptr) v->detail = "listed, but the writer skips " + hostkit::TagText(chunk->tag);
  } else {
    return JudgeChunk(container, ahead, source, view, owners, index, v);
  }
  return Status::Ok();
}

void Count(ChunkStatus status, VerifySummary* summary) {
  switch (status) {
    case ChunkStatus::kEqual:
      ++summary->equal;
      break;
    case ChunkStatus::kTransformed:
      ++summary->transformed;
      break;
    case ChunkStatus::kWrong:
      ++summary->wrong;
      break;
    case ChunkStatus::kOmitted:
      ++summary->omitted;
      break;
    case ChunkStatus::kNotCompared:
      ++summary->notCompared;
      break;
  }
}

// Every verdict, in report->chunks, and their summary. What it holds per
// chunk (the read order, the read-ahead's plan, the owners) is gone when it
// returns, before the data area's order is checked.
Status JudgeAll(Container& container, const hostkit::Movie& source, const View& view, unsigned threads,
                VerifyReport* report) {
  LoadOrderOwners owners;
  if (Status s = owners.Make(source, view); !s) return s;
  std::vector<int32_t> unlisted;
  const std::vector<int32_t> indices = IndicesToJudge(container, source, &unlisted);
  std::vector<int32_t> reads;
  reads.reserve(indices.size());
  for (const int32_t index : indices) {
    if (ReadsChunk(container, source, view, index)) reads.push_back(index);
  }
  reads.shrink_to_fit();
  // The source's bytes of a chunk stored under its own tag: compared on the
  // workers when the chunk is expanded there, else read there ahead.
  const auto expected = [&container, &source](int32_t index) -> const hostkit::ByteSource* {
    const hostkit::Chunk& chunk = *source.ChunkAt(index);
    return container.Find(index)->tag == chunk.tag ? chunk.sourcePointer() : nullptr;
  };
  // A chunk of its own tag is judged by where it first differs alone, but
  // for the structures, whose bytes are compared field by field.
  const auto verdictOnly = [&source](int32_t index) {
    const tav::Tag tag = source.ChunkAt(index)->tag;
    return tag != kTagKeyTable && tag != kTagMemberRecord;
  };
  // Each verdict goes where its index is among them all, ascending; made
  // before the read-ahead's budget is taken from what is left.
  std::vector<ChunkVerdict> verdicts(indices.size());
  // One pipeline of the threads asked for (the caller's included) for the
  // read-ahead and a large initial load segment's chunks, which its workers
  // expand ahead while the segment is read.
  hostkit::Pipeline pipeline(
      hostkit::Pipeline::WorkersThatFit(hostkit::Pipeline::WorkersFor(threads), kReadAheadBudget + (16u << 20)));
  const bool segmentAhead = container.ExpandSegmentAhead(&pipeline);
  struct SegmentAheadEnd {
    Container& c;
    ~SegmentAheadEnd() { c.ExpandSegmentAhead(nullptr); }
  } segmentAheadEnd{container};
  // Verify writes nothing, so its read-ahead may hold what expand's writer
  // and check hold beside its own, less the segment's parts (the read-ahead
  // fills while the segment is read), within what the model leaves.
  const uint64_t segmentParts = segmentAhead ? kSegmentAhead : 0;
  ReadAhead ahead(container, std::move(reads), &pipeline, pipeline.workers() > 0 ? pipeline.workers() : 1,
                  ReadAheadRoom(kReadAheadBudget + (16u << 20) - segmentParts, pipeline.workers(), segmentParts),
                  expected, verdictOnly);
  for (const int32_t index : indices) {
    ChunkVerdict& v = verdicts[VerdictPlace(container, unlisted, index)];
    if (Status s = JudgeIndex(container, ahead, source, view, owners, index, &v); !s) return s;
    Count(v.status, &report->summary);
  }
  report->chunks = std::move(verdicts);
  return Status::Ok();
}

}  // namespace

Status Verify(Container& container, const hostkit::Movie& source, const VerifyOptions& options, VerifyReport* report) {
  *report = VerifyReport();
  const bool cast = options.castLibNumber != 0;
  if (cast != container.isCastLibrary()) {
    return Status::BadParameter(std::string("the container is ") +
                                (container.isCastLibrary() ? "a cast library (\"FGDC\"), but no cast library was named"
                                                           : "a movie (\"FGDM\"), but a cast library was named"));
  }
  View view;
  if (cast) {
    if (source.FindCastLib(options.castLibNumber) == nullptr) {
      return Status::BadParameter("the source has no cast library " + std::to_string(options.castLibNumber));
    }
    view.castLib = options.castLibNumber;
    view.indices = source.CastLibView(options.castLibNumber);
  }

  // The version words come from the source's chunk 1, read little-endian.
  if (const hostkit::Chunk* imap = source.ChunkAt(1); imap != nullptr && imap->size() >= 12) {
    std::vector<uint8_t> words;
    if (Status s = ReadSource(*imap, 1, &words); !s) return s;
    const Header& h = container.header();
    if (h.sourceVersionA != LittleEndian32(words.data())) {
      report->headerProblems.push_back("Fver: sourceVersionA " + N(h.sourceVersionA) + ", the source's is " +
                                       N(LittleEndian32(words.data())));
    }
    if (h.sourceVersionB != LittleEndian32(words.data() + 8)) {
      report->headerProblems.push_back("Fver: sourceVersionB " + N(h.sourceVersionB) + ", the source's is " +
                                       N(LittleEndian32(words.data() + 8)));
    }
  }

  AddFixedFieldProblems(container, &report->headerProblems);

  if (Status s = JudgeAll(container, source, view, options.threads, report); !s) return s;

  // The data area must stream in the order the container's own structures
  // give, unless one of them is wrong already: its line says why, and the
  // order it gives is not the writer's.
  for (const ChunkVerdict& v : report->chunks) {
    if (v.status == ChunkStatus::kWrong && In(kOrderStructureTags, v.storedTag != 0 ? v.storedTag : v.tag)) {
      return Status::Ok();
    }
  }
  DataAreaOrder order;
  const Status checked = CheckDataAreaOrder(container, &order);
  report->orderProblem = checked ? order.problem : "data area: its load order cannot be made: " + checked.message;
  return Status::Ok();
}

}  // namespace container
