// Hostile containers and packages: sizes that the bytes do not back, and
// streams that expand to far more than they take. Reading them must cost
// memory in proportion to the bytes there are, never to what a file claims
// or expands to; HeapCap refuses any single allocation past a few
// megabytes.
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "container/container.h"
#include "container/package.h"
#include "container/wire.h"
#include "container_bytes.h"
#include "heap_cap.h"

namespace container::testing {
namespace {

using tav::MakeTag;

constexpr size_t kCap = 8u << 20;
constexpr uint32_t kGigabyte = 1u << 30;
// Enough stored bytes for a claim of a gigabyte to pass the deflate ratio
// check: only the bytes themselves can refute it.
const Bytes kNoise(kGigabyte / kMaxDeflateRatio + 1, 0xAB);

// A chunk of the reference container, index 12, compressed by the general
// compressor into `stored`, claiming `size` expanded bytes.
Bytes WithChunk(bool be, const Bytes& stored, uint32_t size) {
  Parts p = MakeParts(be);
  p.entries.push_back(
      {12, static_cast<uint32_t>(p.data.size()), static_cast<uint32_t>(stored.size()), size, 1, MakeTag("XMED")});
  p.data.insert(p.data.end(), stored.begin(), stored.end());
  return Assemble(p);
}

// The reference container with its initial load segment moved behind the
// data area, into `stored`, claiming `size` expanded bytes.
Bytes WithSegment(bool be, const Bytes& stored, uint32_t size) {
  Parts p = MakeParts(be);
  Entry& segment = p.entries.front();
  segment = {2, static_cast<uint32_t>(p.data.size()), static_cast<uint32_t>(stored.size()), size, 1, MakeTag("ILS ")};
  p.data.insert(p.data.end(), stored.begin(), stored.end());
  return Assemble(p);
}

// A package whose one input is `stored`, claiming `size` expanded bytes.
Bytes PackageOf(const Bytes& stored, uint32_t size) {
  const auto n = static_cast<uint32_t>(stored.size());
  Writer w(true);
  w.Tag("RIFF").U32(40 + n).Tag("Plux").Tag("FILE").U32(28 + n).U32(28).U32(0).U32(0);
  w.U32(size).U32(0).U32(n).U32(0);
  return w.Raw(stored).bytes();
}

Status OpenAndExpand(const Bytes& bytes, int32_t index) {
  Container c;
  if (Status s = Container::OpenBytes(bytes, &c); !s) return s;
  Bytes chunk;
  return c.ExpandChunk(index, &chunk);
}

struct Claim {
  const char* name;
  std::function<Bytes(bool bigEndian)> make;
  std::function<Status(const Bytes&)> read;
  const char* message;  // a part of the one-line message
};
void PrintTo(const Claim& c, std::ostream* os) { *os << c.name; }

const Claim kClaims[] = {
    {"MapClaimsAGigabyte",
     [](bool be) {
       Parts p = MakeParts(be);
       p.abmpBody = Writer(be).Var(1).Var(kGigabyte).Raw(kNoise).bytes();
       return Assemble(p);
     },
     [](const Bytes& b) { return OpenAndExpand(b, 6); }, "ABMP: corrupt zlib data (incorrect header check)"},
    {"MapTrailsMegabytesOfZeros",
     [](bool be) {
       Parts p = MakeParts(be);
       p.mapBody = MapBody(p);
       p.mapBody.resize(p.mapBody.size() + (16u << 20), 0);
       return Assemble(p);
     },
     [](const Bytes& b) { return OpenAndExpand(b, 6); }, "ABMP: 16777216 bytes follow the last entry"},
    {"MapListsMoreEntriesThanTheContainerHasBytes",
     [](bool be) {
       Parts p = MakeParts(be);
       p.mapBody = Writer(be).Var(p.mapVersion).Var(100000).Var(100000).Raw(Bytes(900000, 0)).bytes();
       return Assemble(p);
     },
     [](const Bytes& b) { return OpenAndExpand(b, 6); }, "ABMP: entry count 100000 is more than the container's"},
    {"ChunkClaimsAGigabyte", [](bool be) { return WithChunk(be, kNoise, kGigabyte); },
     [](const Bytes& b) { return OpenAndExpand(b, 12); }, "chunk 12 (\"XMED\"): corrupt zlib data"},
    {"FewBytesClaimAGigabyte",
     [](bool be) {
       Bytes stored = Zlib(kText);
       stored.resize(kNoise.size(), 0);
       return WithChunk(be, stored, kGigabyte);
     },
     [](const Bytes& b) { return OpenAndExpand(b, 12); },
     "chunk 12 (\"XMED\"): zlib stream expands to 300 bytes, 1073741824 recorded"},
    {"SegmentClaimsAGigabyte", [](bool be) { return WithSegment(be, kNoise, kGigabyte); },
     [](const Bytes& b) { return OpenAndExpand(b, 3); }, "chunk 2 (\"ILS \"): corrupt zlib data"},
    // Segments small enough to be held whole: their memory still grows only
    // as their stream fills it.
    {"SegmentOfNoiseClaimsTwentyMiB", [](bool be) { return WithSegment(be, kNoise, 20u << 20); },
     [](const Bytes& b) { return OpenAndExpand(b, 3); }, "chunk 2 (\"ILS \"): corrupt zlib data"},
    {"SegmentOfThreeMiBClaimsTwenty",
     [](bool be) {
       Bytes varied(3u << 20);
       for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
       return WithSegment(be, Zlib(varied), 20u << 20);
     },
     [](const Bytes& b) { return OpenAndExpand(b, 3); },
     "chunk 2 (\"ILS \"): zlib stream expands to 3145728 bytes, 20971520 recorded"},
    {"PackageInputClaimsAGigabyte", [](bool) { return PackageOf(kNoise, kGigabyte); },
     [](const Bytes& b) {
       Package p;
       if (Status s = Package::OpenBytes(b, &p); !s) return s;
       Bytes input;
       return p.ExpandInput(1, &input);
     },
     "FILE: input 1: corrupt zlib data"},
};

class ClaimedSize : public ReaderTest, public ::testing::WithParamInterface<std::tuple<Claim, bool>> {};

TEST_P(ClaimedSize, CostsNothingUntilTheBytesShowUp) {
  const auto& [claim, be] = GetParam();
  const Bytes bytes = claim.make(be);
  Status s;
  size_t largest = 0;
  {
    HeapCap cap(kCap);
    try {
      s = claim.read(bytes);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "allocated past " << kCap << " bytes";
    }
    largest = cap.largest();
  }
  EXPECT_LE(largest, kCap);
  EXPECT_EQ(s.code, tav::kErrBadData);
  EXPECT_NE(s.message.find(claim.message), std::string::npos) << s.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimedSize, ::testing::Combine(::testing::ValuesIn(kClaims), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_BigEndian" : "_LittleEndian");
                         });

// An initial load segment that expands to 32 MiB: walked without being
// held, and its chunks read through a cursor over it, forward at one
// expansion, behind the cursor from the segment's start again.
TEST_F(ReaderTest, ABigSegmentIsWalkedAndReadInBlocks) {
  const Bytes record(32u << 20, 0);
  Bytes segment = Writer(true).Var(3).Raw(record).Var(5).Raw(kKeyTable).bytes();
  Parts p = MakeParts(true);
  const Bytes packed = Zlib(segment);
  segment.clear();
  segment.shrink_to_fit();
  Entry& entry = p.entries.front();
  entry = {2,
           static_cast<uint32_t>(p.data.size()),
           static_cast<uint32_t>(packed.size()),
           static_cast<uint32_t>(record.size() + kKeyTable.size() + 2),
           1,
           MakeTag("ILS ")};
  p.data.insert(p.data.end(), packed.begin(), packed.end());
  for (Entry& e : p.entries) {
    if (e.index == 3) e.compressedSize = e.uncompressedSize = static_cast<uint32_t>(record.size());
  }
  Container c;
  ASSERT_TRUE(Container::OpenBytes(Assemble(p), &c).ok());

  HeapCap cap(kCap);
  EXPECT_EQ(c.ReadOrder(), (std::vector<int32_t>{3, 5, 2, 4, 6, 7, 8, 9}));
  Bytes got;
  ASSERT_TRUE(c.ExpandChunk(5, &got).ok());
  EXPECT_EQ(got, kKeyTable);
  // The key table was kept by the walk, so it is had without expanding the
  // segment again; the record, past what is kept, is not.
  std::span<const uint8_t> view;
  ASSERT_TRUE(c.HeldInSegment(5, &view));
  EXPECT_EQ(Bytes(view.begin(), view.end()), kKeyTable);
  EXPECT_FALSE(c.HeldInSegment(3, &view));
  std::unique_ptr<ChunkReader> reader;
  Placement where{};
  ASSERT_TRUE(c.OpenChunk(3, &reader, &where).ok());
  EXPECT_EQ(where, Placement::kSegment);
  EXPECT_EQ(reader->size(), record.size());
  Bytes block(kReadStep, 0xFF);
  ASSERT_TRUE(reader->Read(block.data(), block.size()).ok());
  EXPECT_EQ(block, Bytes(kReadStep, 0));
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_TRUE(c.ExpandChunk(9, &got).ok());
  EXPECT_EQ(got, kScript);
  EXPECT_LE(cap.largest(), kCap);
}

}  // namespace
}  // namespace container::testing
