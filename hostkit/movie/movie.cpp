/*
 * Turns a list of chunks into a Movie and answers lookups on it. FromChunks runs a Parser over a
 * new Movie and hands the result out only when every step has succeeded; later steps rely on the
 * indices and tables checked by earlier ones. Cast libraries lead to slots, slots to member
 * records, and the key table then gives each member the chunks it owns. Members refer to
 * properties packed in one block of the Movie, so that block must stay in place after parsing. The
 * score order is only measured while parsing and is read on request.
 */
#include "hostkit/movie/movie.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "hostkit/memory/guard.h"
#include "hostkit/tag_text.h"
#include "module/host/host_movie.h"

namespace hostkit {

namespace {

// A name from the file, quoted for a one-line message: control bytes,
// quotes and backslashes as \xNN, and no more than 64 bytes of it.
std::string QuotedName(const std::string& name) {
  constexpr size_t kShown = 64;
  std::string text = "\"";
  // The limit counts bytes of the name before escaping, so 64 quotes come out as 256 characters.
  for (size_t i = 0; i < name.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      // Room for exactly one escape: backslash, x, two digits and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + (name.size() > kShown ? "...\"" : "\"");
}

// Get32 inline, for the loop over every member slot.
inline uint32_t Load32(const uint8_t* b, ByteOrder order) {
  uint32_t v;
  std::memcpy(&v, b, sizeof v);
  // True when the file's order is the machine's. Otherwise the bytes are swapped: 00 00 01 02 from
  // a big-endian file loads as 0x02010000 on a little-endian machine and becomes 0x00000102.
  const bool native = (order == ByteOrder::kBig) == (std::endian::native == std::endian::big);
  return native ? v : __builtin_bswap32(v);
}

}  // namespace

// Fills one Movie step by step and stops at the first failure, leaving the Movie half filled for
// FromChunks to drop. It holds references to the Movie and to the known-bytes callback, so both
// must outlive it.
class Movie::Parser {
 public:
  Parser(Movie& m, std::string* error, const KnownBytes& known) : m_(m), error_(error), known_(known) {}

  // The order is fixed. CheckFixedIndices bounds the chunk count that later casts to int32_t rely
  // on, FindStructures finds the chunks the next steps read, ParseSlots counts the members that
  // ParseMembers reserves room for, and ParseKeyTable needs the finished members and their record
  // order.
  tav::Result Run() {
    if (const tav::Result r = CheckFixedIndices(); r != tav::kOk) return r;
    if (const tav::Result r = FindStructures(); r != tav::kOk) return r;
    if (const tav::Result r = ParseConfig(); r != tav::kOk) return r;
    if (const tav::Result r = ParseCastList(); r != tav::kOk) return r;
    for (CastLib& lib : m_.castLibs_) {
      if (const tav::Result r = ParseSlots(lib); r != tav::kOk) return r;
    }
    if (const tav::Result r = ParseMembers(); r != tav::kOk) return r;
    if (const tav::Result r = ParseKeyTable(); r != tav::kOk) return r;
    return ParseScoreOrder();
  }

 private:
  // Returns the result it is given, so a caller can report and leave in one statement. An index
  // outside the movie is still accepted and is described with tag 0; a null error_ drops the text
  // only.
  tav::Result Fail(int32_t index, const std::string& what, tav::Result result = tav::kErrBadData) {
    if (error_ != nullptr) {
      const tav::Tag tag = index >= 0 && index < m_.chunkCount() ? m_.chunks_[index].tag : 0;
      *error_ = "chunk " + std::to_string(index) + " " + TagText(tag) + ": " + what;
    }
    return result;
  }

  tav::Result Read(int32_t index, std::vector<uint8_t>* bytes) {
    // Bytes the callback supplies take the place of reading the chunk's source; when it returns
    // false the chunk is read as usual.
    if (known_ && known_(index, bytes)) return tav::kOk;
    const tav::Result r = ReadWholeChunk(m_.chunks_[index], bytes);
    if (r != tav::kOk) return Fail(index, std::string("cannot be read (") + tav::ResultName(r) + ")", r);
    return tav::kOk;
  }

  // A chunk index as stored: is it an index in use, and with which tag?
  bool Names(uint32_t stored, tav::Tag tag) const {
    // The range test comes first because it guards the two lookups after it. A stored 0xFFFFFFFF
    // stays a large unsigned number and fails here instead of turning into -1.
    return stored < static_cast<uint32_t>(m_.chunkCount()) && m_.chunks_[stored].used && m_.chunks_[stored].tag == tag;
  }
  std::string Describe(uint32_t stored) const {
    if (stored >= static_cast<uint32_t>(m_.chunkCount()) || !m_.chunks_[stored].used) {
      return "chunk " + std::to_string(stored) + ", an index not in use";
    }
    return "chunk " + std::to_string(stored) + " (" + TagText(m_.chunks_[stored].tag) + ")";
  }

