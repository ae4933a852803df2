// The stream model on hand-made containers: what a crafted initial load
// segment may cost, and the structures it must refuse.
#include "container/stream_model.h"

#include <gtest/gtest.h>

#include "container_bytes.h"

namespace container::testing {
namespace {

struct SegmentChunk {
  uint32_t index;
  const char* tag;
  Bytes bytes;
};

// A container whose initial load segment holds `chunks`, in that order,
// and nothing else.
Bytes WithSegment(const std::vector<SegmentChunk>& chunks) {
  Parts p = MakeParts(true);
  Bytes segment;
  for (const SegmentChunk& c : chunks) {
    const Bytes index = Writer(true).Var(c.index).bytes();
    segment.insert(segment.end(), index.begin(), index.end());
    segment.insert(segment.end(), c.bytes.begin(), c.bytes.end());
  }
  p.data = Zlib(segment);
  p.entries = {
      {2, 0, static_cast<uint32_t>(p.data.size()), static_cast<uint32_t>(segment.size()), 1, tav::MakeTag("ILS ")}};
  std::vector<SegmentChunk> byIndex = chunks;
  std::sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (const SegmentChunk& c : byIndex) {
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    p.entries.push_back({c.index, 0xFFFFFFFF, n, n, 0,
                         static_cast<tav::Tag>(uint32_t(uint8_t(c.tag[0])) << 24 | uint32_t(uint8_t(c.tag[1])) << 16 |
                                               uint32_t(uint8_t(c.tag[2])) << 8 | uint8_t(c.tag[3]))});
  }
  return Assemble(p);
}

Bytes KeyTable() { return Writer(true).U32(12).U32(0).bytes(); }

// `count` cast libraries, every one naming the "CAS*" at `slots`.
Bytes CastList(uint32_t count, uint32_t slots) {
  Writer w(true);
  w.U32(count);
  for (uint32_t i = 0; i < count; ++i) w.U32(i + 1).U32(slots).U32(0).U32(0);
  return w.bytes();
}

Status Model(const Bytes& bytes, StreamModel* model) {
  Container c;
  if (Status s = Container::OpenBytes(bytes, &c); !s.ok()) return s;
  return StreamModel::Make(c, model);
}

TEST_F(ReaderTest, ACastSlotListManyLibrariesNameIsWalkedOnce) {
  // 20,000 libraries naming one list of a million empty slots: walked for
  // each, that would be 2 * 10^10 steps.
  const Bytes bytes =
      WithSegment({{3, "KEY*", KeyTable()}, {4, "CAS*", Bytes(4u << 20, 0)}, {5, "MCsL", CastList(20000, 4)}});
  ASSERT_LT(bytes.size(), 400u << 10);
  StreamModel model;
  const Status s = Model(bytes, &model);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(model.positions(), 0u);
  EXPECT_EQ(model.latest().position, 0u);
  EXPECT_EQ(model.startBytes(), model.containerBytes());
}

TEST_F(ReaderTest, TheStreamModelRefusesWhatAMovieCannotHold) {
  const struct {
    const char* what;
    std::vector<SegmentChunk> chunks;
    const char* message;
  } cases[] = {
      {"two key tables",
       {{3, "KEY*", KeyTable()}, {4, "KEY*", KeyTable()}, {5, "MCsL", CastList(0, 0)}},
       "chunk 4 (\"KEY*\"): a second \"KEY*\" after chunk 3"},
      {"no key table", {{5, "MCsL", CastList(0, 0)}}, "no key table"},
      {"a score order past what a structure may have",
       {{3, "KEY*", KeyTable()}, {4, "Sord", Bytes(kMaxStructureSize + 4, 0)}, {5, "MCsL", CastList(0, 0)}},
       "chunk 4 (\"Sord\"): 16777220 bytes, more than the 16777216"},
      {"a cast list that runs past its chunk",
       {{3, "KEY*", KeyTable()}, {5, "MCsL", Writer(true).U32(3).bytes()}},
       "chunk 5 (\"MCsL\")"},
  };
  for (const auto& c : cases) {
    StreamModel model;
    const Status s = Model(WithSegment(c.chunks), &model);
    EXPECT_EQ(s.code, tav::kErrBadData) << c.what;
    EXPECT_NE(s.message.find(c.message), std::string::npos) << c.what << ": " << s.message;
    EXPECT_EQ(model.positions(), 0u) << c.what;
  }
}

TEST_F(ReaderTest, AScoreNamingMembersTheContainerLacksLeavesThemOut) {
  // Two score positions: member 1 of library 1, whose record is held and
  // owns nothing, and member 7, which no slot names.
  Bytes sord(20, 0);
  for (const uint8_t b : {0, 1, 0, 1, 0, 1, 0, 7}) sord.push_back(b);
  const Bytes slots = Writer(true).U32(6).bytes();
  const Bytes record = Writer(true).U32(3).U32(0).bytes();
  const Bytes bytes = WithSegment({{3, "KEY*", KeyTable()},
                                   {4, "Sord", sord},
                                   {5, "CAS*", slots},
                                   {6, "CASt", record},
                                   {7, "MCsL", CastList(1, 5)}});
  StreamModel model;
  const Status s = Model(bytes, &model);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(model.positions(), 2u);
  std::vector<MemberArrival> seen;
  model.ForEachPosition([&](const MemberArrival& a) { seen.push_back(a); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].record, 6);
  EXPECT_EQ(seen[0].type, 3u);
  EXPECT_EQ(seen[0].chunks, 0u);
  EXPECT_EQ(seen[0].bytes, model.startBytes());  // a member of no chunks plays once the player starts
  EXPECT_EQ(seen[1].record, -1);
  EXPECT_EQ(seen[1].member.memberNumber, 7);
  EXPECT_EQ(model.latest().position, 1u);
}

}  // namespace
}  // namespace container::testing
