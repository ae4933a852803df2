#include "container/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <optional>

#include "container/chunk_check.h"
#include "container/expand_engine.h"
#include "container/read_ahead.h"
#include "container/rebuild.h"
#include "container/whole_chunk_check.h"
#include "container_bytes.h"
#include "heap_cap.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/movie/bitmap_data.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_writer.h"
#include "hostkit/threads/pipeline.h"
#include "hostkit/threads/thread_start.h"
#include "support/files.h"

namespace container {
// Lives in the type's own namespace, where googletest's argument lookup finds it; a failed
// comparison then prints the status by name and not as a number.
void PrintTo(ChunkStatus s, std::ostream* os) { *os << StatusName(s); }
void PrintTo(Reason r, std::ostream* os) { *os << '"' << ReasonText(r) << '"'; }
}  // namespace container

namespace container::testing {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using tav::MakeTag;
using tav::Tag;

// How the hand-made container departs from its movie at one index.
struct Override {
  // Unset means the movie's own bytes, or the two bytes 7, 7 at an index where the movie has no
  // chunk. A set but empty value is a real override: the chunk is written with size 0.
  std::optional<Bytes> bytes;
  // Replaces the tag in the map entry. It also decides where the bytes go, since InSegment is
  // asked about the tag after the override.
  std::optional<Tag> tag;
  // Beats the other fields: ContainerOf skips the index before it looks at them.
  bool unlisted = false;
  // The index keeps a map entry, but with the offset 0xFFFFFFFF and zeros for its sizes and tag.
  bool notWritten = false;
  bool badZlib = false;  // stored bytes that are no zlib stream, marked as one
  bool asIs = false;     // stored as they are, whatever their size
};
using Overrides = std::map<int32_t, Override>;

// Leaves the choice of storage to ContainerOf, which deflates anything over 16 bytes; use
// StoredAsIs where the stored form matters.
Override WithBytes(Bytes b) {
  Override o;
  o.bytes = std::move(b);
  return o;
}
Override WithTag(Tag t) {
  Override o;
  o.tag = t;
  return o;
}
Override NotWritten() {
  Override o;
  o.notWritten = true;
  return o;
}
Override Unlisted() {
  Override o;
  o.unlisted = true;
  return o;
}
// Takes the movie's own bytes, so the entry's stored size and expanded size are the same number
// and the failure comes from inflating, not from a size that is out of range.
Override BadZlib() {
  Override o;
  o.badZlib = true;
  return o;
}
Override StoredAsIs(Bytes b) {
  Override o;
  o.bytes = std::move(b);
  o.asIs = true;
  return o;
}

// Header chunks go into the initial load segment, like the writer's.
bool InSegment(Tag tag) {
  // The tag alone decides, so a chunk moves into the segment whatever its size or owner.
  for (Tag t : {MakeTag("KEY*"), MakeTag("PKCF"), MakeTag("Sord"), MakeTag("CAS*"), MakeTag("CASt"), MakeTag("MCsL")}) {
    if (t == tag) return true;
  }
  return false;
}

// A failed read is reported without ending the test, and the caller goes on with whatever was
// read.
Bytes ChunkBytes(const hostkit::Chunk& c) {
  Bytes b;
  EXPECT_EQ(hostkit::ReadWholeChunk(c, &b), tav::kOk);
  return b;
}

// Needs at + 4 <= b.size(); nothing is checked. Each byte is widened before its shift, because a
// byte of 0x80 or more shifted by 24 would not fit a signed int. The bytes 00 00 01 00 give
// 0x00010000, and 00 01 00 00 give 0x0100.
uint32_t LittleWord(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// A container of `movie` as the writer would make it, chunk for chunk,
// listing `indices` (default: every index in use but 0, 1 and skipped tags).
Bytes ContainerOf(const hostkit::Movie& movie, const Overrides& overrides = {}, std::vector<int32_t> indices = {},
                  bool cast = false) {
  const bool be = movie.byteOrder() == ByteOrder::kBig;
  Parts p = MakeParts(be);  // for its compressor table
  // Verify holds this form against its options: a container marked as a cast library is refused
  // when no library number is given, and a movie container is refused when one is.
  p.form = cast ? MakeTag("FGDC") : MakeTag("FGDM");
  // Both version words come from the movie's own chunk 1. A movie with a changed "imap" therefore
  // yields a container whose header differs while its other chunks stay the same.
  const Bytes imap = ChunkBytes(*movie.ChunkAt(1));
  p.mapVersion = LittleWord(imap, 0);
  p.fver = Writer(be).Raw({0x8A, 0x01}).Var(p.mapVersion).Var(LittleWord(imap, 8)).U8(0).bytes();
  // An empty list stands for the default, so a caller cannot ask this way for a container that
  // lists nothing.
  if (indices.empty()) {
    for (int32_t i = 2; i < movie.chunkCount(); ++i) {
      const Tag tag = movie.chunks()[static_cast<size_t>(i)].tag;
      if (movie.InUse(i) && tag != MakeTag("junk")) indices.push_back(i);
    }
  }
  // An override lists its index even where the writer would not.
  for (const auto& [index, o] : overrides) indices.push_back(index);
  // Overrides mostly name an index that is listed already. Without the sort and unique that index
  // would get two map entries, and segment chunks would be written twice.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

  Bytes segment;
  std::vector<Entry> entries;
  std::map<int32_t, Bytes> stored;  // the data area's chunks, by index
  const uint32_t none = 0xFFFFFFFF;
  for (int32_t i : indices) {
    const auto it = overrides.find(i);
    const Override o = it != overrides.end() ? it->second : Override{};
    // Index 2 is the segment's own entry, added once the segment is complete. An override for 2
    // has no effect.
    if (o.unlisted || i == 2) continue;
    const hostkit::Chunk* chunk = movie.ChunkAt(i);
    // An index the movie has no chunk at still gets a body and a tag, so that a test can list a
    // chunk the source lacks.
    const Bytes bytes = o.bytes ? *o.bytes : chunk != nullptr ? ChunkBytes(*chunk) : Bytes{7, 7};
    const Tag tag = o.tag ? *o.tag : chunk != nullptr ? chunk->tag : MakeTag("ZZZZ");
    // The expanded size. It goes into the entry as the second size even when the stored bytes are
    // deflated or are no zlib stream at all.
    const auto n = static_cast<uint32_t>(bytes.size());
    if (o.notWritten) {
      // The offset `none` also keeps this entry out of the pass below that fills in real offsets.
      entries.push_back({static_cast<uint32_t>(i), none, 0, 0, 0, 0});
    } else if (InSegment(tag)) {
      // Inside the segment a chunk is its index followed by its bytes, with no length between
      // them, so the size in the map entry is what tells a reader where it ends.
      Writer w(be);
      w.Var(static_cast<uint32_t>(i)).Raw(bytes);
      segment.insert(segment.end(), w.bytes().begin(), w.bytes().end());
      entries.push_back({static_cast<uint32_t>(i), none, n, n, 0, tag});
    } else if (!o.asIs && (o.badZlib || bytes.size() > 16)) {
      stored[i] = o.badZlib ? bytes : Zlib(bytes);
      // The offset 0 is a placeholder: the layout depends on the score, which is walked after the
      // loop.
      entries.push_back({static_cast<uint32_t>(i), 0, static_cast<uint32_t>(stored[i].size()), n, 2, tag});
    } else {
      stored[i] = bytes;
      entries.push_back({static_cast<uint32_t>(i), 0, n, n, 0, tag});
    }
  }
  // The data area as the writer lays it out: the segment, the chunks no
  // member of the load order owns by index, then the members' chunks in
  // the score's order (a cast library's: its member numbers).
  std::vector<int32_t> owned;
  // Appends a member's chunks in the order of its own chunk list. The first claim wins, so a
  // member that comes twice in the score does not place its chunks twice.
  const auto claim = [&](const hostkit::Member* m) {
    for (size_t k = 0; m != nullptr && k < m->chunks.size(); ++k) {
      const int32_t child = m->chunks[k].child;
      // `stored` holds the data area's chunks alone, so those in the segment and those not written
      // are passed over here.
      if (stored.count(child) != 0 && std::find(owned.begin(), owned.end(), child) == owned.end()) {
        owned.push_back(child);
      }
    }
  };
  // The cast form is tied to library 1: chunks of another library are not claimed and land ahead
  // of the members' chunks.
  if (cast) {
    for (const hostkit::Member& m : movie.members()) {
      if (m.ref.castLibNumber == 1) claim(&m);
    }
  } else {
    // FindMember may give null for a reference; the loop condition in `claim` turns that into no
    // chunks.
    EXPECT_EQ(movie.scoreOrder().ForEach([&](const tav::MemberRef& ref) { claim(movie.FindMember(ref)); }), tav::kOk);
  }
  std::vector<int32_t> order;
  // The map is walked in ascending index, which fixes the order of the chunks without an owner.
  for (const auto& [i, bytes] : stored) {
    if (std::find(owned.begin(), owned.end(), i) == owned.end()) order.push_back(i);
  }
  order.insert(order.end(), owned.begin(), owned.end());
  const Bytes packedSegment = Zlib(segment);
  // The packed segment comes first, so its own entry can say offset 0 and the offsets of the rest
  // start at its packed size.
  Bytes area = packedSegment;
  std::map<int32_t, uint32_t> offsets;
  for (int32_t i : order) {
    offsets[i] = static_cast<uint32_t>(area.size());
    area.insert(area.end(), stored[i].begin(), stored[i].end());
  }
  for (Entry& e : entries) {
    // Segment chunks and unwritten ones keep `none`; the others get the position recorded when
    // their bytes were appended.
    if (e.offset != none) e.offset = offsets[static_cast<int32_t>(e.index)];
  }
  entries.push_back(
      {2, 0, static_cast<uint32_t>(packedSegment.size()), static_cast<uint32_t>(segment.size()), 1, MakeTag("ILS ")});
  // The segment's entry was pushed last although its index is 2, so the entries are sorted back
  // into ascending index.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  p.entries = entries;
  p.data = area;
  return Assemble(p);
}

// Two cast libraries: library 1 with a bitmap, a sound and a text member,
// library 2 with one bitmap; free-standing "junk", "FXmp" and "QQQQ".
struct TestMovie {
  std::shared_ptr<const hostkit::Movie> movie;
  // Chunk indices in the movie, which are the container's indices too. `emptyText` is 9 bytes long
  // in the movie; it is the "RTE0" chunk that a container may hold with no bytes at all.
  int32_t bitmap, sound, text, emptyText, junk, fxmp, other, otherBitmap;
  int32_t dropped;  // an "ediM" of a member without a media format: the policy leaves it out
  int32_t bitmapRecord, textRecord;
};

// The chunk sizes fall on both sides of the 16-byte limit of ContainerOf, so one faithful
// container holds deflated chunks (20 to 40 bytes) and raw ones (6 to 9 bytes). No two chunks
// share a length and a pattern, so bytes stored under the wrong index do not compare equal.
TestMovie MakeMovie(ByteOrder order) {
  hostkit::MovieBuilder b(order);
  TestMovie t{};
  const int32_t lib = b.AddCastLib("Internal", 2000);
  // The member asks for JPEG, which is what allows a container to hold this bitmap as "ediM". Its
  // numbers agree with the data below: 4 x 2 pixels at 32 bits are 32 bytes.
  const tav::MemberRef m1 = b.AddMember(
      lib, MemberType::kBitmap,
      {{"width", 4}, {"height", 2}, {"depth", 32}, {"imageCompression", hostkit::Sym{"Jpeg"}}, {"imageQuality", 75}});
  t.bitmap = b.AddMemberChunk(m1, "BITD", Pattern(32, 1));
  const tav::MemberRef m2 = b.AddMember(lib, MemberType::kSound);
  t.sound = b.AddMemberChunk(m2, "snd ", Pattern(40, 2));
  t.dropped = b.AddMemberChunk(m2, "ediM", Pattern(30, 9));
  const tav::MemberRef m3 = b.AddMember(lib, MemberType::kText, {{"name", hostkit::Str{"caption"}}});
  t.text = b.AddMemberChunk(m3, "STXT", Pattern(20, 3));
  t.emptyText = b.AddMemberChunk(m3, "RTE0", Pattern(9, 4));
  const int32_t lib2 = b.AddCastLib("Shared", 2000);
  // No compression is asked for here, in contrast to the first bitmap. The case of a JPEG that
  // nobody asked for depends on it.
  const tav::MemberRef m4 = b.AddMember(lib2, MemberType::kBitmap, {{"width", 1}});
  t.otherBitmap = b.AddMemberChunk(m4, "BITD", Pattern(8, 5));
  t.junk = b.AddChunk("junk", Pattern(5, 6));
  t.fxmp = b.AddChunk("FXmp", Pattern(24, 7));
  t.other = b.AddChunk("QQQQ", Pattern(6, 8));
  b.SetScoreOrder({m1, m2, m3, m4});
  std::string error;
  t.movie = b.Build(&error);
  EXPECT_NE(t.movie, nullptr) << error;
  // Record indices exist only after Build, so they are looked up in the finished movie and not
  // returned by the builder calls above.
  t.bitmapRecord = t.movie->FindMember(m1)->recordIndex;
  t.textRecord = t.movie->FindMember(m3)->recordIndex;
  return t;
}

using KeyEntries = std::vector<hostkit::KeyEntry>;

// The movie's key table in its byte order, with `change` applied.
Bytes KeyTable(const TestMovie& t, const std::function<void(KeyEntries&)>& change) {
  // `change` works on a copy; the movie's own table stays as it was and is what Verify compares
  // with.
  KeyEntries entries = t.movie->keyTable();
  change(entries);
  return hostkit::EncodeKeyTable(t.movie->byteOrder(), entries);
}

Bytes Record(const TestMovie& t, MemberType type, const hostkit::PropertyList& properties) {
  return hostkit::EncodeMemberRecord(t.movie->byteOrder(), static_cast<uint32_t>(type), properties);
}

// The container the writer makes of `t`, but for `overrides`: the media the
// policy leaves out is not listed.
Bytes Faithful(const TestMovie& t, Overrides overrides = {}) {
  // emplace does not replace an entry, so a test that passes its own override for the dropped
  // chunk keeps it. The case that lists this chunk without writing it relies on that.
  overrides.emplace(t.dropped, Unlisted());
  return ContainerOf(*t.movie, overrides);
}

// The Status of Verify says whether the comparison could be made at all. Chunks that differ leave
// it ok and appear in the report alone, which is why even the tests of wrong containers go through
// here.
VerifyReport VerifyBytes(const TestMovie& t, const Bytes& bytes, VerifyOptions options = {}) {
  Container c;
  const Status opened = Container::OpenBytes(bytes, &c);
  EXPECT_TRUE(opened.ok()) << opened.message;
  VerifyReport report;
  const Status s = Verify(c, *t.movie, options, &report);
  EXPECT_TRUE(s.ok()) << s.message;
  return report;
}

class VerifyTest : public ReaderTest, public ::testing::WithParamInterface<ByteOrder> {};

TEST_P(VerifyTest, AFaithfulContainerIsEqualThroughout) {
  const TestMovie t = MakeMovie(GetParam());
  const VerifyReport r = VerifyBytes(t, Faithful(t));
  EXPECT_TRUE(r.ok());
  // Each problem is added as a failure of its own, so a broken run names the chunks and not merely
  // a false ok().
  for (const std::string& line : r.Problems()) ADD_FAILURE() << line;
  EXPECT_EQ(r.summary.transformed, 1u);  // the dropped "ediM"
  EXPECT_EQ(Describe(*r.Find(t.dropped)),
            "chunk " + std::to_string(t.dropped) + " (\"ediM\"): transformed (media dropped by policy): not listed");
  EXPECT_EQ(r.summary.notCompared, 3u);  // 0, 1, 2
  EXPECT_EQ(r.summary.omitted, 1u);      // "junk"
  // The 5 are the chunks counted above: 1 transformed, 3 not compared and 1 omitted.
  EXPECT_EQ(r.summary.equal, r.chunks.size() - 5);
  // The report has a verdict for each index of the movie, also for those the container does not
  // list.
  EXPECT_EQ(r.chunks.size(), static_cast<size_t>(t.movie->chunkCount()));
  ASSERT_NE(r.Find(t.junk), nullptr);
  EXPECT_EQ(r.Find(t.junk)->status, ChunkStatus::kOmitted);
  EXPECT_EQ(r.Find(t.bitmap)->status, ChunkStatus::kEqual);
  EXPECT_EQ(r.Find(t.bitmap)->tag, MakeTag("BITD"));
  EXPECT_EQ(r.Find(t.movie->keyTableIndex())->status, ChunkStatus::kEqual);
  EXPECT_EQ(r.Find(t.bitmapRecord)->status, ChunkStatus::kEqual);
}

TEST_P(VerifyTest, HeaderVersionWordsMustBeTheSources) {
  const TestMovie t = MakeMovie(GetParam());
  // sourceVersionB is the word at 8 of "imap", the file version 0x0100, read
  // little-endian whatever the file's order.
  Container c;
  // Made without Faithful, so the "ediM" that the policy would drop is listed here.
  ASSERT_TRUE(Container::OpenBytes(ContainerOf(*t.movie), &c).ok());
  EXPECT_EQ(c.header().sourceVersionB, GetParam() == ByteOrder::kBig ? 0x00010000u : 0x0100u);

  // A container made from a movie whose "imap" says otherwise.
  std::vector<hostkit::Chunk> chunks = t.movie->chunks();
  Bytes imap = ChunkBytes(chunks[1]);
  // Byte 8 is the low byte of the word as read little-endian: 0x0100 becomes 0x0140, or 0x00010000
  // becomes 0x00010040 in a big-endian movie. The map version at byte 0 is untouched, so exactly
  // one header problem is due.
  imap[8] ^= 0x40;
  chunks[1] = hostkit::Chunk::Of(chunks[1].tag, imap);
  std::shared_ptr<const hostkit::Movie> other;
  std::string error;
  ASSERT_EQ(hostkit::Movie::FromChunks(t.movie->byteOrder(), chunks, &other, &error), tav::kOk) << error;
  // The container comes from `other` but is verified against `t`. The "ediM" it lists in spite of
  // the policy does not count as wrong.
  const VerifyReport r = VerifyBytes(t, ContainerOf(*other));
  ASSERT_EQ(r.headerProblems.size(), 1u);
  EXPECT_NE(r.headerProblems[0].find("Fver: sourceVersionB"), std::string::npos) << r.headerProblems[0];
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.summary.wrong, 0u);
  // Chunk 1 itself is not compared, so its changed byte can show up only through the header; that
  // is also why ok() is false while no chunk is wrong.
  EXPECT_EQ(r.Find(1)->status, ChunkStatus::kNotCompared);
}

TEST_P(VerifyTest, ACastLibraryContainerHoldsOnlyItsView) {
  const TestMovie t = MakeMovie(GetParam());
  const std::vector<int32_t> view = t.movie->CastLibView(1);
  std::vector<int32_t> listed;
  for (int32_t i : view) {
    // The view contains indices that the map does not list, 0 and 1, and the dropped media, which
    // a faithful container leaves out.
    if (i >= 2 && i != t.dropped) listed.push_back(i);
  }
  const Bytes bytes = ContainerOf(*t.movie, {}, listed, true);
  VerifyReport r = VerifyBytes(t, bytes, {.castLibNumber = 1});
  for (const std::string& line : r.Problems()) ADD_FAILURE() << line;
  EXPECT_EQ(r.Find(t.otherBitmap)->status, ChunkStatus::kOmitted);
  EXPECT_EQ(r.Find(t.fxmp)->status, ChunkStatus::kOmitted);
  EXPECT_EQ(r.Find(t.bitmap)->status, ChunkStatus::kEqual);
  EXPECT_EQ(r.Find(t.dropped)->status, ChunkStatus::kTransformed);
  // The 1 is the dropped chunk. With it, the equal and the uncompared chunks make up the whole
  // view, so nothing in the view was passed over as omitted.
  EXPECT_EQ(r.summary.equal + r.summary.notCompared + 1, view.size());

  // A chunk of the other library must not be there.
  listed.push_back(t.otherBitmap);
  r = VerifyBytes(t, ContainerOf(*t.movie, {}, listed, true), {.castLibNumber = 1});
  EXPECT_EQ(r.summary.wrong, 1u);
  ASSERT_EQ(r.Problems().size(), 1u);
  EXPECT_EQ(r.Problems()[0],
            "chunk " + std::to_string(t.otherBitmap) + " (\"BITD\"): wrong: listed, but outside cast library 1");

  // The container's form and the options must agree.
  Container c;
  ASSERT_TRUE(Container::OpenBytes(bytes, &c).ok());
  VerifyReport unused;
  // A mismatch between form and options is an error of the call, not a verdict on chunks. The
  // three calls below cover a library container without a number, a number the source lacks, and a
  // movie container with a number.
  Status s = Verify(c, *t.movie, {}, &unused);
  EXPECT_EQ(s.code, tav::kErrBadParameter);
  EXPECT_NE(s.message.find("a cast library (\"FGDC\")"), std::string::npos) << s.message;
  s = Verify(c, *t.movie, {.castLibNumber = 9}, &unused);
  EXPECT_EQ(s.message, "the source has no cast library 9");
  Container movie;
  ASSERT_TRUE(Container::OpenBytes(ContainerOf(*t.movie), &movie).ok());
  s = Verify(movie, *t.movie, {.castLibNumber = 1}, &unused);
  EXPECT_EQ(s.code, tav::kErrBadParameter);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, VerifyTest, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "BigEndian" : "LittleEndian"; });

