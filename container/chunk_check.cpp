/*
 * Checks a container's map against its data area, and chunk bytes against what the movie's records
 * promise. The map checks work on entries alone and append one line per problem. Learn must run
 * before the promises can be tested: it leaves two sorted tables, which the const methods only
 * search. Read streams a chunk while Check takes one already in memory, and both hand JPEGs to the
 * same decoder.
 */
#include "container/chunk_check.h"

#include <algorithm>

#include "container/load_order.h"
#include "container/media_policy.h"
#include "container/wire.h"

namespace container {

namespace {

constexpr tav::Tag kTagMedia = tav::MakeTag("ediM");
constexpr const char* kJpegFormat = "kTavCfFormat_JPEG";

std::string N(uint64_t v) { return std::to_string(v); }

// A reader with nothing after the bytes a check already holds. (Open has
// refused a chunk past the data area's end.)
class NothingMore final : public ChunkReader {
 public:
  explicit NothingMore(ReaderName name) : ChunkReader(std::move(name), 0) {}

 protected:
  // Never reached: the size is 0, so ChunkReader::Read refuses a longer read before calling this,
  // and does not call it for 0 bytes.
  Status ReadAt(uint64_t, uint8_t*, size_t) override { return Status::Ok(); }
};

}  // namespace

void AddMapProblems(const Container& c, std::vector<std::string>* problems) {
  std::vector<const MapEntry*> stored;
  for (const MapEntry& e : c.entries()) {
    // Entries with offset -1 or no packed bytes occupy nothing in the data area, so they can
    // neither fill a gap nor overlap.
    if (e.offset >= 0 && e.compressedSize > 0) stored.push_back(&e);
  }
  std::sort(stored.begin(), stored.end(), [](const MapEntry* a, const MapEntry* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->index < b->index;
  });
  const uint64_t start = c.header().dataStart;
  const uint64_t dataSize = c.size() - start;
  uint64_t covered = 0;  // the data area up to here belongs to a chunk
  const MapEntry* last = nullptr;
  // With a data area of 160 bytes and chunks at 0 to 99 and 120 to 149, the second finds covered
  // at 100 and reports 20 bytes there; the check after the loop reports 10 more at 150. Printed
  // positions add start, so they count from the container's first byte.
  for (const MapEntry* e : stored) {
    const auto offset = static_cast<uint64_t>(e->offset);
    const uint64_t end = offset + e->compressedSize;
    if (offset > covered) {
      problems->push_back("data area: " + N(offset - covered) + " bytes at " + N(start + covered) +
                          (last == nullptr ? ", before " : ", between " + ChunkName(last->index, last->tag) + " and ") +
                          ChunkName(e->index, e->tag) + ", belong to no chunk");
    } else if (offset < covered) {
      // A chunk starts below covered only after another has raised it from 0, so last is set here.
      // The -1 makes the printed range inclusive.
      problems->push_back(ChunkName(e->index, e->tag) + ": its bytes " + N(start + offset) + " to " +
                          N(start + std::min(end, covered) - 1) + " are also " + ChunkName(last->index, last->tag) +
                          "'s");
    }
    // A chunk lying wholly inside an earlier one must not pull covered back: after 0 to 99, one at
    // 40 to 59 leaves covered at 100 and last unchanged, so no false gap follows.
    if (end > covered) {
      covered = end;
      last = e;
    }
  }
  if (covered < dataSize) {
    problems->push_back("data area: " + N(dataSize - covered) + " bytes at " + N(start + covered) +
                        (last == nullptr ? "" : ", after " + ChunkName(last->index, last->tag)) +
                        ", belong to no chunk");
  }
  AddFixedFieldProblems(c, problems);
}

void AddFixedFieldProblems(const Container& c, std::vector<std::string>* problems) {
  const MapEntry* segment = c.Find(kSegmentIndex);
  if (segment == nullptr) {
    problems->push_back("ABMP: no entry 2, which holds the initial load segment \"ILS \"");
  } else if (segment->tag != kTagSegment || segment->offset != 0) {
    problems->push_back("ABMP: " + ChunkName(segment->index, segment->tag) + " at offset " +
                        std::to_string(segment->offset) +
                        ": entry 2 must be the initial load segment \"ILS \" at offset 0 of the data area");
  }
  for (const MapEntry& e : c.entries()) {
    // Open checks the compressor index against the table just for entries with an offset of 0 or
    // more, so a nonzero index on one at -1 gets this far.
    if (e.offset == -1 && e.compressorIndex != 0) {
      problems->push_back("ABMP: " + ChunkName(e.index, e.tag) + ": compressor index " +
                          std::to_string(e.compressorIndex) + ", but it has no bytes of its own in the data area " +
                          "(its index must be 0)");
    }
  }
}

void ChunkCheck::Learn(const hostkit::Movie& movie) {
  jpegs_.clear();
  formats_.clear();
  for (const hostkit::Member& m : movie.members()) {
    formats_.emplace_back(m.recordIndex, MediaFormatOf(m.properties));
    const std::optional<hostkit::PropertyView> format = hostkit::LookUpProperty(m.properties, "mediaFormat");
    if (!format || format->kind != hostkit::PropertyKind::kSymbol || format->text != kJpegFormat) continue;
    for (const hostkit::KeyEntry& k : m.chunks) {
      const hostkit::Chunk* chunk = movie.ChunkAt(k.child);
      if (chunk != nullptr && chunk->tag == kTagMedia) jpegs_.push_back(k.child);
    }
  }
  std::sort(jpegs_.begin(), jpegs_.end());
  // A movie names each record once; were one named twice, the last counts.
  std::stable_sort(formats_.begin(), formats_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Run backwards, unique keeps the last of each run in vector order and packs the survivors at
  // the back. From (5,a) (5,b) (7,c), last.base() points at (5,b), so the erase drops just (5,a).
  const auto last =
      std::unique(formats_.rbegin(), formats_.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  formats_.erase(formats_.begin(), last.base());
  formats_.shrink_to_fit();
}

Status ChunkCheck::AddKeptMediaProblems(Container& c, std::vector<std::string>* problems) const {
  DecidingMembers decided;
  if (Status s = FindDecidingMembers(c, &decided); !s) return s;
  for (const DecidingMember& d : decided.list) {
    if (!IsMediaTag(d.tag)) continue;
    const MapEntry* e = c.Find(d.child);
    Placement where{};
    const bool listed = e != nullptr;
    // Locate fails for unlisted chunks, so it is asked only about listed ones. It may walk the
    // segment, which is why the container is not const. A chunk it cannot place adds no line here.
    if (listed && (!c.Locate(d.child, &where) || where != Placement::kNotWritten)) continue;
    // A record the rebuilt movie does not hold gives no format to judge by.
    const auto format = std::lower_bound(formats_.begin(), formats_.end(), d.record,
                                         [](const auto& f, int32_t record) { return f.first < record; });
    if (format == formats_.end() || format->first != d.record) continue;
    const std::string member = "cast library " + N(static_cast<uint32_t>(d.ref.castLibNumber)) + " member " +
                               N(static_cast<uint32_t>(d.ref.memberNumber));
    const MediaDecision decision = DecideMedia(format->second, decided.SlotTagsOf(d), d.tag, member);
    if (!decision.written) continue;
    problems->push_back(ChunkName(d.child, d.tag) + ": " +
                        (listed ? "listed and not written" : "not listed in the map") +
                        ", but the media policy keeps it (" + decision.why + ")");
  }
  return Status::Ok();
}

// Only an "ediM" may be promised as a JPEG (Learn takes no other), so the
// tag alone decides.
bool ChunkCheck::LooksInto(const MapEntry& e) const { return e.tag == kTagMedia; }

bool ChunkCheck::MustBeJpeg(int32_t index) const { return std::binary_search(jpegs_.begin(), jpegs_.end(), index); }

Status ChunkCheck::NotJpeg(const MapEntry& e) {
  return Status::BadData(ChunkName(e.index, e.tag) + ": its member's record says \"" + kJpegFormat +
                         "\", but its bytes do not begin a JPEG");
}

Status ChunkCheck::Read(const MapEntry& e, ChunkReader& reader, const ChunkTap& tap, bool* decodedJpeg) const {
  bool scrap = false;
  if (decodedJpeg == nullptr) decodedJpeg = &scrap;
  *decodedJpeg = false;
  if (!LooksInto(e)) return FinishTapped(reader, tap);
  // The first block tells a JPEG; the decoder then reads on from it.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(reader.size(), kReadStep)));
  if (Status s = reader.Read(block.data(), block.size()); !s) return s;
  const std::span<const uint8_t> head(block);
  if (tap) tap(head.data(), head.size());
  // A broken promise returns at once, with the rest of the chunk unread and untapped; an "ediM"
  // with no promise is read to its end.
  if (!LooksLikeJpeg(head)) return MustBeJpeg(e.index) ? NotJpeg(e) : FinishTapped(reader, tap);
  *decodedJpeg = true;
  const Status s = tap ? CheckJpeg(reader, head, ChunkName(e.index, e.tag), tap)
                       : CheckJpeg(reader, head, ChunkName(e.index, e.tag));
  if (s.code != tav::kErrOutOfMemory) return s;
  // Too large to decode here: the rest is still read, and checked by its
  // reader.
  if (Status rest = FinishTapped(reader, tap); !rest) return rest;
  // The memory failure is passed on only once the reader has found nothing wrong, so damage takes
  // precedence over it.
  return s;
}

Status ChunkCheck::Check(const MapEntry& e, std::span<const uint8_t> bytes, bool* decodedJpeg) const {
  bool scrap = false;
  if (decodedJpeg == nullptr) decodedJpeg = &scrap;
  *decodedJpeg = false;
  if (!LooksInto(e)) return Status::Ok();
  if (!LooksLikeJpeg(bytes)) return MustBeJpeg(e.index) ? NotJpeg(e) : Status::Ok();
  *decodedJpeg = true;
  // The decoder wants a reader to continue from. All the bytes are already in hand, so a request
  // for more fails.
  NothingMore rest(ReaderName(e.index, e.tag));
  return CheckJpeg(rest, bytes, ChunkName(e.index, e.tag));
}

}  // namespace container
