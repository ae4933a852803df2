// Movie files on disk: write and read back in both byte orders, what the
// reader refuses, and chunk data served from the file only when asked.
#include "hostkit/movie/movie_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "files_support.h"
#include "host_test_support.h"
#include "hostkit/files/file_source.h"
#include "hostkit/movie_access/chunk_stream.h"
#include "hostkit/tag_text.h"
#include "movie_support.h"

namespace hostkit::testing {
namespace {

using I = SampleIndices;
using Bytes = std::vector<uint8_t>;
using zorb::test::ReadFile;
using zorb::test::TempDir;
using zorb::test::WriteFile;

class FailingSource final : public ChunkSource {
 public:
  uint64_t size() const override { return 16; }
  tav::Result Read(uint64_t, void*, size_t) override { return tav::kErrFileIo; }
};

// A movie file as bytes, with the offsets of its map at hand. "imap" is at
// 12, so "mmap" is at 44, its entries from 60 on.
struct Image {
  static constexpr size_t kEntries = 60;
  static size_t Entry(int32_t index) { return kEntries + 16 * static_cast<size_t>(index); }

  ByteOrder order;
  Bytes bytes;

  uint32_t WordAt(size_t at) const { return Get32(bytes.data() + at, order); }
  void SetWord(size_t at, uint32_t value) {
    Bytes word;
    Put32(word, order, value);
    std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  uint32_t OffsetOf(int32_t index) const { return WordAt(Entry(index) + 8); }
  size_t DataOf(int32_t index) const { return OffsetOf(index) + 8; }
  // A new tag for a chunk, in its map entry and at its offset alike.
  void Retag(int32_t index, const char (&tag)[5]) {
    SetWord(Entry(index), tav::MakeTag(tag));
    SetWord(OffsetOf(index), tav::MakeTag(tag));
  }
  // Cut to `size` bytes with the length field, and entry 0 when it is
  // there, kept true.
  void Cut(size_t size) {
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())), bytes.end());
    if (size >= 8) SetWord(4, static_cast<uint32_t>(size - 8));
    if (size >= Entry(1)) SetWord(Entry(0) + 4, static_cast<uint32_t>(size - 8));
  }
};

// The file over laid-out chunks: the magic, the length, then index 0's data.
Image ImageOf(ByteOrder order, std::vector<Chunk> chunks) {
  EXPECT_EQ(LayOutMovieFile(order, &chunks, nullptr), tav::kOk);
  Image image{order, {}};
  Put32(image.bytes, order, kTagFileHeader);
  Put32(image.bytes, order, chunks[0].size());
  const Bytes rest = BytesOf(chunks[0]);
  image.bytes.insert(image.bytes.end(), rest.begin(), rest.end());
  return image;
}

Image SampleImage(ByteOrder order) {
  std::vector<Chunk> chunks;
  EXPECT_EQ(SampleBuilder(order).BuildChunks(&chunks), tav::kOk);
  return ImageOf(order, std::move(chunks));
}

const char* OrderName(ByteOrder order) { return order == ByteOrder::kBig ? "big-endian" : "little-endian"; }

// Every chunk from index `from` on: in use alike, same tag, same bytes.
void ExpectSameChunks(const Movie& a, const Movie& b, int32_t from = 0) {
  ASSERT_EQ(a.chunkCount(), b.chunkCount());
  for (int32_t i = from; i < a.chunkCount(); ++i) {
    const Chunk& x = a.chunks()[i];
    const Chunk& y = b.chunks()[i];
    EXPECT_EQ(x.used, y.used) << "chunk " << i;
    if (!x.used || !y.used) continue;
    EXPECT_EQ(TagText(x.tag), TagText(y.tag)) << "chunk " << i;
    EXPECT_EQ(BytesOf(x), BytesOf(y)) << "chunk " << i;
  }
}

class MovieFileTest : public HostTest {
 protected:
  TempDir dir_;
};

TEST_F(MovieFileTest, WriteThenReadGivesTheSameChunksInBothOrders) {
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    SCOPED_TRACE(OrderName(order));
    const std::shared_ptr<const Movie> built = SampleMovie(order);
    const std::string path = dir_.Path("sample.pkmv");
    std::string error;
    ASSERT_EQ(WriteMovieFile(*built, path, &error), tav::kOk) << error;

    // The file is the builder's own image, and the in-memory writer agrees.
    const Bytes file = ReadFile(path);
    EXPECT_EQ(file, SampleImage(order).bytes);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), zorb::test::Bytes(order == ByteOrder::kBig ? "RIFX" : "XFIR"));
    Bytes image;
    ASSERT_EQ(WriteMovieImage(*built, &image, &error), tav::kOk) << error;
    EXPECT_EQ(image, file);

    std::shared_ptr<const Movie> read;
    ASSERT_EQ(ReadMovieFile(path, &read, &error), tav::kOk) << error;
    EXPECT_EQ(read->byteOrder(), order);
    ExpectSameChunks(*built, *read);
    EXPECT_EQ(read->config(), built->config());
    ASSERT_EQ(read->castLibs().size(), 2u);
    EXPECT_EQ(read->castLibs()[1].slots, built->castLibs()[1].slots);
    EXPECT_EQ(read->keyTable(), built->keyTable());
    EXPECT_EQ(read->scoreOrder().size(), 2u);
    EXPECT_EQ(ScoreOrderOf(*read), (std::vector<std::pair<int32_t, int32_t>>{{2, 3}, {1, 1}}));

    // A movie read from disk writes the same file again.
    const std::string again = dir_.Path("again.pkmv");
    ASSERT_EQ(WriteMovieFile(*read, again, &error), tav::kOk) << error;
    EXPECT_EQ(ReadFile(again), file);
  }
}

