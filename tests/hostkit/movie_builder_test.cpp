// The builder and the parser together: what is built is what the model
// holds, the structures are serialized byte for byte as a movie file holds
// them, and index 0 is the image of the whole file.
#include <gtest/gtest.h>

#include "movie_support.h"

namespace hostkit::testing {
namespace {

using I = SampleIndices;

// The fixture holds no state. The byte order is the test parameter, and each test builds its own
// sample movie from it, so no test depends on another.
class MovieRoundTrip : public ::testing::TestWithParam<ByteOrder> {};

INSTANTIATE_TEST_SUITE_P(BothOrders, MovieRoundTrip, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "Big" : "Little"; });

TEST_P(MovieRoundTrip, ModelHoldsWhatWasBuilt) {
  const auto movie = SampleMovie(GetParam());
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(movie->byteOrder(), GetParam());
  // An assertion, not an expectation, because the lines below index chunks() with the sample's
  // constants.
  ASSERT_EQ(movie->chunkCount(), I::kCount);
  EXPECT_FALSE(movie->InUse(I::kUnused));
  EXPECT_EQ(movie->chunks()[I::kUnused].tag, kTagFree);
  EXPECT_EQ(movie->ChunkAt(I::kEmpty)->size(), 0u);
  EXPECT_EQ(movie->ChunkAt(I::kJunk)->tag, tav::MakeTag("junk"));
  EXPECT_EQ(movie->keyTableIndex(), I::kKeyTable);
  EXPECT_EQ(movie->configIndex(), I::kConfig);
  EXPECT_EQ(movie->castListIndex(), I::kCastList);
  EXPECT_EQ(movie->scoreOrderIndex(), I::kScore);

  // The test of the configuration's bytes further down spells out these three properties by hand,
  // down to the lower-case "i" in "movieimageQuality", so a change to the sample has to be made in
  // both places.
  const PropertyList config = {{"version", 2000}, {"movieImageCompression", Sym{"Jpeg"}}, {"movieimageQuality", 75}};
  EXPECT_EQ(movie->config(), config);

  ASSERT_EQ(movie->castLibs().size(), 2u);
  const CastLib& shared = movie->castLibs()[1];
  // The cast compares only the fields that the cast list stores. The slots come from a chunk of
  // their own and are checked next.
  EXPECT_EQ(static_cast<const CastLibEntry&>(shared), (CastLibEntry{2, I::kSlots2, 1990, "Shared"}));
  // Member n has slot n - 1, which holds the index of its record, or 0 when empty. The record in
  // the third slot is therefore that of member 3, looked up as {2, 3} below.
  EXPECT_EQ(shared.slots, (std::vector<int32_t>{0, 0, I::kRecord2}));
  EXPECT_EQ(movie->castLibs()[0].slots, (std::vector<int32_t>{I::kRecord1}));

  const Member* sound = movie->FindMember({2, 3});
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->recordIndex, I::kRecord2);
  EXPECT_EQ(sound->type, static_cast<uint32_t>(MemberType::kSound));
  EXPECT_EQ(sound->properties, (PropertyList{{"name", Str{"beep"}}}));
  EXPECT_EQ(std::vector<KeyEntry>(sound->chunks.begin(), sound->chunks.end()),
            (std::vector<KeyEntry>{{I::kSound, I::kRecord2, tav::MakeTag("snd ")}}));
  EXPECT_EQ(movie->FindMember({2, 1}), nullptr);  // an empty slot
  // One past the library's three slots: the lookup has to give null here as it does for an empty
  // slot.
  EXPECT_EQ(movie->FindMember({2, 4}), nullptr);
  EXPECT_EQ(movie->MemberOfRecord(I::kRecord1)->ref.memberNumber, 1);

  EXPECT_EQ(movie->keyTable(), (std::vector<KeyEntry>{{I::kBitmap, I::kRecord1, tav::MakeTag("BITD")},
                                                      {I::kSound, I::kRecord2, tav::MakeTag("snd ")}}));
  EXPECT_EQ(movie->scoreOrder().size(), 2u);
  EXPECT_EQ(ScoreOrderOf(*movie), (std::vector<std::pair<int32_t, int32_t>>{{2, 3}, {1, 1}}));
  EXPECT_EQ(BytesOf(*movie->ChunkAt(I::kBitmap)), kSamplePixels);
}

