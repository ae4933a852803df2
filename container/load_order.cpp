#include "container/load_order.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "container/media_policy.h"
#include "container/stream_model.h"
#include "hostkit/movie/movie_format.h"
#include "hostkit/tag_text.h"

namespace container {

namespace {

using hostkit::ByteOrder;
using tav::Tag;

// The structures of the segment the order is made of, each the one of its
// tag but the cast slots, of which there is one per library.
struct Structures {
  std::vector<uint8_t> castList, keyTable, scoreOrder;
  int32_t castListIndex = -1, keyTableIndex = -1, scoreOrderIndex = -1;
  std::unordered_map<int32_t, std::vector<uint8_t>> castSlots;  // by chunk index
};

Status ReadStructures(Container& c, Structures* s) {
  uint64_t taken = 0;
  for (const int32_t index : c.ReadOrder()) {
    const MapEntry& e = *c.Find(index);
    std::vector<uint8_t>* whole = nullptr;
    int32_t* only = nullptr;
    if (e.tag == hostkit::kTagCastList) {
      whole = &s->castList, only = &s->castListIndex;
    } else if (e.tag == hostkit::kTagKeyTable) {
      whole = &s->keyTable, only = &s->keyTableIndex;
    } else if (e.tag == hostkit::kTagScoreOrder) {
      whole = &s->scoreOrder, only = &s->scoreOrderIndex;
    } else if (e.tag == hostkit::kTagCastSlots) {
      whole = &s->castSlots[index];
    } else {
      continue;
    }
    if (only != nullptr && *only != -1) {
      return Status::BadData(ChunkName(index, e.tag) + ": a second " + hostkit::TagText(e.tag) + " after chunk " +
                             std::to_string(*only) + "; a movie has one");
    }
    if (e.uncompressedSize > kMaxStructureSize) {
      return Status::BadData(ChunkName(index, e.tag) + ": " + std::to_string(e.uncompressedSize) +
                             " bytes, more than the " + std::to_string(kMaxStructureSize) +
                             " a structure read whole may have");
    }
    taken += e.uncompressedSize;
    if (taken > kStructureLimit) {
      return Status::BadData("the structures of the initial load segment take more than the " +
                             std::to_string(kStructureLimit) + " bytes they may take in all");
    }
    if (const Status st = c.ExpandChunk(index, whole); !st) return st;
    if (only != nullptr) *only = index;
  }
  if (s->keyTableIndex == -1) return Status::BadData("the container holds no key table (\"KEY*\")");
  if (s->castListIndex == -1) return Status::BadData("the container holds no cast list (\"MCsL\")");
  return Status::Ok();
}

// The members of the load order, and each one's record ("CASt") index.
class Members {
 public:
  Members(Container& c, const Structures& s, const std::vector<hostkit::CastLibEntry>& libs, ByteOrder order)
      : order_(order) {
    for (const hostkit::CastLibEntry& lib : libs) {
      const auto slots = s.castSlots.find(lib.slotsIndex);
      if (slots != s.castSlots.end()) slotsOf_.emplace(lib.number, &slots->second);  // the first of a number counts
    }
    if (s.scoreOrderIndex != -1) {
      scoreOrdered_ = true;
      const std::vector<uint8_t>& e = s.scoreOrder;
      // Entries are big-endian whatever the container's order.
      for (size_t at = hostkit::kScoreOrderHeaderSize; at + 4 <= e.size(); at += 4) {
        list_.push_back({e[at] << 8 | e[at + 1], e[at + 2] << 8 | e[at + 3]});
      }
      return;
    }
    if (!c.isCastLibrary()) return;
    // A cast library's container holds its library whole: its "CAS*" and
    // every record that names. (Another library's "CAS*" may be there only
    // because a member of this one owns it.)
    for (const hostkit::CastLibEntry& lib : libs) {
      const auto slots = slotsOf_.find(lib.number);
      if (slots == slotsOf_.end()) continue;
      std::vector<tav::MemberRef> numbers;
      bool whole = true;
      for (size_t slot = 0; slot * 4 + 4 <= slots->second->size(); ++slot) {
        const int32_t record = RecordAt(*slots->second, slot);
        if (record == 0) continue;
        if (c.Find(record) == nullptr) whole = false;
        numbers.push_back({lib.number, static_cast<int32_t>(slot + 1)});
      }
      if (whole && !numbers.empty()) {
        list_ = std::move(numbers);
        return;
      }
    }
  }

