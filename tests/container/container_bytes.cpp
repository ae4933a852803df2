/*
 * Builds the default containers and packages that tests then damage. A container starts as
 * separate fields and a growing data area, and each map entry takes its offset from the size of
 * that area just before its bytes are appended. The movie variant starts from the same parts and
 * swaps in another segment, so later offsets shift and the entries are sorted again. Packages are
 * written straight to bytes.
 */
#include "container_bytes.h"

#include <algorithm>

#include "hostkit/codecs/compressors.h"
#include "module/host/compressors.h"

namespace container::testing {

Parts MakeParts(bool bigEndian) {
  Parts p;
  p.bigEndian = bigEndian;
  p.fver = Writer(bigEndian)
               .Raw({0x8A, 0x01})  // format version 0x501
               .Raw({0x89, 0x47})  // sourceVersionA 1223
               .Raw({0x82, 0x00})  // sourceVersionB 256
               .U8(8)              // text length
               .Text("zorb#0.1")
               .bytes();
  Writer table(bigEndian);
  table.U16(3);  // count
  PutId(table, tav::kNullCompressorId);
  PutId(table, hostkit::kDeflateCompressorId);
  PutId(table, tav::kStandardCompressorId);
  table.Text("null").U8(0).Text("general").U8(0).Text("standard").U8(0);
  p.table = table.bytes();
  p.mapCompressor = 1;
  p.mapVersion = 1223;

  const Bytes segment = Zlib(kSegmentBytes);
  const Bytes text = Zlib(kText);
  const Bytes script = Zlib(kScript);
  Writer data(bigEndian);
  const auto at = [&] { return static_cast<uint32_t>(data.size()); };
  const auto size = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  const uint32_t none = 0xFFFFFFFF;  // -1
  p.entries.push_back({2, at(), size(segment), size(kSegmentBytes), 1, tav::MakeTag("ILS ")});
  data.Raw(segment);
  p.entries.push_back({3, none, size(kRecord), size(kRecord), 0, tav::MakeTag("CASt")});
  p.entries.push_back({4, none, 0, 0, 0, 0});
  p.entries.push_back({5, none, size(kKeyTable), size(kKeyTable), 0, tav::MakeTag("KEY*")});
  p.entries.push_back({6, at(), size(text), size(kText), 1, tav::MakeTag("STXT")});
  data.Raw(text);
  // An empty chunk still gets an offset, the same one chunk 8 starts at; chunk 4 has offset -1 and
  // size 0 instead, which makes it listed but not written.
  p.entries.push_back({7, at(), 0, 0, 0, tav::MakeTag("RTE0")});
  p.entries.push_back({8, at(), size(kSound), size(kSound), 0, tav::MakeTag("snd ")});
  data.Raw(kSound);
  p.entries.push_back({9, at(), size(script), size(kScript), 2, tav::MakeTag("FXmp")});
  data.Raw(script);
  p.data = data.bytes();
  return p;
}

Parts MakeMovieParts(bool bigEndian) {
  Parts p = MakeParts(bigEndian);
  std::vector<Entry> structures;
  const Bytes walk = MovieWalk(bigEndian, &structures);
  const Bytes segment = Zlib(walk);
  const Entry old = p.entries[0];
  // The data area after the old segment moves by the difference in size.
  Bytes data = segment;
  data.insert(data.end(), p.data.begin() + old.compressedSize, p.data.end());
  // Signed, because the new segment may be shorter than the old one.
  const int64_t shift = static_cast<int64_t>(segment.size()) - old.compressedSize;
  // The movie's walk brings its own chunk 3, so keeping the old one would list that index twice.
  std::erase_if(p.entries, [](const Entry& e) { return e.index == 3 || e.index == 5; });
  for (Entry& e : p.entries) {
    if (e.offset != 0xFFFFFFFF && e.index != 2) e.offset = static_cast<uint32_t>(e.offset + shift);
  }
  // The segment is still first here, since erasing kept the order and the new entries are not yet
  // added.
  p.entries[0].compressedSize = static_cast<uint32_t>(segment.size());
  p.entries[0].uncompressedSize = static_cast<uint32_t>(walk.size());
  p.entries.insert(p.entries.end(), structures.begin(), structures.end());
  // Indices must ascend in the map, and MapBody takes the last entry's index as the highest.
  std::sort(p.entries.begin(), p.entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  p.data = data;
  return p;
}

Bytes MakePackage(uint64_t start, const Bytes& input1, const Bytes* input2, const uint8_t (&tag)[8]) {
  Writer w(true);
  for (uint64_t i = 0; i < start; ++i) w.U8(0xEE);
  if (start % 2 != 0) w.U8(0x00);  // pad to an even position
  // Empty input packs to no bytes at all, where zlib would give a short stream.
  const Bytes packed1 = input1.empty() ? Bytes{} : Zlib(input1);
  const Bytes packed2 = input2 == nullptr || input2->empty() ? Bytes{} : Zlib(*input2);
  const auto p1 = static_cast<uint32_t>(packed1.size());
  const auto p2 = static_cast<uint32_t>(packed2.size());
  // 40 is "Plux", "FILE" and its length, 12 bytes, plus the 28 header bytes counted from
  // headerSize through the two packed sizes.
  w.Tag("RIFF").U32(40 + p1 + p2).Tag("Plux");
  w.Tag("FILE").U32(28 + p1 + p2);
  w.U32(28);  // headerSize
  if (input2 != nullptr) {
    // Each half of the tag is written with its four bytes reversed.
    w.U8(tag[3]).U8(tag[2]).U8(tag[1]).U8(tag[0]);  // tagWord1
    w.U8(tag[7]).U8(tag[6]).U8(tag[5]).U8(tag[4]);  // tagWord2
  } else {
    w.U32(0).U32(0);
  }
  w.U32(static_cast<uint32_t>(input1.size()));
  w.U32(input2 != nullptr ? static_cast<uint32_t>(input2->size()) : 0);
  w.U32(p1).U32(p2);
  return w.Raw(packed1).Raw(packed2).bytes();
}

}  // namespace container::testing
