/*
 * Works out how many bytes of a container must have come in before each cast member is complete,
 * in the layout as stored and in one that holds the chunks in index order. StreamModel::Make
 * drives it: Builder::Arrive turns the map into byte counts per chunk, ReadStructures fetches the
 * tables and member records, and Make joins them, from library to slot to record and from key
 * entry to owner. Arrive must run before ReadStructures and RebuiltMovieBytes, which use its
 * results. The finished model answers by position, through a binary search on the member.
 */
#include "container/stream_model.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "hostkit/movie/movie_format.h"
#include "hostkit/tag_text.h"

namespace container {

namespace {

using hostkit::ByteOrder;
using tav::Tag;

// A member record's type and the start of its property list are all the
// model reads of it.
constexpr size_t kRecordPrefix = 4096;

// Where each listed chunk is complete in the two layouts, by its place in
// the map.
struct Arrivals {
  std::vector<Placement> placement;
  // Both counts run from the container's start. They stay 0 for a chunk that is not written and
  // for indices up to kSegmentIndex.
  std::vector<uint64_t> loadOrder;
  std::vector<uint64_t> indexOrder;
};

// Works only for a pointer into c.entries() itself, not for one to a copied entry.
size_t PlaceOf(const Container& c, const MapEntry* e) { return static_cast<size_t>(e - c.entries().data()); }

// What the model keeps of a member record.
struct Record {
  uint32_t type = 0;
  std::string name;
};

// The structures of the segment the model reads, each the one of its tag.
struct Structures {
  std::vector<uint8_t> castList, keyTable, scoreOrder;
  // -1 until the structure has been read, which is how a second one of the same tag is noticed.
  int32_t castListIndex = -1, keyTableIndex = -1, scoreOrderIndex = -1;
  std::unordered_map<int32_t, std::vector<uint8_t>> castSlots;  // by chunk index
  std::vector<std::pair<int32_t, Record>> records;              // by chunk index, once sorted
  // A binary search, so records must be sorted first. Null when no record of that index is held.
  const std::pair<int32_t, Record>* FindRecord(int32_t index) const {
    const auto it = std::lower_bound(records.begin(), records.end(), index,
                                     [](const std::pair<int32_t, Record>& r, int32_t i) { return r.first < i; });
    return it != records.end() && it->first == index ? &*it : nullptr;
  }
  size_t PlaceOfRecord(const std::pair<int32_t, Record>* r) const { return static_cast<size_t>(r - records.data()); }
};

// The "name" string of a record's property list, read from its first
// bytes; "" when it is not there.
std::string NameOf(const std::vector<uint8_t>& record, ByteOrder order) {
  hostkit::ByteReader in(record, order);
  uint32_t type = 0, count = 0;
  if (!in.Get32(&type) || !in.Get32(&count)) return "";
  // Each turn has to read at least a name and a kind, so a count larger than the data ends with ""
  // when the prefix runs out.
  for (uint32_t k = 0; k < count; ++k) {
    const size_t start = in.position();
    std::string name, text;
    uint32_t kind = 0, value = 0;
    if (!in.GetText(&name) || !in.Get32(&kind)) return "";
    // An integer is a bare 32-bit value and every other kind is read as text, which lets unwanted
    // properties be stepped over.
    if (kind == static_cast<uint32_t>(hostkit::PropertyKind::kInteger)) {
      if (!in.Get32(&value)) return "";
    } else if (!in.GetText(&text)) {
      return "";
    }
    if (kind == static_cast<uint32_t>(hostkit::PropertyKind::kString) && hostkit::SamePropertyName(name, "name")) {
      return text.substr(0, kMaxNameLength);
    }
    // Padding is measured from where this property began, not from the start of the record.
    if (!in.PadFrom(start)) return "";
  }
  return "";
}

class Builder {
 public:
  Builder(Container& c) : c_(c), order_(c.header().bigEndian ? ByteOrder::kBig : ByteOrder::kLittle) {}

  // Fills one slot per map entry and, on the way, adds up what RebuiltMovieBytes needs. It adds to
  // rebuilt_ without resetting it, so it is to be called once per Builder.
  Status Arrive(uint64_t startBytes, Arrivals* out) {
    const std::vector<MapEntry>& entries = c_.entries();
    out->placement.resize(entries.size());
    out->loadOrder.assign(entries.size(), 0);
    out->indexOrder.assign(entries.size(), 0);
    uint64_t at = c_.header().dataStart;
    for (size_t i = 0; i < entries.size(); ++i) {
      const MapEntry& e = entries[i];
      if (const Status s = c_.Locate(e.index, &out->placement[i]); !s.ok()) return s;
      if (e.index <= kSegmentIndex || out->placement[i] == Placement::kNotWritten) continue;
      uint64_t stored = e.compressedSize;
      if (out->placement[i] == Placement::kSegment) {
        // The segment is one compressed unit, so none of its chunks counts as complete before
        // startBytes. In index order each chunk takes only its proportional share of the segment's
        // stored size.
        out->loadOrder[i] = startBytes;
        stored = SegmentShare(c_, e.uncompressedSize);
      } else {
        out->loadOrder[i] = c_.header().dataStart + static_cast<uint32_t>(e.offset) + e.compressedSize;
      }
      // A running total in map order: with data starting at 100 and stored sizes of 40 and 60, the
      // chunks are complete at 140 and 200.
      at += stored;
      out->indexOrder[i] = at;
      rebuilt_ += hostkit::ChunkSpan(e.uncompressedSize);
      // The last assignment wins, so this is the highest held index as long as the entries ascend.
      lastHeld_ = e.index;
    }
    return Status::Ok();
  }

