// The movie model: the chunks of a movie file by index, each with a source
// of its bytes, and the structures the host interprets, parsed from those
// chunks: configuration ("PKCF"), cast libraries ("MCsL", "CAS*"), member
// records ("CASt") and the key table ("KEY*"); the score order ("Sord") is
// read from its chunk when asked.
//
// A Movie is immutable once made and is shared (std::shared_ptr<const
// Movie>) by everything that reads it: the movie access service, the movie,
// cast library and member objects, readers. Chunk data stays in its sources;
// only the structures above are held.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_format.h"
#include "module/host/tav_types.h"

namespace hostkit {

struct CastLib : CastLibEntry {
  // Per member slot the index of the member's "CASt", 0 for an empty slot;
  // member number = slot + 1.
  std::vector<int32_t> slots;
  // Where its members start in Movie::members(). A library without empty
  // slots has the member of slot s there + s; one with empty slots has,
  // per slot, its member's place in Movie::members() (-1 for none).
  size_t firstMember = 0;
  std::vector<int32_t> memberAt;
};

// The key table's entries a member owns: a view of at most
// kMemberChunkSlots entries that live in the movie, in 8 bytes (a movie may
// have millions of members). The count rides in the pointer's top byte,
// which no user-space address on the systems we run on has set.
class MemberChunks {
 public:
  MemberChunks() = default;
  // `n` at most 255; false when `data` uses the top byte.
  bool Set(const KeyEntry* data, size_t n) {
    const auto at = reinterpret_cast<uintptr_t>(data);
    if ((at >> kCountShift) != 0 || n > 0xFF) return false;
    bits_ = at | uintptr_t{n} << kCountShift;
    return true;
  }
  const KeyEntry* data() const {
    return reinterpret_cast<const KeyEntry*>(bits_ & ((uintptr_t{1} << kCountShift) - 1));
  }
  size_t size() const { return static_cast<size_t>(bits_ >> kCountShift); }
  bool empty() const { return size() == 0; }
  const KeyEntry* begin() const { return data(); }
  const KeyEntry* end() const { return data() + size(); }
  const KeyEntry& operator[](size_t i) const { return data()[i]; }
  operator std::span<const KeyEntry>() const { return {data(), size()}; }  // NOLINT: reads as the entries

 private:
  static_assert(sizeof(uintptr_t) == 8, "the count takes a 64-bit pointer's top byte");
  static constexpr unsigned kCountShift = 56;
  uintptr_t bits_ = 0;
};

// A member's properties, packed: a movie may have millions of members, most
// with none or one, and a list of Property (two strings each) would cost
// 72 bytes a property and more for long names and texts. The movie keeps
// every member's properties in one byte block, member after member, each as
// its count and then per property its kind, its name and its integer or
// text (lengths and integers in this machine's order, unaligned); a member
// points at its own part, or at nothing when it has none. Reads see
// PropertyView, whose name and text point into the movie's block.
class MemberProperties {
 public:
  MemberProperties() = default;
  // Over `packed`, a part of a block that Pack wrote and that outlives this
  // (a movie's own); null for none.
  explicit MemberProperties(const uint8_t* packed)
      : packed_(packed != nullptr && Count(packed) != 0 ? packed : nullptr) {}

  // Appends `list` to `block` in the form read here.
  static void Pack(std::vector<uint8_t>& block, const PropertyList& list);
  // The bytes of the part that starts at `packed`.
  static size_t PackedSize(const uint8_t* packed);

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PropertyView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PropertyView;

    Iterator() = default;
    Iterator(const uint8_t* at, uint32_t left) : at_(at), left_(left) {}
    PropertyView operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    friend class MemberProperties;
    const uint8_t* at_ = nullptr;
    uint32_t left_ = 0;
  };

  size_t size() const { return packed_ != nullptr ? Count(packed_) : 0; }
  bool empty() const { return packed_ == nullptr; }
  Iterator begin() const { return packed_ != nullptr ? Iterator(packed_ + 4, Count(packed_)) : Iterator(); }
  Iterator end() const { return Iterator(); }
  // The property at position `i` (< size()), walking to it.
  PropertyView operator[](size_t i) const;
  // The first property named `name` (ignoring ASCII case); none when absent.
  std::optional<PropertyView> Find(std::string_view name) const;
  // A copy as a list, for what edits or hands out properties.
  PropertyList ToList() const;
  bool operator==(const PropertyList& other) const;
  bool operator==(const MemberProperties& other) const { return ToList() == other.ToList(); }