  bool scoreOrdered() const { return scoreOrdered_; }
  const std::vector<tav::MemberRef>& list() const { return list_; }

  // 0 when the container does not say.
  int32_t RecordOf(const tav::MemberRef& ref) const {
    const auto slots = slotsOf_.find(ref.castLibNumber);
    if (slots == slotsOf_.end() || ref.memberNumber < 1) return 0;
    const auto slot = static_cast<size_t>(ref.memberNumber - 1);
    return slot * 4 + 4 <= slots->second->size() ? RecordAt(*slots->second, slot) : 0;
  }

 private:
  int32_t RecordAt(const std::vector<uint8_t>& slots, size_t slot) const {
    return static_cast<int32_t>(hostkit::Get32(slots.data() + slot * 4, order_));
  }

  ByteOrder order_;
  bool scoreOrdered_ = false;
  std::unordered_map<int32_t, const std::vector<uint8_t>*> slotsOf_;  // by library number
  std::vector<tav::MemberRef> list_;
};

// The structures decoded: the cast list, the key table, the members of the
// load order.
struct Decoded {
  std::vector<hostkit::CastLibEntry> libs;
  std::vector<hostkit::KeyEntry> keys;
};

Status Decode(const Structures& s, ByteOrder order, Decoded* d) {
  std::string problem;
  if (!hostkit::DecodeCastList(order, s.castList, &d->libs, &problem)) {
    return Status::BadData(ChunkName(s.castListIndex, hostkit::kTagCastList) + ": " + problem);
  }
  if (!hostkit::DecodeKeyTable(order, s.keyTable, &d->keys, &problem)) {
    return Status::BadData(ChunkName(s.keyTableIndex, hostkit::kTagKeyTable) + ": " + problem);
  }
  return Status::Ok();
}

// The structures read and decoded; the key table's bytes are let go once
// decoded, since only its entries are needed again.
Status ReadAndDecode(Container& c, ByteOrder order, Structures* s, Decoded* d) {
  if (const Status st = ReadStructures(c, s); !st) return st;
  if (const Status st = Decode(*s, order, d); !st) return st;
  std::vector<uint8_t>().swap(s->keyTable);
  return Status::Ok();
}

// The key table's entries by owner, each owner's in table order: positions
// in `keys`, 4 bytes an entry where a table of lists would take tens.
std::vector<uint32_t> ByOwner(const std::vector<hostkit::KeyEntry>& keys) {
  std::vector<uint32_t> byOwner(keys.size());
  for (uint32_t k = 0; k < byOwner.size(); ++k) byOwner[k] = k;
  std::stable_sort(byOwner.begin(), byOwner.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a].owner < keys[b].owner; });
  return byOwner;
}

}  // namespace

