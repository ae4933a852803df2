// The data area's order is the order a player needs: the initial load
// segment, the chunks no scored member owns by index, then each member's
// chunks in the order of the score ("Sord"), whatever the chunks' indices.
// The expectation is worked out here from the movie alone, and compared with
// the container's map entries sorted by offset.
#include <algorithm>
#include <set>

#include "e2e_fixture.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;

// The member chunks these movies use: a text is media and is written only
// for a member of the score; the made-up tags and "FXmp" are written either
// way.
bool WrittenOwnerless(Tag tag) { return tag == MakeTag("QQQQ") || tag == MakeTag("ZZZZ") || tag == MakeTag("FXmp"); }

std::vector<int32_t> ExpectedOrder(const hostkit::Movie& movie) {
  std::vector<int32_t> ordered;
  std::set<int32_t> taken;
  EXPECT_EQ(movie.scoreOrder().ForEach([&](const MemberRef& ref) {
    const hostkit::Member* m = movie.FindMember(ref);
    if (m == nullptr) return;
    for (const hostkit::KeyEntry& k : m->chunks) {
      if (taken.insert(k.child).second) ordered.push_back(k.child);
    }
  }),
            kOk);
  std::vector<int32_t> order = {2};
  for (int32_t i = 0; i < movie.chunkCount(); ++i) {
    const hostkit::Chunk* c = movie.ChunkAt(i);
    if (c != nullptr && WrittenOwnerless(c->tag) && taken.count(i) == 0) order.push_back(i);
  }
  order.insert(order.end(), ordered.begin(), ordered.end());
  return order;
}

std::vector<int32_t> DataAreaOrder(Bytes bytes) {
  container::Container c;
  const container::Status opened = container::Container::OpenBytes(std::move(bytes), &c);
  EXPECT_TRUE(opened.ok()) << opened.message;
  std::vector<container::MapEntry> written;
  for (const container::MapEntry& e : c.entries()) {
    if (e.offset != -1) written.push_back(e);
  }
  std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::vector<int32_t> order;
  for (const container::MapEntry& e : written) order.push_back(e.index);
  return order;
}

// Adds a member with a text and a chunk of a made-up tag.
MemberRef AddTextMember(MovieBuilder& b, int32_t lib, int32_t number, uint32_t seed) {
  const MemberRef m = b.AddMemberAt(lib, number, MemberType::kText);
  b.AddMemberChunk(m, "STXT", Noise(30 + seed, seed));
  b.AddMemberChunk(m, "QQQQ", Noise(20 + seed, seed + 1));
  return m;
}

TEST_F(E2ETest, TheDataAreaFollowsTheScore) {
  const struct {
    const char* what;
    std::function<void(MovieBuilder&)> build;
  } cases[] = {
      {"members in the score's order, not their own",
       [](MovieBuilder& b) {
         const int32_t lib = b.AddCastLib("L", 2000);
         const MemberRef a = AddTextMember(b, lib, 1, 1);
         const MemberRef m2 = AddTextMember(b, lib, 2, 10);
         const MemberRef m3 = AddTextMember(b, lib, 3, 20);
         b.AddMemberChunk(m3, "FXmp", Noise(12, 30));
         b.SetScoreOrder({m3, a, m2});
       }},
      // 01 00 00 02 is member 2 of cast library 256; member 2 of cast
      // library 1 has chunks of its own, so a number read short shows.
      {"a cast library numbered above 255",
       [](MovieBuilder& b) {
         const int32_t first = b.AddCastLib("L1", 2000);
         const MemberRef near = AddTextMember(b, first, 2, 1);
         int32_t lib = first;
         for (int i = 2; i <= 256; ++i) {
           std::string name = "L";  // built in two steps: g++ 12 warns falsely on "L" + to_string
           name += std::to_string(i);
           lib = b.AddCastLib(name, 2000);
         }
         ASSERT_EQ(lib, 256);
         const MemberRef far = AddTextMember(b, lib, 2, 10);
         const MemberRef farFirst = AddTextMember(b, lib, 1, 20);
         b.SetScoreOrder({far, near, farFirst});
       }},
      // A member the score leaves out: its text is not written, its other
      // chunk goes with the ownerless ones; a member named twice and a chunk
      // two members own are taken once, for the first.
      {"members without a score entry, twice in it, sharing a chunk",
       [](MovieBuilder& b) {
         b.AddChunk("ZZZZ", Noise(15, 40));
         const int32_t lib = b.AddCastLib("L", 2000);
         const MemberRef left = AddTextMember(b, lib, 1, 1);
         const MemberRef m2 = AddTextMember(b, lib, 2, 10);
         const MemberRef m3 = AddTextMember(b, lib, 3, 20);
         b.ShareChunk(m2, b.AddMemberChunk(m3, "ZZZZ", Noise(9, 50)));
         b.AddChunk("QQQQ", Noise(11, 60));
         b.SetScoreOrder({m3, m2, m3});
         (void)left;
       }},
  };
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (order == ByteOrder::kBig ? ", big-endian" : ", little-endian"));
      MovieBuilder b(order);
      c.build(b);
      if (HasFatalFailure()) return;
      castLib_.Reset();
      movie_.Reset();
      Open(b.Build());
      Bytes out;
      ASSERT_EQ(Compress(&out), kOk);
      const std::vector<int32_t> expected = ExpectedOrder(*model_);
      ASSERT_GT(expected.size(), 4u);
      EXPECT_EQ(DataAreaOrder(out), expected);
      VerifyBytes(std::move(out));
    }
  }
}

}  // namespace
}  // namespace zorb::e2e