// Work kept per chunk (compressing ahead, the trials' results) goes by the
// chunk's source, so every copy and every call must give the same one; a
// source handed out, or a copy of the chunk, keeps the file's chunks
// readable after the movie is gone.
TEST_F(MovieFileTest, AChunksSourceIsOneObjectForEveryCopyAndOutlivesTheMovie) {
  const std::string path = dir_.Path("sample.pkmv");
  std::string error;
  ASSERT_EQ(WriteMovieFile(*SampleMovie(ByteOrder::kBig), path, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> read;
  ASSERT_EQ(ReadMovieFile(path, &read, &error), tav::kOk) << error;
  int32_t index = 3;
  while (index < read->chunkCount() && (!read->InUse(index) || read->chunks()[index].size() < 2)) ++index;
  ASSERT_LT(index, read->chunkCount());
  const Bytes expected = BytesOf(read->chunks()[index]);

  Chunk copy = read->chunks()[index];
  std::shared_ptr<ChunkSource> held = read->chunks()[index].source();
  EXPECT_EQ(held.get(), copy.source().get());
  EXPECT_EQ(held.get(), copy.sourcePointer());
  EXPECT_NE(copy.slice(), nullptr);
  const Chunk kept = copy;
  copy = Chunk::Unused();
  read.reset();

  Bytes bytes(expected.size());
  ASSERT_EQ(held->Read(0, bytes.data(), bytes.size()), tav::kOk);
  EXPECT_EQ(bytes, expected);
  held.reset();
  std::fill(bytes.begin(), bytes.end(), 0);
  ASSERT_EQ(kept.ReadShared(0, bytes.data(), bytes.size()), tav::kOk);
  EXPECT_EQ(bytes, expected);
  // Past its end, and for no data at all, a read is refused.
  EXPECT_EQ(kept.Read(1, bytes.data(), kept.size()), tav::kErrBadParameter);
  EXPECT_EQ(copy.Read(0, bytes.data(), 0), tav::kErrBadParameter);
  EXPECT_EQ(copy.source(), nullptr);
  EXPECT_EQ(copy.size(), 0u);

  // A chunk of its own bytes hands out the source it was made with.
  const auto own = std::make_shared<MemorySource>(Bytes{1, 2, 3});
  const Chunk made = Chunk::Of(tav::MakeTag("QQQQ"), own);
  const Chunk again = made;
  EXPECT_EQ(again.source(), own);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.slice(), nullptr);
  // One over a source its caller keeps reads that source and owns nothing.
  const Chunk borrowing = Chunk::Borrowing(tav::MakeTag("ZZZZ"), own.get());
  EXPECT_EQ(borrowing.size(), 3u);
  EXPECT_EQ(borrowing.sourcePointer(), own.get());
  uint8_t last = 0;
  ASSERT_EQ(Chunk(borrowing).Read(2, &last, 1), tav::kOk);
  EXPECT_EQ(last, 3);
  EXPECT_EQ(own.use_count(), 2);  // this test's and `made`'s
}

TEST_F(MovieFileTest, UnusedEntriesAndBytesNoEntryNamesAreSkipped) {
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    SCOPED_TRACE(OrderName(order));
    Image image = SampleImage(order);
    // "junk" becomes space that no entry names; the entry gets an offset
    // far outside the file, which an unused entry may have.
    image.SetWord(Image::Entry(I::kJunk), kTagFree);
    image.SetWord(Image::Entry(I::kJunk) + 4, 0);
    image.SetWord(Image::Entry(I::kJunk) + 8, 0xFFFFFFF0);
    image.SetWord(Image::Entry(I::kJunk) + 12, kMemoryMapFlagUnused);
    const std::string path = dir_.Path("gap.pkmv");
    WriteFile(path, image.bytes);

    std::shared_ptr<const Movie> read;
    std::string error;
    ASSERT_EQ(ReadMovieFile(path, &read, &error), tav::kOk) << error;
    EXPECT_FALSE(read->InUse(I::kJunk));
    EXPECT_FALSE(read->InUse(I::kUnused));
    EXPECT_EQ(BytesOf(read->chunks()[I::kSound]), kSampleSound);

    // Written again, the unnamed bytes are gone: "junk" had 8 + 3 + 1.
    const std::string compact = dir_.Path("compact.pkmv");
    ASSERT_EQ(WriteMovieFile(*read, compact, &error), tav::kOk) << error;
    EXPECT_EQ(ReadFile(compact).size(), image.bytes.size() - 12);
    std::shared_ptr<const Movie> again;
    ASSERT_EQ(ReadMovieFile(compact, &again, &error), tav::kOk) << error;
    // The header and the map follow the move of what came after "junk".
    ExpectSameChunks(*read, *again, 3);
  }
}

struct Damage {
  const char* rule;
  std::function<void(Image&)> damage;
  const char* message;  // after "<path>: "
};