  tav::Result CheckFixedIndices() {
    if (m_.chunks_.size() > static_cast<size_t>(INT32_MAX)) {
      return Fail(kIndexMemoryMap, "more than 2^31 - 1 chunk indices");
    }
    const tav::Tag fixed[] = {kTagFileHeader, kTagIndexMap, kTagMemoryMap};
    for (int32_t i = 0; i < 3; ++i) {
      // Tested before chunks_[i] is touched. The message is built here because Fail would look up
      // the tag of a chunk that does not exist.
      if (i >= m_.chunkCount()) {
        if (error_ != nullptr) *error_ = "chunk " + std::to_string(i) + ": the movie has no " + TagText(fixed[i]);
        return tav::kErrBadData;
      }
      if (!m_.chunks_[i].used || m_.chunks_[i].tag != fixed[i]) {
        return Fail(i, "index " + std::to_string(i) + " must be the " + TagText(fixed[i]) + " chunk");
      }
    }
    return tav::kOk;
  }

  // The one "PKCF", "MCsL" and "KEY*" and the optional "Sord".
  tav::Result FindStructures() {
    struct Wanted {
      tav::Tag tag;
      int32_t* index;
      bool required;
    };
    const Wanted wanted[] = {{kTagConfig, &m_.configIndex_, true},
                             {kTagCastList, &m_.castListIndex_, true},
                             {kTagKeyTable, &m_.keyTableIndex_, true},
                             {kTagScoreOrder, &m_.scoreOrderIndex_, false}};
    for (int32_t i = 0; i < m_.chunkCount(); ++i) {
      if (!m_.chunks_[i].used) continue;
      for (const Wanted& w : wanted) {
        if (m_.chunks_[i].tag != w.tag) continue;
        // An index of -1 stands for not found so far, so any other value here means that the tag
        // has been seen at a lower index.
        if (*w.index != -1) {
          return Fail(i, "a second " + TagText(w.tag) + " (the first is chunk " + std::to_string(*w.index) + ")");
        }
        *w.index = i;
      }
    }
    for (const Wanted& w : wanted) {
      // A missing structure has no chunk to blame, so the error is reported against the memory
      // map. A movie without a score order passes, and its index stays -1.
      if (w.required && *w.index == -1) return Fail(kIndexMemoryMap, "the movie has no " + TagText(w.tag));
    }
    return tav::kOk;
  }

  // Appends to the list without clearing it, so a caller that reuses one list must clear it first.
  // Reading starts at the reader's current position, which in a member record is just after the
  // type.
  tav::Result ParseProperties(int32_t index, ByteReader& in, PropertyList* list) {
    uint32_t count = 0;
    if (!in.Get32(&count)) return Fail(index, "the property count runs past the end of the chunk");
    // A damaged count must not reserve memory for properties that are not there.
    list->reserve(std::min<size_t>(count, in.remaining() / 12));
    for (uint32_t k = 0; k < count; ++k) {
      // Taken before the name is read, because the padding is reckoned from the property's first
      // byte and not from the start of the chunk.
      const size_t start = in.position();
      const auto pastEnd = [&] {
        return Fail(index, "property " + std::to_string(k + 1) + " of " + std::to_string(count) +
                               " runs past the end of the chunk");
      };
      Property p;
      uint32_t kind = 0;
      if (!in.GetText(&p.name) || !in.Get32(&kind)) return pastEnd();
      if (kind == static_cast<uint32_t>(PropertyKind::kInteger)) {
        uint32_t value = 0;
        if (!in.Get32(&value)) return pastEnd();
        // The stored bits are kept and read as signed: 0xFFFFFFFF becomes -1.
        p.integer = static_cast<int32_t>(value);
      } else if (kind == static_cast<uint32_t>(PropertyKind::kSymbol) ||
                 kind == static_cast<uint32_t>(PropertyKind::kString)) {
        if (!in.GetText(&p.text)) return pastEnd();
      } else {
        return Fail(index, "property " + QuotedName(p.name) + " has kind " + std::to_string(kind) + ", not 1, 2 or 3");
      }
      // Assigned only after the branches above have refused other kinds, so the enum holds one of
      // the three values that Pack and the iterator tell apart.
      p.kind = static_cast<PropertyKind>(kind);
      if (!in.PadFrom(start)) return pastEnd();
      list->push_back(std::move(p));
    }
    return tav::kOk;
  }

