/*
 * Tests reading of containers from memory, files and slices by assembling known parts, opening the
 * result and comparing fields, expanded chunks and error messages. Most inputs start from one
 * reference container, in both byte orders, and the damaged ones change either its parts before
 * assembly or its bytes after it. Sources that count bytes show how much is read and on which
 * path. Compressed streams are also compared read by read with zlib itself, and a large segment
 * expanded by worker jobs must give the same chunks as one thread, even when jobs fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "container/container.h"
#include "container/wire.h"
#include "container_bytes.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/files/file_source.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/pipeline.h"
#include "module/host/compressors.h"

namespace container::testing {
namespace {

using tav::MakeTag;

// Where the fields of the reference container sit: "Fver" at 12, its one-
// byte length at 16, its 15-byte body at 17, "Fcdr" at 32.
constexpr size_t kFverLength = 16;
// 12 + 4 tag bytes + 1 length byte + 15 body bytes. A longer version text in MakeParts would move
// this, and the damages that write at fixed positions would hit other fields.
constexpr size_t kFcdrTag = 32;

// Finds the data area by opening the container, so the bytes must still be whole: call it before
// cutting or changing them.
uint64_t DataStart(const Bytes& b) {
  Container c;
  EXPECT_TRUE(Container::OpenBytes(b, &c).ok());
  return c.header().dataStart;
}

// Sets the outer length field to what the bytes now hold.
void FixLength(Bytes& b, bool bigEndian) {
  // The field counts what follows it, so a container of 20 bytes gets 12. The bytes must hold at
  // least the 8 of tag and length, or the subtraction wraps and the copy runs past the end;
  // callers with shorter input skip this step.
  Writer w(bigEndian);
  w.U32(static_cast<uint32_t>(b.size() - 8));
  std::copy(w.bytes().begin(), w.bytes().end(), b.begin() + 4);
}

// The parameter is the byte order, true for big-endian. The base class also checks after each test
// that the host reports no leak.
class ReferenceContainer : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReferenceContainer, ParsesEveryFieldAndExpandsEveryChunk) {
  const bool be = GetParam();
  const Bytes bytes = Assemble(MakeParts(be));

  // The outer header and "Fver" as bytes: tags reversed in a little-endian
  // container, variable-length integers the same in both.
  const Bytes head = be ? Bytes{'R', 'I', 'F', 'X'} : Bytes{'X', 'F', 'I', 'R'};
  const Bytes form = be ? Bytes{'F', 'G', 'D', 'M'} : Bytes{'M', 'D', 'G', 'F'};
  const Bytes fver = be ? Bytes{'F', 'v', 'e', 'r'} : Bytes{'r', 'e', 'v', 'F'};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), head);
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), form);
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 16), fver);
  // 0x0F is the body's length, 15. The integers carry seven bits a byte, highest first: 0x8A 0x01
  // is 10 * 128 + 1 = 0x501, 0x89 0x47 is 9 * 128 + 71 = 1223, and 0x82 0x00 is 256. The last
  // byte, 8, is the length of the text.
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 24), (Bytes{0x0F, 0x8A, 0x01, 0x89, 0x47, 0x82, 0x00, 0x08}));

  Container c;
  const Status opened = Container::OpenBytes(bytes, &c);
  ASSERT_TRUE(opened.ok()) << opened.message;
  const Header& h = c.header();
  EXPECT_EQ(h.bigEndian, be);
  EXPECT_EQ(h.length, bytes.size() - 8);
  EXPECT_EQ(h.formType, kFormMovie);
  EXPECT_FALSE(c.isCastLibrary());
  EXPECT_EQ(h.formatVersion, 0x501u);
  EXPECT_EQ(h.sourceVersionA, 1223u);
  EXPECT_EQ(h.sourceVersionB, 256u);
  EXPECT_EQ(h.versionText, "zorb#0.1");
  EXPECT_EQ(h.mapCompressorIndex, 1);
  EXPECT_EQ(h.lastIndex, 9);

  ASSERT_EQ(c.sections().size(), 4u);
  EXPECT_EQ(c.sections()[0].tag, MakeTag("Fver"));
  EXPECT_EQ(c.sections()[0].offset, 12u);
  EXPECT_EQ(c.sections()[0].length, 15u);
  EXPECT_EQ(c.sections()[1].offset, kFcdrTag);
  EXPECT_EQ(c.sections()[3].tag, MakeTag("FGEI"));
  // "FGEI" takes four bytes for its tag and one for its zero length, and the data area starts
  // right behind them.
  EXPECT_EQ(c.sections()[3].offset + 5, h.dataStart);
  const Bytes end = be ? Bytes{'F', 'G', 'E', 'I', 0} : Bytes{'I', 'E', 'G', 'F', 0};
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(h.dataStart) - 5, bytes.begin() + static_cast<long>(h.dataStart)),
            end);

  // The identifiers read back whole only when their fields are taken in the
  // container's order.
  ASSERT_EQ(c.compressors().size(), 3u);
  EXPECT_TRUE(tav::SameId(c.compressors()[0].id, tav::kNullCompressorId));
  EXPECT_TRUE(tav::SameId(c.compressors()[1].id, hostkit::kDeflateCompressorId));
  EXPECT_TRUE(tav::SameId(c.compressors()[2].id, tav::kStandardCompressorId));
  EXPECT_EQ(c.compressors()[0].name, "null");
  EXPECT_EQ(c.compressors()[2].name, "standard");

  ASSERT_EQ(c.entries().size(), 8u);
  const MapEntry* key = c.Find(5);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->offset, -1);
  EXPECT_EQ(key->tag, MakeTag("KEY*"));
  // One index below the first listed chunk and one above the last, so a lookup that settles for
  // the nearest entry fails here.
  EXPECT_EQ(c.Find(1), nullptr);
  EXPECT_EQ(c.Find(10), nullptr);

  struct Expected {
    int32_t index;
    Placement placement;
    Bytes bytes;
  };
  // Chunks 4 and 7 both expand to nothing but differ in placement: 4 has offset -1 and no size, 7
  // an offset into the data area. Chunks 3 and 5 have offset -1 and a size, which puts them in the
  // segment.
  const Expected chunks[] = {
      {2, Placement::kDataArea, kSegmentBytes}, {3, Placement::kSegment, kRecord},  {4, Placement::kNotWritten, {}},
      {5, Placement::kSegment, kKeyTable},      {6, Placement::kDataArea, kText},   {7, Placement::kDataArea, {}},
      {8, Placement::kDataArea, kSound},        {9, Placement::kDataArea, kScript},
  };
  for (const Expected& e : chunks) {
    // Starts non-empty, so that for the empty chunks 4 and 7 an expansion that leaves the buffer
    // untouched does not pass.
    Bytes got = {0xAA};
    Placement where{};
    const Status s = c.ExpandChunk(e.index, &got, &where);
    ASSERT_TRUE(s.ok()) << e.index << ": " << s.message;
    EXPECT_EQ(where, e.placement) << e.index;
    EXPECT_EQ(got, e.bytes) << e.index;
    // The small segment is held whole, so its chunks can be seen where
    // they are; nothing else can.
    std::span<const uint8_t> view;
    EXPECT_EQ(c.HeldInSegment(e.index, &view), e.placement == Placement::kSegment) << e.index;
    if (e.placement == Placement::kSegment) {
      EXPECT_EQ(Bytes(view.begin(), view.end()), e.bytes) << e.index;
    }
  }
  Bytes none;
  // Asking for an unlisted index is the caller's mistake and has its own code, unlike the bad data
  // code that damaged containers give.
  const Status unlisted = c.ExpandChunk(1, &none);
  EXPECT_EQ(unlisted.code, tav::kErrBadParameter);
  EXPECT_EQ(unlisted.message, "chunk 1: not listed in the map");
}

TEST_P(ReferenceContainer, ReadsFromAFile) {
  const bool be = GetParam();
  Parts parts = MakeParts(be);
  // The other form type, so this test also covers the cast library answer that the movie container
  // cannot.
  parts.form = MakeTag("FGDC");
  const Bytes bytes = Assemble(parts);
  char path[] = "/tmp/zorb-container-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  {
    // The container goes out of scope before the file is removed. Chunk 6 comes from the data area
    // and chunk 5 from the expanded segment, so both ways of reaching bytes are tried on a file.
    Container c;
    const Status s = Container::OpenFile(path, &c);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(c.isCastLibrary());
    EXPECT_EQ(c.size(), bytes.size());
    Bytes got;
    ASSERT_TRUE(c.ExpandChunk(6, &got).ok());
    EXPECT_EQ(got, kText);
    ASSERT_TRUE(c.ExpandChunk(5, &got).ok());
    EXPECT_EQ(got, kKeyTable);
  }
  std::remove(path);
  // The path has just been removed, so opening it must fail, and the message must name it.
  Container missing;
  const Status s = Container::OpenFile(path, &missing);
  EXPECT_EQ(s.code, tav::kErrFileIo);
  EXPECT_NE(s.message.find(path), std::string::npos) << s.message;
}

// Counts what a reader asks of its source.
class CountingSource final : public hostkit::ByteSource {
 public:
  explicit CountingSource(Bytes bytes) : inner_(std::move(bytes)) {}
  uint64_t size() const override { return inner_.size(); }
  tav::Result Read(uint64_t offset, void* buffer, size_t count) override {
    // Counts the bytes asked for before the inner source answers, so a failed read counts too.
    read_ += count;
    return inner_.Read(offset, buffer, count);
  }
  tav::Result ReadShared(uint64_t offset, void* buffer, size_t count) const override {
    shared_ += count;
    return inner_.ReadShared(offset, buffer, count);
  }
  uint64_t read() const { return read_; }
  uint64_t readShared() const { return shared_; }

 private:
  hostkit::MemorySource inner_;
  uint64_t read_ = 0;
  // Shared reads are const and come from several jobs at once, hence mutable and atomic; the plain
  // counter serves the reader's own thread.
  mutable std::atomic<uint64_t> shared_{0};
};

TEST_P(ReferenceContainer, ReadsOnlyWhatItNeeds) {
  const bool be = GetParam();
  Parts p = MakeParts(be);
  // A large chunk at the end of the data area, stored as is.
  const Bytes large = Pattern(3u << 20, 9);
  // The offset is the data area's size before the chunk is appended, so this entry must be made
  // first. Index 12 is above 9, which keeps the map ascending and becomes its last index.
  p.entries.push_back({12, static_cast<uint32_t>(p.data.size()), static_cast<uint32_t>(large.size()),
                       static_cast<uint32_t>(large.size()), 0, MakeTag("XMED")});
  p.data.insert(p.data.end(), large.begin(), large.end());
  auto source = std::make_unique<CountingSource>(Assemble(p));
  // The container takes ownership of the source in Open; this pointer stays valid only as long as
  // the container keeps it.
  const CountingSource* counter = source.get();
  Container c;
  const Status s = Container::Open(std::move(source), &c);
  ASSERT_TRUE(s.ok()) << s.message;
  // Opening may read the sections and a few bytes beyond them. With 3 MiB in the data area,
  // reading any large part of it would break the bound.
  EXPECT_LE(counter->read(), c.header().dataStart + 16);

  Bytes got;
  ASSERT_TRUE(c.ExpandChunk(5, &got).ok());  // expands the segment alone
  const uint64_t afterSegment = counter->read();
  // Chunk 5 lies in the segment, so it costs the segment's compressed bytes once and nothing of
  // the other chunks.
  EXPECT_LE(afterSegment, c.header().dataStart + 16 + c.Find(2)->compressedSize);
  ASSERT_TRUE(c.ExpandChunk(12, &got).ok());
  EXPECT_EQ(got, large);
  // Exact, not a bound: the stored chunk costs its own size, with no second read of the segment or
  // of its neighbours.
  EXPECT_EQ(counter->read(), afterSegment + large.size());
}

TEST_P(ReferenceContainer, OpensAfterOtherBytesThroughASlice) {
  const Bytes container = Assemble(MakeParts(GetParam()));
  // 37 bytes stand before the container and three after it. The offsets inside must count from the
  // slice's start, and its size must leave the three out, or the outer length field would not
  // match.
  Bytes stream(37, 0xAB);
  stream.insert(stream.end(), container.begin(), container.end());
  stream.insert(stream.end(), {1, 2, 3});
  std::shared_ptr<hostkit::SliceSource> slice;
  ASSERT_EQ(hostkit::SliceSource::Make(std::make_shared<hostkit::MemorySource>(stream), 37, container.size(), &slice),
            tav::kOk);
  Container c;
  const Status s = Container::Open(std::move(slice), &c);
  ASSERT_TRUE(s.ok()) << s.message;
  Bytes got;
  ASSERT_TRUE(c.ExpandChunk(9, &got).ok());
  EXPECT_EQ(got, kScript);
  // A slice of the whole stream's length that begins at 37 would end 37 bytes past the source, so
  // making it is refused.
  EXPECT_EQ(hostkit::SliceSource::Make(std::make_shared<hostkit::MemorySource>(stream), 37, stream.size(), &slice),
            tav::kErrBadParameter);
}

TEST_F(ReaderTest, FileSourceServesEveryRangeAsTheFileHoldsIt) {
  // 204803 bytes, not a multiple of any power of two above 1, so the last reads end on an uneven
  // boundary.
  const Bytes bytes = Pattern(200 * 1024 + 3, 0x5A);
  char path[] = "/tmp/zorb-source-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::shared_ptr<hostkit::FileSource> file;
  ASSERT_EQ(hostkit::FileSource::Open(path, &file, nullptr), tav::kOk);
  std::remove(path);  // the open file stays readable
  EXPECT_EQ(file->size(), bytes.size());
  // Small reads in and across the read-ahead window, a large one past it,
  // a read going back, and the last bytes.
  const struct {
    uint64_t offset;
    size_t count;
  } reads[] = {{0, 12}, {12, 5}, {65530, 20}, {70000, 100000}, {3, 65536}, {100, 1}, {bytes.size() - 7, 7}, {0, 0}};
  for (const auto& r : reads) {
    Bytes got(r.count, 0);
    ASSERT_TRUE(ReadRange(*file, r.offset, got.data(), r.count).ok()) << r.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<long>(r.offset))) << r.offset;
  }
  uint8_t b[8];
  // Starts four bytes before the end and asks for eight. ReadRange must report this as bad data,
  // with the reason in words.
  const Status past = ReadRange(*file, bytes.size() - 4, b, 8);
  EXPECT_EQ(past.code, tav::kErrBadData);
  EXPECT_NE(past.message.find("runs past the end"), std::string::npos) << past.message;
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, ReferenceContainer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST_F(ReaderTest, VarIntDecodesEveryLengthAndRefusesMalformedOnes) {
  // Each byte gives seven bits, highest group first, and its top bit says that another follows:
  // 0x82 0x2C is 2 * 128 + 44 = 300. The cases sit on both sides of the points where a value needs
  // one more byte, up to the full 32 bits.
  const struct {
    Bytes bytes;
    uint32_t value;
  } good[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x81, 0x00}, 128},
      {{0x82, 0x2C}, 300},
      {{0x8A, 0x01}, 0x501},
      {{0x81, 0x80, 0x00}, 16384},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 268435455},
      {{0x81, 0x80, 0x80, 0x80, 0x00}, 268435456},
      {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF},
  };
  for (const auto& g : good) {
    ByteReader r(g.bytes, true);
    uint32_t v = 0;
    ASSERT_TRUE(r.VarInt("v", &v).ok());
    EXPECT_EQ(v, g.value);
    // The value alone would not show a decoder that reads too few or too many bytes.
    EXPECT_TRUE(r.atEnd());
  }
  // Five bytes carry 35 bits, so length and range are separate faults. Six bytes are too long even
  // for the value 0, while 0x90 as the first of five puts 16 above the lower 28 bits, which is 2
  // to the 32nd. Truncation is reported where the next byte was due, excess length where the
  // integer began.
  const struct {
    Bytes bytes;
    const char* message;
  } bad[] = {
      {{}, "v: variable-length integer truncated at 0"},
      {{0x81}, "v: variable-length integer truncated at 1"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "v: variable-length integer longer than 5 bytes at 0"},
      {{0x90, 0x80, 0x80, 0x80, 0x00}, "v: variable-length integer exceeds 32 bits"},
  };
  for (const auto& b : bad) {
    ByteReader r(b.bytes, true);
    uint32_t v = 0;
    const Status s = r.VarInt("v", &v);
    EXPECT_EQ(s.code, tav::kErrBadData);
    EXPECT_EQ(s.message, b.message);
  }
}

// A damaged container: what Open says, or, when it opens, what expanding
// one chunk says. `message` is a part of the one-line message.
struct Damage {
  const char* name;
  // Called inside the test rather than when the table is built, so a failed expectation in a
  // helper counts against the case that runs it.
  std::function<Bytes(bool bigEndian)> make;
  int32_t chunk;  // -1: Open fails
  const char* message;
};
// The test framework calls this to print a parameter, which makes a failing case show its name
// instead of raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Changes the parts before assembly, so the lengths and compression around the damage are made to
// fit it and the reader gets as far as the check under test. Damage to the outer layout is done on
// the assembled bytes instead.
Bytes Changed(bool be, const std::function<void(Parts&)>& change) {
  Parts p = MakeParts(be);
  change(p);
  return Assemble(p);
}

// The reference points into the entries and is good until one is added or removed. A missing index
// fails the test and yields the first entry, so callers always have something to write to.
Entry& EntryOf(Parts& p, uint32_t index) {
  for (Entry& e : p.entries) {
    if (e.index == index) return e;
  }
  ADD_FAILURE() << "no entry " << index;
  return p.entries.front();
}

Bytes Truncated(bool be, size_t keep, bool fixLength) {
  Bytes b = Assemble(MakeParts(be));
  b.resize(keep);
  // Without this the outer length field still gives the old size and the reader stops at that
  // mismatch; with it the cut is found further in, by the section it falls in.
  if (fixLength && keep >= 8) FixLength(b, be);
  return b;
}

Bytes TruncatedBeforeData(bool be, long delta) {
  Bytes b = Assemble(MakeParts(be));
  // The argument is worked out while the bytes are still whole, which DataStart needs. A delta of
  // -2 cuts inside "FGEI", one of 3 leaves three bytes of the segment.
  b.resize(static_cast<size_t>(static_cast<long>(DataStart(b)) + delta));
  FixLength(b, be);
  return b;
}

// Every row runs in both byte orders, so its message must not depend on the order. A row names the
// first check that fails; when the reader's checks change order, a row may need its other fields
// put right to reach its own check again. For "TruncatedInFver", 20 kept bytes less the body's
// start at 17 leave the 3 in the message.
const Damage kDamages[] = {
    {"Empty", [](bool be) { return Truncated(be, 0, false); }, -1, "outer header: truncated: the file has 0 bytes"},
    {"TruncatedInHeader", [](bool be) { return Truncated(be, 7, false); }, -1,
     "outer header: truncated: the file has 7"},
    {"TruncatedLengthMismatch", [](bool be) { return Truncated(be, 40, false); }, -1,
     "outer header: truncated: its length field says "},
    {"TruncatedAfterHeader", [](bool be) { return Truncated(be, 14, true); }, -1, "Fver: the container ends at 14"},
    {"TruncatedInFver", [](bool be) { return Truncated(be, 20, true); }, -1,
     "Fver: body of 15 bytes at 17 runs past the end of the container (3 bytes left)"},
    {"TruncatedInFcdr", [](bool be) { return Truncated(be, kFcdrTag + 10, true); }, -1, "Fcdr: body of"},
    {"TruncatedInFgei", [](bool be) { return TruncatedBeforeData(be, -2); }, -1, "FGEI: the container ends"},
    {"TruncatedInData", [](bool be) { return TruncatedBeforeData(be, 3); }, -1,
     "ABMP: chunk 2 (\"ILS \"): offset 0 + "},
    {"BadMagic",
     [](bool be) {
       Bytes b = Assemble(MakeParts(be));
       std::copy_n("RIFF", 4, b.begin());
       return b;
     },
     -1, "outer header: magic \"RIFF\" is neither \"RIFX\" nor \"XFIR\""},
    {"LengthMismatch",
     [](bool be) {
       // The length field is left as it was, so it is now one byte short of the file.
       Bytes b = Assemble(MakeParts(be));
       b.push_back(0);
       return b;
     },
     -1, "outer header: its length field says "},
    {"BadFormType", [](bool be) { return Changed(be, [](Parts& p) { p.form = MakeTag("FGDX"); }); }, -1,
     "outer header: form type \"FGDX\""},
    {"SectionOutOfOrder",
     [](bool be) {
       Bytes b = Assemble(MakeParts(be));
       // Written in the container's byte order, so the little-endian case also holds a well-formed
       // tag that is merely the wrong one.
       const Bytes tag = Writer(be).Tag("ABMP").bytes();
       std::copy(tag.begin(), tag.end(), b.begin() + kFcdrTag);
       return b;
     },
     -1, "Fcdr: expected at offset 32, found \"ABMP\""},
    {"VarIntTooLong",
     [](bool be) {
       Bytes b = Assemble(MakeParts(be));
       b.erase(b.begin() + kFverLength);
       // Still the value 15, spelled in six bytes, so only the length of the integer is at fault.
       // The container grows by five bytes, and its outer length must follow.
       const Bytes overlong = {0x80, 0x80, 0x80, 0x80, 0x80, 0x0F};
       b.insert(b.begin() + kFverLength, overlong.begin(), overlong.end());
       FixLength(b, be);
       return b;
     },
     -1, "Fver: section length: variable-length integer longer than 5 bytes"},
    {"VarIntPast32Bits",
     [](bool be) {
       return Changed(be, [](Parts& p) {
         // The version word 1223 and last index 9 come first and are right; the five bytes after
         // them make an entry count of 2 to the 32nd.
         p.mapBody = Writer(p.bigEndian).Raw({0x89, 0x47, 0x09, 0x90, 0x80, 0x80, 0x80, 0x00}).bytes();
       });
     },
     -1, "ABMP: entry count: variable-length integer exceeds 32 bits"},
    {"FgeiNotEmpty",
     [](bool be) {
       Bytes b = Assemble(MakeParts(be));
       // The byte just before the data area is the section's length.
       b[DataStart(b) - 1] = 0x01;
       return b;
     },
     -1, "FGEI: length 1, expected 0"},
    {"UnknownFormatVersion", [](bool be) { return Changed(be, [](Parts& p) { p.fver[1] = 0x02; }); }, -1,
     "Fver: format version 0x502, this reader knows 0x501"},
    {"FverTrailingBytes", [](bool be) { return Changed(be, [](Parts& p) { p.fver.push_back(0); }); }, -1,
     "Fver: 1 bytes follow the version text"},
    {"FcdrCorruptZlib",
     [](bool be) {
       return Changed(be, [](Parts& p) {
         // A given body is written as it stands, so the damage goes in after compression. The last
         // byte belongs to zlib's checksum and the middle one to the compressed data.
         p.fcdrBody = Zlib(p.table);
         p.fcdrBody[p.fcdrBody.size() / 2] ^= 0x55;
         p.fcdrBody[p.fcdrBody.size() - 1] ^= 0x55;
       });
     },
     -1, "Fcdr: corrupt zlib data"},
    {"FcdrNameWithoutNul", [](bool be) { return Changed(be, [](Parts& p) { p.table.pop_back(); }); }, -1,
     "Fcdr: name of compressor 2 has no terminating NUL"},
    {"FcdrCountTooLarge",
     [](bool be) {
       return Changed(be, [](Parts& p) {
         // Overwrites the two count bytes and leaves the table as short as it was: 300 identifiers
         // of 16 bytes make the 4800 in the message.
         const Bytes count = Writer(p.bigEndian).U16(300).bytes();
         std::copy(count.begin(), count.end(), p.table.begin());
       });
     },
     -1, "Fcdr: count 300 needs 4800 bytes of identifiers"},
    {"MapCompressorIndexUnknown", [](bool be) { return Changed(be, [](Parts& p) { p.mapCompressor = 3; }); }, -1,
     "ABMP: map compressed by compressor index 3, the table has 3"},
    {"MapVersionDiffers", [](bool be) { return Changed(be, [](Parts& p) { p.mapVersion = 1; }); }, -1,
     "ABMP: version word 0x1 differs from Fver's 0x4C7"},
    {"EntryCountTooLarge",
     [](bool be) {
       return Changed(be, [](Parts& p) {
         // Version and last index are right, then 0x87 0x68 is 7 * 128 + 104 = 1000 entries with
         // nothing behind it. The count must be refused before any entry is read.
         p.mapBody = Writer(p.bigEndian).Raw({0x89, 0x47, 0x09, 0x87, 0x68}).bytes();
       });
     },
     -1, "ABMP: entry count 1000 needs more bytes than the map body's 0 left"},
    {"EntriesNotAscending",
     [](bool be) { return Changed(be, [](Parts& p) { std::swap(p.entries[1], p.entries[2]); }); }, -1,
     "ABMP: chunk 3 (\"CASt\"): listed after chunk 4 (indices must ascend)"},
    {"LastIndexWrong", [](bool be) { return Changed(be, [](Parts& p) { p.lastIndex = 12; }); }, -1,
     "ABMP: last index 12, but the highest listed is 9"},
    {"OffsetPastTheEnd",
     [](bool be) {
       // Chunk 8 has five stored bytes, and starting two before the end takes it three past it.
       return Changed(be, [](Parts& p) { EntryOf(p, 8).offset = static_cast<uint32_t>(p.data.size()) - 2; });
     },
     -1, "ABMP: chunk 8 (\"snd \"): offset"},
    {"UnknownCompressorIndex", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 9).compressorIndex = 7; }); },
     -1, "ABMP: chunk 9 (\"FXmp\"): compressor index 7, the table has 3"},
    {"StoredSizesDiffer", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 8).uncompressedSize = 6; }); }, -1,
     "ABMP: chunk 8 (\"snd \"): stored as is, but its sizes differ (5 and 6)"},
    {"SegmentSizesDiffer", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 3).uncompressedSize = 7; }); },
     -1, "ABMP: chunk 3 (\"CASt\"): not in the data area, but its sizes differ (6 and 7)"},

    // Damage that only expanding the chunk finds.
    {"ChunkCorruptZlib",
     [](bool be) {
       return Changed(be, [](Parts& p) {
         const Entry& e = EntryOf(p, 6);
         // Bytes 3 and 4 lie behind the two-byte zlib header, in the compressed data, so opening,
         // which looks only at the map, does not notice.
         p.data[e.offset + 3] ^= 0xFF;
         p.data[e.offset + 4] ^= 0xFF;
       });
     },
     6, "chunk 6 (\"STXT\"): corrupt zlib data"},
    {"ChunkExpandsPastItsSize",
     [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 6).uncompressedSize = 299; }); }, 6,
     "chunk 6 (\"STXT\"): zlib stream expands past its recorded 299 bytes"},
    {"ChunkExpandsShort", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 6).uncompressedSize = 301; }); },
     6, "chunk 6 (\"STXT\"): zlib stream expands to 300 bytes, 301 recorded"},
    {"ChunkClaimsTooMuch",
     [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 6).uncompressedSize = 0xFFFFFF00; }); }, 6,
     "chunk 6 (\"STXT\"): claims 4294967040 expanded bytes"},
    {"ChunkZlibTruncated", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 6).compressedSize -= 4; }); }, 6,
     "chunk 6 (\"STXT\"): zlib stream truncated"},
    {"ChunkZlibTrailingBytes", [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 6).compressedSize += 2; }); },
     6, "chunk 6 (\"STXT\"): 2 bytes follow the zlib stream"},
    {"UnknownCompressorId",
     [](bool be) {
       // Two count bytes, two identifiers of 16 and 15 more bytes lead to it. The container still
       // opens, because an identifier matters only once a chunk that uses it, here chunk 9, is
       // expanded. The last eight bytes of an identifier are the same in both byte orders.
       return Changed(be, [](Parts& p) { p.table[2 + 2 * 16 + 15] ^= 0x01; });  // last byte of identifier 2
     },
     9, "chunk 9 (\"FXmp\"): compressor {3b8dbf45-bd3c-4326-82b2-2d8981aaed24} (\"standard\") is unknown"},
    {"SegmentWalkPastItsEnd",
     [](bool be) {
       // Both sizes change together, or the map check for unequal sizes would stop it at Open. The
       // index of chunk 3 sits at byte 13 of the 20-byte segment, which leaves six bytes for the
       // seven claimed.
       return Changed(be, [](Parts& p) { EntryOf(p, 3).compressedSize = EntryOf(p, 3).uncompressedSize = 7; });
     },
     3, "chunk 2 (\"ILS \"): walk at byte 13: chunk 3 (\"CASt\"): its 7 bytes run past the segment's end (6 left)"},
    {"SegmentWalkShortOfItsEnd",
     [](bool be) {
       // The walk steps over one index byte and 11 instead of 12, so it takes the table's last
       // byte for an index: 0x10 + 11 * 7 + 1 = 94.
       return Changed(be, [](Parts& p) { EntryOf(p, 5).compressedSize = EntryOf(p, 5).uncompressedSize = 11; });
     },
     5, "chunk 2 (\"ILS \"): walk at byte 12: chunk 94 is not in the map"},
    {"SegmentHoldsAnUnlistedChunk",
     [](bool be) { return Changed(be, [](Parts& p) { p.entries.erase(p.entries.begin() + 3); }); }, 3,
     "chunk 2 (\"ILS \"): walk at byte 0: chunk 5 is not in the map"},
    {"SegmentLacksAChunk",
     [](bool be) {
       // Index 10 ascends and the last index follows it, so the map itself is in order; only the
       // finished walk shows that the chunk is not there.
       return Changed(be, [](Parts& p) { p.entries.push_back({10, 0xFFFFFFFF, 4, 4, 0, MakeTag("Lscr")}); });
     },
     10, "chunk 10 (\"Lscr\"): the map places 4 bytes in the initial load segment, which does not hold it"},
    {"SegmentEntryNotSegment",
     [](bool be) { return Changed(be, [](Parts& p) { EntryOf(p, 2).tag = MakeTag("BITD"); }); }, 5,
     "chunk 2 (\"BITD\"): map entry 2 is not the initial load segment \"ILS \""},
};

class DamagedContainer : public ReaderTest, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

TEST_P(DamagedContainer, IsAnErrorNamingWhatIsWrong) {
  const auto& [damage, be] = GetParam();
  Container c;
  const Status opened = Container::OpenBytes(damage.make(be), &c);
  if (damage.chunk < 0) {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.code, tav::kErrBadData);
    EXPECT_NE(opened.message.find(damage.message), std::string::npos) << opened.message;
    EXPECT_EQ(opened.message.find('\n'), std::string::npos);
    // A failed Open must leave no entries behind from the part it had already read.
    EXPECT_TRUE(c.entries().empty());
    return;
  }
  ASSERT_TRUE(opened.ok()) << opened.message;
  // Filled beforehand, so that the empty buffer expected below proves the failed call cleared it.
  Bytes bytes = {1, 2, 3};
  Status s = c.ExpandChunk(damage.chunk, &bytes);
  EXPECT_EQ(s.code, tav::kErrBadData);
  EXPECT_NE(s.message.find(damage.message), std::string::npos) << s.message;
  EXPECT_TRUE(bytes.empty());
  // Asked again, the same answer: nothing is left half-read.
  s = c.ExpandChunk(damage.chunk, &bytes);
  EXPECT_NE(s.message.find(damage.message), std::string::npos) << s.message;
}

// Crosses every damage with both byte orders; the test's name is made of the damage's name and the
// order, so names in the table must differ.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedContainer, ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_BigEndian" : "_LittleEndian");
                         });

// As Zlib, but with the level open: level 0 stores the bytes without compressing them, which the
// stream test needs.
Bytes Deflate(const Bytes& in, int level) {
  uLongf length = compressBound(static_cast<uLong>(in.size()));
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
  out.resize(length);
  return out;
}

// What zlib itself makes of a stream read as InflateStream reads it: the
// stored bytes kInflateInputStep at a time, the expanded ones in reads of
// kReadStep. The number of the read that fails and why, or -1 and "".
std::pair<int, std::string> ZlibVerdict(const Bytes& stored, uint64_t size) {
  // Checked before any byte is expanded, so it counts as a failure of the first read. An empty
  // stream with a size above 0 ends here too.
  if (size > stored.size() * kMaxDeflateRatio) return {0, "compressed bytes can hold"};
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out(kReadStep + 1);
  size_t fed = 0;
  bool ended = false;
  std::pair<int, std::string> verdict{-1, ""};
  // Makes one call to inflate and returns why it failed, or "". New input is given only when the
  // last piece is used up, which keeps the steps the same as the stream's.
  const auto step = [&]() -> std::string {
    if (z.avail_in == 0) {
      if (fed == stored.size()) return "zlib stream truncated";
      const size_t n = std::min(stored.size() - fed, kInflateInputStep);
      // zlib's input pointer is not const by default, though inflate only reads through it.
      z.next_in = const_cast<Bytef*>(stored.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const int code = inflate(&z, Z_NO_FLUSH);
    if (code == Z_STREAM_END) ended = true;
    if (code == Z_NEED_DICT) return "asks for a preset dictionary";
    // Z_BUF_ERROR only says that this call could make no progress with the buffers it had; the
    // next one brings more input or ends as truncated.
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
      return std::string("corrupt zlib data (") + z.msg + ")";
    return "";
  };
  // The read that reaches the size also checks that the stream ends there.
  for (uint64_t done = 0; done < size && verdict.first < 0;) {
    const int read = static_cast<int>(done / kReadStep);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadStep, size - done));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out != 0 && verdict.first < 0) {
      // The stream ended with room left in this read, so it holds less than the recorded size.
      if (ended)
        verdict = {read, "zlib stream expands to"};
      else if (std::string why = step(); !why.empty())
        verdict = {read, why};
    }
    done += n;
    if (verdict.first < 0 && done == size) {
      // Room for one byte more than recorded. If inflate fills it, the stream is too long; if not,
      // the calls still carry it through the checksum to its end, so damage there is found in this
      // same read.
      z.next_out = out.data();
      z.avail_out = 1;
      while (!ended && z.avail_out != 0 && verdict.first < 0) {
        if (std::string why = step(); !why.empty()) verdict = {read, why};
      }
      if (verdict.first >= 0) break;
      if (z.avail_out == 0)
        verdict = {read, "expands past"};
      else if (z.avail_in != 0 || fed != stored.size())
        verdict = {read, "follow the zlib stream"};
    }
  }
  inflateEnd(&z);
  return verdict;
}

// The same stream through InflateStream, read by read, Finish last.
std::pair<int, std::string> StreamVerdict(const Bytes& stored, uint64_t size) {
  hostkit::MemorySource source(stored);
  // The stream is given the stored length and the recorded size up front, the same two values the
  // zlib side judges by.
  InflateStream stream(source, 0, stored.size(), size);
  Bytes out(kReadStep);
  int read = 0;
  for (uint64_t done = 0; done < size; ++read) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadStep, size - done));
    if (Status s = stream.Read(out.data(), n); !s) return {read, s.message};
    done += n;
  }
  // By now the counter is one past the last read. A fault that only Finish reports would therefore
  // differ from zlib's verdict, which puts it in the last read: for a stream of one read, 1
  // against 0.
  if (Status s = stream.Finish(); !s) return {read, s.message};
  return {-1, ""};
}

// The header and the checksum are read apart from the deflate data: any
// damage to a stream, or a cut anywhere in it, must fail at the same read,
// with the same words, as zlib reading the whole stream says.
TEST_F(ReaderTest, AStreamFailsWhereAndAsZlibSays) {
  Bytes text;
  // Adds a repeating letter and the top byte of a wrapping product in turn. The first compresses
  // well and the second hardly, so the stream has real matches and yet stays long, and it is the
  // same on every run.
  for (uint32_t k = 0; text.size() < 3 * kInflateInputStep; ++k) {
    text.push_back(static_cast<uint8_t>("QQQQ ZZZZ "[k % 10]));
    text.push_back(static_cast<uint8_t>(k * 2654435761u >> 24));
  }
  const Bytes packed = Deflate(text, 6);
  // Stored blocks put the checksum across a step's end in the file.
  Bytes stored = Deflate(Bytes(2 * kInflateInputStep - 9, 0xAB), 0);
  // Guards the layout the case depends on: the stored blocks' framing must carry the stream past
  // the end of its second input step.
  ASSERT_GT(stored.size(), 2 * kInflateInputStep);
  struct Case {
    const Bytes& base;
    uint64_t size;
  };
  std::vector<std::pair<Bytes, uint64_t>> cases;
  for (const Case& c : {Case{packed, text.size()}, Case{stored, 2 * kInflateInputStep - 9}}) {
    const size_t n = c.base.size();
    cases.push_back({c.base, c.size});
    // One less and one more than the stream holds, for the two size faults on otherwise intact
    // data.
    cases.push_back({c.base, c.size - 1});
    cases.push_back({c.base, c.size + 1});
    // The two header bytes, the first byte of compressed data, the middle, the last byte of
    // compressed data, and the four of the checksum.
    for (const size_t at : {size_t{0}, size_t{1}, size_t{2}, n / 2, n - 5, n - 4, n - 3, n - 2, n - 1}) {
      for (const uint8_t mask : {0x01, 0x08, 0x20, 0x80, 0xFF}) {
        Bytes b = c.base;
        b[at] ^= mask;
        cases.push_back({b, c.size});
      }
      // The same positions serve as lengths, so cuts fall in the header, in the data and after
      // zero to three bytes of the checksum.
      cases.push_back({Bytes(c.base.begin(), c.base.begin() + static_cast<long>(at)), c.size});
    }
    Bytes longer = c.base;
    longer.push_back(0);
    cases.push_back({longer, c.size});
  }
  // A valid header that asks for a dictionary, whole and cut in its identifier,
  // and one of a window zlib does not take.
  cases.push_back({{0x78, 0xBB, 1, 2, 3, 4, 0x03, 0x00}, 4});
  // Bit 0x20 of the second byte asks for the dictionary, and 0x78BB is 31 * 997, so the header
  // check passes. Its identifier takes four bytes, of which only two are here.
  cases.push_back({{0x78, 0xBB, 1, 2}, 4});
  cases.push_back({{0x88, 0x1D, 0x03, 0x00}, 4});
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& [bytes, size] = cases[k];
    const auto [read, why] = ZlibVerdict(bytes, size);
    const auto [ours, message] = StreamVerdict(bytes, size);
    // An intact stream gives -1 on both sides. Its empty reason is found in any message, so this
    // comparison is what decides such a case.
    EXPECT_EQ(ours, read) << "case " << k << ": " << message << " / " << why;
    EXPECT_NE(message.find(why), std::string::npos) << "case " << k << ": " << message << " / " << why;
  }
}

// Every prefix of a container, with its length made to match, is refused
// with a message and never read past its end.
TEST_F(ReaderTest, EveryTruncationIsAnError) {
  for (bool be : {true, false}) {
    const Bytes whole = Assemble(MakeParts(be));
    // Stops one short of the whole container, which would open. Cuts in the data area must fail at
    // Open as well, because the map's offsets and sizes are held against the bytes that are there.
    for (size_t keep = 0; keep < whole.size(); ++keep) {
      Bytes b(whole.begin(), whole.begin() + static_cast<long>(keep));
      if (keep >= 8) FixLength(b, be);
      Container c;
      const Status s = Container::OpenBytes(b, &c);
      EXPECT_EQ(s.code, tav::kErrBadData) << keep;
      EXPECT_FALSE(s.message.empty()) << keep;
    }
  }
}

// A segment past the size held whole, of chunks that are not structures, so
// each is read from the segment again: expanded ahead by a pipeline's jobs
// from the points its walk kept, every chunk has the bytes of one thread,
// read in the segment's order, with one skipped, one read again behind the
// parts and a fault in any job's read or allocation. A container that
// outlives its pipeline reads as before.
TEST_F(ReaderTest, ASegmentExpandedAheadReadsAsOnOneThread) {
  Parts p = MakeParts(true);
  Bytes segment;
  std::vector<Bytes> chunks;
  // Only the entries and the data are replaced; version, compressor table and map compressor stay
  // those of the reference container.
  p.entries.clear();
  for (uint32_t i = 0; i < 23; ++i) {
    // Sizes about a part's and not on its bounds; one large, one empty.
    Bytes b = Pattern(i == 5 ? (19u << 20) + 3 : i == 11 ? 0 : (1u << 20) + 4099 * i, static_cast<uint8_t>(i));
    // A quarter of noise, so that the stored segment spans many reads.
    uint32_t x = 2463534242u + i;
    for (size_t k = 0; k < b.size() / 4; ++k) {
      // A xorshift generator, which never leaves zero once there, so its seed must not be zero.
      // The empty chunk skips the loop.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b[k] = static_cast<uint8_t>(x);
    }
    // As in any segment, each chunk is led by its index as a variable-length integer, here one
    // byte, since the indices run from 3 to 25.
    const Bytes head = Writer(true).Var(i + 3).bytes();
    segment.insert(segment.end(), head.begin(), head.end());
    segment.insert(segment.end(), b.begin(), b.end());
    const auto n = static_cast<uint32_t>(b.size());
    p.entries.push_back({i + 3, 0xFFFFFFFF, n, n, 0, MakeTag("QQQQ")});
    chunks.push_back(std::move(b));
  }
  // The large chunk of 19 MiB and 21 others of at least 1 MiB pass 40 MiB together; smaller sizes
  // could leave the segment held whole and the jobs without work.
  ASSERT_GT(segment.size(), size_t{40u << 20});
  p.data = Zlib(segment);
  // Index 2 is the lowest, so the segment's entry goes first. Its stream is the whole data area,
  // hence offset 0.
  p.entries.insert(p.entries.begin(), {2, 0, static_cast<uint32_t>(p.data.size()),
                                       static_cast<uint32_t>(segment.size()), 1, MakeTag("ILS ")});
  const Bytes bytes = Assemble(p);
  // Every chunk in the segment's order but the fourth, then the second again.
  const auto readAll = [&](Container& c) {
    std::vector<Bytes> got;
    for (int32_t index :
         std::vector<int32_t>{3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 4}) {
      Bytes b;
      const Status s = c.ExpandChunk(index, &b);
      EXPECT_TRUE(s.ok()) << index << ": " << s.message;
      got.push_back(std::move(b));
    }
    return got;
  };
  std::vector<Bytes> want;
  // Positions are the indices less 3: the fourth chunk, position 3, is left out and position 1
  // comes again last. A change to the list above must be made here too.
  for (size_t k : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 1}) {
    want.push_back(chunks[k]);
  }
  {
    Container c;
    ASSERT_TRUE(Container::OpenBytes(bytes, &c).ok());
    // Compared as a plain truth value, so that a mismatch does not print many megabytes.
    EXPECT_TRUE(readAll(c) == want) << "one thread";
  }
  // The bytes of the stored segment read on the reader's thread and by the
  // jobs, the walk's excluded.
  uint64_t byReader = 0, byJobs = 0;
  const auto ahead = [&](unsigned workers) {
    auto source = std::make_unique<CountingSource>(bytes);
    const CountingSource* counter = source.get();
    Container c;
    EXPECT_TRUE(Container::Open(std::move(source), &c).ok());
    std::vector<Bytes> got;
    {
      hostkit::Pipeline pipeline(workers);
      c.ExpandSegmentAhead(&pipeline);
      // Taken after the call that sets up the expansion, so what the walk read is left out of the
      // reader's share.
      const uint64_t walked = counter->read();
      got = readAll(c);
      // Detaches the container while the pipeline still exists. Leaving the scope first would
      // leave the container with a pipeline that is gone.
      c.ExpandSegmentAhead(nullptr);
      // Both counts are taken before the chunks are read once more below, which would add to them.
      byReader = counter->read() - walked;
      byJobs = counter->readShared();
    }
    EXPECT_TRUE(readAll(c) == want) << "after the pipeline";
    return got;
  };
  uint64_t injected = 0;
  for (const unsigned workers : {1u, 3u, 14u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    hostkit::WorkerFaults::Clear();
    EXPECT_TRUE(ahead(workers) == want);
    // The jobs expand the segment; the reader only the start again, for the
    // chunk read twice.
    EXPECT_GE(byJobs, p.data.size());
    EXPECT_LT(byReader, p.data.size() / 8);
    // The number of the last job in the run without faults bounds the fault loop below. It must be
    // taken before the next Clear.
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    ASSERT_GT(jobs, 5u);
    if (workers != 3) continue;  // the faults at one count
    for (const hostkit::FaultKind kind : {hostkit::FaultKind::kFileRead, hostkit::FaultKind::kBlockAlloc}) {
      for (uint64_t job = 1; job <= jobs; ++job) {
        SCOPED_TRACE(std::string(hostkit::FaultKindName(kind)) + " failing in job " + std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(kind, job);
        // A job that fails must not show in the result: all the chunks come out right, both during
        // the run and after the pipeline is gone.
        EXPECT_TRUE(ahead(workers) == want);
        injected += hostkit::WorkerFaults::Injected();
      }
    }
  }
  // Without a single injected fault the loops above would pass and prove nothing.
  EXPECT_GT(injected, 0u) << "the faults must hit";
  // The fault settings are shared by the whole process, so none may stay set for the tests that
  // follow.
  hostkit::WorkerFaults::Clear();
}

}  // namespace
}  // namespace container::testing
