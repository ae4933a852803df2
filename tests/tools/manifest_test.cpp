// Manifests into movies: every kind of member, property and chunk lands where
// the manifest puts it, through a real movie file and its reader; and every
// mistake is one line naming the manifest, the field and the fault.
#include "manifest.h"

#include <gtest/gtest.h>

#include "hostkit/movie/movie_file.h"
#include "tools_support.h"

namespace zorb::testing {
namespace {

using hostkit::ByteOrder;
using hostkit::CastLibEntry;
using hostkit::Property;
using hostkit::PropertyList;
using hostkit::Str;
using hostkit::Sym;
using Bytes = std::vector<uint8_t>;

// 3 x 2 RGB: red, green, blue; white, black, #123456.
const Bytes kRgb = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x12, 0x34, 0x56};
const Bytes kSong = {0xFF, 0xFB, 0x90, 0x64, 1, 2, 3};

// Manifests are parsed against the scratch folder, so a path such as "media/tiny.png" resolves
// under dir_. The name "m.json" is only a label for messages: SetUp writes no such file, yet the
// errors that ErrorOf returns start with it.
class ManifestTest : public ScratchTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the folder and sets dir_, on which the paths below are built.
    ScratchTest::SetUp();
    WriteBytes(dir_ / "media" / "tiny.png", EncodePng(3, 2, 3, kRgb));
    WriteBytes(dir_ / "media" / "tone.wav", PcmWav({1, 1, 8000, 16}, {0x01, 0x02}));
    WriteBytes(dir_ / "media" / "song.mp3", kSong);
    WriteBytes(dir_ / "media" / "mp3.wav", PcmWav({0x55, 1, 8000, 16}, {0, 0}));
    WriteText(dir_ / "media" / "bad.png", "no image here");
    // The "raw" folder serves twice: the extra "junk" chunk takes its bytes from this file, and
    // one error case names the folder itself where a file belongs.
    WriteBytes(dir_ / "raw" / "blob.bin", {9, 8, 7});
  }

  // The movie the manifest describes, written to a file and read back.
  std::shared_ptr<const hostkit::Movie> BuildAndRead(const std::string& json) {
    std::string error;
    // Null means the manifest was refused and error says why. ASSERT macros need a function that
    // returns nothing, so this step and the next record the failure and then return null by hand.
    const auto builder = cli::ParseManifest(json, "m.json", dir_, &error);
    EXPECT_NE(builder, nullptr) << error;
    if (builder == nullptr) return nullptr;
    const auto built = builder->Build(&error);
    EXPECT_NE(built, nullptr) << error;
    if (built == nullptr) return nullptr;
    const std::string path = (dir_ / "out.pkmv").string();
    // Going through a real file means the tests compare what the reader recovers, not what the
    // builder held in memory.
    EXPECT_EQ(hostkit::WriteMovieFile(*built, path, &error), tav::kOk) << error;
    std::shared_ptr<const hostkit::Movie> movie;
    EXPECT_EQ(hostkit::ReadMovieFile(path, &movie, &error), tav::kOk) << error;
    return movie;
  }

  // Only parses and never builds, so a mistake passed here has to be found by ParseManifest
  // itself. That no builder came back is checked apart from the text, so a message alone does not
  // pass.
  std::string ErrorOf(const std::string& json) {
    std::string error;
    EXPECT_EQ(cli::ParseManifest(json, "m.json", dir_, &error), nullptr) << json;
    return error;
  }
};

// The index counts chunks across the whole movie, not within a member. A missing chunk is recorded
// as a failure and yields an empty array, so the caller carries on to its own comparison.
Bytes ChunkBytes(const hostkit::Movie& movie, int32_t index) {
  Bytes bytes;
  const hostkit::Chunk* chunk = movie.ChunkAt(index);
  EXPECT_NE(chunk, nullptr) << index;
  if (chunk != nullptr) {
    EXPECT_EQ(hostkit::ReadWholeChunk(*chunk, &bytes), tav::kOk);
  }
  return bytes;
}