  tav::Result ParseConfig() {
    std::vector<uint8_t> bytes;
    if (const tav::Result r = Read(m_.configIndex_, &bytes); r != tav::kOk) return r;
    ByteReader in(bytes, m_.order_);
    return ParseProperties(m_.configIndex_, in, &m_.config_);
  }

  tav::Result ParseCastList() {
    const int32_t index = m_.castListIndex_;
    std::vector<uint8_t> bytes;
    if (const tav::Result r = Read(index, &bytes); r != tav::kOk) return r;
    std::vector<CastLibEntry> entries;
    std::string problem;
    if (!DecodeCastList(m_.order_, bytes, &entries, &problem)) return Fail(index, problem);
    std::map<uint32_t, int32_t> slotsOwner;  // "CAS*" index -> library number
    for (size_t k = 0; k < entries.size(); ++k) {
      const CastLibEntry& entry = entries[k];
      // As unsigned, a negative number falls outside the accepted range: -1 becomes 4294967295,
      // and the message shows it that way.
      const auto number = static_cast<uint32_t>(entry.number);
      const auto slots = static_cast<uint32_t>(entry.slotsIndex);
      const std::string which = "cast library " + std::to_string(number);
      if (number == 0 || number > static_cast<uint32_t>(INT32_MAX)) {
        return Fail(index, "entry " + std::to_string(k + 1) + " has the cast library number " + std::to_string(number) +
                               ", not 1 or more");
      }
      // The value is the position this library will take in castLibs_, which is the present size
      // because the push_back comes at the end of the same pass. Nothing may be added to castLibs_
      // in between.
      if (!m_.castLibByNumber_.emplace(entry.number, m_.castLibs_.size()).second) {
        return Fail(index, "two cast libraries have the number " + std::to_string(number));
      }
      if (!Names(slots, kTagCastSlots)) {
        return Fail(index, which + " names " + Describe(slots) + ", not a " + TagText(kTagCastSlots));
      }
      // Two libraries over one slot chunk would make each record in it two members, while
      // MemberOfRecord can answer with only one member for a record.
      if (const auto it = slotsOwner.find(slots); it != slotsOwner.end()) {
        return Fail(index, which + " names chunk " + std::to_string(slots) + ", the " + TagText(kTagCastSlots) +
                               " of cast library " + std::to_string(it->second));
      }
      slotsOwner.emplace(slots, entry.number);
      CastLib lib;
      static_cast<CastLibEntry&>(lib) = entry;
      m_.castLibs_.push_back(std::move(lib));
    }
    return tav::kOk;
  }

  // Slot s, counted from 0, belongs to member number s + 1 and holds the index of its record. The
  // slots are stored in the library only once all of them have been checked.
  tav::Result ParseSlots(CastLib& lib) {
    const int32_t index = lib.slotsIndex;
    std::vector<uint8_t> bytes;
    if (const tav::Result r = Read(index, &bytes); r != tav::kOk) return r;
    if (bytes.size() % 4 != 0) return Fail(index, "the last member slot runs past the end of the chunk");
    std::vector<int32_t> slots(bytes.size() / 4);
    // Sized at the first library and kept for the rest, so a record named by slots of two
    // different libraries is found as well as one named twice in the same library.
    if (named_.empty()) named_.assign(m_.chunks_.size(), false);
    for (size_t s = 0; s < slots.size(); ++s) {
      const uint32_t record = Load32(bytes.data() + 4 * s, m_.order_);
      // An empty slot stays 0 in the new vector. That cannot be confused with a record, since
      // index 0 has been checked to be the file header.
      if (record == 0) continue;
      const auto which = [&] {
        return "slot " + std::to_string(s + 1) + " of cast library " + std::to_string(lib.number);
      };
      if (!Names(record, kTagMemberRecord)) {
        return Fail(index, which() + " names " + Describe(record) + ", not a " + TagText(kTagMemberRecord));
      }
      if (named_[record]) {
        return Fail(index, which() + " names chunk " + std::to_string(record) + ", which another slot names");
      }
      named_[record] = true;
      ++memberCount_;
      slots[s] = static_cast<int32_t>(record);
    }
    lib.slots = std::move(slots);
    return tav::kOk;
  }