  // The movie file `zorb expand` writes: header, index map, memory map (an
  // entry for every index up to the last), the chunks.
  uint64_t RebuiltMovieBytes() const {
    // Indices start at 0, so a last held index of 9 means 10 map entries, gaps included.
    return hostkit::FirstChunkOffset(static_cast<uint64_t>(lastHeld_) + 1) + rebuilt_;
  }

  // Takes the arrivals to skip chunks that are not written. Tables are read whole, member records
  // only by their prefix. A missing score order is accepted, while a missing key table or cast
  // list is an error.
  Status ReadStructures(const Arrivals& arrivals, Structures* s) {
    for (const int32_t index : c_.ReadOrder()) {
      const MapEntry* e = c_.Find(index);
      if (e == nullptr || index <= kSegmentIndex || arrivals.placement[PlaceOf(c_, e)] == Placement::kNotWritten) {
        continue;
      }
      if (e->tag == hostkit::kTagMemberRecord) {
        std::vector<uint8_t> prefix;
        if (const Status st = ReadPrefix(*e, &prefix); !st.ok()) return st;
        // A record shorter than four bytes gets type 0 instead of a read past its end.
        s->records.push_back(
            {index, {prefix.size() >= 4 ? hostkit::Get32(prefix.data(), order_) : 0, NameOf(prefix, order_)}});
        continue;
      }
      std::vector<uint8_t>* whole = nullptr;
      int32_t* only = nullptr;
      if (e->tag == hostkit::kTagCastList) {
        whole = &s->castList, only = &s->castListIndex;
      } else if (e->tag == hostkit::kTagKeyTable) {
        whole = &s->keyTable, only = &s->keyTableIndex;
      } else if (e->tag == hostkit::kTagScoreOrder) {
        whole = &s->scoreOrder, only = &s->scoreOrderIndex;
      } else if (e->tag == hostkit::kTagCastSlots) {
        whole = &s->castSlots[index];
      } else {
        continue;
      }
      // Cast slots leave `only` null, since a movie may have several of them; they are told apart
      // by chunk index.
      if (only != nullptr && *only != -1) {
        return Status::BadData(ChunkName(index, e->tag) + ": a second " + hostkit::TagText(e->tag) + " after chunk " +
                               std::to_string(*only) + "; a movie has one");
      }
      if (const Status st = ReadWhole(*e, whole); !st.ok()) return st;
      if (only != nullptr) *only = index;
    }
    // FindRecord searches by index, and places in this vector are used as keys later, so the order
    // must not change after this.
    std::sort(
        s->records.begin(), s->records.end(),
        [](const std::pair<int32_t, Record>& a, const std::pair<int32_t, Record>& b) { return a.first < b.first; });
    if (s->keyTableIndex == -1) return Status::BadData("the container holds no key table (\"KEY*\")");
    if (s->castListIndex == -1) return Status::BadData("the container holds no cast list (\"MCsL\")");
    return Status::Ok();
  }

  ByteOrder order() const { return order_; }

 private:
  // Both limits are checked before the chunk is expanded, so an oversized one costs no memory.
  // Prefixes read by ReadPrefix do not count toward the total.
  Status ReadWhole(const MapEntry& e, std::vector<uint8_t>* bytes) {
    if (e.uncompressedSize > kMaxStructureSize) {
      return Status::BadData(ChunkName(e.index, e.tag) + ": " + std::to_string(e.uncompressedSize) +
                             " bytes, more than the " + std::to_string(kMaxStructureSize) +
                             " a structure read whole may have");
    }
    read_ += e.uncompressedSize;
    if (read_ > kStructureLimit) {
      return Status::BadData("the structures of the initial load segment take more than the " +
                             std::to_string(kStructureLimit) + " bytes they may take in all");
    }
    return c_.ExpandChunk(e.index, bytes);
  }

