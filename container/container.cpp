#include "container/container.h"

#include <algorithm>

#include "container/wire.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/files/file_source.h"
#include "hostkit/registry/id_text.h"
#include "hostkit/tag_text.h"
#include "module/host/compressors.h"

namespace container {

namespace {

constexpr tav::Tag kTagBigEndian = tav::MakeTag("RIFX");
constexpr tav::Tag kTagVersion = tav::MakeTag("Fver");
constexpr tav::Tag kTagCompressors = tav::MakeTag("Fcdr");
constexpr tav::Tag kTagMap = tav::MakeTag("ABMP");
constexpr tav::Tag kTagEnd = tav::MakeTag("FGEI");
constexpr uint64_t kOuterHeaderSize = 12;
// A header section is a few bytes per chunk; anything larger is damage, and
// is refused before it is read into memory.
constexpr uint64_t kMaxSectionLength = 256u << 20;
// The compressor table holds at most 32767 entries of 16 bytes and a name
// of at most 256 bytes.
constexpr uint64_t kMaxCompressorTable = 2 + 32767ull * (16 + 256);
// The smallest map entry: five one-byte integers and a tag.
constexpr size_t kMinMapEntry = 9;

std::string Hex(uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const int d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      s += digits[d];
      started = true;
    }
  }
  return s;
}

std::string N(uint64_t v) { return std::to_string(v); }

}  // namespace

CompressorKind KindOf(const tav::TavId& id) {
  if (tav::SameId(id, tav::kNullCompressorId)) return CompressorKind::kStored;
  if (tav::SameId(id, tav::kStandardCompressorId) || tav::SameId(id, hostkit::kDeflateCompressorId)) {
    return CompressorKind::kZlib;
  }
  return CompressorKind::kUnknown;
}

const char* PlacementName(Placement placement) {
  switch (placement) {
    case Placement::kDataArea:
      return "data area";
    case Placement::kSegment:
      return "initial load segment";
    case Placement::kNotWritten:
      return "not written";
  }
  return "?";
}

std::string ChunkName(int32_t index, tav::Tag tag) {
  return "chunk " + std::to_string(index) + " (" + hostkit::TagText(tag) + ")";
}

Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&&) noexcept = default;
Container::~Container() = default;

uint64_t Container::size() const { return source_ ? source_->size() : 0; }

Status Container::Open(std::shared_ptr<hostkit::ByteSource> source, Container* out) {
  *out = Container();
  Container c;
  c.source_ = std::move(source);
  if (Status s = c.ReadHeader(); !s) return s;
  *out = std::move(c);
  return Status::Ok();
}

Status Container::OpenFile(const std::string& path, Container* out) {
  *out = Container();
  std::shared_ptr<hostkit::FileSource> file;
  std::string error;
  if (const tav::Result r = hostkit::FileSource::Open(path, &file, &error); r != tav::kOk) return Status{r, error};
  return Open(std::move(file), out);
}

Status Container::OpenBytes(std::vector<uint8_t> bytes, Container* out) {
  return Open(std::make_shared<hostkit::MemorySource>(std::move(bytes)), out);
}

const MapEntry* Container::Find(int32_t index) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                   [](const MapEntry& e, int32_t i) { return e.index < i; });
  return it != entries_.end() && it->index == index ? &*it : nullptr;
}