  tav::Result ParseMembers() {
    // Every named record is a member: the slots fix their number.
    m_.members_.reserve(memberCount_);
    // Must follow the reserve, which fixes the address, and come before the first push_back fills
    // the storage. Since memberCount_ covers all named slots, members_ does not grow past this
    // storage.
    PrepareLargeArray(m_.members_.data(), memberCount_ * sizeof(Member));
    std::vector<uint8_t> bytes;  // one buffer for every record
    bool inRecordOrder = true;
    // Where each member with properties has them in memberProperties_,
    // pointed at once the block has stopped growing.
    std::vector<uint32_t> withProperties;
    PropertyList properties;  // one list for every record
    for (CastLib& lib : m_.castLibs_) {
      lib.firstMember = m_.members_.size();
      // Only a library with an empty slot gets memberAt; MemberInSlot reads an empty memberAt as
      // slot s being member firstMember + s. Slots {7, 0, 9} with firstMember 4 give memberAt {4,
      // -1, 5}.
      if (std::find(lib.slots.begin(), lib.slots.end(), 0) != lib.slots.end())
        lib.memberAt.assign(lib.slots.size(), -1);
      for (size_t s = 0; s < lib.slots.size(); ++s) {
        const int32_t record = lib.slots[s];
        if (record == 0) continue;
        if (const tav::Result r = Read(record, &bytes); r != tav::kOk) return r;
        ByteReader in(bytes, m_.order_);
        Member member;
        member.ref = tav::MemberRef{lib.number, static_cast<int32_t>(s + 1)};
        member.recordIndex = record;
        if (!in.Get32(&member.type)) return Fail(record, "the member type runs past the end of the chunk");
        properties.clear();
        if (const tav::Result r = ParseProperties(record, in, &properties); r != tav::kOk) return r;
        if (!properties.empty()) {
          // The member is not yet in members_, so the present size is the index it is about to
          // get.
          withProperties.push_back(static_cast<uint32_t>(m_.members_.size()));
          MemberProperties::Pack(m_.memberProperties_, properties);
        }
        if (!lib.memberAt.empty()) lib.memberAt[s] = static_cast<int32_t>(m_.members_.size());
        // Comparing neighbours is enough: ParseSlots lets no record appear twice, so if no step
        // goes down the whole array ascends.
        if (!m_.members_.empty() && m_.members_.back().recordIndex > record) inRecordOrder = false;
        m_.members_.push_back(std::move(member));
      }
    }
    // Shrinking may move the block, so it has to happen before the pointers below are taken.
    m_.memberProperties_.shrink_to_fit();
    // The parts lie in member order, one after the other.
    const uint8_t* part = m_.memberProperties_.data();
    // Each part tells its own length, so one walk finds them all. A member without properties has
    // no part in the block and is not in withProperties.
    for (const uint32_t member : withProperties) {
      m_.members_[member].properties = MemberProperties(part);
      part += MemberProperties::PackedSize(part);
    }
    // byRecord_ stays empty when members_ is already in record order, and MemberOfRecord and
    // ParseKeyTable read it that way. Otherwise it lists member positions by ascending record:
    // records 9, 5, 7 give 1, 2, 0.
    if (!inRecordOrder) {
      m_.byRecord_.resize(m_.members_.size());
      for (size_t k = 0; k < m_.byRecord_.size(); ++k) m_.byRecord_[k] = static_cast<uint32_t>(k);
      std::sort(m_.byRecord_.begin(), m_.byRecord_.end(),
                [&](uint32_t a, uint32_t b) { return m_.members_[a].recordIndex < m_.members_[b].recordIndex; });
    }
    return tav::kOk;
  }