// Encoding the parsed model again shows any field lost on the way, but not a layout mistake that
// encoder and parser share. The tests with bytes written by hand cover that.
TEST_P(MovieRoundTrip, StructuresEncodeBackToTheirChunkBytes) {
  const auto movie = SampleMovie(GetParam());
  ASSERT_NE(movie, nullptr);
  const ByteOrder order = GetParam();
  for (const Member& m : movie->members()) {
    EXPECT_EQ(movie->MemberRecordBytes(m), BytesOf(*movie->ChunkAt(m.recordIndex))) << m.recordIndex;
  }
  EXPECT_EQ(EncodeKeyTable(order, movie->keyTable()), BytesOf(*movie->ChunkAt(I::kKeyTable)));
  EXPECT_EQ(EncodePropertyList(order, movie->config()), BytesOf(*movie->ChunkAt(I::kConfig)));
  // Copying through the iterators keeps only the CastLibEntry part of each CastLib, without its
  // slots, which is what the encoder takes.
  std::vector<CastLibEntry> entries(movie->castLibs().begin(), movie->castLibs().end());
  EXPECT_EQ(EncodeCastList(order, entries), BytesOf(*movie->ChunkAt(I::kCastList)));
  EXPECT_EQ(EncodeCastSlots(order, movie->castLibs()[1].slots), BytesOf(*movie->ChunkAt(I::kSlots2)));
}

// The configuration: each property padded on its own to a multiple of 4.
TEST_P(MovieRoundTrip, ConfigBytesAsWrittenByHand) {
  const ByteOrder order = GetParam();
  std::vector<uint8_t> expected;
  Word(expected, 3, order);
  Word(expected, 7, order);  // "version": 4 + 7 + 4 + 4 = 19 bytes, 1 of padding
  Text(expected, "version");
  // After the name comes the kind of the value: 1 is followed by the integer itself, 2 (the symbol
  // below) by a length and that many bytes of text.
  Word(expected, 1, order);
  Word(expected, 2000, order);
  Zeros(expected, 1);
  Word(expected, 21, order);  // 4 + 21 + 4 + 4 + 4 = 37 bytes, 3 of padding
  Text(expected, "movieImageCompression");
  Word(expected, 2, order);
  Word(expected, 4, order);
  Text(expected, "Jpeg");
  Zeros(expected, 3);
  Word(expected, 17, order);  // 4 + 17 + 4 + 4 = 29 bytes, 3 of padding
  Text(expected, "movieimageQuality");
  Word(expected, 1, order);
  Word(expected, 75, order);
  Zeros(expected, 3);
  // The count and the three padded properties: 4 + 20 + 40 + 32. This checks the handwritten bytes
  // before they are used to judge the movie's.
  ASSERT_EQ(expected.size(), 96u);
  const auto movie = SampleMovie(order);
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(BytesOf(*movie->ChunkAt(I::kConfig)), expected);
}

TEST_P(MovieRoundTrip, CastListBytesAsWrittenByHand) {
  const ByteOrder order = GetParam();
  std::vector<uint8_t> expected;
  Word(expected, 2, order);
  // Each entry is four words and then the name: the library's number, the index of its slots
  // chunk, the number given as 2000 here, and the name's length without padding.
  for (uint32_t w : {1u, 6u, 2000u, 8u}) Word(expected, w, order);
  Text(expected, "Internal");  // 8 bytes: no padding
  for (uint32_t w : {2u, 10u, 1990u, 6u}) Word(expected, w, order);
  Text(expected, "Shared");
  Zeros(expected, 2);
  const auto movie = SampleMovie(order);
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(BytesOf(*movie->ChunkAt(I::kCastList)), expected);
}