Status FindDecidingMembers(Container& c, DecidingMembers* out) {
  out->list.clear();
  out->slotTags.clear();
  const ByteOrder order = c.header().bigEndian ? ByteOrder::kBig : ByteOrder::kLittle;
  Structures s;
  Decoded d;
  if (const Status st = ReadAndDecode(c, order, &s, &d); !st) return st;
  const Members members(c, s, d.libs, order);
  const std::vector<hostkit::KeyEntry>& keys = d.keys;
  const std::vector<uint32_t> byOwner = ByOwner(keys);
  // Each owner's entries are taken once, however often the order names it,
  // so the list holds at most one line per key table entry.
  std::vector<bool> taken(byOwner.size());
  // Sized by a first pass, so that neither array is copied while it grows.
  const auto walk = [&](auto&& visit) {
    std::fill(taken.begin(), taken.end(), false);
    for (const tav::MemberRef& ref : members.list()) {
      const int32_t record = members.RecordOf(ref);
      if (record <= 0) continue;
      const auto first = std::lower_bound(byOwner.begin(), byOwner.end(), record,
                                          [&](uint32_t k, int32_t owner) { return keys[k].owner < owner; });
      if (first == byOwner.end() || keys[*first].owner != record || taken[first - byOwner.begin()]) continue;
      taken[first - byOwner.begin()] = true;
      auto end = first;
      while (end != byOwner.end() && keys[*end].owner == record) ++end;
      visit(ref, record, first, std::min(static_cast<size_t>(end - first), kMemberSlots));
    }
  };
  size_t lines = 0, tags = 0;
  walk([&](const tav::MemberRef&, int32_t, auto first, size_t slots) {
    tags += slots;
    for (size_t k = 0; k < slots; ++k) lines += keys[first[k]].child > kSegmentIndex ? 1 : 0;
  });
  out->list.reserve(lines);
  out->slotTags.reserve(tags);
  walk([&](const tav::MemberRef& ref, int32_t record, auto first, size_t slots) {
    const auto from = static_cast<uint32_t>(out->slotTags.size());
    for (size_t k = 0; k < slots; ++k) out->slotTags.push_back(keys[first[k]].tag);
    for (size_t k = 0; k < slots; ++k) {
      const hostkit::KeyEntry& e = keys[first[k]];
      if (e.child <= kSegmentIndex) continue;
      out->list.push_back({e.child, e.tag, record, ref, from, static_cast<uint32_t>(slots)});
    }
  });
  // A chunk two members list goes with the first of them in the order.
  std::vector<DecidingMember>& list = out->list;
  std::stable_sort(list.begin(), list.end(),
                   [](const DecidingMember& a, const DecidingMember& b) { return a.child < b.child; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const DecidingMember& a, const DecidingMember& b) { return a.child == b.child; }),
             list.end());
  return Status::Ok();
}