  tav::Result ParseKeyTable() {
    const int32_t index = m_.keyTableIndex_;
    std::vector<uint8_t> bytes;
    if (const tav::Result r = Read(index, &bytes); r != tav::kOk) return r;
    std::string problem;
    // Room for as many entries as the bytes could hold, so that the table
    // fills advised storage.
    m_.keyTable_.reserve(bytes.size() / kKeyEntrySize);
    PrepareLargeArray(m_.keyTable_.data(), m_.keyTable_.capacity() * sizeof(KeyEntry));
    if (!DecodeKeyTable(m_.order_, bytes, &m_.keyTable_, &problem)) return Fail(index, problem);
    // Gives the raw bytes back before the arrays below are allocated, as the decoded entries no
    // longer need them.
    bytes = {};
    const std::vector<KeyEntry>& entries = m_.keyTable_;
    const auto ownerOrder = [](const KeyEntry& a, const KeyEntry& b) { return a.owner < b.owner; };
    // The single walk needs both orders at once: an empty byRecord_ says the members ascend by
    // record, and is_sorted says the entries ascend by owner.
    if (m_.byRecord_.empty() && std::is_sorted(entries.begin(), entries.end(), ownerOrder)) {
      return ParseKeyTableByOwner();
    }
    // The entries of one owner are chained from its last one back to its
    // first (at most six, so looking for a repeat costs little); the chains
    // are arrays by chunk index and by entry, not a map of owners.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> last;    // by owner
    std::vector<uint32_t> before;  // by entry: the owner's entry before it
    std::vector<uint8_t> owned;    // by owner
    AssignLarge(last, m_.chunks_.size(), kNone);
    AssignLarge(before, entries.size(), kNone);
    AssignLarge<uint8_t>(owned, m_.chunks_.size(), 0);
    for (size_t k = 0; k < entries.size(); ++k) {
      const KeyEntry& entry = entries[k];
      const auto child = static_cast<uint32_t>(entry.child);
      const auto owner = static_cast<uint32_t>(entry.owner);
      const auto which = [k] { return "entry " + std::to_string(k + 1); };
      // Has to come before last[owner] and owned[owner] are used, because it is what keeps the
      // owner inside those arrays.
      if (!Names(owner, kTagMemberRecord)) {
        return Fail(index, which() + " has the owner " + Describe(owner) + ", not a " + TagText(kTagMemberRecord));
      }
      if (child >= static_cast<uint32_t>(m_.chunkCount()) || !m_.chunks_[child].used) {
        return Fail(index, which() + " has the child " + std::to_string(child) + ", an index not in use");
      }
      for (uint32_t at = last[owner]; at != kNone; at = before[at]) {
        if (entries[at].child == entry.child) {
          return Fail(index, which() + " repeats the child " + std::to_string(child) + " and owner " +
                                 std::to_string(entry.owner) + " of entry " + std::to_string(at + 1));
        }
      }
      // Tested before the entry is counted, so a member may own exactly kMemberChunkSlots chunks
      // and the next one fails.
      if (owned[owner] == tav::kMemberChunkSlots) {
        return Fail(index, "the member of chunk " + std::to_string(entry.owner) + " owns more than " +
                               std::to_string(tav::kMemberChunkSlots) + " chunks");
      }
      ++owned[owner];
      // Puts the entry at the head of its owner's chain. With owners 8, 9, 8 in entries 0 to 2,
      // last[8] ends as 2, before[2] is 0 and before[0] is kNone.
      before[k] = last[owner];
      last[owner] = static_cast<uint32_t>(k);
    }
    // A member whose entries follow one another in the table (as a file
    // written member by member has them) sees them there; the others' are
    // gathered in one array, member after member, in the table's order.
    const auto together = [&](uint32_t record) {
      // Steps back through the chain and wants each entry right after the one before it: entries
      // 3, 4, 5 pass, 3 and 5 do not. An owner with one entry or none passes.
      for (uint32_t k = last[record]; k != kNone && before[k] != kNone; k = before[k]) {
        if (before[k] + 1 != k) return false;
      }
      return true;
    };
    // Counts over members only. A record that no slot names may still own entries; they have been
    // checked above but are given to nobody.
    size_t apart = 0;
    for (const Member& member : m_.members_) {
      const auto record = static_cast<uint32_t>(member.recordIndex);
      if (!together(record)) apart += owned[record];
    }
    // Sized once, before Set is given addresses inside it; growing it in the loop below could move
    // entries already handed out.
    m_.memberChunks_.resize(apart);
    size_t end = 0;
    for (Member& member : m_.members_) {
      const auto record = static_cast<uint32_t>(member.recordIndex);
      const uint8_t n = owned[record];
      if (n == 0) continue;
      if (together(record)) {
        // last[record] is the final entry of the run, so the run starts n - 1 before it: last 5
        // and n = 3 give entry 3.
        if (!member.chunks.Set(entries.data() + (last[record] + 1 - n), n)) throw std::bad_alloc();
        continue;
      }
      end += n;
      size_t at = end;
      // The chain runs from last to first, so the member's share is filled from its end backwards,
      // which restores the table's order. With n = 2 and end = 2, positions 1 and then 0 are
      // written.
      for (uint32_t k = last[record]; k != kNone; k = before[k]) m_.memberChunks_[--at] = entries[k];
      if (!member.chunks.Set(m_.memberChunks_.data() + at, n)) throw std::bad_alloc();
    }
    return tav::kOk;
  }