// One way a container departs from its movie, and the verdict it must get.
struct Departure {
  // Builds the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  // A function and not a ready map, because the indices are known only once the movie has been
  // built in the byte order under test.
  std::function<Overrides(const TestMovie&)> overrides;
  // The chunk whose verdict is checked, worked out from the same movie as the overrides.
  std::function<int32_t(const TestMovie&)> index;
  ChunkStatus status;
  Reason reason;
  const char* detail;  // a part of the verdict's detail
};
// Keeps googletest from dumping the struct's raw bytes when a case is listed or fails.
void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

int32_t KeyIndex(const TestMovie& t) { return t.movie->keyTableIndex(); }

// Each entry changes one chunk of an otherwise faithful container. kTransformed marks a change the
// writer is allowed to make, with its reason; kWrong goes with Reason::kNone, and the detail then
// says what was found.
const Departure kDepartures[] = {
    {"KeyTableReordered",
     [](const TestMovie& t) {
       // The same entries in reverse order: the table is compared by its entries and not byte for
       // byte, so this counts as a rewrite.
       return Overrides{{KeyIndex(t), WithBytes(KeyTable(t, [](auto& e) { std::reverse(e.begin(), e.end()); }))}};
     },
     KeyIndex, ChunkStatus::kTransformed, Reason::kKeyTableRewritten, ""},
    {"KeyTableWithoutADroppedChunk",
     [](const TestMovie& t) {
       const int32_t dropped = t.dropped;
       return Overrides{{KeyIndex(t), WithBytes(KeyTable(t, [dropped](auto& e) {
                           // Leaving out the entry is accepted because the container does not hold
                           // that chunk either.
                           std::erase_if(e, [dropped](const auto& k) { return k.child == dropped; });
                         }))}};
     },
     KeyIndex, ChunkStatus::kTransformed, Reason::kKeyTableRewritten, ""},
    {"KeyTableLacksAHeldChunk",
     [](const TestMovie& t) {
       // The entry taken away belongs to a chunk that the container still holds, which is the
       // difference from the case before.
       return Overrides{{KeyIndex(t), WithBytes(KeyTable(t, [](auto& e) { e.pop_back(); }))}};
     },
     KeyIndex, ChunkStatus::kWrong, Reason::kNone, "key table lacks the entry"},
    {"KeyTableWithAStrangeOwner",
     [](const TestMovie& t) {
       return Overrides{{KeyIndex(t), WithBytes(KeyTable(t, [](auto& e) { e[0].owner += 1; }))}};
     },
     KeyIndex, ChunkStatus::kWrong, Reason::kNone, "is not the source's"},
    {"KeyTableWithAStrangeTag",
     [](const TestMovie& t) {
       // The first entry is the "BITD" of the first bitmap, as the expected detail shows. Changing
       // where that entry sits in the table would change the text to expect.
       return Overrides{{KeyIndex(t), WithBytes(KeyTable(t, [](auto& e) { e[0].tag = MakeTag("PICT"); }))}};
     },
     KeyIndex, ChunkStatus::kWrong, Reason::kNone, "the tag \"PICT\", the source \"BITD\""},
    {"KeyTableOfAnotherShape",
     [](const TestMovie& t) {
       // Four bytes cannot be read as the table in either byte order. The failure has to become
       // this chunk's verdict, since VerifyBytes requires Verify itself to succeed.
       return Overrides{{KeyIndex(t), WithBytes(Bytes{12, 0, 0, 12})}};
     },
     KeyIndex, ChunkStatus::kWrong, Reason::kNone, "key table"},
    {"MemberRecordRewritten",
     [](const TestMovie& t) {
       // The name changes from "caption" to "other" and is still taken as a rewrite. The member
       // type is what has to stay, as the next case shows.
       return Overrides{{t.textRecord, WithBytes(Record(t, MemberType::kText, {{"name", hostkit::Str{"other"}}}))}};
     },
     [](const TestMovie& t) { return t.textRecord; }, ChunkStatus::kTransformed, Reason::kMemberRecordRewritten, ""},
    {"MemberRecordOfAnotherType",
     [](const TestMovie& t) {
       return Overrides{{t.textRecord, WithBytes(Record(t, MemberType::kScript, {}))}};
     },
     [](const TestMovie& t) { return t.textRecord; }, ChunkStatus::kWrong, Reason::kNone,
     "member type 4, the source's is 3"},
    {"MemberRecordDamaged",
     [](const TestMovie& t) {
       return Overrides{{t.textRecord, WithBytes(Bytes{0, 0, 0, 3, 0, 0, 0, 9})}};
     },
     [](const TestMovie& t) { return t.textRecord; }, ChunkStatus::kWrong, Reason::kNone, "member record"},
    {"MediaTheMemberKeepsListedNotWritten",
     [](const TestMovie& t) {
       // An "imageQuality" or JPEG request does not excuse missing bytes: with no media format on
       // the member, the policy keeps its media.
       return Overrides{{t.bitmap, NotWritten()}};
     },
     [](const TestMovie& t) { return t.bitmap; }, ChunkStatus::kWrong, Reason::kNone,
     "listed and not written, but the media policy keeps it (cast library 1 member 1 has no media format)"},
    {"MediaTheMemberKeepsNotListed",
     [](const TestMovie& t) {
       return Overrides{{t.sound, Unlisted()}};
     },
     [](const TestMovie& t) { return t.sound; }, ChunkStatus::kWrong, Reason::kNone,
     "not listed in the map, but the media policy keeps it (cast library 1 member 2 has no media format)"},
    {"MediaThePolicyDropsListedNotWritten",
     [](const TestMovie& t) {
       // Replaces the unlisted override that Faithful would add, so both ways of leaving out
       // dropped media are covered.
       return Overrides{{t.dropped, NotWritten()}};
     },
     [](const TestMovie& t) { return t.dropped; }, ChunkStatus::kTransformed, Reason::kMediaDropped,
     "listed, not written"},
    {"EmptyTextWrittenEmpty",
     [](const TestMovie& t) {
       return Overrides{{t.emptyText, WithBytes(Bytes{})}};
     },
     [](const TestMovie& t) { return t.emptyText; }, ChunkStatus::kTransformed, Reason::kWrittenEmpty, ""},
    {"EmptyTextWithOtherBytes",
     [](const TestMovie& t) {
       // Only a wholly empty chunk is accepted in place of these 9 bytes; one byte is compared
       // like any other content.
       return Overrides{{t.emptyText, WithBytes(Bytes{1})}};
     },
     [](const TestMovie& t) { return t.emptyText; }, ChunkStatus::kWrong, Reason::kNone,
     "1 bytes, the source has 9; they differ from byte 0"},
    {"OtherChunkNotListed",
     [](const TestMovie& t) {
       return Overrides{{t.fxmp, Unlisted()}};
     },
     [](const TestMovie& t) { return t.fxmp; }, ChunkStatus::kWrong, Reason::kNone, "not listed in the map"},
    {"OtherChunkNotWritten",
     [](const TestMovie& t) {
       return Overrides{{t.other, NotWritten()}};
     },
     [](const TestMovie& t) { return t.other; }, ChunkStatus::kWrong, Reason::kNone, "listed, but not written"},
    {"BytesDiffer",
     [](const TestMovie& t) {
       // The same pattern as the text chunk in MakeMovie, with one bit turned at byte 13. Size or
       // seed must be changed in both places together.
       Bytes b = Pattern(20, 3);
       b[13] ^= 1;
       return Overrides{{t.text, WithBytes(b)}};
     },
     [](const TestMovie& t) { return t.text; }, ChunkStatus::kWrong, Reason::kNone,
     "20 bytes, the source has 20; they differ from byte 13"},
    {"BytesCutShort",
     [](const TestMovie& t) {
       // 23 of the 24 bytes agree, so the first difference is where the shorter side ends, byte
       // 23.
       return Overrides{{t.fxmp, WithBytes(Pattern(23, 7))}};
     },
     [](const TestMovie& t) { return t.fxmp; }, ChunkStatus::kWrong, Reason::kNone,
     "23 bytes, the source has 24; they differ from byte 23"},
    {"StoredUnderAnotherTag",
     [](const TestMovie& t) {
       return Overrides{{t.text, WithTag(MakeTag("ediM"))}};
     },
     [](const TestMovie& t) { return t.text; }, ChunkStatus::kWrong, Reason::kNone, "stored as \"ediM\""},
    {"BitmapStoredAsBytesThatAreNoJpeg",
     [](const TestMovie& t) {
       // The member does ask for JPEG, so the tag is acceptable and the check gets as far as the
       // 32 pattern bytes.
       return Overrides{{t.bitmap, WithTag(MakeTag("ediM"))}};
     },
     [](const TestMovie& t) { return t.bitmap; }, ChunkStatus::kWrong, Reason::kNone,
     "stored as JPEG, but its bytes do not begin a JPEG"},
    {"BitmapAsJpegForAMemberThatAsksForNone",
     [](const TestMovie& t) {
       return Overrides{{t.otherBitmap, WithTag(MakeTag("ediM"))}};
     },
     [](const TestMovie& t) { return t.otherBitmap; }, ChunkStatus::kWrong, Reason::kNone,
     "stored as JPEG, but cast library 2 member 1 asks for no JPEG"},
    {"JpegLargerThanItsBitmapCanTake",
     [](const TestMovie& t) {
       // Zeros do not begin a JPEG either, yet the expected detail is about size: the limit drawn
       // from the 4 x 2 pixels has to be applied before the bytes are looked at. Deflated, the
       // chunk is small, so the size that counts is the expanded one.
       Override o = WithBytes(Bytes(70000, 0));
       o.tag = MakeTag("ediM");
       return Overrides{{t.bitmap, o}};
     },
     [](const TestMovie& t) { return t.bitmap; }, ChunkStatus::kWrong, Reason::kNone,
     "stored as \"ediM\" in 70000 bytes, more than a JPEG of 4 x 2 pixels takes"},
    {"SkippedTagListed",
     [](const TestMovie& t) {
       // An override with nothing set is enough to list an index that ContainerOf would otherwise
       // leave out.
       return Overrides{{t.junk, {}}};
     },
     [](const TestMovie& t) { return t.junk; }, ChunkStatus::kWrong, Reason::kNone,
     "listed, but the writer skips \"junk\""},
    {"IndexTheSourceLacks",
     [](const TestMovie& t) {
       return Overrides{{t.other + 5, {}}};
     },
     [](const TestMovie& t) { return t.other + 5; }, ChunkStatus::kWrong, Reason::kNone,
     "listed, but the source has no chunk"},
    {"LastPossibleIndexTheSourceLacks",
     [](const TestMovie&) {
       // Adding one to this index would overflow int32_t, so code that counts up to and past a
       // listed index is tried at its limit.
       return Overrides{{INT32_MAX, {}}};
     },
     [](const TestMovie&) { return INT32_MAX; }, ChunkStatus::kWrong, Reason::kNone,
     "listed, but the source has no chunk 2147483647"},
    {"ChunkThatDoesNotExpand",
     [](const TestMovie& t) {
       // The pattern bytes are marked as deflated. The damage has to stay a verdict on this one
       // chunk and must not end the run.
       return Overrides{{t.sound, BadZlib()}};
     },
     [](const TestMovie& t) { return t.sound; }, ChunkStatus::kWrong, Reason::kNone, "corrupt zlib data"},
};