constexpr const char* kFullManifest = R"({
  "byteOrder": "ORDER",
  "config": {"version": 2100, "movieImageCompression": "Jpeg", "movieimageQuality": 60,
             "tempo": 30, "title": "Demo", "mode": {"symbol": "Loop"}},
  "castLibraries": [
    {"name": "Internal", "members": [
      {"name": "pic", "type": "bitmap", "image": "media/tiny.png", "depth": 16,
       "imageCompression": "Jpeg", "imageQuality": 80},
      {"name": "beep", "type": "sound", "sound": "media/tone.wav"},
      {"type": "script", "script": "on go\nend"}
    ]},
    {"name": "Shared", "version": 1990, "members": [
      {"name": "song", "type": "sound", "media": "media/song.mp3", "mediaFormat": "kTavCfFormat_MPEG3"},
      {"name": "words", "type": "text", "text": "H\u00e9llo", "number": 4,
       "properties": {"font": "Serif", "size": 12, "style": {"symbol": "Bold"}}},
      {"name": "thing", "type": "other", "chunks": [{"tag": "XMED", "hex": "0a 0B"}]}
    ]}
  ],
  "chunks": [{"tag": "junk", "file": "raw/blob.bin"}, {"tag": "QQQQ"}, {"tag": "FXmp", "text": "map"}],
  "scoreOrder": [["Shared", "words"], [1, 2], ["Internal", 1], [3, 9]]
})";

// ManifestTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FullManifest : public ManifestTest, public ::testing::WithParamInterface<ByteOrder> {};

INSTANTIATE_TEST_SUITE_P(BothOrders, FullManifest, ::testing::Values(ByteOrder::kBig, ByteOrder::kLittle),
                         [](const auto& info) { return info.param == ByteOrder::kBig ? "Big" : "Little"; });