TEST_F(MovieFileTest, RefusesEachDamageWithOneLineNamingTheChunk) {
  const Damage cases[] = {
      {"magic", [](Image& m) { std::copy_n("RIFF", 4, m.bytes.begin()); },
       "chunk 0 \"RIFX\": the file starts with \"RIFF\", not \"RIFX\" or \"XFIR\""},
      {"form type", [](Image& m) { m.SetWord(8, tav::MakeTag("PKMX")); },
       "chunk 0 \"RIFX\": the form type is \"PKMX\", not \"PKMV\""},
      {"length field", [](Image& m) { m.bytes.push_back(0); },
       "chunk 0 \"RIFX\": the length field says 838 bytes follow it, the file has 839"},
      {"imap missing", [](Image& m) { m.SetWord(12, tav::MakeTag("pami")); },
       "chunk 1 \"imap\": offset 12 holds \"pami\", not \"imap\""},
      {"imap size", [](Image& m) { m.SetWord(16, 20); }, "chunk 1 \"imap\": its size is 20, not 24"},
      {"imap version", [](Image& m) { m.SetWord(20, 2); }, "chunk 1 \"imap\": version 2, not 1"},
      {"imap names no mmap", [](Image& m) { m.SetWord(24, 12); },
       "chunk 2 \"mmap\": the \"imap\" puts \"mmap\" at offset 12, which holds \"imap\""},
      {"imap names a place past the file", [](Image& m) { m.SetWord(24, 0x7FFFFFFF); },
       "chunk 2 \"mmap\": the \"imap\" puts \"mmap\" at offset 2147483647, past the end of the file"},
      {"mmap past the file", [](Image& m) { m.SetWord(48, 0xFFFFFF00); },
       "chunk 2 \"mmap\": its 4294967040 bytes at offset 44 run past the end of the file"},
      {"mmap entry size", [](Image& m) { m.SetWord(52, 12); }, "chunk 2 \"mmap\": entry size 12, not 16"},
      {"mmap count past its chunk", [](Image& m) { m.SetWord(56, 0x10000000); },
       "chunk 2 \"mmap\": 268435456 entries run past the end of the chunk"},
      {"mmap without the fixed entries", [](Image& m) { m.SetWord(56, 2); },
       "chunk 2 \"mmap\": 2 entries; the header, \"imap\" and \"mmap\" need 3"},
      {"entry 0 is not the header", [](Image& m) { m.SetWord(Image::Entry(0) + 4, 5); },
       "chunk 0 \"RIFX\": the map entry says \"RIFX\" of 5 bytes at offset 0, but the \"RIFX\" of this file is "
       "\"RIFX\" of 838 bytes at offset 0"},
      {"entry 2 is not the map", [](Image& m) { m.SetWord(Image::Entry(2) + 12, 1); },
       "chunk 2 \"mmap\": the map entry says \"mmap\" of 264 bytes at offset 44 with flags 1, but the \"mmap\" of "
       "this file is \"mmap\" of 264 bytes at offset 44"},
      {"entry past the file", [](Image& m) { m.SetWord(Image::Entry(I::kSound) + 8, 0xFFFFFFF0); },
       "chunk 12 \"snd \": its 10 bytes at offset 4294967280 run past the end of the file (846 bytes)"},
      {"entry's tag differs", [](Image& m) { m.SetWord(Image::Entry(I::kBitmap), tav::MakeTag("BITX")); },
       "chunk 8 \"BITX\": offset 700 holds \"BITD\" of 8 bytes, not the map's \"BITX\" of 8"},
      {"entry's size differs", [](Image& m) { m.SetWord(Image::Entry(I::kBitmap) + 4, 6); },
       "chunk 8 \"BITD\": offset 700 holds \"BITD\" of 8 bytes, not the map's \"BITD\" of 6"},
      // Entries in use share no byte, and only entry 0 covers the header.
      {"two entries name one chunk",
       [](Image& m) {
         for (size_t at = 0; at < 16; at += 4)
           m.SetWord(Image::Entry(I::kJunk) + at, m.WordAt(Image::Entry(I::kBitmap) + at));
       },
       "chunk 13 \"BITD\": its 8 bytes at offset 700 overlap chunk 8 (\"BITD\", 8 bytes at offset 700)"},
      {"a second entry of \"imap\"",
       [](Image& m) {
         m.SetWord(Image::Entry(I::kJunk), kTagIndexMap);
         m.SetWord(Image::Entry(I::kJunk) + 4, kIndexMapSize);
         m.SetWord(Image::Entry(I::kJunk) + 8, 12);
       },
       "chunk 13 \"imap\": its 24 bytes at offset 12 overlap chunk 1 (\"imap\", 24 bytes at offset 12)"},
      // The entry's own tag and size in the map are the head it points at.
      {"an entry inside the map's data",
       [](Image& m) {
         m.SetWord(Image::Entry(I::kJunk), tav::MakeTag("QQQQ"));
         m.SetWord(Image::Entry(I::kJunk) + 4, 4);
         m.SetWord(Image::Entry(I::kJunk) + 8, static_cast<uint32_t>(Image::Entry(I::kJunk)));
       },
       "chunk 13 \"QQQQ\": its 4 bytes at offset 268 overlap chunk 2 (\"mmap\", 264 bytes at offset 44)"},
      {"an entry names the file header",
       [](Image& m) {
         m.SetWord(Image::Entry(I::kJunk), kTagFileHeader);
         m.SetWord(Image::Entry(I::kJunk) + 4, m.WordAt(4));
         m.SetWord(Image::Entry(I::kJunk) + 8, 0);
       },
       "chunk 13 \"RIFX\": its 838 bytes at offset 0 overlap the file's 12-byte header"},
      {"no PKCF", [](Image& m) { m.Retag(I::kConfig, "PKCX"); }, "chunk 2 \"mmap\": the movie has no \"PKCF\""},
      {"no KEY*", [](Image& m) { m.Retag(I::kKeyTable, "KEYX"); }, "chunk 2 \"mmap\": the movie has no \"KEY*\""},
      {"two MCsL", [](Image& m) { m.Retag(I::kJunk, "MCsL"); },
       "chunk 13 \"MCsL\": a second \"MCsL\" (the first is chunk 5)"},
      {"a property name that would break the line",
       [](Image& m) {
         m.bytes[m.DataOf(I::kConfig) + 8 + 3] = '\n';
         m.SetWord(m.DataOf(I::kConfig) + 8 + 7, 9);
       },
       "chunk 4 \"PKCF\": property \"ver\\x0Aion\" has kind 9, not 1, 2 or 3"},
      {"MCsL past its chunk", [](Image& m) { m.SetWord(m.DataOf(I::kCastList), 3); },
       "chunk 5 \"MCsL\": library entry 3 of 3 runs past the end of the chunk"},
      {"MCsL names no CAS*", [](Image& m) { m.SetWord(m.DataOf(I::kCastList) + 8, I::kBitmap); },
       "chunk 5 \"MCsL\": cast library 1 names chunk 8 (\"BITD\"), not a \"CAS*\""},
      {"two libraries share a number", [](Image& m) { m.SetWord(m.DataOf(I::kCastList) + 4 + 24, 1); },
       "chunk 5 \"MCsL\": two cast libraries have the number 1"},
      {"CAS* slot names no CASt", [](Image& m) { m.SetWord(m.DataOf(I::kSlots2) + 8, I::kSound); },
       "chunk 10 \"CAS*\": slot 3 of cast library 2 names chunk 12 (\"snd \"), not a \"CASt\""},
      {"KEY* owner is no CASt", [](Image& m) { m.SetWord(m.DataOf(I::kKeyTable) + 8 + 12 + 4, I::kSound); },
       "chunk 3 \"KEY*\": entry 2 has the owner chunk 12 (\"snd \"), not a \"CASt\""},
      {"KEY* child not in use", [](Image& m) { m.SetWord(m.DataOf(I::kKeyTable) + 8, I::kUnused); },
       "chunk 3 \"KEY*\": entry 1 has the child 9, an index not in use"},
      {"a member with seven chunks",
       [](Image& m) {
         std::vector<Chunk> chunks;
         ASSERT_EQ(SampleBuilder(m.order).BuildChunks(&chunks), tav::kOk);
         chunks[I::kKeyTable] = Chunk::Of(kTagKeyTable, EncodeKeyTable(m.order, SevenChunksOfOneMember()));
         m = ImageOf(m.order, std::move(chunks));
       },
       "chunk 3 \"KEY*\": the member of chunk 7 owns more than 6 chunks"},
      // The bitmap's entry again at the end: a reader that kept both would
      // write a key table that differs from the movie's.
      {"a member owning one chunk twice",
       [](Image& m) {
         std::vector<Chunk> chunks;
         ASSERT_EQ(SampleBuilder(m.order).BuildChunks(&chunks), tav::kOk);
         const std::vector<KeyEntry> keys = {{I::kBitmap, I::kRecord1, tav::MakeTag("BITD")},
                                             {I::kSound, I::kRecord2, tav::MakeTag("snd ")},
                                             {I::kBitmap, I::kRecord1, tav::MakeTag("BITD")}};
         chunks[I::kKeyTable] = Chunk::Of(kTagKeyTable, EncodeKeyTable(m.order, keys));
         m = ImageOf(m.order, std::move(chunks));
       },
       "chunk 3 \"KEY*\": entry 3 repeats the child 8 and owner 7 of entry 1"},
      // Counts, lengths and indices at the edges of 32 bits: each is checked
      // against the bytes of its chunk, in 64 bits, before anything is
      // allocated for it.
      {"KEY* count whose size wraps in 32 bits", [](Image& m) { m.SetWord(m.DataOf(I::kKeyTable) + 4, 0x15555556); },
       "chunk 3 \"KEY*\": 357913942 entries run past the end of the chunk"},
      {"a key child past 2^31 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kKeyTable) + 8, 0x80000000); },
       "chunk 3 \"KEY*\": entry 1 has the child 2147483648, an index not in use"},
      {"a key owner of 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kKeyTable) + 8 + 4, 0xFFFFFFFF); },
       "chunk 3 \"KEY*\": entry 1 has the owner chunk 4294967295, an index not in use, not a \"CASt\""},
      {"PKCF count of 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kConfig), 0xFFFFFFFF); },
       "chunk 4 \"PKCF\": property 4 of 4294967295 runs past the end of the chunk"},
      {"a property name of 4 GiB", [](Image& m) { m.SetWord(m.DataOf(I::kConfig) + 4, 0xFFFFFFF0); },
       "chunk 4 \"PKCF\": property 1 of 3 runs past the end of the chunk"},
      {"MCsL count of 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kCastList), 0xFFFFFFFF); },
       "chunk 5 \"MCsL\": library entry 3 of 4294967295 runs past the end of the chunk"},
      {"a library number past 2^31 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kCastList) + 4, 0x80000000); },
       "chunk 5 \"MCsL\": entry 1 has the cast library number 2147483648, not 1 or more"},
      {"a library naming index 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kCastList) + 8, 0xFFFFFFFF); },
       "chunk 5 \"MCsL\": cast library 1 names chunk 4294967295, an index not in use, not a \"CAS*\""},
      {"a library name of 4 GiB", [](Image& m) { m.SetWord(m.DataOf(I::kCastList) + 16, 0xFFFFFFFF); },
       "chunk 5 \"MCsL\": library entry 1 of 2 runs past the end of the chunk"},
      {"a slot naming index 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kSlots2) + 8, 0xFFFFFFFF); },
       "chunk 10 \"CAS*\": slot 3 of cast library 2 names chunk 4294967295, an index not in use, not a \"CASt\""},
      {"a member's property count of 2^32 - 1", [](Image& m) { m.SetWord(m.DataOf(I::kRecord2) + 4, 0xFFFFFFFF); },
       "chunk 11 \"CASt\": property 2 of 4294967295 runs past the end of the chunk"},
      {"a member's string of 4 GiB", [](Image& m) { m.SetWord(m.DataOf(I::kRecord2) + 20, 0xFFFFFFFF); },
       "chunk 11 \"CASt\": property 1 of 1 runs past the end of the chunk"},
      // Cut short, with the length field made to agree.
      {"cut at 0", [](Image& m) { m.Cut(0); },
       "chunk 0 \"RIFX\": the file is 0 bytes, too short for the 12-byte header"},
      {"cut at 11", [](Image& m) { m.Cut(11); },
       "chunk 0 \"RIFX\": the file is 11 bytes, too short for the 12-byte header"},
      {"cut in imap", [](Image& m) { m.Cut(30); },
       "chunk 1 \"imap\": the file ends before the 24-byte \"imap\" at offset 12"},
      {"cut before mmap's head", [](Image& m) { m.Cut(50); },
       "chunk 2 \"mmap\": the \"imap\" puts \"mmap\" at offset 44, past the end of the file"},
      {"cut in mmap", [](Image& m) { m.Cut(100); },
       "chunk 2 \"mmap\": its 264 bytes at offset 44 run past the end of the file"},
      {"cut in the last chunk", [](Image& m) { m.Cut(m.bytes.size() - 3); },
       "chunk 15 \"Sord\": its 28 bytes at offset 810 run past the end of the file (843 bytes)"},
  };
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    for (const Damage& d : cases) {
      SCOPED_TRACE(std::string(OrderName(order)) + ": " + d.rule);
      Image image = SampleImage(order);
      d.damage(image);
      const std::string path = dir_.Path("damaged.pkmv");
      WriteFile(path, image.bytes);
      std::shared_ptr<const Movie> movie;
      std::string error;
      EXPECT_EQ(ReadMovieFile(path, &movie, &error), tav::kErrBadData);
      EXPECT_EQ(movie, nullptr);
      EXPECT_EQ(error, path + ": " + d.message);
    }
  }
}