class VerifyDeparture : public ReaderTest, public ::testing::WithParamInterface<std::tuple<Departure, ByteOrder>> {};

TEST_P(VerifyDeparture, GetsItsVerdictAndLeavesTheRestAlone) {
  const auto& [d, order] = GetParam();
  const TestMovie t = MakeMovie(order);
  const Overrides overrides = d.overrides(t);
  const VerifyReport r = VerifyBytes(t, Faithful(t, overrides));
  const int32_t index = d.index(t);
  const ChunkVerdict* v = r.Find(index);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->status, d.status) << Describe(*v);
  EXPECT_EQ(v->reason, d.reason) << Describe(*v);
  EXPECT_NE(v->detail.find(d.detail), std::string::npos) << Describe(*v);
  // Every other chunk keeps the verdict of a faithful container.
  for (const ChunkVerdict& other : r.chunks) {
    // The overridden chunks are judged above, and the dropped media is transformed even in a
    // faithful container.
    if (overrides.count(other.index) != 0 || other.index == t.dropped) continue;
    EXPECT_TRUE(other.status == ChunkStatus::kEqual || other.status == ChunkStatus::kNotCompared ||
                other.status == ChunkStatus::kOmitted)
        << Describe(other);
  }
  // A transformed chunk leaves ok() true and is not listed among the problems; a wrong one is the
  // single problem, worded exactly as Describe has it.
  const bool wrong = d.status == ChunkStatus::kWrong;
  EXPECT_EQ(r.summary.wrong, wrong ? 1u : 0u);
  EXPECT_EQ(r.ok(), !wrong);
  if (wrong) {
    ASSERT_EQ(r.Problems().size(), 1u);
    EXPECT_EQ(r.Problems()[0], Describe(*v));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyDeparture,
                         ::testing::Combine(::testing::ValuesIn(kDepartures),
                                            ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == ByteOrder::kBig ? "_BigEndian" : "_LittleEndian");
                         });

