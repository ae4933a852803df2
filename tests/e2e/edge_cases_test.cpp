// Edge cases of a run that only a whole run shows: the initial load
// segment's order, a sound the host hands over in another form or not at
// all, and a version text whose first item fills the room.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "e2e_fixture.h"
#include "hostkit/tag_text.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;

// Header chunks of one tag follow each other in the segment by ascending
// index, whatever the order of their tags.
TEST_F(E2ETest, TheSegmentHoldsHeaderChunksOfOneTagByIndex) {
  MovieBuilder b;
  for (const char* name : {"A", "B", "C"}) {
    const int32_t lib = b.AddCastLib(name, 2000);
    for (int m = 0; m < 3; ++m) b.AddMemberChunk(b.AddMember(lib, MemberType::kText), "STXT", Noise(20, m));
  }
  b.SetScoreOrder({});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(std::move(out), &c).ok());
  std::map<Tag, std::vector<int32_t>> byTag;
  for (const int32_t index : c.ReadOrder()) {
    container::Placement placement{};
    ASSERT_TRUE(c.Locate(index, &placement).ok());
    if (placement == container::Placement::kSegment) byTag[c.Find(index)->tag].push_back(index);
  }
  ASSERT_EQ(byTag[MakeTag("CASt")].size(), 9u);
  ASSERT_EQ(byTag[MakeTag("CAS*")].size(), 3u);
  for (const auto& [tag, indices] : byTag) {
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end())) << hostkit::TagText(tag);
  }
}

// The host says what to write for a sound: its stream under its tag and
// size, or nothing at all, which leaves the chunk listed and not written.
TEST_F(E2ETest, ASoundIsWhatTheHostHandsOver) {
  const Bytes converted = Noise(77, 9);
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "a stream of another tag and size" : "no stream");
    castLib_.Reset();
    movie_.Reset();
    MovieBuilder b(ByteOrder::kLittle);
    const MemberRef s = b.AddMember(b.AddCastLib("L", 2000), MemberType::kSound);
    const int32_t sound = b.AddMemberChunk(s, "snd ", Noise(300, 1));
    b.SetScoreOrder({s});
    Open(b.Build());
    hostkit::InstallMovieAccess(host())->AnswerSound(
        sound, {MakeTag("ZZZZ"), given ? std::optional<Bytes>(converted) : std::nullopt});
    Bytes out;
    ASSERT_EQ(Compress(&out), kOk);
    container::Container c;
    ASSERT_TRUE(container::Container::OpenBytes(std::move(out), &c).ok());
    const container::MapEntry* e = c.Find(sound);
    ASSERT_NE(e, nullptr);
    Bytes bytes;
    container::Placement placement{};
    ASSERT_TRUE(c.ExpandChunk(sound, &bytes, &placement).ok());
    if (given) {
      EXPECT_EQ(e->tag, MakeTag("ZZZZ"));
      EXPECT_EQ(e->uncompressedSize, converted.size());
      EXPECT_EQ(bytes, converted);
    } else {
      EXPECT_EQ(e->offset, -1);
      EXPECT_EQ(placement, container::Placement::kNotWritten);
    }
  }
}

// The version text is the host's item 6, "#" and item 7, in 99 characters at
// most: an item 6 of 99 leaves no room for the rest.
class VersionTextTest : public E2ETest, public ::testing::WithParamInterface<std::pair<size_t, std::string>> {
 protected:
  VersionTextTest()
      : E2ETest({.moveHandlesOnUnlock = true, .appName = std::string(GetParam().first, 'n'), .appVersion = "0.1"}) {}
};

TEST_P(VersionTextTest, TheFirstItemComesFirstAndTheRestAsItFits) {
  MovieBuilder b;
  b.SetScoreOrder({});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(std::move(out), &c).ok());
  EXPECT_EQ(c.header().versionText, std::string(GetParam().first, 'n') + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(ItemLengths, VersionTextTest,
                         ::testing::Values(std::pair<size_t, std::string>{99, ""},
                                           std::pair<size_t, std::string>{98, "#"},
                                           std::pair<size_t, std::string>{96, "#0."},
                                           std::pair<size_t, std::string>{4, "#0.1"}));

}  // namespace
}  // namespace zorb::e2e