TEST(MovieBytes, KeyTableAndScoreOrderAsWrittenByHand) {
  std::vector<uint8_t> big;
  // After two header words, 12 and the count 2, each entry has three words: child chunk, owning
  // record, tag. Chunk 8 belongs to record 7 here, and chunk 12 to record 11 below.
  for (uint32_t w : {12u, 2u, 8u, 7u}) Word(big, w);
  Text(big, "BITD");
  for (uint32_t w : {12u, 11u}) Word(big, w);
  Text(big, "snd ");
  const auto bigMovie = SampleMovie(ByteOrder::kBig);
  const auto littleMovie = SampleMovie(ByteOrder::kLittle);
  ASSERT_NE(bigMovie, nullptr);
  ASSERT_NE(littleMovie, nullptr);
  EXPECT_EQ(BytesOf(*bigMovie->ChunkAt(I::kKeyTable)), big);
  // Every field of the key table is a 32-bit word, tags included: a
  // little-endian file holds them reversed ("DTIB").
  const std::vector<uint8_t> little = BytesOf(*littleMovie->ChunkAt(I::kKeyTable));
  EXPECT_EQ(little, Swapped32(big));
  // The first tag is at 16, behind two header words, the child and the owner.
  EXPECT_EQ(std::string(little.begin() + 16, little.begin() + 20), "DTIB");

  // The score order is big-endian in both.
  std::vector<uint8_t> score(20, 0);
  // Behind the 20 zero bytes of the header each entry takes 4 bytes, two 16-bit numbers: 00 02 00
  // 03 is member 3 of library 2.
  score.insert(score.end(), {0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01});
  EXPECT_EQ(BytesOf(*bigMovie->ChunkAt(I::kScore)), score);
  EXPECT_EQ(BytesOf(*littleMovie->ChunkAt(I::kScore)), score);

  // Library 2's slots: two empty ones, then its sound's record.
  std::vector<uint8_t> slots;
  for (uint32_t w : {0u, 0u, 11u}) Word(slots, w);
  EXPECT_EQ(BytesOf(*bigMovie->ChunkAt(I::kSlots2)), slots);
}

// Index 0 behind "RIFX" and its size is the whole file: walk it as a reader
// would, through "imap" and "mmap", and find every chunk where its entry
// says, with its own bytes.
TEST_P(MovieRoundTrip, IndexZeroIsTheWholeFile) {
  const ByteOrder order = GetParam();
  const auto movie = SampleMovie(order);
  ASSERT_NE(movie, nullptr);
  std::vector<uint8_t> file;
  // Index 0's data starts after the tag and the length. With these 8 bytes put back in front, the
  // map's offsets, which count from the start of the file, index `file` directly.
  Word(file, kTagFileHeader, order);
  Word(file, movie->chunks()[0].size(), order);
  const std::vector<uint8_t> rest = BytesOf(movie->chunks()[0]);
  file.insert(file.end(), rest.begin(), rest.end());

  const auto at = [&](size_t offset) { return Get32(file.data() + offset, order); };
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), order == ByteOrder::kBig ? "RIFX" : "XFIR");
  EXPECT_EQ(at(4), file.size() - 8);
  EXPECT_EQ(at(8), kTagFormType);
  EXPECT_EQ(at(12), kTagIndexMap);
  EXPECT_EQ(at(16), kIndexMapSize);
  EXPECT_EQ(at(20), kIndexMapVersion);
  EXPECT_EQ(at(28), kFileVersion);
  const uint32_t map = at(24);
  // 12 bytes of file header, 8 of "imap" head and 24 of "imap" data come before the map.
  ASSERT_EQ(map, 44u);
  EXPECT_EQ(at(map), kTagMemoryMap);
  EXPECT_EQ(at(map + 8), kMemoryMapEntrySize);
  ASSERT_EQ(at(map + 12), static_cast<uint32_t>(I::kCount));

  for (int32_t i = 0; i < I::kCount; ++i) {
    // The entries start 16 bytes into "mmap", after tag, length, entry size and count. Each holds
    // tag, size, offset and flags, so entry 2 is at 44 + 16 + 32 = 92.
    const size_t e = map + 16 + 16 * static_cast<size_t>(i);
    const Chunk& chunk = movie->chunks()[i];
    EXPECT_EQ(at(e), chunk.tag) << i;
    // An unused entry has no place in the file, so there is no chunk head to compare.
    if (i == I::kUnused) {
      EXPECT_EQ(at(e + 4), 0u);
      EXPECT_EQ(at(e + 8), 0u);
      EXPECT_EQ(at(e + 12), kMemoryMapFlagUnused);
      continue;
    }
    EXPECT_EQ(at(e + 12), 0u) << i;
    // Entry 0 spans the file from offset 0. Its bytes are what `file` was made from, so comparing
    // them again would prove nothing.
    if (i == 0) {
      EXPECT_EQ(at(e + 4), file.size() - 8);
      EXPECT_EQ(at(e + 8), 0u);
      continue;
    }
    const uint32_t offset = at(e + 8);
    const uint32_t size = at(e + 4);
    // The size and the end are asserted because the copy below takes its iterators from them.
    ASSERT_EQ(size, chunk.size()) << i;
    ASSERT_LE(offset + 8 + size, file.size()) << i;
    EXPECT_EQ(at(offset), chunk.tag) << i;
    EXPECT_EQ(at(offset + 4), size) << i;
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + offset + 8, file.begin() + offset + 8 + size), BytesOf(chunk)) << i;
  }
  // "junk" has 3 bytes: a zero byte follows, and the next chunk starts after it.
  const size_t junkEntry = map + 16 + 16 * I::kJunk;
  const uint32_t junk = at(junkEntry + 8);
  // Chunks are padded to an even length, not to 4 as properties and library names are, and the
  // size field leaves the padding out: it says 3 while the next chunk starts 8 + 3 + 1 = 12 bytes
  // on.
  EXPECT_EQ(file[junk + 8 + 3], 0);
  EXPECT_EQ(at(junkEntry + 16 + 8), junk + 8 + 4);
}