  Status ReadPrefix(const MapEntry& e, std::vector<uint8_t>* bytes) {
    std::unique_ptr<ChunkReader> reader;
    if (const Status s = c_.OpenChunk(e.index, &reader); !s.ok()) return s;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(reader->size(), kRecordPrefix));
    bytes->resize(n);
    return reader->Read(bytes->data(), n);
  }

  Container& c_;
  ByteOrder order_;
  uint64_t rebuilt_ = 0;
  int32_t lastHeld_ = kSegmentIndex;
  uint64_t read_ = 0;
};

}  // namespace

// Splits the segment's stored size by expanded size: 1,000 bytes of a segment that packs 1,200
// into 300 count as 250. Each share is rounded by itself, so the shares may not add up exactly.
// Without a segment, or with an empty one, the expanded size is returned, which also avoids
// dividing by zero.
uint64_t SegmentShare(const Container& c, uint64_t expandedBytes) {
  const MapEntry* segment = c.Find(kSegmentIndex);
  if (segment == nullptr || segment->uncompressedSize == 0) return expandedBytes;
  return static_cast<uint64_t>(
      std::llround(static_cast<double>(expandedBytes) * segment->compressedSize / segment->uncompressedSize));
}

Status StreamModel::Make(Container& c, StreamModel* out) {
  const MapEntry* segment = c.Find(kSegmentIndex);
  if (segment == nullptr || segment->offset != 0) {
    return Status::BadData("the map has no initial load segment at the data area's start (entry 2)");
  }
  StreamModel m;
  m.headerBytes_ = c.header().dataStart;
  m.segmentBytes_ = segment->compressedSize;
  m.containerBytes_ = c.size();

  Builder builder(c);
  Arrivals arrivals;
  if (const Status s = builder.Arrive(m.startBytes(), &arrivals); !s.ok()) return s;
  m.rebuiltMovieBytes_ = builder.RebuiltMovieBytes();
  // In index order, other chunks may lie between those of the segment, so the start waits for the
  // last segment chunk. With data at 100, a segment share of 20, another chunk of 500 and a share
  // of 30, it is 650.
  m.indexOrderStartBytes_ = m.headerBytes_;
  for (size_t i = 0; i < arrivals.placement.size(); ++i) {
    if (arrivals.placement[i] == Placement::kSegment) {
      m.indexOrderStartBytes_ = std::max(m.indexOrderStartBytes_, arrivals.indexOrder[i]);
    }
  }

  Structures s;
  if (const Status st = builder.ReadStructures(arrivals, &s); !st.ok()) return st;
  const ByteOrder order = builder.order();
  std::vector<hostkit::CastLibEntry> libs;
  std::string problem;
  if (!hostkit::DecodeCastList(order, s.castList, &libs, &problem)) {
    return Status::BadData(ChunkName(s.castListIndex, hostkit::kTagCastList) + ": " + problem);
  }
  std::vector<hostkit::KeyEntry> keys;
  if (!hostkit::DecodeKeyTable(order, s.keyTable, &keys, &problem)) {
    return Status::BadData(ChunkName(s.keyTableIndex, hostkit::kTagKeyTable) + ": " + problem);
  }

  // The members the container holds: a slot of a held "CAS*" naming a held
  // record. A library whose every named record is held is one a cast
  // library's container holds whole.
  // The member of each held record, by the record's place in s.records.
  std::vector<int32_t> memberOfRecord(s.records.size(), -1);
  int32_t wholeLibrary = 0;
  std::vector<int32_t> wholeLibraryMembers;
  std::unordered_set<int32_t> slotsSeen;
  for (const hostkit::CastLibEntry& lib : libs) {
    const auto slots = s.castSlots.find(lib.slotsIndex);
    // Each "CAS*" is walked once: two libraries cannot share one.
    if (slots == s.castSlots.end() || !slotsSeen.insert(lib.slotsIndex).second) continue;
    bool whole = true;
    std::vector<int32_t> numbers;
    // The condition leaves out a trailing piece shorter than four bytes.
    for (size_t slot = 0; slot + 4 <= slots->second.size(); slot += 4) {
      const int32_t record = static_cast<int32_t>(hostkit::Get32(slots->second.data() + slot, order));
      // An empty slot does not stop the library from being whole, but it still uses up a member
      // number.
      if (record == 0) continue;
      const std::pair<int32_t, Record>* held = s.FindRecord(record);
      if (held == nullptr) {
        // The walk goes on, because the held members of an incomplete library still belong in the
        // model.
        whole = false;
        continue;
      }
      const size_t place = s.PlaceOfRecord(held);
      if (memberOfRecord[place] != -1) continue;  // a record two slots name counts once, for the first
      // Members are numbered from 1 by slot: byte offset 8 is the third slot, so member 3.
      const tav::MemberRef ref{lib.number, static_cast<int32_t>(slot / 4 + 1)};
      memberOfRecord[place] = static_cast<int32_t>(m.held_.size());
      m.byMember_.emplace_back(Key(ref), static_cast<uint32_t>(m.held_.size()));
      // A member starts at the two start counts, so one without chunks of its own is complete once
      // the start is in. Key entries can only raise these.
      m.held_.push_back({record, held->second.type, held->second.name, 0, m.startBytes(), m.indexOrderStartBytes_});
      numbers.push_back(ref.memberNumber);
    }
    // The first whole library with at least one member wins; 0 means none has been found yet.
    if (whole && wholeLibrary == 0 && !numbers.empty()) {
      wholeLibrary = lib.number;
      wholeLibraryMembers = std::move(numbers);
    }
  }
  // ArrivalAt searches this by key, so it must be sorted before ForEachPosition runs below.
  std::sort(m.byMember_.begin(), m.byMember_.end());
  for (const hostkit::KeyEntry& k : keys) {
    const std::pair<int32_t, Record>* owner = s.FindRecord(k.owner);
    const MapEntry* child = c.Find(k.child);
    // Skips keys whose owner is not a held record named by a slot, and keys whose child the map
    // does not list.
    if (owner == nullptr || child == nullptr || memberOfRecord[s.PlaceOfRecord(owner)] == -1) continue;
    const size_t place = PlaceOf(c, child);
    if (arrivals.placement[place] == Placement::kNotWritten || k.child <= kSegmentIndex) continue;
    Held& member = m.held_[static_cast<size_t>(memberOfRecord[s.PlaceOfRecord(owner)])];
    ++member.chunks;
    // A member is complete when its last chunk is: with a start of 1,000 and chunks ending at
    // 5,000 and 3,000, it is 5,000.
    member.bytes = std::max(member.bytes, arrivals.loadOrder[place]);
    member.indexOrderBytes = std::max(member.indexOrderBytes, arrivals.indexOrder[place]);
  }

  if (s.scoreOrderIndex != -1) {
    m.scoreOrdered_ = true;
    // A score order shorter than its header still counts as one, but gives no positions and does
    // not fall back to the library.
    if (s.scoreOrder.size() >= hostkit::kScoreOrderHeaderSize) {
      m.scoreOrder_.assign(s.scoreOrder.begin() + hostkit::kScoreOrderHeaderSize, s.scoreOrder.end());
      m.positions_ = static_cast<uint32_t>(m.scoreOrder_.size() / 4);
    }
  } else if (c.isCastLibrary()) {
    // If no library was whole, the number is 0 and the member list is empty, so there are no
    // positions.
    m.castLibNumber_ = wholeLibrary;
    m.libraryMembers_ = std::move(wholeLibraryMembers);
    m.positions_ = static_cast<uint32_t>(m.libraryMembers_.size());
  }
  m.ForEachPosition([&](const MemberArrival& a) {
    if (a.record == -1) return;
    // Positions count from 1, so 0 marks a result not set yet. The strict comparison keeps the
    // earlier position on a tie: for 500, 900, 900 it is the second.
    if (m.latest_.position == 0 || a.bytes > m.latest_.bytes) m.latest_ = a;
    if (m.indexOrderLatest_.position == 0 || a.indexOrderBytes > m.indexOrderLatest_.indexOrderBytes) {
      m.indexOrderLatest_ = a;
    }
  });
  *out = std::move(m);
  return Status::Ok();
}