// Works from the outside in: byte order and config, libraries, members with their chunks, then the
// extra chunks and the score order. Chunk indices are fixed numbers, so adding a member or chunk
// to kFullManifest shifts the ones after it.
TEST_P(FullManifest, EverythingLandsWhereTheManifestPutsIt) {
  const bool big = GetParam() == ByteOrder::kBig;
  std::string json = kFullManifest;
  // The search is case-sensitive, so it passes over the "Order" in "byteOrder" and finds the
  // five-letter placeholder.
  json.replace(json.find("ORDER"), 5, big ? "big" : "little");
  const auto movie = BuildAndRead(json);
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(movie->byteOrder(), GetParam());

  // The manifest writes "Jpeg" as a plain string, yet under this key it has to arrive as a symbol.
  // "Demo" stays a string, and "Loop" becomes a symbol through {"symbol": NAME}.
  const PropertyList config = {{"version", 2100},         {"movieImageCompression", Sym{"Jpeg"}},
                               {"movieimageQuality", 60}, {"tempo", 30},
                               {"title", Str{"Demo"}},    {"mode", Sym{"Loop"}}};
  EXPECT_EQ(movie->config(), config);

  // Indices in manifest order: 6 "CAS*", 7 "CASt" pic, 8 "BITD", 9 "CASt"
  // beep, 10 "snd ", 11 "CASt", 12 "SCRP", 13 "CAS*", 14 "CASt" song, 15
  // "ediM", 16 "CASt" words, 17 "STXT", 18 "CASt" thing, 19 "XMED", then the
  // extra chunks 20 to 22 and "Sord" 23.
  ASSERT_EQ(movie->castLibs().size(), 2u);
  // A library's version defaults to the movie's.
  EXPECT_EQ(static_cast<const CastLibEntry&>(movie->castLibs()[0]), (CastLibEntry{1, 6, 2100, "Internal"}));
  // Slot i holds the chunk index of the record for member i + 1. The indices skip 8 and 10 because
  // each record is followed by its media chunk.
  EXPECT_EQ(movie->castLibs()[0].slots, (std::vector<int32_t>{7, 9, 11}));
  EXPECT_EQ(static_cast<const CastLibEntry&>(movie->castLibs()[1]), (CastLibEntry{2, 13, 1990, "Shared"}));
  // "words" takes slot 4 as asked; "thing" the slot after it.
  EXPECT_EQ(movie->castLibs()[1].slots, (std::vector<int32_t>{14, 0, 0, 16, 18}));

  // One row per member, in library and number order. Names, and for bitmaps the size and depth,
  // come back as properties beside those the manifest lists; the script has no name and so no
  // properties at all.
  const struct {
    tav::MemberRef ref;
    hostkit::MemberType type;
    PropertyList properties;
    hostkit::ChunkTag tag;
    // Depth 16 packs five bits per colour: #123456 gives 2, 6 and 10 after dropping three bits
    // each, and 2 << 10 | 6 << 5 | 10 is 0x08CA. The beep starts with its rate in 32 bits, 8000 or
    // 0x1F40, then channels and bits per sample in 16 each, then the sample. These numbers follow
    // the movie's byte order; the text bytes do not change with it.
    Bytes bytes;
  } members[] = {
      {{1, 1},
       hostkit::MemberType::kBitmap,
       {{"name", Str{"pic"}},
        {"width", 3},
        {"height", 2},
        {"depth", 16},
        {"imageCompression", Sym{"Jpeg"}},
        {"imageQuality", 80}},
       "BITD",
       big ? Bytes{0x7C, 0x00, 0x03, 0xE0, 0x00, 0x1F, 0x7F, 0xFF, 0x00, 0x00, 0x08, 0xCA}
           : Bytes{0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0xCA, 0x08}},
      {{1, 2},
       hostkit::MemberType::kSound,
       {{"name", Str{"beep"}}},
       "snd ",
       big ? Bytes{0x00, 0x00, 0x1F, 0x40, 0x00, 0x01, 0x00, 0x10, 0x02, 0x01}
           : Bytes{0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x01, 0x02}},
      {{1, 3}, hostkit::MemberType::kScript, {}, "SCRP", {'o', 'n', ' ', 'g', 'o', '\n', 'e', 'n', 'd'}},
      {{2, 1},
       hostkit::MemberType::kSound,
       {{"name", Str{"song"}}, {"mediaFormat", Sym{"kTavCfFormat_MPEG3"}}},
       "ediM",
       kSong},
      {{2, 4},
       hostkit::MemberType::kText,
       {{"name", Str{"words"}}, {"font", Str{"Serif"}}, {"size", 12}, {"style", Sym{"Bold"}}},
       "STXT",
       {'H', 0xC3, 0xA9, 'l', 'l', 'o'}},
      {{2, 5}, hostkit::MemberType::kOther, {{"name", Str{"thing"}}}, "XMED", {0x0A, 0x0B}},
  };
  // The libraries hold eight slots but only six members: the two zero slots before "words" produce
  // none. The equal count also rules out members missing from the table.
  ASSERT_EQ(movie->members().size(), std::size(members));
  for (const auto& m : members) {
    SCOPED_TRACE(std::to_string(m.ref.castLibNumber) + "/" + std::to_string(m.ref.memberNumber));
    const hostkit::Member* member = movie->FindMember(m.ref);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->type, static_cast<uint32_t>(m.type));
    EXPECT_EQ(member->properties, m.properties);
    ASSERT_EQ(member->chunks.size(), 1u);
    EXPECT_EQ(member->chunks[0].tag, m.tag.value);
    EXPECT_EQ(member->chunks[0].owner, member->recordIndex);
    EXPECT_EQ(ChunkBytes(*movie, member->chunks[0].child), m.bytes);
  }

  EXPECT_EQ(movie->ChunkAt(20)->tag, tav::MakeTag("junk"));
  EXPECT_EQ(ChunkBytes(*movie, 20), (Bytes{9, 8, 7}));
  EXPECT_EQ(movie->ChunkAt(21)->tag, tav::MakeTag("QQQQ"));
  EXPECT_EQ(movie->ChunkAt(21)->size(), 0u);
  EXPECT_EQ(ChunkBytes(*movie, 22), (Bytes{'m', 'a', 'p'}));
  EXPECT_EQ(movie->scoreOrderIndex(), 23);
  EXPECT_EQ(movie->chunkCount(), 24);
  // Names are resolved to numbers: "words" in "Shared" becomes {2, 4}, from the number it asked
  // for. The pair [3, 9] is kept although the movie has two libraries, since references made of
  // numbers alone need not point at a member.
  const std::vector<tav::MemberRef> order = {{2, 4}, {1, 2}, {1, 1}, {3, 9}};
  ASSERT_EQ(movie->scoreOrder().size(), order.size());
  std::vector<tav::MemberRef> read;
  ASSERT_EQ(movie->scoreOrder().Read(0, movie->scoreOrder().size(), &read), tav::kOk);
  ASSERT_EQ(read.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(read[i].castLibNumber, order[i].castLibNumber) << i;
    EXPECT_EQ(read[i].memberNumber, order[i].memberNumber) << i;
  }
}

