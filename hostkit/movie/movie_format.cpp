/*
 * Encodes the structures of a movie file into byte vectors and decodes two of its tables. The
 * encoders build on Put32 for byte order and on small helpers for text and padding; the decoders
 * pull fields through a bounds-checked ByteReader and describe a failure in words. LayOutMovieFile
 * joins the pieces: it gives the chunks their offsets, builds both maps from them, then strings
 * the chunks together as the data of chunk 0. The property helpers at the top search lists
 * linearly and ignore ASCII case.
 */
#include "hostkit/movie/movie_format.h"

#include "hostkit/tag_text.h"

namespace hostkit {

namespace {

// Independent of the locale: bytes outside A to Z, including those of UTF-8 sequences, come back
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void PutBytes(std::vector<uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Zero bytes until the size, counted from `start`, is a multiple of 4.
void PadFrom(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
}

// A 32-bit length, then the bytes with no terminator. It adds no padding; the caller pads once at
// the end of the whole record.
void PutText(std::vector<uint8_t>& out, ByteOrder order, std::string_view text) {
  Put32(out, order, static_cast<uint32_t>(text.size()));
  PutBytes(out, text);
}

}  // namespace

bool SamePropertyName(std::string_view a, std::string_view b) {
  // Equal lengths are settled first, because the loop indexes both names by the size of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The result points into `list`, so appending to the list can leave it dangling.
const Property* FindProperty(const PropertyList& list, std::string_view name) {
  for (const Property& p : list) {
    if (SamePropertyName(p.name, name)) return &p;
  }
  return nullptr;
}

std::optional<PropertyView> LookUpProperty(const PropertyList& list, std::string_view name) {
  const Property* p = FindProperty(list, name);
  if (p == nullptr) return std::nullopt;
  return PropertyView{p->name, p->kind, p->integer, p->text};
}

void SetProperty(PropertyList& list, Property property) {
  for (Property& p : list) {
    if (SamePropertyName(p.name, property.name)) {
      // The whole property is replaced, its name's spelling included: setting "WIDTH" over "width"
      // leaves "WIDTH". Later duplicates of the name stay as they are.
      p = std::move(property);
      return;
    }
  }
  list.push_back(std::move(property));
}

void Put32(std::vector<uint8_t>& out, ByteOrder order, uint32_t value) {
  // Most significant byte first: 0x01020304 gives 01 02 03 04, and the little-endian branch
  // appends the same bytes reversed.
  const uint8_t big[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  if (order == ByteOrder::kBig) {
    out.insert(out.end(), big, big + 4);
  } else {
    out.insert(out.end(), {big[3], big[2], big[1], big[0]});
  }
}

// Needs four readable bytes at `b`; ByteReader::Get32 checks that before calling. Each byte is
// widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit.
uint32_t Get32(const uint8_t* b, ByteOrder order) {
  if (order == ByteOrder::kBig) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]);
  }
  return static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[0]);
}

// The integer 16 named "width" takes 4 + 5 bytes for the name, 4 for the kind and 4 for the value,
// 17 in all, padded to 20. The kind and value follow the name directly, so they may be unaligned.
void AppendProperty(std::vector<uint8_t>& out, ByteOrder order, const PropertyView& p) {
  const size_t start = out.size();
  PutText(out, order, p.name);
  Put32(out, order, static_cast<uint32_t>(p.kind));
  if (p.kind == PropertyKind::kInteger) {
    // Negative values are stored as two's complement: -1 becomes FF FF FF FF.
    Put32(out, order, static_cast<uint32_t>(p.integer));
  } else {
    PutText(out, order, p.text);
  }
  PadFrom(out, start);
}

void AppendPropertyList(std::vector<uint8_t>& out, ByteOrder order, const PropertyList& list) {
  Put32(out, order, static_cast<uint32_t>(list.size()));
  for (const Property& p : list) AppendProperty(out, order, PropertyView{p.name, p.kind, p.integer, p.text});
}

std::vector<uint8_t> EncodePropertyList(ByteOrder order, const PropertyList& list) {
  std::vector<uint8_t> out;
  AppendPropertyList(out, order, list);
  return out;
}