Status Container::ReadHeader() {
  const uint64_t total = source_->size();
  if (total < kOuterHeaderSize) {
    return Status::BadData("outer header: the container has " + N(total) + " bytes, fewer than its 12-byte header");
  }
  uint8_t head[kOuterHeaderSize];
  if (Status s = ReadRange(*source_, 0, head, sizeof head); !s) return s.In("outer header");
  const tav::Tag magic = TagFromBytes(head, true);
  if (magic == kTagBigEndian) {
    header_.bigEndian = true;
  } else if (TagFromBytes(head, false) == kTagBigEndian) {
    header_.bigEndian = false;
  } else {
    return Status::BadData("outer header: magic " + hostkit::TagText(magic) + " is neither \"RIFX\" nor \"XFIR\"");
  }
  header_.length = TagFromBytes(head + 4, header_.bigEndian);
  if (static_cast<uint64_t>(header_.length) + 8 != total) {
    return Status::BadData("outer header: length field " + N(header_.length) + " disagrees with the container's " +
                           N(total) + " bytes (expected " + N(total - 8) + ")");
  }
  header_.formType = TagFromBytes(head + 8, header_.bigEndian);
  if (header_.formType != kFormMovie && header_.formType != kFormCastLibrary) {
    return Status::BadData("outer header: form type " + hostkit::TagText(header_.formType) +
                           " is neither \"FGDM\" nor \"FGDC\"");
  }

  uint64_t position = kOuterHeaderSize;
  std::vector<uint8_t> version, table, map, end;
  if (Status s = ReadSection(&position, kTagVersion, &version); !s) return s;
  if (Status s = ReadSection(&position, kTagCompressors, &table); !s) return s;
  if (Status s = ReadSection(&position, kTagMap, &map); !s) return s;
  if (Status s = ReadSection(&position, kTagEnd, &end); !s) return s;
  if (!end.empty()) return Status::BadData("FGEI: length " + N(end.size()) + ", expected 0");
  header_.dataStart = position;

  ByteReader r(version, header_.bigEndian);
  uint8_t textLength = 0;
  std::span<const uint8_t> text;
  Status s = r.VarInt("format version", &header_.formatVersion);
  if (s && header_.formatVersion != kFormatVersion) {
    s = Status::BadData("format version " + Hex(header_.formatVersion) + ", this reader knows " + Hex(kFormatVersion));
  }
  if (s) s = r.VarInt("sourceVersionA", &header_.sourceVersionA);
  if (s) s = r.VarInt("sourceVersionB", &header_.sourceVersionB);
  if (s) s = r.U8("text length", &textLength);
  if (s) s = r.Bytes("version text", textLength, &text);
  if (s && !r.atEnd()) s = Status::BadData(N(r.remaining()) + " bytes follow the version text");
  if (!s) return s.In("Fver");
  header_.versionText.assign(text.begin(), text.end());

  if (Status t = ReadCompressorTable(table); !t) return t.In("Fcdr");
  return ReadMap(map);
}

Status Container::ReadSection(uint64_t* position, tav::Tag expected, std::vector<uint8_t>* body) {
  const std::string name = hostkit::TagChars(expected);
  const uint64_t total = source_->size();
  const uint64_t start = *position;
  // A tag and a length of at most 5 bytes, or what is left of the container.
  uint8_t head[9];
  const size_t headLength = static_cast<size_t>(std::min<uint64_t>(sizeof head, total - start));
  if (headLength < 5) {
    return Status::BadData(name + ": the container ends at " + N(total) + ", before the section's tag and length");
  }
  if (Status s = ReadRange(*source_, start, head, headLength); !s) return s.In(name);
  const tav::Tag tag = TagFromBytes(head, header_.bigEndian);
  if (tag != expected) {
    return Status::BadData(name + ": expected at offset " + N(start) + ", found " + hostkit::TagText(tag) +
                           " (sections are \"Fver\", \"Fcdr\", \"ABMP\", \"FGEI\", in that order)");
  }
  ByteReader r(std::span<const uint8_t>(head + 4, headLength - 4), header_.bigEndian);
  uint32_t length = 0;
  if (Status s = r.VarInt("section length", &length); !s) return s.In(name);
  const uint64_t bodyOffset = start + 4 + r.position();
  if (length > total - bodyOffset) {
    return Status::BadData(name + ": body of " + N(length) + " bytes at " + N(bodyOffset) +
                           " runs past the end of the container (" + N(total - bodyOffset) + " bytes left)");
  }
  if (length > kMaxSectionLength) {
    return Status::BadData(name + ": body of " + N(length) + " bytes is larger than any header section can be");
  }
  body->resize(length);
  if (Status s = ReadRange(*source_, bodyOffset, body->data(), length); !s) return s.In(name);
  sections_.push_back(SectionInfo{expected, start, bodyOffset, length});
  *position = bodyOffset + length;
  return Status::Ok();
}