// Pins the defaults: big-endian, version 2000 even with no config given, no libraries, and a score
// order index of -1 when the manifest lists none.
TEST_F(ManifestTest, AnEmptyManifestIsAnEmptyBigEndianMovie) {
  const auto movie = BuildAndRead("{}");
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(movie->byteOrder(), ByteOrder::kBig);
  EXPECT_EQ(movie->config(), (PropertyList{{"version", 2000}}));
  EXPECT_TRUE(movie->castLibs().empty());
  EXPECT_EQ(movie->scoreOrderIndex(), -1);
}

// Messages are compared whole. Places count from 0 while member numbers count from 1, so
// members[1] is the second entry of its library and, unless numbered otherwise, member 2.
TEST_F(ManifestTest, EachMistakeIsOneLineNamingTheField) {
  // Opens a manifest as far as its first member; end closes it again. Two score order cases close
  // it themselves to add a field after the libraries.
  const std::string lib = R"({"castLibraries": [{"name": "Internal", "members": [)";
  const std::string end = "]}]}";
  // Some rows pin which check comes first or what counts. Six extra chunks with bad tags report
  // the first tag, not the count; with good tags they exceed the limit of 6 because the text takes
  // one chunk itself. "Width" clashes with the width taken from the image, though the manifest
  // never wrote one. Two members may share a name, but a reference by that name is refused as
  // ambiguous.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "m.json: must be a JSON object"},
      {R"({"colour": 1})", "m.json: colour: is not a field of a manifest"},
      {R"({"byteOrder": "middle"})", R"(m.json: byteOrder: must be one of "big", "little")"},
      {R"({"config": {"version": "2000"}})", "m.json: config.version: must be an integer"},
      {R"({"config": {"version": 2000.5}})", "m.json: config.version: must be an integer"},
      {R"({"config": {"movieimageQuality": 101}})", "m.json: config.movieimageQuality: must be from 0 to 100"},
      {R"({"config": {"movieImageCompression": "Png"}})",
       R"(m.json: config.movieImageCompression: must be one of "Standard", "Jpeg", "Gif")"},
      {R"({"config": {"Version": 1, "VERSION": 2}})",
       R"(m.json: config.VERSION: repeats the property "version" (names ignore case))"},
      {R"({"config": {"tempo": [1]}})", R"(m.json: config.tempo: must be an integer, a string or {"symbol": NAME})"},
      {R"({"castLibraries": {}})", "m.json: castLibraries: must be an array"},
      {R"({"castLibraries": [{"members": []}]})", "m.json: castLibraries[0].name: is required"},
      {R"({"castLibraries": [{"name": "A"}, {"name": "A"}]})",
       R"(m.json: castLibraries[1].name: another cast library is named "A")"},
      {lib + R"({"name": "x"})" + end, "m.json: castLibraries[0].members[0].type: is required"},
      {lib + R"({"type": "movie"})" + end,
       R"(m.json: castLibraries[0].members[0].type: must be one of "bitmap", "sound", "text", "script", "other")"},
      {lib + R"({"type": "bitmap"})" + end,
       "m.json: castLibraries[0].members[0].image: is required for a bitmap member"},
      {lib + R"({"type": "text", "text": "a"}, {"type": "bitmap", "image": "media/x.png"})" + end,
       "m.json: castLibraries[0].members[1].image: media/x.png: cannot be read (No such file or directory)"},
      {lib + R"({"type": "bitmap", "image": "media/bad.png"})" + end,
       "m.json: castLibraries[0].members[0].image: media/bad.png: is not a PNG image"},
      {lib + R"({"type": "bitmap", "image": "media/tiny.png", "depth": 8})" + end,
       "m.json: castLibraries[0].members[0].depth: must be 32 or 16"},
      {lib + R"({"type": "sound", "image": "media/tiny.png"})" + end,
       "m.json: castLibraries[0].members[0].image: is not a field of a sound member"},
      {lib + R"({"type": "sound", "sound": "media/mp3.wav"})" + end,
       "m.json: castLibraries[0].members[0].sound: media/mp3.wav: is not PCM (format 0x0055)"},
      {lib + R"({"type": "sound"})" + end,
       R"(m.json: castLibraries[0].members[0]: a sound member needs "sound" or "media")"},
      {lib + R"({"type": "other", "media": "media/song.mp3"})" + end,
       R"(m.json: castLibraries[0].members[0].media: needs "media" and "mediaFormat" together)"},
      {lib + R"({"type": "other", "media": "media/song.mp3", "mediaFormat": "kTavCfFormat_OGG"})" + end,
       R"(m.json: castLibraries[0].members[0].mediaFormat: "kTavCfFormat_OGG" is not a format key the host knows)"},
      {lib + R"({"type": "text", "text": "a", "number": 2}, {"type": "text", "text": "b", "number": 2})" + end,
       "m.json: castLibraries[0].members[1].number: member 2 is taken"},
      {lib + R"({"type": "text", "text": "a", "number": 0})" + end,
       "m.json: castLibraries[0].members[0].number: must be from 1 to 65535"},
      {lib + R"({"type": "bitmap", "image": "media/tiny.png", "properties": {"Width": 9}})" + end,
       R"(m.json: castLibraries[0].members[0].properties.Width: repeats the property "width" (names ignore case))"},
      {lib + R"({"type": "other", "properties": {"speed": 1.5}})" + end,
       R"(m.json: castLibraries[0].members[0].properties.speed: must be an integer, a string or {"symbol": NAME})"},
      {lib + R"({"type": "text", "text": "a", "chunks": [{"tag": "A"}, {"tag": "B"}, {"tag": "C"}, {"tag": "D"},)" +
           R"({"tag": "E"}, {"tag": "F"}]})" + end,
       "m.json: castLibraries[0].members[0].chunks[0].tag: must be four printable ASCII characters"},
      {lib + R"({"type": "text", "text": "a", "chunks": [{"tag": "AAAA"}, {"tag": "BBBB"}, {"tag": "CCCC"},)" +
           R"({"tag": "DDDD"}, {"tag": "EEEE"}, {"tag": "FFFF"}]})" + end,
       "m.json: castLibraries[0].members[0]: a member owns at most 6 chunks; this one would own 7"},
      {R"({"chunks": [{"tag": "KEY*"}]})", R"(m.json: chunks[0].tag: "KEY*" is a structure the builder writes itself)"},
      {R"({"chunks": [{"tag": "junk", "hex": "0g"}]})", R"(m.json: chunks[0].hex: is not hexadecimal ("g"))"},
      {R"({"chunks": [{"tag": "junk", "hex": "abc"}]})",
       "m.json: chunks[0].hex: has an odd number of hexadecimal digits"},
      {R"({"chunks": [{"tag": "junk", "hex": "", "text": ""}]})",
       R"(m.json: chunks[0]: takes its data from one of "hex", "file" and "text")"},
      {R"({"chunks": [{"tag": "junk", "file": "raw"}]})", "m.json: chunks[0].file: raw: is a folder"},
      {R"({"scoreOrder": [[1]]})", "m.json: scoreOrder[0]: must be [cast library, member]"},
      {R"({"scoreOrder": [["Nope", 1]]})", R"(m.json: scoreOrder[0][0]: no cast library is named "Nope")"},
      {R"({"scoreOrder": [[70000, 1]]})", "m.json: scoreOrder[0][0]: must be from 0 to 65535"},
      {R"({"scoreOrder": [[3, "x"]]})",
       "m.json: scoreOrder[0][1]: a member named by name needs a cast library of the movie"},
      {lib + R"({"name": "a", "type": "text", "text": "1"}, {"name": "a", "type": "text", "text": "2"})" +
           R"(]}], "scoreOrder": [[1, 1], ["Internal", "b"], ["Internal", "a"]]})",
       R"(m.json: scoreOrder[1][1]: cast library "Internal" has no member named "b")"},
      {lib + R"({"name": "a", "type": "text", "text": "1"}, {"name": "a", "type": "text", "text": "2"})" +
           R"(]}], "scoreOrder": [["Internal", "a"]]})",
       R"(m.json: scoreOrder[0][1]: cast library "Internal" has 2 members named "a"; use its number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.json), c.error) << c.json;

  // The parser's own words, after the manifest's name and the place.
  EXPECT_EQ(ErrorOf("{\n  \"byteOrder\": big\n}").rfind("m.json: parse error at line 2, column ", 0), 0u);
  std::string error;
  // LoadManifest reads the file itself and puts the path it was given where the other messages
  // have "m.json".
  EXPECT_EQ(cli::LoadManifest((dir_ / "none.json").string(), &error), nullptr);
  EXPECT_EQ(error, (dir_ / "none.json").string() + ": cannot be read (No such file or directory)");
}

}  // namespace
}  // namespace zorb::testing