TEST_F(MovieFileTest, RefusesWhatIsNoReadableFileOrTooLarge) {
  std::shared_ptr<const Movie> movie;
  std::string error;
  const std::string missing = dir_.Path("missing.pkmv");
  EXPECT_EQ(ReadMovieFile(missing, &movie, &error), tav::kErrFileIo);
  EXPECT_EQ(error, missing + ": cannot be opened: No such file or directory");

  const std::string folder = dir_.Path("");
  EXPECT_EQ(ReadMovieFile(folder, &movie, &error), tav::kErrFileIo);
  EXPECT_EQ(error, folder + ": is a folder, not a file");

  // A sparse file one byte past what a movie file can hold.
  const std::string huge = dir_.Path("huge.pkmv");
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
  ::close(fd);
  EXPECT_EQ(ReadMovieFile(huge, &movie, &error), tav::kErrBadData);
  EXPECT_EQ(error, huge +
                       ": chunk 0 \"RIFX\": the file is 4294967296 bytes; a movie file holds at most 4 GiB - 1 "
                       "bytes (4294967295)");
  EXPECT_EQ(movie, nullptr);
}

TEST_F(MovieFileTest, WriteFailuresNameTheCauseAndLeaveNoDamage) {
  std::string error;
  const std::shared_ptr<const Movie> sample = SampleMovie(ByteOrder::kBig);
  const std::string nowhere = dir_.Path("no/such/folder.pkmv");
  EXPECT_EQ(WriteMovieFile(*sample, nowhere, &error), tav::kErrFileIo);
  EXPECT_EQ(error, nowhere + ": cannot be created: No such file or directory");

  MovieBuilder b = SampleBuilder(ByteOrder::kBig);
  const int32_t broken = b.AddChunk("BITD", std::make_shared<FailingSource>());
  const std::shared_ptr<const Movie> movie = b.Build(&error);
  ASSERT_NE(movie, nullptr) << error;
  const std::string path = dir_.Path("broken.pkmv");
  EXPECT_EQ(WriteMovieFile(*movie, path, &error), tav::kErrFileIo);
  EXPECT_EQ(error, path + ": chunk " + std::to_string(broken) + " \"BITD\": cannot be read (kErrFileIo)");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  Bytes image{1, 2, 3};
  EXPECT_EQ(WriteMovieImage(*movie, &image, &error), tav::kErrFileIo);
  EXPECT_TRUE(image.empty());
  // Over the file its chunks come from, a write would empty them first.
  const std::string source = dir_.Path("source.pkmv");
  ASSERT_EQ(WriteMovieFile(*sample, source, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> read;
  ASSERT_EQ(ReadMovieFile(source, &read, &error), tav::kOk) << error;
  const std::string sameFile = dir_.Path("./source.pkmv");
  EXPECT_EQ(WriteMovieFile(*read, sameFile, &error), tav::kErrBadParameter);
  EXPECT_EQ(error, sameFile + ": is the file the movie is read from; write to another file");
  EXPECT_EQ(ReadFile(source), SampleImage(ByteOrder::kBig).bytes);
}

long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The sample with its "Sord" (the last chunk) grown to `entries` entries in
// a sparse file: the two it had, zeros, and (258, 772) last.
std::string WriteSparseScoreOrder(const std::string& path, uint32_t entries) {
  Image image = SampleImage(ByteOrder::kBig);
  const uint32_t offset = image.OffsetOf(I::kScore);
  const uint64_t size = kScoreOrderHeaderSize + uint64_t{entries} * 4;
  const uint64_t fileSize = offset + 8 + size;
  EXPECT_EQ(image.bytes.size(), offset + 8 + kScoreOrderHeaderSize + 2 * 4);
  EXPECT_LE(fileSize, kMaxChunkSize);
  image.SetWord(4, static_cast<uint32_t>(fileSize - 8));
  image.SetWord(Image::Entry(0) + 4, static_cast<uint32_t>(fileSize - 8));
  image.SetWord(Image::Entry(I::kScore) + 4, static_cast<uint32_t>(size));
  image.SetWord(offset + 4, static_cast<uint32_t>(size));
  WriteFile(path, image.bytes);
  const int fd = ::open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(fileSize)), 0);
  const uint8_t last[4] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(::pwrite(fd, last, 4, static_cast<off_t>(fileSize - 4)), 4);
  ::close(fd);
  return path;
}