Status Container::ReadCompressorTable(std::span<const uint8_t> compressed) {
  std::vector<uint8_t> table;
  if (Status s = InflateUnsized(compressed, kMaxCompressorTable, &table); !s) return s;
  ByteReader r(table, header_.bigEndian);
  uint16_t rawCount = 0;
  if (Status s = r.U16("count", &rawCount); !s) return s;
  const auto count = static_cast<int16_t>(rawCount);
  if (count < 0) return Status::BadData("count " + N(rawCount) + " is negative as a signed 16-bit number");
  if (static_cast<size_t>(count) * 16 > r.remaining()) {
    return Status::BadData("count " + N(count) + " needs " + N(count * 16ull) +
                           " bytes of identifiers, the table has " + N(r.remaining()));
  }
  compressors_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    tav::TavId& id = compressors_[static_cast<size_t>(i)].id;
    std::span<const uint8_t> tail;
    Status s = r.U32("identifier", &id.data1);
    if (s) s = r.U16("identifier", &id.data2);
    if (s) s = r.U16("identifier", &id.data3);
    if (s) s = r.Bytes("identifier", 8, &tail);
    if (!s) return s;
    std::copy(tail.begin(), tail.end(), id.data4);
  }
  for (int i = 0; i < count; ++i) {
    std::string& name = compressors_[static_cast<size_t>(i)].name;
    for (;;) {
      uint8_t c = 0;
      if (!r.U8("name", &c)) return Status::BadData("name of compressor " + N(i) + " has no terminating NUL");
      if (c == 0) break;
      name += static_cast<char>(c);
    }
  }
  // The empty table carries 16 spare bytes where the first identifier goes.
  const size_t spare = count == 0 ? 16 : 0;
  if (r.remaining() != 0 && r.remaining() != spare) {
    return Status::BadData(N(r.remaining()) + " bytes follow the last name");
  }
  return Status::Ok();
}