// Kinds of picture, as the writer's JPEG encoder meets them: a JPEG it made
// of each, at each depth and quality, comes near enough to its bitmap; a
// solid green one of the same size does not, nor one of another size.
enum class Picture { kPhoto, kFlat, kText, kNoise, kChecker };
constexpr uint32_t kWidth = 40, kHeight = 24;

// `noise` is advanced on each call, for each kind of picture, so the same picture comes out only
// if the calls are made in the same order from the same seed.
uint8_t PictureValue(Picture p, uint32_t x, uint32_t y, int channel, uint32_t& noise) {
  noise = noise * 1103515245 + 12345;
  // The middle bits are taken because the low bits of such a generator repeat after a short
  // period.
  const auto random = static_cast<uint8_t>(noise >> 16);
  switch (p) {
    case Picture::kPhoto:
      // The sine gives 38 to 218 and the noise adds -8 to 8, so values run from 30 to 226 and stay
      // clear of both ends of the byte. `channel` shifts the phase, which makes the three colours
      // differ.
      return static_cast<uint8_t>(
          std::clamp(128 + 90 * std::sin(0.15 * x + 0.1 * y + channel) + (random % 17) - 8, 0.0, 255.0));
    case Picture::kFlat: {
      static constexpr uint8_t kColours[4][3] = {{250, 250, 250}, {30, 60, 200}, {200, 30, 30}, {20, 160, 40}};
      // Blocks of 10 x 8 pixels, each in one of the four colours. At x = 15, y = 9 the index is (1
      // + 1) % 4 = 2, which is 200, 30, 30.
      return kColours[(x / 10 + y / 8) % 4][channel];
    }
    case Picture::kText:
      // Cells of 7 x 9 pixels with a bar 2 wide and 6 high, crossed in row 3 by one 5 wide. The
      // hard black and white edges are the difficult part for a JPEG.
      return ((x % 7) < 2 && (y % 9) < 6) || (y % 9 == 3 && (x % 7) < 5) ? 0 : 255;
    case Picture::kNoise:
      return random;
    case Picture::kChecker:
      // Neighbouring pixels go from 0 to 255, the finest detail the size allows.
      return (x + y) % 2 == 0 ? 0 : 255;
  }
  return 0;
}

