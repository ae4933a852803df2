// The structures of the host's movie file and their encodings: byte order,
// the tags the host interprets, property lists, cast library list, member
// slots, member records, key table, score order, "imap" and "mmap", and the
// layout of a whole file. The parser (movie.h) reads what these write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "module/host/tav_types.h"

namespace hostkit {

// Every integer and tag of a movie file is stored in the file's byte order,
// except the entries of "Sord", which are always big-endian.
enum class ByteOrder : uint8_t { kBig, kLittle };

inline constexpr tav::Tag kTagFileHeader = tav::MakeTag("RIFX");  // "XFIR" as bytes of a little-endian file
inline constexpr tav::Tag kTagFormType = tav::MakeTag("PKMV");
inline constexpr tav::Tag kTagIndexMap = tav::MakeTag("imap");
inline constexpr tav::Tag kTagMemoryMap = tav::MakeTag("mmap");
inline constexpr tav::Tag kTagFree = tav::MakeTag("free");
inline constexpr tav::Tag kTagConfig = tav::MakeTag("PKCF");
inline constexpr tav::Tag kTagCastList = tav::MakeTag("MCsL");
inline constexpr tav::Tag kTagCastSlots = tav::MakeTag("CAS*");
inline constexpr tav::Tag kTagMemberRecord = tav::MakeTag("CASt");
inline constexpr tav::Tag kTagKeyTable = tav::MakeTag("KEY*");
inline constexpr tav::Tag kTagScoreOrder = tav::MakeTag("Sord");

// The fixed indices of the memory map.
inline constexpr int32_t kIndexFileHeader = 0;
inline constexpr int32_t kIndexIndexMap = 1;
inline constexpr int32_t kIndexMemoryMap = 2;

inline constexpr uint32_t kIndexMapSize = 24;
inline constexpr uint32_t kIndexMapVersion = 1;
inline constexpr uint32_t kFileVersion = 0x0100;
inline constexpr uint32_t kMemoryMapEntrySize = 16;
inline constexpr uint32_t kMemoryMapFlagUnused = 1;

// The layout every movie file has, whoever writes or reads it: a 12-byte
// header (magic, length, form type), "imap" right after it, "mmap" right
// after that, then the chunks, each an 8-byte header (tag, size) and its
// data with a zero byte after odd data. Offsets and sizes are 32-bit.
inline constexpr uint32_t kFileHeaderSize = 12;
inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint32_t kIndexMapOffset = kFileHeaderSize;
inline constexpr uint32_t kMemoryMapOffset = kIndexMapOffset + kChunkHeaderSize + kIndexMapSize;
inline constexpr uint64_t kMaxFileSize = UINT32_MAX;
// The data of "mmap" for `entries` entries: entry size, count, the entries.
inline constexpr uint64_t MemoryMapSize(uint64_t entries) { return 8 + entries * kMemoryMapEntrySize; }
// The bytes a chunk of `size` data bytes takes in the file.
inline constexpr uint64_t ChunkSpan(uint64_t size) { return kChunkHeaderSize + size + (size & 1); }
// Where the chunks start for a map of `entries` entries.
inline constexpr uint64_t FirstChunkOffset(uint64_t entries) {
  return kMemoryMapOffset + ChunkSpan(MemoryMapSize(entries));
}
inline constexpr uint32_t kKeyEntrySize = 12;
inline constexpr uint32_t kScoreOrderHeaderSize = 20;

// The host's member types.
enum class MemberType : uint32_t { kBitmap = 1, kSound = 2, kText = 3, kScript = 4, kOther = 5 };

enum class PropertyKind : uint32_t { kInteger = 1, kSymbol = 2, kString = 3 };

// The value of a symbol property and of a string property, so that a list
// reads {{"width", 16}, {"imageCompression", Sym{"Jpeg"}}, {"name", Str{"logo"}}}.
struct Sym {
  std::string name;
};
struct Str {
  std::string text;
};

struct Property {
  std::string name;
  PropertyKind kind = PropertyKind::kInteger;
  int32_t integer = 0;  // kInteger
  std::string text;     // kSymbol: the symbol's name; kString: the text

  Property() = default;
  Property(std::string n, int32_t value) : name(std::move(n)), integer(value) {}
  Property(std::string n, Sym value) : name(std::move(n)), kind(PropertyKind::kSymbol), text(std::move(value.name)) {}
  Property(std::string n, Str value) : name(std::move(n)), kind(PropertyKind::kString), text(std::move(value.text)) {}
  bool operator==(const Property&) const = default;
};
using PropertyList = std::vector<Property>;

// A property read where it is held (a movie's packed member properties):
// its name and text point into that storage and live as long as it does.
struct PropertyView {
  std::string_view name;
  PropertyKind kind = PropertyKind::kInteger;
  int32_t integer = 0;    // kInteger
  std::string_view text;  // kSymbol: the symbol's name; kString: the text