std::vector<uint8_t> EncodeCastList(ByteOrder order, const std::vector<CastLibEntry>& libs) {
  std::vector<uint8_t> out;
  Put32(out, order, static_cast<uint32_t>(libs.size()));
  for (const CastLibEntry& lib : libs) {
    // Padding counts from the entry's own start: a library named "ab" takes 12 + 4 + 2 = 18 bytes,
    // padded to 20.
    const size_t start = out.size();
    Put32(out, order, static_cast<uint32_t>(lib.number));
    Put32(out, order, static_cast<uint32_t>(lib.slotsIndex));
    Put32(out, order, static_cast<uint32_t>(lib.version));
    PutText(out, order, lib.name);
    PadFrom(out, start);
  }
  return out;
}

// When the count cannot be read, `libs` keeps its old content; when a later entry fails, it holds
// the entries decoded before that one. Bytes after the last entry are ignored.
bool DecodeCastList(ByteOrder order, const std::vector<uint8_t>& bytes, std::vector<CastLibEntry>* libs,
                    std::string* problem) {
  ByteReader in(bytes, order);
  uint32_t count = 0;
  if (!in.Get32(&count)) {
    *problem = "the library count runs past the end of the chunk";
    return false;
  }
  libs->clear();
  // Entries vary in length, so the count cannot be checked up front. Nothing is reserved from it,
  // and a count that is too large ends at the first entry that runs out of bytes.
  for (uint32_t k = 0; k < count; ++k) {
    const size_t start = in.position();
    uint32_t number = 0, slots = 0, version = 0;
    CastLibEntry lib;
    // The reads short-circuit and must stay in file order. The padding has to be present even
    // after the last entry.
    if (!in.Get32(&number) || !in.Get32(&slots) || !in.Get32(&version) || !in.GetText(&lib.name) ||
        !in.PadFrom(start)) {
      *problem =
          "library entry " + std::to_string(k + 1) + " of " + std::to_string(count) + " runs past the end of the chunk";
      return false;
    }
    lib.number = static_cast<int32_t>(number);
    lib.slotsIndex = static_cast<int32_t>(slots);
    lib.version = static_cast<int32_t>(version);
    libs->push_back(std::move(lib));
  }
  return true;
}

bool DecodeKeyTable(ByteOrder order, const std::vector<uint8_t>& bytes, std::vector<KeyEntry>* entries,
                    std::string* problem) {
  ByteReader in(bytes, order);
  uint32_t entrySize = 0, count = 0;
  if (!in.Get32(&entrySize) || !in.Get32(&count)) {
    *problem = "the table's head runs past the end of the chunk";
    return false;
  }
  if (entrySize != kKeyEntrySize) {
    *problem = "entry size " + std::to_string(entrySize) + ", not " + std::to_string(kKeyEntrySize);
    return false;
  }
  // The product is taken in 64 bits: 357913942 entries of 12 bytes are 4294967304, which would
  // wrap to 8 in 32 bits and pass. The check also bounds the reserve below, and a failure here
  // leaves `entries` untouched.
  if (static_cast<uint64_t>(count) * kKeyEntrySize > in.remaining()) {
    *problem = std::to_string(count) + " entries run past the end of the chunk";
    return false;
  }
  entries->clear();
  entries->reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t child = 0, owner = 0, tag = 0;
    // The results of these reads can be ignored because the size check above covers all `count`
    // entries.
    in.Get32(&child);
    in.Get32(&owner);
    in.Get32(&tag);
    entries->push_back(KeyEntry{static_cast<int32_t>(child), static_cast<int32_t>(owner), tag});
  }
  return true;
}

// No count is stored, so the number of slots is the chunk's size divided by 4.
std::vector<uint8_t> EncodeCastSlots(ByteOrder order, const std::vector<int32_t>& slots) {
  std::vector<uint8_t> out;
  out.reserve(slots.size() * 4);
  for (const int32_t slot : slots) Put32(out, order, static_cast<uint32_t>(slot));
  return out;
}