 private:
  static uint32_t Count(const uint8_t* packed) {
    uint32_t n = 0;
    std::memcpy(&n, packed, 4);
    return n;
  }
  const uint8_t* packed_ = nullptr;
};

// The first property named `name` of a member; none when absent.
inline std::optional<PropertyView> LookUpProperty(const MemberProperties& properties, std::string_view name) {
  return properties.Find(name);
}
// The list's encoding (count, then each property) in `order`, from a
// member's packed properties.
void AppendPropertyList(std::vector<uint8_t>& out, ByteOrder order, const MemberProperties& properties);

struct Member {
  tav::MemberRef ref{0, 0};
  int32_t recordIndex = 0;  // its "CASt"
  uint32_t type = 0;        // a MemberType, kept as stored
  MemberProperties properties;
  // The key table's entries that it owns, in the table's order (its slots);
  // they live in the movie.
  MemberChunks chunks;
};
static_assert(sizeof(Member) == 32, "a member is 32 bytes: a movie may have millions");

// The entries of "Sord", read through the chunk's source when asked: a
// "Sord" may be as large as the file, so nothing of it is held, and it is
// read a step at a time. Reads use the chunk's source, which is not safe
// for concurrent use (file_source.h).
class ScoreOrder {
 public:
  // Entries per read of the source in ForEach (64 KiB).
  static constexpr uint32_t kEntriesPerRead = 16 * 1024;

  // No "Sord": no entries.
  ScoreOrder() = default;
  // Over the data of a "Sord" of at least 20 bytes whose entries fill it
  // (the parser checks both).
  explicit ScoreOrder(std::shared_ptr<ChunkSource> data)
      : data_(std::move(data)),
        size_(data_ != nullptr ? static_cast<uint32_t>((data_->size() - kScoreOrderHeaderSize) / 4) : 0) {}

  // The number of entries, from the chunk's size; nothing is read.
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entries first ... first + count - 1 into `out` (replacing its content),
  // with one read of the source. kErrBadParameter for a range past size();
  // the source's result when it fails (out is empty then); kErrOutOfMemory.
  tav::Result Read(uint32_t first, uint32_t count, std::vector<tav::MemberRef>* out) const;
  // Every entry in order, kEntriesPerRead at a time; stops at the first read
  // that fails and returns its result (as Read does), else kOk. What
  // `visit` throws passes through.
  tav::Result ForEach(const std::function<void(const tav::MemberRef&)>& visit) const;

 private:
  // Read for a range already checked, through the caller's buffer; throws
  // std::bad_alloc.
  tav::Result ReadEntries(uint32_t first, uint32_t count, std::vector<uint8_t>& bytes,
                          std::vector<tav::MemberRef>* out) const;

  std::shared_ptr<ChunkSource> data_;
  uint32_t size_ = 0;
};

class Movie {
 public:
  // Its file chunks are given up a file at a time (ReleaseChunks).
  ~Movie() { ReleaseChunks(chunks_); }

  // Builds the model over `chunks` (index = position; index 0 "RIFX", 1
  // "imap" and 2 "mmap" in use) and checks what the host interprets:
  // exactly one "PKCF", "MCsL" and "KEY*", at most one "Sord"; no structure
  // running past its chunk ("Sord": its size alone, at least 20 bytes and
  // whole entries after them; its entries are not read); property kinds 1
  // to 3; each "MCsL" entry naming a "CAS*" of its own, with a number of 1
  // or more that no other library has; each "CAS*" slot naming 0 or a
  // "CASt" that no other slot names; "KEY*" entries of size 12 whose owner
  // is a "CASt" and whose child is an index in use; at most six chunks per
  // owner, none of them twice. The map's own consistency with a file
  // (offsets, sizes, overlaps) is the file reader's to check.
  //
  // kErrBadData with `error` set to one line naming the chunk index and tag
  // at fault ("chunk 5 \"MCsL\": ..."); a failing chunk source's result with
  // such a line; kErrOutOfMemory. *out is null on failure.
  static tav::Result FromChunks(ByteOrder order, std::vector<Chunk> chunks, std::shared_ptr<const Movie>* out,
                                std::string* error);
  // The same, with the bytes of some chunks already at hand (a file reader
  // has the member records it read with their neighbours' headers):
  // `known` fills *bytes for a chunk it holds and returns true; other chunks
  // are read through their sources.
  using KnownBytes = std::function<bool(int32_t index, std::vector<uint8_t>* bytes)>;
  static tav::Result FromChunks(ByteOrder order, std::vector<Chunk> chunks, std::shared_ptr<const Movie>* out,
                                std::string* error, const KnownBytes& known);