  // A table whose entries come owner after owner, ascending, over members
  // in record order (as a file written member by member has both): each
  // owner's entries are one run of the table, checked against each other
  // and given to its member in one walk over both, with nothing by chunk
  // index. The checks and their messages are those of the general walk.
  tav::Result ParseKeyTableByOwner() {
    const int32_t index = m_.keyTableIndex_;
    const std::vector<KeyEntry>& entries = m_.keyTable_;
    // Only moves forward. Owners and member records both ascend, so a member passed for one owner
    // cannot be wanted by a later one.
    size_t member = 0;
    for (size_t first = 0; first < entries.size();) {
      const auto owner = static_cast<uint32_t>(entries[first].owner);
      size_t k = first;
      for (; k < entries.size() && static_cast<uint32_t>(entries[k].owner) == owner; ++k) {
        const KeyEntry& entry = entries[k];
        const auto child = static_cast<uint32_t>(entry.child);
        const auto which = [k] { return "entry " + std::to_string(k + 1); };
        if (!Names(owner, kTagMemberRecord)) {
          return Fail(index, which() + " has the owner " + Describe(owner) + ", not a " + TagText(kTagMemberRecord));
        }
        if (child >= static_cast<uint32_t>(m_.chunkCount()) || !m_.chunks_[child].used) {
          return Fail(index, which() + " has the child " + std::to_string(child) + ", an index not in use");
        }
        // Looks back over this owner's run only; for the run's first entry the loop ends at once.
        for (size_t at = k; at-- > first;) {
          if (entries[at].child == entry.child) {
            return Fail(index, which() + " repeats the child " + std::to_string(child) + " and owner " +
                                   std::to_string(entry.owner) + " of entry " + std::to_string(at + 1));
          }
        }
        // k - first is the number of entries already accepted for this owner, so the test allows a
        // full set and refuses one more.
        if (k - first == tav::kMemberChunkSlots) {
          return Fail(index, "the member of chunk " + std::to_string(entry.owner) + " owns more than " +
                                 std::to_string(tav::kMemberChunkSlots) + " chunks");
        }
      }
      while (member < m_.members_.size() && static_cast<uint32_t>(m_.members_[member].recordIndex) < owner) ++member;
      // An owner that is a member record but is named by no slot matches no member here; its
      // entries are passed over without an error, as in the general walk.
      if (member < m_.members_.size() && static_cast<uint32_t>(m_.members_[member].recordIndex) == owner) {
        if (!m_.members_[member].chunks.Set(entries.data() + first, k - first)) throw std::bad_alloc();
      }
      first = k;
    }
    return tav::kOk;
  }

  // Only the size is checked: the entries are read when asked for
  // (ScoreOrder), so a "Sord" of gigabytes opens at once.
  tav::Result ParseScoreOrder() {
    const int32_t index = m_.scoreOrderIndex_;
    if (index == -1) return tav::kOk;
    const Chunk& chunk = m_.chunks_[index];
    if (chunk.size() < kScoreOrderHeaderSize) {
      return Fail(index, "the " + std::to_string(kScoreOrderHeaderSize) + "-byte head runs past the end of the chunk");
    }
    // The size test above must come first, or the subtraction would go below zero for a short
    // chunk.
    if ((chunk.size() - kScoreOrderHeaderSize) % 4 != 0) {
      return Fail(index, "the last entry runs past the end of the chunk");
    }
    m_.scoreOrder_ = ScoreOrder(chunk.source());
    return tav::kOk;
  }