std::vector<uint8_t> EncodeMemberRecord(ByteOrder order, uint32_t type, const PropertyList& properties) {
  std::vector<uint8_t> out;
  Put32(out, order, type);
  AppendPropertyList(out, order, properties);
  return out;
}

std::vector<uint8_t> EncodeKeyTable(ByteOrder order, const std::vector<KeyEntry>& entries) {
  std::vector<uint8_t> out;
  out.reserve(KeyTableSize(entries.size()));
  Put32(out, order, kKeyEntrySize);
  Put32(out, order, static_cast<uint32_t>(entries.size()));
  for (const KeyEntry& e : entries) {
    Put32(out, order, static_cast<uint32_t>(e.child));
    Put32(out, order, static_cast<uint32_t>(e.owner));
    Put32(out, order, e.tag);
  }
  return out;
}

// Takes no byte order, as these numbers are big-endian in every file: library 1, member 300
// becomes 00 01 01 2C. On an error `out` is left with the header and the entries before the bad
// one.
tav::Result EncodeScoreOrder(const std::vector<tav::MemberRef>& order, std::vector<uint8_t>* out) {
  out->assign(kScoreOrderHeaderSize, 0);
  for (const tav::MemberRef& m : order) {
    if (m.castLibNumber < 0 || m.castLibNumber > 0xFFFF || m.memberNumber < 0 || m.memberNumber > 0xFFFF) {
      return tav::kErrBadParameter;
    }
    out->insert(out->end(), {static_cast<uint8_t>(m.castLibNumber >> 8), static_cast<uint8_t>(m.castLibNumber),
                             static_cast<uint8_t>(m.memberNumber >> 8), static_cast<uint8_t>(m.memberNumber)});
  }
  return tav::kOk;
}

std::vector<uint8_t> EncodeIndexMap(ByteOrder order, uint32_t memoryMapOffset) {
  std::vector<uint8_t> out;
  Put32(out, order, kIndexMapVersion);
  Put32(out, order, memoryMapOffset);
  Put32(out, order, kFileVersion);
  // The three integers fill 12 bytes; resizing to 24 appends the 12 zero bytes.
  out.resize(kIndexMapSize, 0);
  return out;
}

void EncodeMapEntry(ByteOrder order, const MemoryMapEntry& e, uint8_t* out) {
  const uint32_t fields[] = {e.tag, e.size, e.offset, e.flags};
  for (const uint32_t v : fields) {
    // Big-endian shifts by 24, 16, 8, 0 and little-endian by 0, 8, 16, 24. `out` needs room for 16
    // bytes.
    for (int k = 0; k < 4; ++k) *out++ = static_cast<uint8_t>(v >> (order == ByteOrder::kBig ? 24 - 8 * k : 8 * k));
  }
}

std::vector<uint8_t> EncodeMemoryMap(ByteOrder order, const std::vector<MemoryMapEntry>& entries) {
  std::vector<uint8_t> out;
  Put32(out, order, kMemoryMapEntrySize);
  Put32(out, order, static_cast<uint32_t>(entries.size()));
  // The resize comes before data() is taken, because growing the vector may move its storage.
  // Entry i then lands at 8 + 16 * i.
  out.resize(MemoryMapSize(entries.size()));
  uint8_t* at = out.data() + 8;
  for (const MemoryMapEntry& e : entries) {
    EncodeMapEntry(order, e, at);
    at += kMemoryMapEntrySize;
  }
  return out;
}

void FixedMapEntries(uint64_t fileSize, uint64_t entries, MemoryMapEntry out[3]) {
  // The length leaves out the tag and the length field themselves, so `fileSize` must be at least
  // 8.
  out[0] = MemoryMapEntry{kTagFileHeader, static_cast<uint32_t>(fileSize - 8), 0, 0};
  out[1] = MemoryMapEntry{kTagIndexMap, kIndexMapSize, kIndexMapOffset, 0};
  out[2] = MemoryMapEntry{kTagMemoryMap, static_cast<uint32_t>(MemoryMapSize(entries)), kMemoryMapOffset, 0};
}