// The picture as "BITD" data in `order`.
Bytes PictureBitmap(Picture p, int depth, ByteOrder order) {
  Bytes b;
  // A fixed seed makes each call with the same arguments return the same bytes.
  uint32_t noise = 99;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t rgb[3];
      // Three calls a pixel in the order R, G, B; in the noise picture the channels therefore
      // differ.
      for (int c = 0; c < 3; ++c) rgb[c] = PictureValue(p, x, y, c, noise);
      if (depth == 32) {
        // A 32-bit pixel has the same four bytes in both byte orders; only the 16-bit word below
        // is swapped.
        b.insert(b.end(), {0, rgb[0], rgb[1], rgb[2]});
        continue;
      }
      // Five bits a channel with the top bit left 0. The colour 30, 60, 200 becomes 3, 7, 25 and
      // so 0x0CF9, stored as 0C F9 in a big-endian movie and F9 0C in a little-endian one.
      const auto word = static_cast<uint16_t>((rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3);
      const auto hi = static_cast<uint8_t>(word >> 8), lo = static_cast<uint8_t>(word);
      b.insert(b.end(), order == ByteOrder::kBig ? std::initializer_list<uint8_t>{hi, lo}
                                                 : std::initializer_list<uint8_t>{lo, hi});
    }
  }
  return b;
}

// Rows of R, G, B for the encoder.
class Rows final : public hostkit::PixelRows {
 public:
  Rows(uint32_t width, uint32_t height, std::function<void(uint32_t, uint8_t*)> row)
      : width_(width), height_(height), row_(std::move(row)) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  void Row(uint32_t y, uint8_t* rgb) const noexcept override { row_(y, rgb); }

 private:
  uint32_t width_, height_;
  std::function<void(uint32_t, uint8_t*)> row_;
};

Bytes Jpeg(const hostkit::PixelRows& rows, int quality) {
  Bytes out;
  // The encoder hands over its output in pieces through an untyped pointer, which here is the
  // Bytes being filled. Being noexcept, the callback would end the process if the vector could not
  // grow.
  const auto append = [](void* to, const uint8_t* bytes, size_t n) noexcept {
    static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), bytes, bytes + n);
    return tav::kOk;
  };
  EXPECT_EQ(hostkit::EncodeJpeg(rows, {.quality = quality}, append, &out, nullptr), tav::kOk);
  return out;
}

std::string PictureCaseName(const std::tuple<Picture, int, ByteOrder>& c) {
  // Indexed by the enumerator's value, so the names must stay in the order of Picture.
  static const char* const kNames[] = {"Photo", "Flat", "Text", "Noise", "Checker"};
  return std::string(kNames[static_cast<int>(std::get<0>(c))]) + std::to_string(std::get<1>(c)) +
         (std::get<2>(c) == ByteOrder::kBig ? "BigEndian" : "LittleEndian");
}

class VerifyJpeg : public ReaderTest, public ::testing::WithParamInterface<std::tuple<Picture, int, ByteOrder>> {};

TEST_P(VerifyJpeg, TheWritersJpegPassesAndAnotherPictureFails) {
  const auto [picture, depth, order] = GetParam();
  const Bytes bitmap = PictureBitmap(picture, depth, order);
  for (const int quality : {0, 10, 25, 50, 75, 90, 100}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    hostkit::MovieBuilder b(order);
    // The member defers to the movie's setting, and the format and quality are set in the config
    // below. The test thus covers the way by which Verify finds both there.
    const tav::MemberRef m = b.AddMember(b.AddCastLib("L", 2000), MemberType::kBitmap,
                                         {{"width", static_cast<int32_t>(kWidth)},
                                          {"height", static_cast<int32_t>(kHeight)},
                                          {"depth", depth},
                                          {"imageCompression", hostkit::Sym{"MovieSetting"}}});
    const int32_t bitd = b.AddMemberChunk(m, "BITD", bitmap);
    b.SetConfig(hostkit::PropertyList{
        {"version", 2000}, {"movieImageCompression", hostkit::Sym{"Jpeg"}}, {"movieimageQuality", quality}});
    b.SetScoreOrder({m});
    std::string error;
    const auto movie = b.Build(&error);
    ASSERT_NE(movie, nullptr) << error;
    // The last field says whether 16-bit pixels are big-endian, and must agree with the order
    // PictureBitmap was given.
    const hostkit::BitmapLayout layout{kWidth, kHeight, static_cast<uint32_t>(depth), order == ByteOrder::kBig};
    // Rows are decoded from the stored bitmap and not drawn again, so at 16 bits the encoder sees
    // the colours already cut to five bits, the same ones Verify can decode.
    const Rows source(kWidth, kHeight,
                      [&](uint32_t y, uint8_t* rgb) { hostkit::DecodeBitmapRow(layout, bitmap.data(), y, rgb); });
    const Rows green(kWidth, kHeight, [](uint32_t, uint8_t* rgb) {
      for (uint32_t x = 0; x < kWidth; ++x) rgb[3 * x] = 0, rgb[3 * x + 1] = 255, rgb[3 * x + 2] = 0;
    });
    // The left half of the picture. A full row of 120 bytes is decoded into a buffer first,
    // because the encoder's row has room for 60 only.
    const Rows narrow(kWidth / 2, kHeight, [&](uint32_t y, uint8_t* rgb) {
      uint8_t row[kWidth * 3];
      hostkit::DecodeBitmapRow(layout, bitmap.data(), y, row);
      std::copy_n(row, kWidth / 2 * 3, rgb);
    });
    // Builds a fresh container that differs in the one chunk, and returns the verdict by value, as
    // the report ends with the call.
    const auto verdict = [&](const Bytes& jpeg) {
      Override o = WithBytes(jpeg);
      o.tag = MakeTag("ediM");
      Container c;
      EXPECT_TRUE(Container::OpenBytes(ContainerOf(*movie, {{bitd, o}}), &c).ok());
      VerifyReport r;
      EXPECT_TRUE(Verify(c, *movie, {}, &r).ok());
      return *r.Find(bitd);
    };
    // The reason is checked, and not just that the chunk is not wrong: it shows that the chunk was
    // accepted as a JPEG of this bitmap.
    const ChunkVerdict own = verdict(Jpeg(source, quality));
    EXPECT_EQ(own.reason, Reason::kBitmapAsJpeg) << Describe(own);
    const ChunkVerdict other = verdict(Jpeg(green, quality));
    EXPECT_EQ(other.status, ChunkStatus::kWrong);
    EXPECT_NE(other.detail.find("a JPEG of other pixels"), std::string::npos) << Describe(other);
    const ChunkVerdict smaller = verdict(Jpeg(narrow, quality));
    EXPECT_EQ(smaller.detail, "a JPEG of 20 x 24 pixels for a bitmap of 40 x 24") << Describe(smaller);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, VerifyJpeg,
                         ::testing::Combine(::testing::Values(Picture::kPhoto, Picture::kFlat, Picture::kText,
                                                              Picture::kNoise, Picture::kChecker),
                                            ::testing::Values(16, 32),
                                            ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle)),
                         [](const auto& info) { return PictureCaseName(info.param); });

}  // namespace
}  // namespace container::testing