  Movie& m_;
  std::string* error_;
  const KnownBytes& known_;
  // By chunk index: a "CASt" that a slot names.
  std::vector<bool> named_;
  // Slots that name a record, over all libraries: counted by ParseSlots and used by ParseMembers
  // to reserve.
  size_t memberCount_ = 0;
};

namespace {

// Writes the machine's own byte order, because the packed block is read back only in memory by
// UnpackU32. Both go through memcpy since values follow texts of any length and need not be
// aligned.
void PackU32(std::vector<uint8_t>& block, uint32_t value) {
  uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  block.insert(block.end(), raw, raw + 4);
}

void PackText(std::vector<uint8_t>& block, std::string_view text) {
  PackU32(block, static_cast<uint32_t>(text.size()));
  block.insert(block.end(), text.begin(), text.end());
}

uint32_t UnpackU32(const uint8_t* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

// Appends a count, then for each property a kind byte, the name's length and bytes, and either a
// 4-byte integer or a text's length and bytes. There is no padding: an integer property named "id"
// takes 1 + 4 + 2 + 4 = 11 bytes.
void MemberProperties::Pack(std::vector<uint8_t>& block, const PropertyList& list) {
  PackU32(block, static_cast<uint32_t>(list.size()));
  for (const Property& p : list) {
    block.push_back(static_cast<uint8_t>(p.kind));
    PackText(block, p.name);
    if (p.kind == PropertyKind::kInteger) {
      PackU32(block, static_cast<uint32_t>(p.integer));
    } else {
      PackText(block, p.text);
    }
  }
}

// The name starts at byte 5, after the kind byte and the 4-byte length, and the value follows it
// directly. The name and text are views into the packed block and last only as long as it does.
PropertyView MemberProperties::Iterator::operator*() const {
  PropertyView v;
  v.kind = static_cast<PropertyKind>(at_[0]);
  const uint32_t nameSize = UnpackU32(at_ + 1);
  v.name = std::string_view(reinterpret_cast<const char*>(at_ + 5), nameSize);
  const uint8_t* value = at_ + 5 + nameSize;
  if (v.kind == PropertyKind::kInteger) {
    v.integer = static_cast<int32_t>(UnpackU32(value));
  } else {
    v.text = std::string_view(reinterpret_cast<const char*>(value + 4), UnpackU32(value));
  }
  return v;
}

// Finds the next property from the lengths in the present one, so it must not be called when none
// is left. For the integer "id" the value is at byte 7 and the step is 11 bytes.
MemberProperties::Iterator& MemberProperties::Iterator::operator++() {
  const auto kind = static_cast<PropertyKind>(at_[0]);
  const uint8_t* value = at_ + 5 + UnpackU32(at_ + 1);
  at_ = kind == PropertyKind::kInteger ? value + 4 : value + 4 + UnpackU32(value);
  --left_;
  return *this;
}

// Walks over every property, since no total is stored. The leading count is included: a list
// holding just the integer "id" is 4 + 11 = 15 bytes.
size_t MemberProperties::PackedSize(const uint8_t* packed) {
  Iterator it(packed + 4, Count(packed));
  for (uint32_t k = Count(packed); k > 0; --k) ++it;
  return static_cast<size_t>(it.at_ - packed);
}

// Walks from the start each time and does not check i, which must be below size(). A loop over all
// properties is cheaper with the iterator.
PropertyView MemberProperties::operator[](size_t i) const {
  Iterator it = begin();
  for (size_t k = 0; k < i; ++k) ++it;
  return *it;
}

// When several properties match the name, the first in stored order is returned.
std::optional<PropertyView> MemberProperties::Find(std::string_view name) const {
  for (const PropertyView p : *this) {
    if (SamePropertyName(p.name, name)) return p;
  }
  return std::nullopt;
}

PropertyList MemberProperties::ToList() const {
  PropertyList list;
  list.reserve(size());
  for (const PropertyView p : *this) list.push_back(p.ToProperty());
  return list;
}

// Order counts: the same properties in another order compare as different. The size test keeps
// other[k++] within its list.
bool MemberProperties::operator==(const PropertyList& other) const {
  if (size() != other.size()) return false;
  size_t k = 0;
  for (const PropertyView p : *this) {
    if (!(p == other[k++])) return false;
  }
  return true;
}

// Writes the file's form, in the given byte order, and not the packed one: a count and then each
// property, as ParseProperties reads them.
void AppendPropertyList(std::vector<uint8_t>& out, ByteOrder order, const MemberProperties& properties) {
  Put32(out, order, static_cast<uint32_t>(properties.size()));
  for (const PropertyView p : properties) AppendProperty(out, order, p);
}

// Type first and then the properties, the order in which ParseMembers reads a record.
std::vector<uint8_t> Movie::MemberRecordBytes(const Member& member) const {
  std::vector<uint8_t> out;
  Put32(out, order_, member.type);
  AppendPropertyList(out, order_, member.properties);
  return out;
}

tav::Result ScoreOrder::Read(uint32_t first, uint32_t count, std::vector<tav::MemberRef>* out) const {
  if (out == nullptr) return tav::kErrBadParameter;
  out->clear();
  // Compared without adding, as first + count could wrap: 8 + 0xFFFFFFFF is 7 in 32 bits. first
  // equal to size_ is accepted with a count of 0 and gives an empty list.
  if (first > size_ || count > size_ - first) return tav::kErrBadParameter;
  return Guarded([&] {
    std::vector<uint8_t> bytes;
    return ReadEntries(first, count, bytes, out);
  });
}

tav::Result ScoreOrder::ForEach(const std::function<void(const tav::MemberRef&)>& visit) const {
  // One buffer of each for every read: a "Sord" of gigabytes takes tens of
  // thousands of reads.
  std::vector<uint8_t> bytes;
  std::vector<tav::MemberRef> entries;
  for (uint32_t first = 0; first < size_;) {
    const uint32_t count = std::min(kEntriesPerRead, size_ - first);
    if (const tav::Result r = Guarded([&] { return ReadEntries(first, count, bytes, &entries); }); r != tav::kOk) {
      return r;
    }
    // Called outside Guarded, so whatever visit throws reaches the caller of ForEach unchanged. If
    // a later read fails, the entries before it have already been visited.
    for (const tav::MemberRef& entry : entries) visit(entry);
    first += count;
  }
  return tav::kOk;
}

tav::Result ScoreOrder::ReadEntries(uint32_t first, uint32_t count, std::vector<uint8_t>& bytes,
                                    std::vector<tav::MemberRef>* out) const {
  out->clear();
  if (count == 0) return tav::kOk;
  bytes.resize(size_t{count} * 4);
  // Widened before multiplying: first = 0x40000000 times 4 would be 0 in 32 bits.
  const uint64_t at = kScoreOrderHeaderSize + uint64_t{first} * 4;
  if (const tav::Result r = data_->Read(at, bytes.data(), bytes.size()); r != tav::kOk) return r;
  out->reserve(count);
  // Big-endian whatever the file's order.
  for (size_t k = 0; k < bytes.size(); k += 4) {
    // Two bytes of library number, then two of member number: 00 01 01 2C is library 1, member
    // 300.
    out->push_back(tav::MemberRef{bytes[k] << 8 | bytes[k + 1], bytes[k + 2] << 8 | bytes[k + 3]});
  }
  return tav::kOk;
}

tav::Result Movie::FromChunks(ByteOrder order, std::vector<Chunk> chunks, std::shared_ptr<const Movie>* out,
                              std::string* error) {
  // The temporary lives until the call returns, which is as long as the Parser refers to it.
  return FromChunks(order, std::move(chunks), out, error, KnownBytes());
}

tav::Result Movie::FromChunks(ByteOrder order, std::vector<Chunk> chunks, std::shared_ptr<const Movie>* out,
                              std::string* error, const KnownBytes& known) {
  if (out == nullptr) return tav::kErrBadParameter;
  out->reset();
  if (error != nullptr) error->clear();
  return Guarded([&] {
    std::shared_ptr<Movie> movie(new Movie());
    movie->order_ = order;
    movie->chunks_ = std::move(chunks);
    // The caller's pointer was reset above and is set only after this succeeds, so a failed parse
    // leaves it null.
    if (const tav::Result r = Parser(*movie, error, known).Run(); r != tav::kOk) return r;
    *out = std::move(movie);
    return tav::kOk;
  });
}

const CastLib* Movie::FindCastLib(int32_t number) const {
  const auto it = castLibByNumber_.find(number);
  return it == castLibByNumber_.end() ? nullptr : &castLibs_[it->second];
}

// Member numbers start at 1. The test for less than 1 comes before the cast to size_t, which would
// turn a negative number into a huge one.
const Member* Movie::FindMember(const tav::MemberRef& ref) const {
  const CastLib* lib = FindCastLib(ref.castLibNumber);
  if (lib == nullptr || ref.memberNumber < 1 || static_cast<size_t>(ref.memberNumber) > lib->slots.size()) {
    return nullptr;
  }
  return MemberInSlot(*lib, static_cast<size_t>(ref.memberNumber) - 1);
}

// Takes a slot counted from 0 and a library of this same movie, because firstMember and memberAt
// are positions in this movie's members_. An empty slot gives null.
const Member* Movie::MemberInSlot(const CastLib& lib, size_t slot) const {
  if (slot >= lib.slots.size() || lib.slots[slot] == 0) return nullptr;
  if (lib.memberAt.empty()) return &members_[lib.firstMember + slot];
  return &members_[static_cast<size_t>(lib.memberAt[slot])];
}

// Binary search for the first record not below the one asked for, through byRecord_ when members_
// is not in record order. Over records 5, 7, 9 a search for 8 stops at 9, which differs, so the
// answer is null.
const Member* Movie::MemberOfRecord(int32_t recordIndex) const {
  const auto record = [this](size_t k) { return members_[byRecord_.empty() ? k : byRecord_[k]].recordIndex; };
  size_t lo = 0;
  size_t hi = members_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (record(mid) < recordIndex) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == members_.size() || record(lo) != recordIndex) return nullptr;
  return &members_[byRecord_.empty() ? lo : byRecord_[lo]];
}

// Gathers the fixed chunks, the movie-wide tables, the library's slot chunk, and its members'
// records with the chunks they own, as ascending indices. An unknown library number gives an empty
// list.
std::vector<int32_t> Movie::CastLibView(int32_t number) const {
  const CastLib* lib = FindCastLib(number);
  if (lib == nullptr) return {};
  std::vector<int32_t> view = {kIndexFileHeader, kIndexIndexMap, kIndexMemoryMap, lib->slotsIndex,
                               keyTableIndex_,   castListIndex_, configIndex_};
  for (size_t s = 0; s < lib->slots.size(); ++s) {
    const Member* member = MemberInSlot(*lib, s);
    if (member == nullptr) continue;
    view.push_back(member->recordIndex);
    for (const KeyEntry& e : member->chunks) view.push_back(e.child);
  }
  // unique removes only equal neighbours, so the sort must come first. Repeats do occur: the key
  // table lets two members own the same chunk.
  std::sort(view.begin(), view.end());
  view.erase(std::unique(view.begin(), view.end()), view.end());
  return view;
}

}  // namespace hostkit