Status Container::ReadMap(std::span<const uint8_t> body) {
  ByteReader r(body, header_.bigEndian);
  uint32_t index = 0;
  if (Status s = r.VarInt("compressor index", &index); !s) return s.In("ABMP");
  if (Status s = r.VarInt("uncompressed length", &header_.mapBodyLength); !s) return s.In("ABMP");
  header_.mapCompressorIndex = static_cast<int32_t>(index);
  const std::span<const uint8_t> packed = body.subspan(r.position());
  if (header_.mapCompressorIndex < 0 || static_cast<size_t>(header_.mapCompressorIndex) >= compressors_.size()) {
    return Status::BadData("ABMP: map compressed by compressor index " + std::to_string(header_.mapCompressorIndex) +
                           ", the table has " + N(compressors_.size()));
  }
  const Compressor& compressor = compressors_[static_cast<size_t>(header_.mapCompressorIndex)];
  std::vector<uint8_t> expanded;
  switch (KindOf(compressor.id)) {
    case CompressorKind::kStored:
      if (packed.size() != header_.mapBodyLength) {
        return Status::BadData("ABMP: stored map body has " + N(packed.size()) + " bytes, " + N(header_.mapBodyLength) +
                               " recorded");
      }
      expanded.assign(packed.begin(), packed.end());
      break;
    case CompressorKind::kZlib: {
      hostkit::SpanSource in(packed);
      if (Status s = InflateRange(in, 0, packed.size(), header_.mapBodyLength, &expanded); !s) return s.In("ABMP");
      break;
    }
    case CompressorKind::kUnknown:
      return Status::BadData("ABMP: map compressed by unknown compressor " + hostkit::IdText(compressor.id) + " (\"" +
                             compressor.name + "\")");
  }

  ByteReader m(expanded, header_.bigEndian);
  uint32_t version = 0, last = 0, count = 0;
  Status s = m.VarInt("version word", &version);
  if (s) s = m.VarInt("last index", &last);
  if (s) s = m.VarInt("entry count", &count);
  if (!s) return s.In("ABMP");
  if (version != header_.sourceVersionA) {
    return Status::BadData("ABMP: version word " + Hex(version) + " differs from Fver's " +
                           Hex(header_.sourceVersionA));
  }
  header_.lastIndex = static_cast<int32_t>(last);
  if (count > m.remaining() / kMinMapEntry) {
    return Status::BadData("ABMP: entry count " + N(count) + " needs more bytes than the map body's " +
                           N(m.remaining()) + " left");
  }
  const uint64_t dataSize = source_->size() - header_.dataStart;
  entries_.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t idx = 0, offset = 0, packedSize = 0, size = 0, comp = 0;
    tav::Tag tag = 0;
    s = m.VarInt("index", &idx);
    if (s) s = m.VarInt("offset", &offset);
    if (s) s = m.VarInt("compressedSize", &packedSize);
    if (s) s = m.VarInt("uncompressedSize", &size);
    if (s) s = m.VarInt("compressorIndex", &comp);
    if (s) s = m.Tag("tag", &tag);
    if (!s) return s.In("ABMP: entry " + N(k));
    const MapEntry e{
        static_cast<int32_t>(idx), static_cast<int32_t>(offset), packedSize, size, static_cast<int32_t>(comp), tag};
    const std::string name = "ABMP: " + ChunkName(e.index, e.tag);
    if (e.index < 0) return Status::BadData(name + ": negative index");
    if (!entries_.empty() && e.index <= entries_.back().index) {
      return Status::BadData(name + ": listed after chunk " + std::to_string(entries_.back().index) +
                             " (indices must ascend)");
    }
    if (e.offset < -1) return Status::BadData(name + ": offset " + std::to_string(e.offset));
    if (e.offset == -1) {
      if (e.compressedSize != e.uncompressedSize) {
        return Status::BadData(name + ": not in the data area, but its sizes differ (" + N(e.compressedSize) + " and " +
                               N(e.uncompressedSize) + ")");
      }
    } else {
      if (e.compressorIndex < 0 || static_cast<size_t>(e.compressorIndex) >= compressors_.size()) {
        return Status::BadData(name + ": compressor index " + std::to_string(e.compressorIndex) + ", the table has " +
                               N(compressors_.size()));
      }
      if (static_cast<uint64_t>(e.offset) + e.compressedSize > dataSize) {
        return Status::BadData(name + ": offset " + N(static_cast<uint32_t>(e.offset)) + " + " + N(e.compressedSize) +
                               " bytes runs past the data area (" + N(dataSize) + " bytes)");
      }
      if (KindOf(compressors_[static_cast<size_t>(e.compressorIndex)].id) == CompressorKind::kStored &&
          e.compressedSize != e.uncompressedSize) {
        return Status::BadData(name + ": stored as is, but its sizes differ (" + N(e.compressedSize) + " and " +
                               N(e.uncompressedSize) + ")");
      }
    }
    entries_.push_back(e);
  }
  if (!m.atEnd()) return Status::BadData("ABMP: " + N(m.remaining()) + " bytes follow the last entry");
  const int32_t highest = entries_.empty() ? -1 : entries_.back().index;
  if (header_.lastIndex != highest) {
    return Status::BadData("ABMP: last index " + std::to_string(header_.lastIndex) + ", but the highest listed is " +
                           std::to_string(highest));
  }
  return Status::Ok();
}

Status Container::ExpandStored(const MapEntry& e, std::vector<uint8_t>* bytes) {
  const Compressor& compressor = compressors_[static_cast<size_t>(e.compressorIndex)];
  const uint64_t at = header_.dataStart + static_cast<uint32_t>(e.offset);
  Status s;
  switch (KindOf(compressor.id)) {
    case CompressorKind::kStored:
      bytes->resize(e.compressedSize);
      s = ReadRange(*source_, at, bytes->data(), e.compressedSize);
      break;
    case CompressorKind::kZlib:
      s = InflateRange(*source_, at, e.compressedSize, e.uncompressedSize, bytes);
      break;
    case CompressorKind::kUnknown:
      s = Status::BadData("compressor " + hostkit::IdText(compressor.id) + " (\"" + compressor.name +
                          "\") is unknown to this reader");
      break;
  }
  if (!s) bytes->clear();
  return s.In(ChunkName(e.index, e.tag));
}

const Container::Piece* Container::FindPiece(int32_t index) const {
  const auto it =
      std::lower_bound(pieces_.begin(), pieces_.end(), index, [](const Piece& p, int32_t i) { return p.index < i; });
  return it != pieces_.end() && it->index == index ? &*it : nullptr;
}