  Property ToProperty() const {
    Property p;
    p.name = std::string(name);
    p.kind = kind;
    p.integer = integer;
    p.text = std::string(text);
    return p;
  }
  bool operator==(const Property& p) const {
    return name == p.name && kind == p.kind && integer == p.integer && text == p.text;
  }
};

// Property names compare ignoring ASCII case, as the host's symbols do.
bool SamePropertyName(std::string_view a, std::string_view b);
// The first property named `name`; null when there is none.
const Property* FindProperty(const PropertyList& list, std::string_view name);
// The first property named `name`, as a view into `list`; none when absent.
std::optional<PropertyView> LookUpProperty(const PropertyList& list, std::string_view name);
// Sets `property` in `list`, in place of one of the same name or at the end.
void SetProperty(PropertyList& list, Property property);

// One library of "MCsL".
struct CastLibEntry {
  int32_t number = 0;      // 1, 2, ...; unique
  int32_t slotsIndex = 0;  // the chunk index of its "CAS*"
  int32_t version = 0;
  std::string name;
  bool operator==(const CastLibEntry&) const = default;
};

// One entry of "KEY*": `child` is owned by the member whose "CASt" is
// `owner`; `tag` is the child's tag.
struct KeyEntry {
  int32_t child = 0;
  int32_t owner = 0;
  tav::Tag tag = 0;
  bool operator==(const KeyEntry&) const = default;
};

// One entry of "mmap".
struct MemoryMapEntry {
  tav::Tag tag = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t flags = 0;
};

// Ordered 32-bit integers.
void Put32(std::vector<uint8_t>& out, ByteOrder order, uint32_t value);
uint32_t Get32(const uint8_t* bytes, ByteOrder order);

// Reads ordered integers and texts from a chunk's bytes; every read says
// whether the bytes were there.
class ByteReader {
 public:
  ByteReader(const std::vector<uint8_t>& bytes, ByteOrder order) : bytes_(bytes), order_(order) {}

  size_t position() const { return at_; }
  size_t remaining() const { return bytes_.size() - at_; }

  bool Get32(uint32_t* value) {
    if (remaining() < 4) return false;
    *value = hostkit::Get32(bytes_.data() + at_, order_);
    at_ += 4;
    return true;
  }
  bool GetText(std::string* text) {
    uint32_t length = 0;
    if (!Get32(&length) || remaining() < length) return false;
    text->assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }
  // Steps over the zero bytes that bring the bytes since `start` to a
  // multiple of 4.
  bool PadFrom(size_t start) {
    const size_t pad = (4 - (at_ - start) % 4) % 4;
    if (remaining() < pad) return false;
    at_ += pad;
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  ByteOrder order_;
  size_t at_ = 0;
};

// Decodings of the two tables a file's other structures refer to, structure
// only: what the entries name is the parser's to check. False with
// `problem` saying which entry runs past the end of the chunk.
bool DecodeCastList(ByteOrder order, const std::vector<uint8_t>& bytes, std::vector<CastLibEntry>* libs,
                    std::string* problem);
bool DecodeKeyTable(ByteOrder order, const std::vector<uint8_t>& bytes, std::vector<KeyEntry>* entries,
                    std::string* problem);

// Encodings, each as the chunk's whole data. These throw std::bad_alloc when
// memory runs out.
//
// Property list: count, then per property: name length, name, kind, value
// (an integer; or a length and the bytes), zero bytes up to a multiple of 4.
void AppendPropertyList(std::vector<uint8_t>& out, ByteOrder order, const PropertyList& list);
// One property of such a list (after its count).
void AppendProperty(std::vector<uint8_t>& out, ByteOrder order, const PropertyView& p);
std::vector<uint8_t> EncodePropertyList(ByteOrder order, const PropertyList& list);
// "MCsL": count, then per library: number, "CAS*" index, version, name
// length, name, zero bytes up to a multiple of 4.
std::vector<uint8_t> EncodeCastList(ByteOrder order, const std::vector<CastLibEntry>& libs);
// "CAS*": one "CASt" index per slot, 0 for an empty slot.
std::vector<uint8_t> EncodeCastSlots(ByteOrder order, const std::vector<int32_t>& slots);
// "CASt": member type, then the property list.
std::vector<uint8_t> EncodeMemberRecord(ByteOrder order, uint32_t type, const PropertyList& properties);
// "KEY*": entry size 12, count, then (child, owner, tag) per entry.
std::vector<uint8_t> EncodeKeyTable(ByteOrder order, const std::vector<KeyEntry>& entries);
inline uint64_t KeyTableSize(size_t entries) { return 8 + static_cast<uint64_t>(entries) * kKeyEntrySize; }
// "Sord": 20 zero bytes, then (cast library, member) as 16-bit big-endian
// numbers. kErrBadParameter for a number outside 0 ... 65535.
tav::Result EncodeScoreOrder(const std::vector<tav::MemberRef>& order, std::vector<uint8_t>* out);
// "imap": version 1, the offset of "mmap", the file version, 12 zero bytes.
std::vector<uint8_t> EncodeIndexMap(ByteOrder order, uint32_t memoryMapOffset);
// "mmap": entry size 16, count, then (tag, size, offset, flags) per entry.
std::vector<uint8_t> EncodeMemoryMap(ByteOrder order, const std::vector<MemoryMapEntry>& entries);
// One entry of "mmap" as its 16 bytes.
void EncodeMapEntry(ByteOrder order, const MemoryMapEntry& e, uint8_t* out);
// The first three entries of a file of `fileSize` bytes with a map of
// `entries` entries: the header, "imap" and "mmap" themselves.
void FixedMapEntries(uint64_t fileSize, uint64_t entries, MemoryMapEntry out[3]);
// The file's first bytes up to the map's entries: header, "imap", and the
// head of "mmap" (its chunk header, entry size and count).
std::vector<uint8_t> EncodeFileHead(ByteOrder order, uint64_t fileSize, uint64_t entries);

// Lays out a movie file over `chunks`, whose indices from 3 on are final:
// fills index 1 ("imap") and 2 ("mmap") and makes index 0 ("RIFX") the file
// after its first 8 bytes (form type, then every chunk in use in index
// order: tag, size, data, a zero byte after odd data). Reading index 0's data
// behind "RIFX" and its size therefore gives the whole file. The list grows
// to 3 entries when shorter. kErrBadParameter with `error` set when the file
// would pass 4 GiB.
tav::Result LayOutMovieFile(ByteOrder order, std::vector<Chunk>* chunks, std::string* error);

}  // namespace hostkit