  ByteOrder byteOrder() const { return order_; }
  // Every index of the memory map, used or not.
  const std::vector<Chunk>& chunks() const { return chunks_; }
  int32_t chunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  bool InUse(int32_t index) const { return index >= 0 && index < chunkCount() && chunks_[index].used; }
  // Null for an index not in use.
  const Chunk* ChunkAt(int32_t index) const { return InUse(index) ? &chunks_[index] : nullptr; }

  const PropertyList& config() const { return config_; }
  int32_t configIndex() const { return configIndex_; }
  int32_t castListIndex() const { return castListIndex_; }
  int32_t keyTableIndex() const { return keyTableIndex_; }
  int32_t scoreOrderIndex() const { return scoreOrderIndex_; }  // -1 without "Sord"

  // In "MCsL" order.
  const std::vector<CastLib>& castLibs() const { return castLibs_; }
  const CastLib* FindCastLib(int32_t number) const;
  // In cast library order, then member number.
  const std::vector<Member>& members() const { return members_; }
  const Member* FindMember(const tav::MemberRef& ref) const;
  // The member in slot `slot` (member number - 1) of `lib`, one of this
  // movie's libraries; null for an empty slot or one past the end.
  const Member* MemberInSlot(const CastLib& lib, size_t slot) const;
  // The member whose "CASt" is `recordIndex`, null for none: a binary
  // search over the members by record.
  const Member* MemberOfRecord(int32_t recordIndex) const;
  const std::vector<KeyEntry>& keyTable() const { return keyTable_; }
  // Empty without "Sord". A failed read returns only the source's result;
  // a message about it names the chunk scoreOrderIndex().
  const ScoreOrder& scoreOrder() const { return scoreOrder_; }

  // The indices a run over cast library `number` sees, ascending: 0, 1, 2,
  // the library's "CAS*", its members' "CASt" and the chunks they own, and
  // "KEY*", "MCsL" and "PKCF". Empty for an unknown library.
  std::vector<int32_t> CastLibView(int32_t number) const;
  // The member's record as "CASt" bytes in the movie's byte order.
  std::vector<uint8_t> MemberRecordBytes(const Member& member) const;

 private:
  class Parser;
  Movie() = default;
  // The members' spans point into the movie's own arrays.
  Movie(const Movie&) = delete;
  Movie& operator=(const Movie&) = delete;

  ByteOrder order_ = ByteOrder::kBig;
  std::vector<Chunk> chunks_;
  PropertyList config_;
  int32_t configIndex_ = -1;
  int32_t castListIndex_ = -1;
  int32_t keyTableIndex_ = -1;
  int32_t scoreOrderIndex_ = -1;
  std::vector<CastLib> castLibs_;
  // Number -> position in castLibs_: a run looks a library up for every
  // entry of the score order, and a file may hold thousands of both.
  std::unordered_map<int32_t, size_t> castLibByNumber_;
  std::vector<Member> members_;
  // Positions in members_ by record index, when members_ is not in record
  // order already (a file written member by member has it so); empty else.
  std::vector<uint32_t> byRecord_;
  // The entries of the key table that members own, member after member,
  // for the members whose entries are not next to each other in the table;
  // Member::chunks are spans of it or of keyTable_.
  std::vector<KeyEntry> memberChunks_;
  std::vector<KeyEntry> keyTable_;
  // The members' properties that are not empty, packed, in member order;
  // Member::properties point into it.
  std::vector<uint8_t> memberProperties_;
  ScoreOrder scoreOrder_;
};

}  // namespace hostkit