Status Container::LoadSegment() {
  if (segmentLoaded_) return segmentStatus_;
  segmentLoaded_ = true;
  segmentStatus_ = [this]() -> Status {
    const MapEntry* e = Find(kSegmentIndex);
    if (e == nullptr) return Status::Ok();  // no segment: nothing can be in it
    const std::string name = ChunkName(e->index, e->tag);
    if (e->tag != kTagSegment) return Status::BadData(name + ": map entry 2 is not the initial load segment \"ILS \"");
    if (e->offset < 0) return Status::BadData(name + ": the initial load segment is not in the data area");
    if (Status s = ExpandStored(*e, &segment_); !s) return s;
    ByteReader r(segment_, header_.bigEndian);
    while (!r.atEnd()) {
      const size_t at = r.position();
      uint32_t raw = 0;
      if (Status s = r.VarInt("index", &raw); !s) return s.In(name + ": walk at byte " + N(at));
      const auto index = static_cast<int32_t>(raw);
      const MapEntry* piece = Find(index);
      const std::string where = name + ": walk at byte " + N(at) + ": ";
      if (piece == nullptr) return Status::BadData(where + "chunk " + std::to_string(index) + " is not in the map");
      if (piece->offset != -1) {
        return Status::BadData(where + ChunkName(index, piece->tag) + " is placed in the data area by the map");
      }
      if (piece->uncompressedSize > r.remaining()) {
        return Status::BadData(where + ChunkName(index, piece->tag) + ": its " + N(piece->uncompressedSize) +
                               " bytes run past the segment's end (" + N(r.remaining()) + " left)");
      }
      pieces_.push_back(Piece{index, static_cast<uint32_t>(r.position()), piece->uncompressedSize});
      std::span<const uint8_t> skipped;
      (void)r.Bytes("chunk", piece->uncompressedSize, &skipped);
    }
    // Sorted for lookups; the walk's own order is by tag, not by index.
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.index < b.index; });
    for (size_t i = 1; i < pieces_.size(); ++i) {
      if (pieces_[i - 1].index == pieces_[i].index) {
        return Status::BadData(name + ": " + ChunkName(pieces_[i].index, Find(pieces_[i].index)->tag) +
                               " appears twice in the walk");
      }
    }
    return Status::Ok();
  }();
  if (!segmentStatus_) {
    segment_.clear();
    pieces_.clear();
  }
  return segmentStatus_;
}

Status Container::Segment(const std::vector<uint8_t>** bytes) {
  *bytes = nullptr;
  if (Status s = LoadSegment(); !s) return s;
  *bytes = &segment_;
  return Status::Ok();
}

Status Container::Locate(int32_t index, Placement* placement) {
  const MapEntry* e = Find(index);
  if (e == nullptr) return Status::BadParameter("chunk " + std::to_string(index) + ": not listed in the map");
  if (e->offset >= 0) {
    *placement = Placement::kDataArea;
    return Status::Ok();
  }
  if (Status s = LoadSegment(); !s) return s;
  if (FindPiece(index) != nullptr) {
    *placement = Placement::kSegment;
    return Status::Ok();
  }
  if (e->compressedSize != 0) {
    return Status::BadData(ChunkName(index, e->tag) + ": the map places " + N(e->compressedSize) +
                           " bytes in the initial load segment, which does not hold it");
  }
  *placement = Placement::kNotWritten;
  return Status::Ok();
}

Status Container::ExpandChunk(int32_t index, std::vector<uint8_t>* bytes, Placement* placement) {
  bytes->clear();
  Placement where{};
  if (Status s = Locate(index, &where); !s) return s;
  if (placement != nullptr) *placement = where;
  switch (where) {
    case Placement::kDataArea:
      return ExpandStored(*Find(index), bytes);
    case Placement::kSegment: {
      const Piece* p = FindPiece(index);
      bytes->assign(segment_.begin() + p->offset, segment_.begin() + p->offset + p->length);
      return Status::Ok();
    }
    case Placement::kNotWritten:
      return Status::Ok();
  }
  return Status::Ok();
}

}  // namespace container