TEST_F(MovieFileTest, AScoreOrderOfGigabytesOpensAtOnceAndIsReadInBlocks) {
  constexpr uint32_t kEntries = (1u << 29) + 2;  // 2 GiB + 28 bytes
  const std::string path = WriteSparseScoreOrder(dir_.Path("score.pkmv"), kEntries);
  const long before = MaxResidentKiB();
  std::shared_ptr<const Movie> movie;
  std::string error;
  ASSERT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
  const ScoreOrder& order = movie->scoreOrder();
  EXPECT_EQ(order.size(), kEntries);
  std::vector<tav::MemberRef> entries;
  ASSERT_EQ(order.Read(0, 3, &entries), tav::kOk);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::make_pair(entries[0].castLibNumber, entries[0].memberNumber), std::make_pair(2, 3));
  EXPECT_EQ(std::make_pair(entries[1].castLibNumber, entries[1].memberNumber), std::make_pair(1, 1));
  EXPECT_EQ(std::make_pair(entries[2].castLibNumber, entries[2].memberNumber), std::make_pair(0, 0));
  ASSERT_EQ(order.Read(kEntries - 1, 1, &entries), tav::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::make_pair(entries[0].castLibNumber, entries[0].memberNumber), std::make_pair(258, 772));
  EXPECT_EQ(order.Read(kEntries - 1, 2, &entries), tav::kErrBadParameter);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(order.Read(kEntries + 1, 0, &entries), tav::kErrBadParameter);
  EXPECT_LT(MaxResidentKiB() - before, 16 * 1024) << "the score order passed through memory";

  // Cut short after the open, the file fails the read of what is gone (far
  // from what the source's window holds).
  ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
  EXPECT_EQ(order.Read(kEntries / 2, 1, &entries), tav::kErrFileIo);
  EXPECT_TRUE(entries.empty());
  uint32_t visited = 0;
  EXPECT_EQ(order.ForEach([&](const tav::MemberRef&) { ++visited; }), tav::kErrFileIo);
  // Every whole block before the cut was visited, nothing after it.
  EXPECT_EQ(visited % ScoreOrder::kEntriesPerRead, 0u);
  EXPECT_LE(visited * uint64_t{4}, uint64_t{1} << 20);
  EXPECT_GT(visited, 0u);
}