MemberArrival StreamModel::ArrivalAt(uint32_t position, tav::MemberRef ref) const {
  MemberArrival a;
  a.position = position;
  a.member = ref;
  const uint64_t key = Key(ref);
  // Pairing the key with 0, the lowest second value, lands on the first entry of that key.
  const auto it = std::lower_bound(byMember_.begin(), byMember_.end(), std::make_pair(key, uint32_t{0}));
  // For a member that is not held, only the position and the reference are filled in; callers tell
  // by the record.
  if (it == byMember_.end() || it->first != key) return a;
  const Held& held = held_[it->second];
  a.record = held.record;
  a.type = held.type;
  a.name = held.name;
  a.chunks = held.chunks;
  a.bytes = held.bytes;
  a.indexOrderBytes = held.indexOrderBytes;
  return a;
}

void StreamModel::ForEachPosition(const std::function<void(const MemberArrival&)>& visit) const {
  for (uint32_t i = 0; i < positions_; ++i) {
    tav::MemberRef ref{castLibNumber_, 0};
    if (scoreOrdered_) {
      const uint8_t* e = scoreOrder_.data() + 4 * static_cast<size_t>(i);
      // Each entry is two 16-bit numbers, high byte first whatever the container's byte order: 0,
      // 2, 0, 5 is member 5 of library 2.
      ref = {e[0] << 8 | e[1], e[2] << 8 | e[3]};
    } else {
      ref.memberNumber = libraryMembers_[i];
    }
    visit(ArrivalAt(i + 1, ref));
  }
}

}  // namespace container