namespace container::testing {
namespace {

// A chunk of 32 MiB of zeros, which deflate stores in some 32 KiB: verify
// must compare it in blocks, never holding it whole, and still see a
// difference in its last byte.
TEST_F(ReaderTest, VerifyComparesAChunkInBlocksWhateverItExpandsTo) {
  constexpr uint32_t kSize = 32u << 20;
  // Serves any window of the chunk without holding it. The odd byte is set only in the window that
  // ends at kSize, so it appears once whatever block size the reader chooses.
  const auto zeros = [](uint32_t offset, uint8_t* dest, uint32_t n) {
    std::fill_n(dest, n, 0);
    if (offset + n == kSize) dest[n - 1] = 1;  // the source's last byte differs from the bomb's
  };
  hostkit::MovieBuilder b;
  const tav::MemberRef m = b.AddMember(b.AddCastLib("L", 2000), MemberType::kOther);
  const int32_t bomb = b.AddMemberChunk(m, "XMED", std::make_shared<hostkit::GeneratedSource>(kSize, zeros));
  b.SetScoreOrder({m});
  std::string error;
  const auto movie = b.Build(&error);
  ASSERT_NE(movie, nullptr) << error;
  Bytes last = Bytes(kSize, 0);
  const Bytes equal = ContainerOf(*movie);
  const Bytes differs = ContainerOf(*movie, {{bomb, WithBytes(last)}});
  // clear() alone would keep the capacity of 32 MiB; shrink_to_fit asks for it to be given back
  // before the heap is capped.
  last.clear();
  last.shrink_to_fit();

  for (const Bytes* bytes : {&equal, &differs}) {
    Container c;
    ASSERT_TRUE(Container::OpenBytes(*bytes, &c).ok());
    VerifyReport r;
    Status s;
    size_t largest = 0;
    {
      // The cap is a quarter of the chunk and surrounds Verify alone: the container is opened
      // before it, and the assertions, which allocate too, come after its scope. An allocation
      // refused inside is caught and reported as a failure.
      HeapCap cap(8u << 20);
      try {
        s = Verify(c, *movie, {}, &r);
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "verify held the chunk";
      }
      largest = cap.largest();
    }
    EXPECT_LE(largest, 8u << 20);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_NE(r.Find(bomb), nullptr);
    if (bytes == &equal) {
      EXPECT_EQ(r.Find(bomb)->status, ChunkStatus::kEqual) << Describe(*r.Find(bomb));
    } else {
      // 32 << 20 is 33554432, so the last byte is 33554431: the comparison has to reach the very
      // end to find it.
      EXPECT_EQ(Describe(*r.Find(bomb)), "chunk " + std::to_string(bomb) +
                                             " (\"XMED\"): wrong: 33554432 bytes, the source has 33554432; they "
                                             "differ from byte 33554431");
    }
  }
}

// The movie `c` rebuilds into, as `zorb expand` writes it: its engine at
// `threads` in all, with `fillers` of them page fillers. `damage`, when
// given, gets the damage that ended the run ("" for none); else the run
// must succeed.
Bytes ExpandInProcess(Container& c, unsigned threads, unsigned fillers = 0, std::string* damage = nullptr) {
  // Learns from the movie while the plan is being made, so it is ready before the first chunk is
  // written and checked.
  ChunkCheck check;
  std::unique_ptr<MoviePlan> plan;
  EXPECT_TRUE(MoviePlan::Make(c, &plan, [&](const hostkit::Movie& m) { check.Learn(m); }).ok());
  if (plan == nullptr) return {};
  // The process id keeps test processes that run at the same time from writing to one another's
  // file.
  const std::string path = ::testing::TempDir() + "expand-" + std::to_string(::getpid()) + ".pkmv";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  // `threads` counts the caller too, so it is converted to a number of workers first. The engine
  // writes through `fd`, which stays ours to close.
  const ExpandResult r = WriteExpandedMovie(c, check, *plan, fd, {hostkit::Pipeline::WorkersFor(threads), fillers});
  EXPECT_EQ(r.writeError, 0);
  // A caller that expects damage takes the text and judges it; without `damage` any text is a
  // failure. A write error is a failure in both cases.
  if (damage != nullptr) {
    *damage = r.damage;
  } else {
    EXPECT_EQ(r.damage, "");
  }
  ::close(fd);
  Bytes bytes = zorb::test::ReadFile(path);
  ::unlink(path.c_str());
  return bytes;
}

// A movie of one "XMED" member a size, in the score in that order, each
// chunk its own pattern; `chunks` gets their indices.
std::shared_ptr<const hostkit::Movie> PatternedMovie(const std::vector<uint32_t>& sizes,
                                                     std::vector<int32_t>* chunks = nullptr) {
  hostkit::MovieBuilder b;
  const int32_t lib = b.AddCastLib("L", 2000);
  std::vector<tav::MemberRef> order;
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    const tav::MemberRef m = b.AddMember(lib, MemberType::kOther);
    // Bytes depend on the member's number and the position in the chunk, not on the window asked
    // for, so reads in different steps or on different threads see the same data. `i` is captured
    // by value because the source is read long after the loop has ended.
    const int32_t chunk = b.AddMemberChunk(
        m, "XMED", std::make_shared<hostkit::GeneratedSource>(sizes[i], [i](uint32_t at, uint8_t* dest, uint32_t n) {
          for (uint32_t k = 0; k < n; ++k) dest[k] = hostkit::GeneratedSource::PatternByte(i, at + k);
        }));
    // Indices are appended; the vector is not cleared first.
    if (chunks != nullptr) chunks->push_back(chunk);
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  std::string error;
  // May be null after a failed build, so callers assert on the result before using it.
  auto movie = b.Build(&error);
  EXPECT_NE(movie, nullptr) << error;
  return movie;
}

// With no thread to be had, expand and verify at -T 8 (a writing thread and
// page fillers asked for, a stored chunk larger than the read-ahead's budget
// among small ones) finish with the bytes and verdicts of -T 1: nothing waits
// for a thread that never started, nor for room only the caller can free.
TEST_F(ReaderTest, WithNoThreadToBeHadExpandAndVerifyGiveWhatOneThreadGives) {
  constexpr uint32_t kStored = static_cast<uint32_t>(kReadAheadBudget) + (1u << 20) + 7;
  std::vector<uint32_t> sizes;
  // The first chunk is just over 1 MiB past the budget; the others have 6000, 12000, 24000, 48000
  // and 96000 bytes.
  for (uint32_t i = 0; i < 6; ++i) sizes.push_back(i == 0 ? kStored : 3000u << i);
  std::vector<int32_t> chunks;
  const auto movie = PatternedMovie(sizes, &chunks);
  ASSERT_NE(movie, nullptr);
  const Bytes equal = ContainerOf(*movie);
  // Chunk 3 is replaced by bytes of its own length, 24000, so the verdict comes from comparing
  // content and not from sizes.
  const Bytes differs = ContainerOf(*movie, {{chunks[3], WithBytes(Bytes(24000, 'q'))}});

  const auto verdicts = [&](const Bytes& bytes, unsigned threads) {
    Container c;
    EXPECT_TRUE(Container::OpenBytes(bytes, &c).ok());
    VerifyReport r;
    VerifyOptions options;
    options.threads = threads;
    const Status s = Verify(c, *movie, options, &r);
    // The status goes first and then each verdict in words, so comparing two lists compares the
    // whole outcome, including the order of the chunks.
    std::vector<std::string> lines = {s.ok() ? "ok" : s.message};
    for (const ChunkVerdict& v : r.chunks) lines.push_back(Describe(v));
    return lines;
  };
  const auto expanded = [&](unsigned threads, unsigned fillers) {
    Container c;
    EXPECT_TRUE(Container::OpenBytes(equal, &c).ok());
    return ExpandInProcess(c, threads, fillers);
  };
  // The expected results have to be taken while threads can still be started.
  const std::vector<std::string> equalVerdicts = verdicts(equal, 1);
  const std::vector<std::string> differsVerdicts = verdicts(differs, 1);
  const Bytes oneThread = expanded(1, 0);
  ASSERT_GT(oneThread.size(), size_t{kStored});
  EXPECT_NE(equalVerdicts, differsVerdicts);

  // Stays in force until it is switched back below. A fatal assertion in between would return
  // early and leave later tests without threads, so these lines use EXPECT.
  hostkit::FailThreadStarts(true);
  EXPECT_EQ(verdicts(equal, 8), equalVerdicts);
  EXPECT_EQ(verdicts(differs, 8), differsVerdicts);
  const Bytes noThread = expanded(8, 2);
  hostkit::FailThreadStarts(false);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of file.
  EXPECT_TRUE(noThread == oneThread) << "the file differs from -T 1's";
}

// A stored chunk of several read steps is compared with the source as it is
// read, on a worker or on the caller: the same verdict at every -T, naming
// the first byte that differs at a step's edges, at the ends, and when one
// is a prefix of the other.
TEST_F(ReaderTest, AStoredChunkComparedInStepsGivesTheVerdictOfOneThread) {
  // Large enough to contain three edges of 65536 bytes, with a shorter piece of 3392 left at the
  // end.
  constexpr uint32_t kSize = 200000;
  std::vector<int32_t> chunks;
  const auto movie = PatternedMovie({kSize, 5000}, &chunks);
  ASSERT_NE(movie, nullptr);
  const Bytes source = ChunkBytes(*movie->ChunkAt(chunks[0]));
  const auto changedAt = [&](size_t at) {
    Bytes b = source;
    // XOR with a value other than zero changes the byte whatever it was.
    b[at] ^= 0x5A;
    return b;
  };
  Bytes longer = source;
  longer.insert(longer.end(), 10, 'q');
  const std::string name = "chunk " + std::to_string(chunks[0]) + " (\"XMED\"): ";
  const auto wrong = [&](size_t size, size_t at) {
    return name + "wrong: " + std::to_string(size) + " bytes, the source has 200000; they differ from byte " +
           std::to_string(at);
  };
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {source, name + "equal"},
      {changedAt(0), wrong(kSize, 0)},
      {changedAt(65535), wrong(kSize, 65535)},
      {changedAt(65536), wrong(kSize, 65536)},
      {changedAt(kSize - 1), wrong(kSize, kSize - 1)},
      {Bytes(source.begin(), source.begin() + 150000), wrong(150000, 150000)},
      {longer, wrong(kSize + 10, kSize)},
  };
  const auto verdictOf = [&](const Bytes& bytes, unsigned threads) {
    Container c;
    EXPECT_TRUE(Container::OpenBytes(bytes, &c).ok());
    VerifyReport r;
    VerifyOptions options;
    options.threads = threads;
    const Status s = Verify(c, *movie, options, &r);
    EXPECT_TRUE(s.ok()) << s.message;
    const ChunkVerdict* v = r.Find(chunks[0]);
    return v != nullptr ? Describe(*v) : std::string("none");
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    // Stored as is, because ContainerOf would otherwise deflate these chunks and the comparison
    // would run on inflated output instead of the stored bytes.
    const Bytes container = ContainerOf(*movie, {{chunks[0], StoredAsIs(cases[k].first)}});
    for (const unsigned threads : {1u, 2u, 4u}) EXPECT_EQ(verdictOf(container, threads), cases[k].second) << threads;
  }
}

// A fault on a worker of expand's pipeline (a write job, a read-ahead job:
// its read, its allocation) at -T 2, 4 and 15 changes nothing in the file:
// the failed job's work is done on the caller's thread, and nothing leaks or
// hangs. A stored chunk past the budget keeps a long read-ahead job waiting
// for its reader while the writes go on.
TEST_F(ReaderTest, AFaultOnAWorkerOfExpandGivesTheFileOfOneThread) {
  constexpr uint32_t kStored = (6u << 20) + 5;
  std::vector<uint32_t> sizes;
  // Even members run from 700 up to 179200 bytes (700 << 8), odd ones take about 150000, and
  // member 7 is the large one. Small and large chunks thus alternate in the order they are
  // written.
  for (uint32_t i = 0; i < 40; ++i) sizes.push_back(i == 7 ? kStored : (i % 2 == 0 ? 700u << (i % 9) : 150'000u + i));
  const auto movie = PatternedMovie(sizes);
  ASSERT_NE(movie, nullptr);
  const Bytes bytes = ContainerOf(*movie);
  const auto expanded = [&](unsigned threads) {
    Container c;
    EXPECT_TRUE(Container::OpenBytes(bytes, &c).ok());
    // Page fillers take part in the 15-thread runs only.
    return ExpandInProcess(c, threads, threads > 4 ? 2 : 0);
  };
  const Bytes oneThread = expanded(1);
  ASSERT_GT(oneThread.size(), size_t{kStored});
  // Which job a worker runs, and so what a fault at a job's number hits,
  // depends on timing: each kind must hit somewhere, not at every count.
  const hostkit::FaultKind kinds[] = {hostkit::FaultKind::kFileWrite, hostkit::FaultKind::kFileRead,
                                      hostkit::FaultKind::kBlockAlloc};
  uint64_t injected[std::size(kinds)] = {};
  for (const unsigned threads : {2u, 4u, 15u}) {
    SCOPED_TRACE("-T " + std::to_string(threads));
    // A clean run comes first: it shows that the file is right without faults, and its last job
    // number sets how far the sweep below goes.
    hostkit::WorkerFaults::Clear();
    EXPECT_TRUE(expanded(threads) == oneThread) << "the file differs from -T 1's";
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    // The one fatal assertion in these loops. It stands after a Clear and before the next FailAt,
    // so leaving here keeps no fault armed.
    ASSERT_GT(jobs, 3u);
    for (size_t k = 0; k < std::size(kinds); ++k) {
      const hostkit::FaultKind kind = kinds[k];
      // Jobs are numbered from 1. The jobs of a later run may fall differently, so a number need
      // not hit this kind of work; the file must be right in either case.
      for (uint64_t job = 1; job <= jobs; ++job) {
        SCOPED_TRACE(std::string(hostkit::FaultKindName(kind)) + " failing in job " + std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(kind, job);
        EXPECT_TRUE(expanded(threads) == oneThread) << "the file differs from -T 1's";
        // Summed over all thread counts, because a single run may inject nothing. It has to be
        // read before the next Clear.
        injected[k] += hostkit::WorkerFaults::Injected();
      }
    }
  }
  for (size_t k = 0; k < std::size(kinds); ++k) {
    EXPECT_GT(injected[k], 0u) << hostkit::FaultKindName(kinds[k]) << ": the faults must hit";
  }
  // The last FailAt would otherwise still be armed for the test that runs next.
  hostkit::WorkerFaults::Clear();
}

// A JPEG check that fails on a worker (its decoder's memory) is made on the
// caller's thread: at -T 2, 4 and 15 the file is -T 1's and the damage
// found in a JPEG is -T 1's, whichever check job the fault hits.
TEST_F(ReaderTest, AFailedJpegCheckOnAWorkerIsMadeByTheCaller) {
  const Bytes bitmap = PictureBitmap(Picture::kPhoto, 32, ByteOrder::kBig);
  hostkit::MovieBuilder b(ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("L", 2000);
  std::vector<tav::MemberRef> order;
  std::vector<int32_t> bitds;
  // The members share one bitmap and one JPEG, so the checks are alike and it does not matter
  // which of them a fault lands on.
  for (int i = 0; i < 48; ++i) {
    const tav::MemberRef m = b.AddMember(lib, MemberType::kBitmap,
                                         {{"width", static_cast<int32_t>(kWidth)},
                                          {"height", static_cast<int32_t>(kHeight)},
                                          {"depth", 32},
                                          {"imageCompression", hostkit::Sym{"Jpeg"}},
                                          {"imageQuality", 75}});
    bitds.push_back(b.AddMemberChunk(m, "BITD", bitmap));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  std::string error;
  const auto movie = b.Build(&error);
  ASSERT_NE(movie, nullptr) << error;
  const hostkit::BitmapLayout layout{kWidth, kHeight, 32, true};
  const Rows rows(kWidth, kHeight,
                  [&](uint32_t y, uint8_t* rgb) { hostkit::DecodeBitmapRow(layout, bitmap.data(), y, rgb); });
  const Bytes jpeg = Jpeg(rows, 75);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a JPEG cut short" : "sound JPEGs");
    Overrides overrides;
    for (size_t i = 0; i < bitds.size(); ++i) {
      // In the second pass member 30 gets half a JPEG. With 30 sound ones before it and 17 after,
      // the damage lies amid other checks.
      Override o = WithBytes(damaged && i == 30 ? Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2) : jpeg);
      o.tag = MakeTag("ediM");
      overrides.emplace(bitds[i], o);
    }
    const Bytes bytes = ContainerOf(*movie, overrides);
    const auto expanded = [&](unsigned threads, std::string* damage) {
      Container c;
      EXPECT_TRUE(Container::OpenBytes(bytes, &c).ok());
      return ExpandInProcess(c, threads, 0, damage);
    };
    std::string oneDamage;
    const Bytes oneThread = expanded(1, &oneDamage);
    // The one-thread run must find damage in the cut JPEG and none in the sound ones; its text is
    // the answer expected at the other thread counts.
    EXPECT_EQ(oneDamage.empty(), !damaged) << oneDamage;
    // Which jobs a worker runs at all depends on timing: the faults must
    // hit somewhere, not at every thread count.
    uint64_t injected = 0;
    for (const unsigned threads : {2u, 4u, 15u}) {
      SCOPED_TRACE("-T " + std::to_string(threads));
      hostkit::WorkerFaults::Clear();
      std::string damage;
      // The file is compared in the sound pass only, while the damage text is compared in both.
      EXPECT_TRUE(expanded(threads, &damage) == oneThread || damaged);
      EXPECT_EQ(damage, oneDamage);
      const uint64_t jobs = hostkit::WorkerFaults::LastJob();
      for (uint64_t job = 1; job <= jobs; ++job) {
        SCOPED_TRACE("an allocation failing in job " + std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(hostkit::FaultKind::kBlockAlloc, job);
        damage.clear();
        // A damaged movie is left nowhere: only the damage named matters.
        EXPECT_TRUE(expanded(threads, &damage) == oneThread || damaged) << "the file differs from -T 1's";
        EXPECT_EQ(damage, oneDamage);
        injected += hostkit::WorkerFaults::Injected();
      }
    }
    EXPECT_GT(injected, 0u) << "the faults must hit";
  }
  hostkit::WorkerFaults::Clear();
}

// A write that fails on the pipeline's worker is the write that fails on one
// thread: Finish gives its errno, and the steps after it are dropped, not
// waited for.
TEST_F(ReaderTest, AWriteFailingOnAWorkerGivesTheErrorOfOneThread) {
  const std::string path = ::testing::TempDir() + "unwritable-" + std::to_string(::getpid()) + ".pkmv";
  // Creates the file, so that the read-only opens below succeed and it is the writes that fail.
  const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ::close(made);
  const Bytes chunk(3u << 20, 'q');
  // With 0 workers the writes are made on the caller's thread, which gives the error that the
  // other two counts must match.
  for (const unsigned workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    // Writing to a read-only descriptor fails with EBADF, the errno expected from Finish.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // every write fails
    ASSERT_GE(fd, 0);
    // Declared before the writer that uses it, so it is destroyed after it.
    hostkit::Pipeline pipeline(workers);
    int finished = 0;
    {
      // The declared 40 MiB leave room for what follows: 12 chunks of 3 MiB from the 1 MiB mark
      // end a little past 37 MiB.
      hostkit::MovieWriter file(fd, hostkit::ByteOrder::kBig, 40u << 20, {&pipeline, 0});
      file.WriteHead(4);
      file.WriteMapEntry({hostkit::kTagFree, 0, 0, hostkit::kMemoryMapFlagUnused});
      for (uint32_t k = 0; k < 12; ++k) {
        // Each chunk starts its own size plus 8 bytes after the one before: the first at 1048576,
        // the second at 4194312.
        const hostkit::PlacedChunk placed{0x51515151, static_cast<uint32_t>(chunk.size()),
                                          (1u << 20) + k * static_cast<uint32_t>(chunk.size() + 8)};
        // The empty pointer passes no ownership. `chunk` belongs to the test and has to stay alive
        // until Finish has returned, since a worker may write it later.
        file.WriteChunk(placed, chunk.data(), std::shared_ptr<const void>());
      }
      // Kept in a variable outside the block, so the writer is destroyed before the result is
      // checked and the descriptor closed.
      finished = file.Finish();
    }
    EXPECT_EQ(finished, EBADF);
    ::close(fd);
  }
  ::unlink(path.c_str());
}

// The writer takes the disk's blocks ahead for the bytes it is allowed to,
// and no more: a movie that claims 40 MiB, of which a container could make
// 8, has 8 MiB allocated before a chunk is written, and the file reads the
// same.
TEST_F(ReaderTest, TheWriterAllocatesAheadOnlyWhatItIsAllowedTo) {
  const std::string path = ::testing::TempDir() + "allocated-" + std::to_string(::getpid()) + ".pkmv";
  const Bytes chunk(3u << 20, 'q');
  std::vector<Bytes> files;
  for (const uint64_t allocate : {uint64_t{0}, uint64_t{8} << 20}) {
    SCOPED_TRACE(std::to_string(allocate) + " bytes ahead");
    // Truncating gives back the blocks of the round before, so the count below starts from none.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    hostkit::Pipeline pipeline(2);
    {
      hostkit::MovieWriter file(fd, hostkit::ByteOrder::kBig, 40u << 20, {&pipeline, 0, allocate});
      // Asked straight after the constructor, before anything is written: blocks found here can
      // only have been taken ahead.
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      // st_blocks counts units of 512 bytes, whatever block size the file system uses; 8 MiB are
      // 16384 of them.
      const uint64_t taken = static_cast<uint64_t>(st.st_blocks) * 512;
      if (allocate == 0) {
        EXPECT_EQ(taken, 0u);
      } else if (taken == 0) {
        ::close(fd);
        ::unlink(path.c_str());
        // The skip returns from the test at once, which is why the descriptor and the file are
        // disposed of just before it.
        GTEST_SKIP() << "the file system allocates nothing ahead";
      } else {
        EXPECT_GE(taken, allocate);
        // Leaves up to 1 MiB for what the file system adds by rounding or for its own records,
        // still far below the 40 MiB the movie claims.
        EXPECT_LT(taken, allocate + (1u << 20));
      }
      file.WriteHead(4);
      file.WriteMapEntry({hostkit::kTagFree, 0, 0, hostkit::kMemoryMapFlagUnused});
      // Placed at 30 MiB, past the 8 MiB taken ahead, so the writer has to manage a chunk for
      // which no blocks were allocated.
      const hostkit::PlacedChunk placed{0x51515151, static_cast<uint32_t>(chunk.size()), 30u << 20};
      file.WriteChunk(placed, chunk.data(), std::shared_ptr<const void>());
      EXPECT_EQ(file.Finish(), 0);
    }
    ::close(fd);
    // Read once the writer has been destroyed and the descriptor closed, so the complete file is
    // compared.
    files.push_back(zorb::test::ReadFile(path));
  }
  ::unlink(path.c_str());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0] == files[1]) << "the file differs with its blocks allocated ahead";
}

}  // namespace
}  // namespace container::testing