TEST(MovieBuilder, LargeGeneratedChunkIsNeverMaterialized) {
  // 256 MiB offered by a generator: building, laying out and reading the
  // last bytes through the file image touch only what is read.
  constexpr uint32_t kSize = 256u << 20;
  MovieBuilder b(ByteOrder::kBig);
  const tav::MemberRef m = b.AddMember(b.AddCastLib("Big", 2000), MemberType::kOther);
  const int32_t index = b.AddMemberChunk(m, "QQQQ", GeneratedSource::Pattern(kSize, 7));
  // A small chunk behind the large one makes the read at the end cross from generated data into a
  // head, data and padding.
  b.AddChunk("ZZZZ", {0xAB});
  std::string error;
  const auto movie = b.Build(&error);
  ASSERT_NE(movie, nullptr) << error;
  EXPECT_EQ(movie->ChunkAt(index)->size(), kSize);
  Chunk image = movie->chunks()[0];
  ASSERT_GT(image.size(), kSize);
  // The image ends with the last 4 pattern bytes, "ZZZZ", size 1, 0xAB and a pad byte.
  uint8_t end[4 + 8 + 2];
  ASSERT_EQ(image.Read(image.size() - sizeof end, end, sizeof end), tav::kOk);
  // The large chunk's size is even, so its last bytes touch the next tag with no padding between
  // them.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(end[k], GeneratedSource::PatternByte(7, kSize - 4 + k));
  EXPECT_EQ(Get32(end + 4, ByteOrder::kBig), tav::MakeTag("ZZZZ"));
  EXPECT_EQ(Get32(end + 8, ByteOrder::kBig), 1u);
  EXPECT_EQ(end[12], 0xAB);
  EXPECT_EQ(end[13], 0);
}

// The misused calls themselves return normally; the mistake comes out only when Build gives null
// and fills in the error.
TEST(MovieBuilder, MisuseIsReportedByBuild) {
  struct Case {
    const char* what;
    void (*misuse)(MovieBuilder&);
    const char* message;
  };
  const Case cases[] = {
      {"member of an unknown library", [](MovieBuilder& b) { b.AddMember(4, MemberType::kText); },
       "member 1 of cast library 4: no such cast library"},
      {"slot taken twice",
       [](MovieBuilder& b) {
         // The first library added to a fresh builder gets number 1, which is the number the
         // message expects.
         const int32_t lib = b.AddCastLib("L", 2000);
         b.AddMemberAt(lib, 2, MemberType::kText);
         b.AddMemberAt(lib, 2, MemberType::kText);
       },
       "member 2 of cast library 1: taken twice"},
      {"chunk of an unknown member",
       [](MovieBuilder& b) {
         b.AddMemberChunk({1, 1}, "BITD", std::vector<uint8_t>{});
       },
       "no such member"},
      {"score number past 16 bits",
       [](MovieBuilder& b) {
         // A score order entry has 16 bits for each number, so 70000 cannot be stored.
         b.SetScoreOrder({{1, 70000}});
       },
       "the score order names a number outside 0 to 65535"},
  };
  for (const Case& c : cases) {
    // A new builder for each case keeps one case's error out of the next.
    MovieBuilder b;
    c.misuse(b);
    std::string error;
    EXPECT_EQ(b.Build(&error), nullptr) << c.what;
    // Only a part of the error has to match, so text around the message may change without
    // breaking the test.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace hostkit::testing