// Yields 60 bytes: 12 of file header, 32 of "imap" with its chunk header, 8 of chunk header for
// "mmap", and 8 for entry size and count. MovieWriter::WriteHead puts the three fixed entries
// right after them.
std::vector<uint8_t> EncodeFileHead(ByteOrder order, uint64_t fileSize, uint64_t entries) {
  std::vector<uint8_t> out;
  Put32(out, order, kTagFileHeader);
  Put32(out, order, static_cast<uint32_t>(fileSize - 8));
  Put32(out, order, kTagFormType);
  Put32(out, order, kTagIndexMap);
  Put32(out, order, kIndexMapSize);
  const std::vector<uint8_t> imap = EncodeIndexMap(order, kMemoryMapOffset);
  out.insert(out.end(), imap.begin(), imap.end());
  Put32(out, order, kTagMemoryMap);
  Put32(out, order, static_cast<uint32_t>(MemoryMapSize(entries)));
  Put32(out, order, kMemoryMapEntrySize);
  Put32(out, order, static_cast<uint32_t>(entries));
  return out;
}

tav::Result LayOutMovieFile(ByteOrder order, std::vector<Chunk>* chunks, std::string* error) {
  const auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return tav::kErrBadParameter;
  };
  // FixedMapEntries below writes three entries, so the list must have them before `count` is
  // taken.
  if (chunks->size() < 3) chunks->resize(3);
  if (chunks->size() > INT32_MAX) return fail("a movie holds at most 2^31 - 1 chunk indices");
  const uint64_t count = chunks->size();

  // Offsets in index order after the map; unused indices take no room.
  std::vector<MemoryMapEntry> entries(count);
  // The map's own size depends on the number of indices, used or not: 4 indices make 72 bytes of
  // map data, and the chunks start at 44 + 80 = 124.
  uint64_t at = FirstChunkOffset(count);
  for (uint64_t i = 3; i < count; ++i) {
    const Chunk& c = (*chunks)[i];
    if (!c.used) {
      // An unused index still gets an entry, so the indices after it keep their places in the map.
      entries[i] = MemoryMapEntry{kTagFree, 0, 0, kMemoryMapFlagUnused};
      continue;
    }
    // Tested before the offset is narrowed to 32 bits, which would otherwise wrap silently.
    if (at > kMaxFileSize) return fail("chunk " + std::to_string(i) + " " + TagText(c.tag) + " starts past 4 GiB");
    entries[i] = MemoryMapEntry{c.tag, c.size(), static_cast<uint32_t>(at), 0};
    // The span covers header and padding: 5 data bytes take 8 + 5 + 1 = 14.
    at += ChunkSpan(c.size());
  }
  // `at` is now the whole file's size. Failing here or earlier leaves the chunks as they were,
  // apart from growth to three.
  if (at > kMaxFileSize) return fail("the movie file would pass 4 GiB");
  FixedMapEntries(at, count, entries.data());

  (*chunks)[1] = Chunk::Of(kTagIndexMap, EncodeIndexMap(order, kMemoryMapOffset));
  (*chunks)[2] = Chunk::Of(kTagMemoryMap, EncodeMemoryMap(order, entries));

  auto image = std::make_shared<ConcatSource>();
  std::vector<uint8_t> header;
  Put32(header, order, kTagFormType);
  // This walk must visit the same chunks in the same order as the offset loop above, or the map
  // would point at the wrong bytes. It starts at 1 because index 0 is the image being built.
  for (uint64_t i = 1; i < count; ++i) {
    const Chunk& c = (*chunks)[i];
    if (!c.used) continue;
    Put32(header, order, c.tag);
    Put32(header, order, c.size());
    image->AppendBytes(header.data(), static_cast<uint32_t>(header.size()));
    image->AppendSource(c.source());
    header.clear();
    // The padding byte is held in `header` and goes out in front of the next chunk's tag and size,
    // making that piece 9 bytes instead of 8.
    if ((c.size() & 1) != 0) header.push_back(0);
  }
  // Flushes what is still held: the last chunk's padding byte, or nothing when its size was even.
  image->AppendBytes(header.data(), static_cast<uint32_t>(header.size()));
  (*chunks)[0] = Chunk::Of(kTagFileHeader, std::move(image));
  return tav::kOk;
}

}  // namespace hostkit
