// What the parser refuses: one damaged chunk set per rule, each answered
// with one line that names the chunk index and tag at fault.
#include <gtest/gtest.h>

#include <functional>

#include "movie_support.h"

namespace hostkit::testing {
namespace {

using I = SampleIndices;
using Chunks = std::vector<Chunk>;

// Claims 16 bytes but fails on reading them, so the refusal comes from Read itself and not from a
// length check. The last case expects the source's own kErrFileIo as the result, not kErrBadData.
class FailingSource final : public ChunkSource {
 public:
  uint64_t size() const override { return 16; }
  tav::Result Read(uint64_t, void*, size_t) override { return tav::kErrFileIo; }
};

// Keeps the chunk's tag and swaps its content. The index must already exist, since operator[] does
// not grow the vector.
void Replace(Chunks& c, int32_t index, std::vector<uint8_t> bytes) { c[index] = Chunk::Of(c[index].tag, bytes); }

// Cuts bytes off the end. `by` must not exceed the chunk's length, because the unsigned
// subtraction would wrap and ask resize for a huge vector.
void Truncate(Chunks& c, int32_t index, size_t by) {
  std::vector<uint8_t> bytes = BytesOf(c[index]);
  bytes.resize(bytes.size() - by);
  Replace(c, index, bytes);
}

// Overwrites four bytes in place, in Word's default big-endian order, so it suits chunks built
// big-endian. The chunk must reach at least offset + 4, as std::copy does not grow it. In the key
// table cases, offset 0 is the entry size, 8 is the child of entry 1, and 8 + 12 + 4 = 24 is the
// owner of entry 2: an 8-byte head, one 12-byte entry, then 4 bytes into the next.
void PatchWord(Chunks& c, int32_t index, size_t offset, uint32_t value) {
  std::vector<uint8_t> bytes = BytesOf(c[index]);
  std::vector<uint8_t> word;
  Word(word, value);
  std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  Replace(c, index, bytes);
}

// Repeats the numbers, slot chunks, versions and names that SampleBuilder gives its libraries.
// Keep the two in step: a case changes one field here and encodes the list again, so any other
// difference could trip a different rule first.
std::vector<CastLibEntry> SampleLibs() { return {{1, I::kSlots1, 2000, "Internal"}, {2, I::kSlots2, 1990, "Shared"}}; }

// One row of the table: `damage` edits a fresh copy of the sample's chunks, and `message` is the
// whole expected error text. Rows that leave out `result` expect kErrBadData.
struct Damage {
  const char* rule;
  std::function<void(Chunks&)> damage;
  const char* message;
  tav::Result result = tav::kErrBadData;
};

// The indices in the messages come from SampleIndices. A chunk added with push_back lands at 16,
// because the sample fills 0 to 15. A missing chunk has no index of its own, so those messages
// name chunk 2, the "mmap". In the unknown kind case, 4 + 4 + 7 skips to the kind that follows the
// 7 letters of "version".
TEST(MovieParser, RejectsEachDamageWithOneLineNamingTheChunk) {
  const Damage cases[] = {
      {"index 1 is not the index map",
       [](Chunks& c) { c[1] = Chunk::Of(tav::MakeTag("junk"), std::vector<uint8_t>{}); },
       "chunk 1 \"junk\": index 1 must be the \"imap\" chunk"},
      {"no configuration", [](Chunks& c) { c[I::kConfig].tag = tav::MakeTag("PKCX"); },
       "chunk 2 \"mmap\": the movie has no \"PKCF\""},
      {"no key table", [](Chunks& c) { c[I::kKeyTable] = Chunk::Unused(); },
       "chunk 2 \"mmap\": the movie has no \"KEY*\""},
      {"a second cast list", [](Chunks& c) { c.push_back(c[I::kCastList]); },
       "chunk 16 \"MCsL\": a second \"MCsL\" (the first is chunk 5)"},
      {"a second score order", [](Chunks& c) { c.push_back(c[I::kScore]); },
       "chunk 16 \"Sord\": a second \"Sord\" (the first is chunk 15)"},
      {"configuration runs past its chunk", [](Chunks& c) { Truncate(c, I::kConfig, 1); },
       "chunk 4 \"PKCF\": property 3 of 3 runs past the end of the chunk"},
      {"a property of no known kind", [](Chunks& c) { PatchWord(c, I::kConfig, 4 + 4 + 7, 9); },
       "chunk 4 \"PKCF\": property \"version\" has kind 9, not 1, 2 or 3"},
      {"cast list runs past its chunk", [](Chunks& c) { Truncate(c, I::kCastList, 1); },
       "chunk 5 \"MCsL\": library entry 2 of 2 runs past the end of the chunk"},
      {"a library names no \"CAS*\"",
       [](Chunks& c) {
         auto libs = SampleLibs();
         // Chunk 8 exists and is in use, so the index passes and the tag "BITD" is what is wrong.
         libs[0].slotsIndex = I::kBitmap;
         Replace(c, I::kCastList, EncodeCastList(ByteOrder::kBig, libs));
       },
       "chunk 5 \"MCsL\": cast library 1 names chunk 8 (\"BITD\"), not a \"CAS*\""},
      {"two libraries share a \"CAS*\"",
       [](Chunks& c) {
         auto libs = SampleLibs();
         // Both libraries now name chunk 6. The second one is reported, and the message points
         // back to library 1, which named it first.
         libs[1].slotsIndex = I::kSlots1;
         Replace(c, I::kCastList, EncodeCastList(ByteOrder::kBig, libs));
       },
       "chunk 5 \"MCsL\": cast library 2 names chunk 6, the \"CAS*\" of cast library 1"},
      {"two libraries share a number",
       [](Chunks& c) {
         auto libs = SampleLibs();
         // The slot chunks still differ, so the repeated number is the one rule broken.
         libs[1].number = 1;
         Replace(c, I::kCastList, EncodeCastList(ByteOrder::kBig, libs));
       },
       "chunk 5 \"MCsL\": two cast libraries have the number 1"},
      {"library number 0",
       [](Chunks& c) {
         auto libs = SampleLibs();
         // Numbers start at 1. The message gives the entry's position in the list, as a number of
         // 0 identifies no library.
         libs[0].number = 0;
         Replace(c, I::kCastList, EncodeCastList(ByteOrder::kBig, libs));
       },
       "chunk 5 \"MCsL\": entry 1 has the cast library number 0, not 1 or more"},
      {"slots run past their chunk",
       [](Chunks& c) {
         auto bytes = BytesOf(c[I::kSlots2]);
         // Two bytes are too few for another slot, so the chunk ends inside one. This case grows
         // the chunk where others cut it.
         bytes.insert(bytes.end(), {0, 0});
         Replace(c, I::kSlots2, bytes);
       },
       "chunk 10 \"CAS*\": the last member slot runs past the end of the chunk"},
      {"a slot names no \"CASt\"",
       [](Chunks& c) {
         // The two zeros stand for empty slots and pass, so the fault is found at slot 3, counted
         // from 1.
         Replace(c, I::kSlots2, EncodeCastSlots(ByteOrder::kBig, {0, 0, I::kSound}));
       },
       "chunk 10 \"CAS*\": slot 3 of cast library 2 names chunk 12 (\"snd \"), not a \"CASt\""},
      {"two slots name one \"CASt\"",
       [](Chunks& c) { Replace(c, I::kSlots2, EncodeCastSlots(ByteOrder::kBig, {I::kRecord1})); },
       "chunk 10 \"CAS*\": slot 1 of cast library 2 names chunk 7, which another slot names"},
      {"member record runs past its chunk", [](Chunks& c) { Truncate(c, I::kRecord2, 2); },
       "chunk 11 \"CASt\": property 1 of 1 runs past the end of the chunk"},
      {"key table runs past its chunk", [](Chunks& c) { Truncate(c, I::kKeyTable, 4); },
       "chunk 3 \"KEY*\": 2 entries run past the end of the chunk"},
      {"key table of another entry size", [](Chunks& c) { PatchWord(c, I::kKeyTable, 0, 16); },
       "chunk 3 \"KEY*\": entry size 16, not 12"},
      {"a key owner that is no \"CASt\"", [](Chunks& c) { PatchWord(c, I::kKeyTable, 8 + 12 + 4, I::kSound); },
       "chunk 3 \"KEY*\": entry 2 has the owner chunk 12 (\"snd \"), not a \"CASt\""},
      {"a key child not in use", [](Chunks& c) { PatchWord(c, I::kKeyTable, 8, I::kUnused); },
       "chunk 3 \"KEY*\": entry 1 has the child 9, an index not in use"},
      {"a member with seven chunks",
       [](Chunks& c) { Replace(c, I::kKeyTable, EncodeKeyTable(ByteOrder::kBig, SevenChunksOfOneMember())); },
       "chunk 3 \"KEY*\": the member of chunk 7 owns more than 6 chunks"},
      {"a member owning one chunk twice",
       [](Chunks& c) {
         const KeyEntry bitmap{I::kBitmap, I::kRecord1, tav::MakeTag("BITD")};
         const KeyEntry sound{I::kSound, I::kRecord2, tav::MakeTag("snd ")};
         // The owners run 7, 11, 7, so the repeated pair is not next to its first use. The message
         // still names both places, entries 3 and 1.
         Replace(c, I::kKeyTable, EncodeKeyTable(ByteOrder::kBig, {bitmap, sound, bitmap}));
       },
       "chunk 3 \"KEY*\": entry 3 repeats the child 8 and owner 7 of entry 1"},
      // The same rules over a table in owner order (as a file written member
      // by member has it) and over one out of it, which are walked apart.
      {"a member owning one chunk twice, in owner order",
       [](Chunks& c) {
         const KeyEntry bitmap{I::kBitmap, I::kRecord1, tav::MakeTag("BITD")};
         const KeyEntry sound{I::kSound, I::kRecord2, tav::MakeTag("snd ")};
         // Here the owners run 7, 7, 11, which is ascending, and the repeat directly follows the
         // entry it copies.
         Replace(c, I::kKeyTable, EncodeKeyTable(ByteOrder::kBig, {bitmap, bitmap, sound}));
       },
       "chunk 3 \"KEY*\": entry 2 repeats the child 8 and owner 7 of entry 1"},
      {"a key owner that is no \"CASt\", out of owner order",
       [](Chunks& c) {
         const KeyEntry stray{I::kBitmap, I::kSound, tav::MakeTag("BITD")};
         const KeyEntry sound{I::kSound, I::kRecord2, tav::MakeTag("snd ")};
         // Owner 12 stands before owner 11, which puts the table out of order. Entry 1 is at fault
         // because chunk 12 is the "snd " data, not a member record.
         Replace(c, I::kKeyTable, EncodeKeyTable(ByteOrder::kBig, {stray, sound}));
       },
       "chunk 3 \"KEY*\": entry 1 has the owner chunk 12 (\"snd \"), not a \"CASt\""},
      {"a member with seven chunks, out of owner order",
       [](Chunks& c) {
         // Starting with owner 11 and going on with owner 7 breaks the ascending order. The seven
         // children all differ, so the limit of 6 is reached without tripping the rule against
         // repeats.
         std::vector<KeyEntry> keys = {{I::kSound, I::kRecord2, tav::MakeTag("snd ")}};
         for (const KeyEntry& e : SevenChunksOfOneMember()) keys.push_back(e);
         Replace(c, I::kKeyTable, EncodeKeyTable(ByteOrder::kBig, keys));
       },
       "chunk 3 \"KEY*\": the member of chunk 7 owns more than 6 chunks"},
      {"score order runs past its chunk", [](Chunks& c) { Truncate(c, I::kScore, 2); },
       "chunk 15 \"Sord\": the last entry runs past the end of the chunk"},
      {"score order shorter than its head", [](Chunks& c) { Replace(c, I::kScore, std::vector<uint8_t>(19, 0)); },
       "chunk 15 \"Sord\": the 20-byte head runs past the end of the chunk"},
      {"an unreadable chunk",
       [](Chunks& c) { c[I::kCastList] = Chunk::Of(kTagCastList, std::make_shared<FailingSource>()); },
       "chunk 5 \"MCsL\": cannot be read (kErrFileIo)", tav::kErrFileIo},
  };
  for (const Damage& d : cases) {
    // Rebuilt for each case, since the damage changes the chunks and must not carry over into the
    // next one.
    Chunks chunks;
    ASSERT_EQ(SampleBuilder(ByteOrder::kBig).BuildChunks(&chunks), tav::kOk);
    d.damage(chunks);
    // Starts null, so the check below shows that a refused parse hands out no movie.
    std::shared_ptr<const Movie> movie;
    std::string error;
    EXPECT_EQ(Movie::FromChunks(ByteOrder::kBig, chunks, &movie, &error), d.result) << d.rule;
    EXPECT_EQ(movie, nullptr) << d.rule;
    // Compares the full text, so a change of wording in the parser has to be made in the table as
    // well.
    EXPECT_EQ(error, d.message) << d.rule;
  }
}

TEST(MovieParser, ReadsIntegersInTheFilesOrderButTheScoreAlwaysBigEndian) {
  // The little-endian sample parsed as big-endian is refused at once: its
  // counts read as huge numbers.
  Chunks little;
  ASSERT_EQ(SampleBuilder(ByteOrder::kLittle).BuildChunks(&little), tav::kOk);
  std::shared_ptr<const Movie> movie;
  std::string error;
  EXPECT_EQ(Movie::FromChunks(ByteOrder::kBig, little, &movie, &error), tav::kErrBadData);
  // rfind with position 0 can match at the start alone, which makes this a prefix test. It fixes
  // the chunk at fault and leaves the rest of the message open.
  EXPECT_EQ(error.rfind("chunk 4 \"PKCF\": ", 0), 0u) << error;

  // A score entry 01 00 00 02 is member 2 of cast library 256 in either order.
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    Chunks chunks;
    ASSERT_EQ(SampleBuilder(order).BuildChunks(&chunks), tav::kOk);
    // Twenty zero bytes fill the head, and the four bytes after them make one entry. Its halves
    // are 0x0100 = 256 and 0x0002 = 2; read little-endian they would be 1 and 512, so a parser
    // that followed the file's order here would fail the second pass.
    std::vector<uint8_t> score(20, 0);
    score.insert(score.end(), {0x01, 0x00, 0x00, 0x02});
    Replace(chunks, I::kScore, score);
    ASSERT_EQ(Movie::FromChunks(order, chunks, &movie, &error), tav::kOk) << error;
    EXPECT_EQ(movie->scoreOrder().size(), 1u);
    EXPECT_EQ(ScoreOrderOf(*movie), (std::vector<std::pair<int32_t, int32_t>>{{256, 2}}));
  }
}

// Members' properties are held packed; each reads back as written: every
// kind, texts past a short string's inline size, empty and odd bytes, names
// looked up ignoring case, and the record re-encoded byte for byte.
TEST(MovieParser, KeepsEachMembersPropertiesAsWritten) {
  // 300 is more than the 255 that a one-byte length can hold.
  const std::string longText(300, 'q');
  // "ZZZZ" and "zzzz" differ in case alone and sit first and last with different values, so a
  // lookup shows which one it took. The text under "bytes" is built with an explicit length of 4,
  // as the literal would otherwise end at its NUL.
  const PropertyList many = {{"ZZZZ", -7},
                             {"a property name longer than a short string", Sym{"AnEvenLongerSymbolNameThanThat"}},
                             {"empty", Str{""}},
                             {"bytes", Str{std::string("a\0b\xff", 4)}},
                             {"long", Str{longText}},
                             {"zzzz", 9}};
  const PropertyList one = {{"name", Str{"m"}}};
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    MovieBuilder b(order);
    const int32_t lib = b.AddCastLib("QQQQ", 2000);
    // A member without properties comes first, so the records that follow it must still be matched
    // to the right members.
    b.AddMember(lib, MemberType::kOther, {});
    b.AddMember(lib, MemberType::kText, many);
    b.AddMember(lib, MemberType::kScript, one);
    Chunks chunks;
    ASSERT_EQ(b.BuildChunks(&chunks), tav::kOk);
    std::shared_ptr<const Movie> movie;
    std::string error;
    ASSERT_EQ(Movie::FromChunks(order, chunks, &movie, &error), tav::kOk) << error;
    ASSERT_EQ(movie->members().size(), 3u);
    // In the order the members were added. The null entry stands for the member that was given no
    // properties.
    const PropertyList* given[] = {nullptr, &many, &one};
    for (size_t k = 0; k < 3; ++k) {
      const Member& m = movie->members()[k];
      const PropertyList expected = given[k] != nullptr ? *given[k] : PropertyList{};
      EXPECT_EQ(m.properties.size(), expected.size()) << k;
      EXPECT_EQ(m.properties.empty(), expected.empty()) << k;
      EXPECT_EQ(m.properties.ToList(), expected) << k;
      EXPECT_TRUE(m.properties == expected) << k;
      // The expected bytes are the builder's own record chunk, found through recordIndex, so this
      // holds for both byte orders.
      EXPECT_EQ(movie->MemberRecordBytes(m), BytesOf(chunks[m.recordIndex])) << k;
    }
    const MemberProperties& p = movie->members()[1].properties;
    // The first of two names that differ only in case is found.
    const std::optional<PropertyView> zzzz = LookUpProperty(p, "zZzZ");
    ASSERT_TRUE(zzzz.has_value());
    // The name comes back as it was stored, not as it was asked for, and -7 rather than 9 shows
    // that the first entry won.
    EXPECT_EQ(zzzz->name, "ZZZZ");
    EXPECT_EQ(zzzz->integer, -7);
    const std::optional<PropertyView> longOne = LookUpProperty(p, "LONG");
    ASSERT_TRUE(longOne.has_value());
    EXPECT_EQ(longOne->kind, PropertyKind::kString);
    EXPECT_EQ(longOne->text, longText);
    // The view needs its length too; made from the bare literal it would stop at the NUL and hold
    // just "a".
    EXPECT_EQ(p[3].text, std::string_view("a\0b\xff", 4));
    EXPECT_EQ(p[1].kind, PropertyKind::kSymbol);
    // "zzz" is the start of two stored names, but a name has to match over its whole length.
    EXPECT_FALSE(LookUpProperty(p, "zzz").has_value());
    EXPECT_FALSE(LookUpProperty(movie->members()[0].properties, "name").has_value());
  }
}

// The score order and the members are optional. A missing score order reads as index -1, and a
// library without members stays in the list with no slots.
TEST(MovieParser, AcceptsAMovieWithoutScoreOrderOrMembers) {
  MovieBuilder b(ByteOrder::kLittle);
  b.AddCastLib("Empty", 1951);
  std::string error;
  const auto movie = b.Build(&error);
  ASSERT_NE(movie, nullptr) << error;
  EXPECT_EQ(movie->scoreOrderIndex(), -1);
  EXPECT_TRUE(movie->members().empty());
  EXPECT_TRUE(movie->keyTable().empty());
  ASSERT_EQ(movie->castLibs().size(), 1u);
  EXPECT_TRUE(movie->castLibs()[0].slots.empty());
}

}  // namespace
}  // namespace hostkit::testing