// Suites named Limit* take seconds; `ctest -LE limit` skips them.
using LimitMovieFileTest = MovieFileTest;

TEST_F(LimitMovieFileTest, EveryEntryOfAGigabyteScoreOrderIsVisitedInBoundedMemory) {
  constexpr uint32_t kEntries = (1u << 29) + 2;
  const std::string path = WriteSparseScoreOrder(dir_.Path("score.pkmv"), kEntries);
  const long before = MaxResidentKiB();
  std::shared_ptr<const Movie> movie;
  std::string error;
  ASSERT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
  uint32_t visited = 0, nonzero = 0;
  tav::MemberRef last{-1, -1};
  ASSERT_EQ(movie->scoreOrder().ForEach([&](const tav::MemberRef& e) {
    ++visited;
    nonzero += e.castLibNumber != 0 || e.memberNumber != 0 ? 1 : 0;
    last = e;
  }),
            tav::kOk);
  EXPECT_EQ(visited, kEntries);
  EXPECT_EQ(nonzero, 3u);
  EXPECT_EQ(std::make_pair(last.castLibNumber, last.memberNumber), std::make_pair(258, 772));
  EXPECT_LT(MaxResidentKiB() - before, 16 * 1024) << "the score order passed through memory";
}

TEST_F(MovieFileTest, ALargeMovieIsWrittenAndReadInBoundedMemoryAndServedFromTheFile) {
  constexpr uint32_t kSize = 64u << 20;
  constexpr uint32_t kSeed = 7;
  MovieBuilder b(ByteOrder::kLittle);
  const tav::MemberRef m = b.AddMember(b.AddCastLib("Internal", 2000), MemberType::kOther);
  const int32_t big = b.AddMemberChunk(m, "ediM", GeneratedSource::Pattern(kSize, kSeed));
  std::string error;
  const std::shared_ptr<const Movie> built = b.Build(&error);
  ASSERT_NE(built, nullptr) << error;

  const long before = MaxResidentKiB();
  const std::string path = dir_.Path("large.pkmv");
  ASSERT_EQ(WriteMovieFile(*built, path, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> read;
  ASSERT_EQ(ReadMovieFile(path, &read, &error), tav::kOk) << error;
  const Chunk& chunk = read->chunks()[big];
  ASSERT_EQ(chunk.size(), kSize);
  // Its source is a slice of the file, not bytes in memory.
  const auto* slice = chunk.slice();
  ASSERT_NE(slice, nullptr);
  const auto* file = dynamic_cast<const FileSource*>(&slice->file());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), path);

  // Read through the host's chunk stream in pieces, as the module does.
  tav::Ref<ChunkStream> stream(ChunkStream::New(host_.accounting(), host_.faults(), chunk.source()));
  ASSERT_EQ(stream->Open(tav::kStreamModeRead, tav::kOpenOptionNone), tav::kOk);
  Bytes piece(1 << 20);
  uint32_t wrong = 0;
  for (uint32_t at = 0; at < kSize; at += static_cast<uint32_t>(piece.size())) {
    ASSERT_EQ(stream->Read(piece.data(), static_cast<uint32_t>(piece.size()), nullptr), tav::kOk);
    for (uint32_t i = 0; i < piece.size(); i += 4093) {
      wrong += piece[i] != GeneratedSource::PatternByte(kSeed, at + i) ? 1 : 0;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(stream->Close(), tav::kOk);
  EXPECT_LT(MaxResidentKiB() - before, 32 * 1024) << "the movie's data passed through memory";

  // A byte changed on disk after the read is what the chunk serves, and a
  // file cut short fails the read: nothing was kept.
  constexpr uint32_t kAt = 5u << 20;
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const auto changed = static_cast<uint8_t>(~GeneratedSource::PatternByte(kSeed, kAt));
  ASSERT_EQ(::pwrite(fd, &changed, 1, slice->start() + kAt), 1);
  ASSERT_EQ(::ftruncate(fd, slice->start() + kSize / 2), 0);
  ::close(fd);
  uint8_t now = 0;
  ASSERT_EQ(chunk.Read(kAt, &now, 1), tav::kOk);
  EXPECT_EQ(now, changed);
  EXPECT_EQ(chunk.Read(kSize - 8, piece.data(), 8), tav::kErrFileIo);
}

// Checking the map against the chunks of a file of large chunks reads their
// headers, not a window of 64 KiB behind each.
TEST_F(MovieFileTest, OpeningAFileOfLargeChunksReadsLittleMoreThanTheirHeaders) {
  constexpr int kMembers = 64;
  MovieBuilder b;
  const int32_t lib = b.AddCastLib("Internal", 2000);
  for (int i = 0; i < kMembers; ++i) {
    b.AddMemberChunk(b.AddMember(lib, MemberType::kOther), "XMED", GeneratedSource::Pattern(128 << 10, i));
  }
  std::string error;
  const std::string path = dir_.Path("large-chunks.pkmv");
  ASSERT_EQ(WriteMovieFile(*b.Build(&error), path, &error), tav::kOk) << error;
  std::shared_ptr<FileSource> source;
  ASSERT_EQ(FileSource::Open(path, &source, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> movie;
  ASSERT_EQ(ReadMovieImage(path, source, &movie, &error), tav::kOk) << error;
  EXPECT_EQ(movie->members().size(), size_t{kMembers});
  // A few whole windows where reads come close together (the header and
  // maps, the structures); for each member its record and two headers.
  EXPECT_LT(source->bytesRead(), 3 * FileSource::kWindowSize + kMembers * 1024) << source->reads() << " reads";
}

// A file large enough to have its headers checked in parts (one per 32 MiB
// of file, on threads): the members' records are read with the headers of
// every part, and of two damaged headers the first by index is named,
// whichever part holds it.
TEST_F(MovieFileTest, ALargeFileIsCheckedInPartsAndNamesItsFirstDamagedChunk) {
  constexpr int kMembers = 40;
  constexpr uint32_t kChunkSize = 2u << 20;  // 80 MiB in all
  MovieBuilder b;
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<int32_t> media;
  for (int i = 0; i < kMembers; ++i) {
    const tav::MemberRef m = b.AddMember(lib, MemberType::kOther, {{"number", i}});
    media.push_back(b.AddMemberChunk(m, "XMED", GeneratedSource::Pattern(kChunkSize, i)));
  }
  std::string error;
  const std::string path = dir_.Path("parts.pkmv");
  ASSERT_EQ(WriteMovieFile(*b.Build(&error), path, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> movie;
  ASSERT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
  ASSERT_EQ(movie->members().size(), size_t{kMembers});
  for (int i = 0; i < kMembers; ++i) {
    const Member& member = movie->members()[i];
    ASSERT_EQ(member.properties.size(), 1u);
    EXPECT_EQ(member.properties[0].integer, i) << "member " << i + 1;
  }
  std::vector<uint32_t> headAt;  // by member
  for (const int32_t index : media) {
    const auto* slice = movie->chunks()[index].slice();
    ASSERT_NE(slice, nullptr);
    headAt.push_back(slice->start() - 8);
  }
  movie.reset();

  const auto retag = [&](int member, const char* tag) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, tag, 4, headAt[member]), 4);
    ::close(fd);
  };
  const auto expected = [&](int member) {
    return path + ": chunk " + std::to_string(media[member]) + " \"XMED\": offset " + std::to_string(headAt[member]) +
           " holds \"XMEX\" of " + std::to_string(kChunkSize) + " bytes, not the map's \"XMED\" of " +
           std::to_string(kChunkSize);
  };
  // The damaged members, and the one named.
  const std::pair<std::vector<int>, int> cases[] = {{{2}, 2}, {{37}, 37}, {{2, 37}, 2}, {{37, 20}, 20}};
  for (const auto& [damaged, named] : cases) {
    SCOPED_TRACE("named " + std::to_string(named));
    for (const int member : damaged) retag(member, "XMEX");
    EXPECT_EQ(ReadMovieFile(path, &movie, &error), tav::kErrBadData);
    EXPECT_EQ(error, expected(named));
    for (const int member : damaged) retag(member, "XMED");
  }
  EXPECT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
}

// A map need not list its chunks in offset order: two records of one size
// trade places in the file, and each member gets the record its entry
// names, also when records are read with the headers.
TEST_F(MovieFileTest, EntriesOutOfOffsetOrderGetTheirOwnBytes) {
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    SCOPED_TRACE(OrderName(order));
    MovieBuilder b(order);
    const int32_t lib = b.AddCastLib("Internal", 2000);
    const tav::MemberRef first = b.AddMember(lib, MemberType::kOther, {{"number", 1}});
    b.AddMemberChunk(first, "XMED", Bytes(100, 1));
    const tav::MemberRef second = b.AddMember(lib, MemberType::kOther, {{"number", 2}});
    b.AddMemberChunk(second, "XMED", Bytes(100, 2));
    std::string error;
    const std::shared_ptr<const Movie> built = b.Build(&error);
    ASSERT_NE(built, nullptr) << error;
    Image image{order, {}};
    ASSERT_EQ(WriteMovieImage(*built, &image.bytes, &error), tav::kOk) << error;
    const int32_t a = built->FindMember(first)->recordIndex;
    const int32_t c = built->FindMember(second)->recordIndex;
    const uint32_t offsetOfA = image.OffsetOf(a);
    image.SetWord(Image::Entry(a) + 8, image.OffsetOf(c));
    image.SetWord(Image::Entry(c) + 8, offsetOfA);
    const std::string path = dir_.Path("swapped.pkmv");
    WriteFile(path, image.bytes);
    std::shared_ptr<const Movie> movie;
    ASSERT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
    EXPECT_EQ(movie->FindMember(first)->properties, (PropertyList{{"number", 2}}));
    EXPECT_EQ(movie->FindMember(second)->properties, (PropertyList{{"number", 1}}));
    EXPECT_EQ(BytesOf(movie->chunks()[a]), BytesOf(built->chunks()[c]));
  }
}

// Thousands of chunks span several blocks of the file's chunk array, and
// members added from the highest number down, every other slot empty, have
// their records in the opposite order to their slots: each member is still
// found by its slot and by its record, with its own chunk's bytes, also once
// only a chunk is left of the movie.
TEST_F(MovieFileTest, ManyMembersOutOfRecordOrderAreFoundBySlotAndByRecord) {
  constexpr int32_t kMembers = 5000;
  MovieBuilder b(ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  for (int32_t number = 2 * kMembers; number >= 2; number -= 2) {
    const tav::MemberRef ref = b.AddMemberAt(lib, number, MemberType::kOther);
    b.AddMemberChunk(ref, "QQQQ", Bytes(3, static_cast<uint8_t>(number / 2)));
  }
  std::string error;
  const std::shared_ptr<const Movie> built = b.Build(&error);
  ASSERT_NE(built, nullptr) << error;
  const std::string path = dir_.Path("many.pkmv");
  ASSERT_EQ(WriteMovieFile(*built, path, &error), tav::kOk) << error;
  std::shared_ptr<const Movie> movie;
  ASSERT_EQ(ReadMovieFile(path, &movie, &error), tav::kOk) << error;
  ASSERT_EQ(movie->members().size(), size_t{kMembers});
  for (int32_t number = 1; number <= 2 * kMembers + 1; ++number) {
    const Member* member = movie->FindMember({lib, number});
    if (number % 2 == 1 || number > 2 * kMembers) {
      EXPECT_EQ(member, nullptr) << number;
      continue;
    }
    ASSERT_NE(member, nullptr) << number;
    ASSERT_EQ(member->ref.memberNumber, number);
    EXPECT_EQ(movie->MemberOfRecord(member->recordIndex), member);
    ASSERT_EQ(member->chunks.size(), 1u);
    EXPECT_EQ(BytesOf(movie->chunks()[member->chunks[0].child]), Bytes(3, static_cast<uint8_t>(number / 2)));
  }
  EXPECT_EQ(movie->MemberOfRecord(kIndexMemoryMap), nullptr);
  const Chunk last = movie->chunks().back();
  movie.reset();
  EXPECT_EQ(BytesOf(last), Bytes(3, 1));
}

// Releasing a list that mixes the chunks of two files (and one of its own)
// gives each file up once its last chunk is gone: a chunk kept from the
// first still reads, and the file goes with it.
TEST_F(MovieFileTest, ReleasingMixedChunksGivesEachFileUpWithItsLastChunk) {
  using I = SampleIndices;
  const auto open = [](std::weak_ptr<ByteSource>* watch) {
    auto file = std::make_shared<MemorySource>(SampleImage(ByteOrder::kBig).bytes);
    *watch = file;
    std::shared_ptr<const Movie> movie;
    std::string error;
    EXPECT_EQ(ReadMovieImage("sample", file, &movie, &error), tav::kOk) << error;
    return movie;
  };
  std::weak_ptr<ByteSource> first, second;
  std::vector<Chunk> chunks;
  Chunk kept;
  {
    const auto a = open(&first);
    const auto b = open(&second);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    chunks = {a->chunks()[I::kBitmap], b->chunks()[I::kBitmap], a->chunks()[I::kSound],
              Chunk::Of(tav::MakeTag("QQQQ"), Bytes{1, 2}), b->chunks()[I::kSound]};
    kept = a->chunks()[I::kBitmap];
  }
  EXPECT_FALSE(first.expired());
  EXPECT_FALSE(second.expired());
  ReleaseChunks(chunks);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(second.expired());
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(BytesOf(kept), kSamplePixels);
  kept = Chunk::Unused();
  EXPECT_TRUE(first.expired());
}

// A map of a million entries that all name one small record is refused for
// the overlap without a copy of the record per entry (a gigabyte from a file
// of 16 MiB).
TEST_F(MovieFileTest, EntriesNamingOneRecordAreRefusedWithoutCopyingItForEach) {
  constexpr uint32_t kEntries = 1u << 20;
  constexpr uint32_t kRecordSize = 1016;
  constexpr uint32_t kMapOffset = 44;
  const uint32_t mapSize = 8 + kEntries * 16;
  const uint32_t recordAt = kMapOffset + 8 + mapSize;
  const uint32_t fileSize = recordAt + 8 + kRecordSize;
  std::vector<MemoryMapEntry> entries(kEntries, MemoryMapEntry{kTagMemberRecord, kRecordSize, recordAt, 0});
  entries[0] = {kTagFileHeader, fileSize - 8, 0, 0};
  entries[1] = {kTagIndexMap, kIndexMapSize, 12, 0};
  entries[2] = {kTagMemoryMap, mapSize, kMapOffset, 0};
  Bytes file;
  Word(file, kTagFileHeader);
  Word(file, fileSize - 8);
  Word(file, kTagFormType);
  const auto chunk = [&file](tav::Tag tag, const Bytes& data) {
    Word(file, tag);
    Word(file, static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
  };
  chunk(kTagIndexMap, EncodeIndexMap(ByteOrder::kBig, kMapOffset));
  chunk(kTagMemoryMap, EncodeMemoryMap(ByteOrder::kBig, entries));
  chunk(kTagMemberRecord, Bytes(kRecordSize, 0));
  ASSERT_EQ(file.size(), fileSize);
  const std::string path = dir_.Path("one-record.pkmv");
  WriteFile(path, file);
  entries = {};
  file = {};

  const long before = MaxResidentKiB();
  std::shared_ptr<const Movie> movie;
  std::string error;
  EXPECT_EQ(ReadMovieFile(path, &movie, &error), tav::kErrBadData);
  EXPECT_EQ(error, path + ": chunk 4 \"CASt\": its 1016 bytes at offset " + std::to_string(recordAt) +
                       " overlap chunk 3 (\"CASt\", 1016 bytes at offset " + std::to_string(recordAt) + ")");
  EXPECT_LT(MaxResidentKiB() - before, 256 * 1024) << "the record was copied for each entry";
}

}  // namespace
}  // namespace hostkit::testing
