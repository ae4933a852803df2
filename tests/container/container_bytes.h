// Hand-made containers and packages for the reader's tests: the parts of a
// container field by field, and their assembly into bytes with zlib's
// compress2 for the compressed pieces, so a test can damage one part and
// assemble again.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/movie/movie_format.h"
#include "module/host/tav_types.h"
#include "support/field_writer.h"

namespace container::testing {

using Bytes = std::vector<uint8_t>;

using Writer = zorb::test::FieldWriter;

inline Bytes Zlib(const Bytes& in) {
  uLongf length = compressBound(static_cast<uLong>(in.size()));
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
  out.resize(length);
  return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return b;
}

struct Entry {
  uint32_t index, offset, compressedSize, uncompressedSize, compressorIndex;
  tav::Tag tag;
};

// A container before assembly. The default is the reference container of
// MakeParts below; tests change a field and assemble again.
struct Parts {
  bool bigEndian = true;
  tav::Tag form = tav::MakeTag("FGDM");
  Bytes fver;   // body
  Bytes table;  // compressor table, expanded, in the file's order
  uint32_t mapCompressor = 1;
  uint32_t mapVersion = 0;
  int64_t lastIndex = -2;  // -2: the highest listed index
  std::vector<Entry> entries;
  Bytes data;  // the data area
  // Raw bytes written instead of the assembled pieces, when not empty.
  Bytes fcdrBody, abmpBody, mapBody;
};

inline Bytes MapBody(const Parts& p) {
  Writer m(p.bigEndian);
  const int64_t last = p.lastIndex != -2 ? p.lastIndex : p.entries.empty() ? -1 : p.entries.back().index;
  m.Var(p.mapVersion).Var(static_cast<uint32_t>(last)).Var(static_cast<uint32_t>(p.entries.size()));
  for (const Entry& e : p.entries) {
    m.Var(e.index).Var(e.offset).Var(e.compressedSize).Var(e.uncompressedSize).Var(e.compressorIndex).Tag(e.tag);
  }
  return m.bytes();
}

inline Bytes Assemble(const Parts& p) {
  const Bytes fcdr = !p.fcdrBody.empty() ? p.fcdrBody : Zlib(p.table);
  Bytes abmp = p.abmpBody;
  if (abmp.empty()) {
    const Bytes body = !p.mapBody.empty() ? p.mapBody : MapBody(p);
    const Bytes packed = Zlib(body);
    abmp = Writer(p.bigEndian).Var(p.mapCompressor).Var(static_cast<uint32_t>(body.size())).Raw(packed).bytes();
  }
  Writer sections(p.bigEndian);
  sections.Tag("Fver").Var(static_cast<uint32_t>(p.fver.size())).Raw(p.fver);
  sections.Tag("Fcdr").Var(static_cast<uint32_t>(fcdr.size())).Raw(fcdr);
  sections.Tag("ABMP").Var(static_cast<uint32_t>(abmp.size())).Raw(abmp);
  sections.Tag("FGEI").U8(0x00);
  Writer c(p.bigEndian);
  c.Tag("RIFX").U32(static_cast<uint32_t>(4 + sections.size() + p.data.size())).Tag(p.form);
  return c.Raw(sections.bytes()).Raw(p.data).bytes();
}

// The chunks of the reference container.
inline const Bytes kKeyTable = Pattern(12, 0x10);  // chunk 5 "KEY*", in the segment
inline const Bytes kRecord = Pattern(6, 0x40);     // chunk 3 "CASt", in the segment
inline const Bytes kText = Pattern(300, 0x70);     // chunk 6 "STXT", by the general compressor
inline const Bytes kSound = {1, 2, 3, 4, 5};       // chunk 8 "snd ", stored as is
inline const Bytes kScript = Pattern(40, 0x33);    // chunk 9 "FXmp", by the standard compressor
inline const Bytes kSegmentBytes = [] {
  // Walk order is the header tags' order: "KEY*" before "CASt".
  Bytes s = {0x05};
  s.insert(s.end(), kKeyTable.begin(), kKeyTable.end());
  s.push_back(0x03);
  s.insert(s.end(), kRecord.begin(), kRecord.end());
  return s;
}();

// The identifiers in the file's order: the first 32-bit and the two 16-bit
// fields big-endian in a big-endian container, little-endian otherwise; the
// last 8 bytes as they are.
inline void PutId(Writer& w, const tav::TavId& id) {
  w.U32(id.data1).U16(id.data2).U16(id.data3);
  for (uint8_t b : id.data4) w.U8(b);
}

// The structures of the smallest movie, as the initial load segment holds
// them in its walk's order: "KEY*" 20 (no entries), "PKCF" 21, "CAS*" 22,
// "CASt" 3 (a member of type other, in slot 1 of cast library 1), "MCsL" 23.
// Their map entries (offset -1) are appended to `entries`, which the caller
// sorts. A hand-made container holding them is one `zorb expand` takes.
inline Bytes MovieWalk(bool bigEndian, std::vector<Entry>* entries) {
  const hostkit::ByteOrder order = bigEndian ? hostkit::ByteOrder::kBig : hostkit::ByteOrder::kLittle;
  const struct {
    uint32_t index;
    tav::Tag tag;
    Bytes bytes;
  } walk[] = {
      {20, hostkit::kTagKeyTable, hostkit::EncodeKeyTable(order, {})},
      {21, hostkit::kTagConfig, hostkit::EncodePropertyList(order, {})},
      {22, hostkit::kTagCastSlots, hostkit::EncodeCastSlots(order, {3})},
      {3, hostkit::kTagMemberRecord,
       hostkit::EncodeMemberRecord(order, static_cast<uint32_t>(hostkit::MemberType::kOther), {})},
      {23, hostkit::kTagCastList, hostkit::EncodeCastList(order, {{1, 22, 0, "Internal"}})},
  };
  Bytes out;
  for (const auto& w : walk) {
    Writer index(bigEndian);
    index.Var(w.index);
    out.insert(out.end(), index.bytes().begin(), index.bytes().end());
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    const auto size = static_cast<uint32_t>(w.bytes.size());
    entries->push_back({w.index, 0xFFFFFFFF, size, size, 0, w.tag});
  }
  return out;
}

// The reference container made a movie: its segment holds MovieWalk's
// structures in place of chunks 3 and 5, the rest as MakeParts has it.
Parts MakeMovieParts(bool bigEndian);

// The reference container: compressors 0 null, 1 default general, 2
// standard; chunks 2 (segment), 3 and 5 in the segment, 4 listed but not
// written, 6 and 9 compressed, 7 written empty, 8 stored.
Parts MakeParts(bool bigEndian);

// A package as the writer lays it out, starting `start` bytes into the
// output (the bytes before it are 0xEE).
Bytes MakePackage(uint64_t start, const Bytes& input1, const Bytes* input2, const uint8_t (&tag)[8]);

class ReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(host_.LeakReport(), ""); }
  hostkit::Host host_;
};

}  // namespace container::testing