Status CheckDataAreaOrder(Container& c, DataAreaOrder* out) {
  *out = DataAreaOrder();
  const ByteOrder order = c.header().bigEndian ? ByteOrder::kBig : ByteOrder::kLittle;
  Structures s;
  Decoded d;
  if (const Status st = ReadAndDecode(c, order, &s, &d); !st) return st;
  const std::vector<hostkit::KeyEntry>& keys = d.keys;
  const Members members(c, s, d.libs, order);

  const std::vector<uint32_t> byOwner = ByOwner(keys);

  // Per-chunk state lives in arrays by position in the map (ascending by
  // index), not in hash tables: a movie may have a million chunks.
  const std::vector<MapEntry>& entries = c.entries();
  const auto positionOf = [&](int32_t index) -> size_t {
    const MapEntry* e = c.Find(index);
    return e != nullptr ? static_cast<size_t>(e - entries.data()) : SIZE_MAX;
  };
  // The walk: each chunk of the data area that a member of the order owns,
  // with the member's position in the order.
  std::vector<std::pair<int32_t, uint32_t>> walk;
  std::vector<bool> placed(entries.size());
  for (size_t p = 0; p < members.list().size(); ++p) {
    const int32_t record = members.RecordOf(members.list()[p]);
    if (record <= 0) continue;
    auto it = std::lower_bound(byOwner.begin(), byOwner.end(), record,
                               [&](uint32_t k, int32_t owner) { return keys[k].owner < owner; });
    for (; it != byOwner.end() && keys[*it].owner == record; ++it) {
      const int32_t child = keys[*it].child;
      if (child == kSegmentIndex) continue;
      const size_t at = positionOf(child);
      if (at == SIZE_MAX || entries[at].offset < 0 || placed[at]) continue;
      placed[at] = true;
      walk.emplace_back(child, static_cast<uint32_t>(p));
    }
  }
  std::vector<bool>().swap(placed);

  // Where each chunk of the data area belongs: the segment first, then the
  // chunks no member of the order owns by index, then each member's chunks
  // at the member's place. A player needs all of a member's chunks before
  // it plays, and the key table is the host's to write in any order, so the
  // order among one member's chunks is free.
  // 8 bytes: a group in the top bits, below it `within` moved past the
  // negative indices (a member's place is below 2^22: the score's entries
  // fit in a structure of kMaxStructureSize).
  struct Place {
    uint64_t key = uint64_t{3} << 62;  // no group yet
    static Place Of(int group, int64_t within) {
      return Place{uint64_t(group) << 62 | static_cast<uint64_t>(within + (int64_t{1} << 31))};
    }
    int group() const { return static_cast<int>(key >> 62); }
    int64_t within() const { return static_cast<int64_t>(key & ((uint64_t{1} << 62) - 1)) - (int64_t{1} << 31); }
    bool operator==(const Place&) const = default;
    bool operator<(const Place& o) const { return key < o.key; }
  };
  // By position in the map.
  std::vector<Place> placeOf(entries.size());
  for (const auto& [child, p] : walk) placeOf[positionOf(child)] = Place::Of(2, static_cast<int64_t>(p));
  size_t inArea = 0;
  for (const MapEntry& e : entries) inArea += e.offset >= 0 ? 1 : 0;
  std::vector<uint32_t> actual;  // positions in the map
  std::vector<Place> expected;
  actual.reserve(inArea);
  expected.reserve(inArea);
  for (size_t at = 0; at < entries.size(); ++at) {
    const MapEntry& e = entries[at];
    if (e.offset < 0) continue;
    actual.push_back(static_cast<uint32_t>(at));
    if (e.index == kSegmentIndex) {
      placeOf[at] = Place::Of(0, 0);
    } else if (placeOf[at].group() == 3) {
      placeOf[at] = Place::Of(1, e.index);
    }
    expected.push_back(placeOf[at]);
  }
  std::sort(expected.begin(), expected.end());
  // By offset; chunks of no bytes that share one in the writer's order
  // (they take no time to arrive).
  std::sort(actual.begin(), actual.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].offset != entries[b].offset ? entries[a].offset < entries[b].offset : placeOf[a] < placeOf[b];
  });
  out->chunks = actual.size();
  std::vector<bool> seen(entries.size());
  for (size_t k = 0; k < actual.size(); ++k) {
    const MapEntry& here = entries[actual[k]];
    const Place due = expected[k];
    if (placeOf[actual[k]] == due) {
      seen[actual[k]] = true;
      continue;
    }
    std::string belongs;
    if (due.group() == 0) {
      belongs = ChunkName(kSegmentIndex, c.Find(kSegmentIndex)->tag) + ", the initial load segment,";
    } else if (due.group() == 1) {
      const MapEntry& e = *c.Find(static_cast<int32_t>(due.within()));
      belongs = ChunkName(e.index, e.tag) + ", which no member of the load order owns,";
    } else {
      const auto p = static_cast<size_t>(due.within());
      int32_t first = -1;
      for (const auto& [child, q] : walk) {
        if (q == p && !seen[positionOf(child)]) {
          first = child;
          break;
        }
      }
      const tav::MemberRef& m = members.list()[p];
      belongs = ChunkName(first, c.Find(first)->tag) + " of cast library " + std::to_string(m.castLibNumber) +
                " member " + std::to_string(m.memberNumber) +
                (members.scoreOrdered() ? " (score position " + std::to_string(p + 1) + ")" : "");
    }
    out->problem = "data area out of load order: " + ChunkName(here.index, here.tag) + " at " +
                   std::to_string(here.offset) + " stands where " + belongs + " belongs";
    break;
  }
  return Status::Ok();
}

}  // namespace container
