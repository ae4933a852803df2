// zorb test: containers and packages checked without their source, as a
// user runs it on files on disk, good ones and damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_fixture.h"
#include "container/container.h"
#include "container/container_bytes.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "module/host/compressors.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using container::testing::Assemble;
using container::testing::Entry;
using container::testing::Parts;
using container::testing::PutId;
using container::testing::Writer;
using container::testing::Zlib;

// Runs the zorb command's "test" subcommand on files written to disk and checks its exit code and
// the exact wording of what it prints. Good containers are made by running "compress" on a small
// movie, then located chunk by chunk through their own map, so that damage can be aimed at known
// bytes and the expected message built from the chunk's index and tag. Layouts that the compressor
// is not asked for, such as gaps and overlaps, are assembled by hand instead. Expected lines are
// searched for as substrings, and counted where a fault must be reported once.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A photograph-like bitmap at depth 32 (A, R, G, B): smooth with mild noise,
// so the module stores it as a JPEG, which takes fewer bytes.
Bytes PhotoBitd(int w, int h) {
  // Four bytes a pixel, interleaved. The seed is fixed, so every run gets the same bitmap. The
  // same n, 0 to 6, is added to the three colours, and at 96 by 64 none of them wraps: red peaks
  // at 40 + 178 + 6 = 224, green at 60 + 147 + 6 = 213, blue at no more than 155.
  Bytes out;
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform;
      // the value is taken from the upper half because the low bits of such a generator repeat
      // quickly.
      noise = noise * 1103515245 + 12345;
      const int n = static_cast<int>((noise >> 16) % 7);
      out.insert(out.end(), {0xFF, static_cast<uint8_t>(40 + 180 * x / w + n),
                             static_cast<uint8_t>(60 + 150 * y / h + n), static_cast<uint8_t>(100 + (x * y) % 50 + n)});
    }
  }
  return out;
}

// Fixture that adds file writing and a ready-made movie to the command-line fixture. Its helpers
// return paths as strings, which go straight into argument lists and expected messages.
class TestCommand : public CliTest {
 protected:
  // As text: the messages checked here begin with it.
  std::string Path(const std::string& name) const { return CliTest::Path(name).string(); }

  // Replaces a file that already exists, which lets the damage cases reuse one name. The stream is
  // a temporary, closed at the end of the statement, so the bytes are on disk before a command
  // reads them.
  void WriteBytes(const std::string& name, const Bytes& bytes) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // A movie whose container has every kind of chunk: in the initial load
  // segment, deflated, a bitmap stored as a JPEG as is, and sound stored as
  // is; compressed by zorb.
  std::string CompressMovie(const std::string& name, const std::vector<std::string>& extra = {}) {
    // The three members are chosen for how they end up stored: 3000 equal bytes deflate well, the
    // bitmap asks for JPEG, and the sound carries a media format of its own.
    hostkit::MovieBuilder b;
    const int32_t lib = b.AddCastLib("Internal", 2000);
    const auto text = b.AddMember(lib, hostkit::MemberType::kText);
    b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
    const auto photo = b.AddMember(lib, hostkit::MemberType::kBitmap,
                                   {{"width", 96},
                                    {"height", 64},
                                    {"depth", 32},
                                    {"imageCompression", hostkit::Sym{"Jpeg"}},
                                    {"imageQuality", 75}});
    b.AddMemberChunk(photo, "BITD", PhotoBitd(96, 64));
    const auto sound =
        b.AddMember(lib, hostkit::MemberType::kOther, {{"mediaFormat", hostkit::Sym{"kTavCfFormat_KPA"}}});
    // The length 900 matters: the JPEG also ends up under the tag ediM, and the tests tell the two
    // apart by this stored size alone.
    b.AddMemberChunk(sound, "ediM", container::testing::Pattern(900, 3));
    b.SetScoreOrder({text, photo, sound});
    std::string error;
    const auto movie = b.Build(&error);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has a
    // string to return.
    EXPECT_NE(movie, nullptr) << error;
    EXPECT_EQ(hostkit::WriteMovieFile(*movie, Path("movie.pkmv"), &error), tav::kOk) << error;
    std::vector<std::string> args = {"compress", Path("movie.pkmv"), "-o", Path(name), "-q"};
    // Extra options follow the fixed ones, so one movie can be compressed in several ways;
    // movie.pkmv is rewritten on each call.
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 0) << o.err;
    return Path(name);
  }
};

// Where the chunks of a container are, as its map says.
struct Located {
  // Stays -1 when no chunk matched.
  int32_t index = -1;
  uint64_t start = 0;  // of its bytes in the file
  uint32_t size = 0;   // stored
};

// Finds the first map entry accepted by the predicate and turns its place into a file position.
// Map offsets count from the data start, so with a data start of 500 an entry at offset 120 begins
// at byte 620 of the file.
Located Locate(const Bytes& bytes,
               const std::function<bool(const container::Container&, const container::MapEntry&)>& which) {
  container::Container c;
  EXPECT_TRUE(container::Container::OpenBytes(bytes, &c).ok());
  for (const container::MapEntry& e : c.entries()) {
    // Entries with a negative offset have no bytes of their own in the data area, so there is
    // nothing there to flip.
    if (e.offset >= 0 && which(c, e)) {
      return {e.index, c.header().dataStart + static_cast<uint32_t>(e.offset), e.compressedSize};
    }
  }
  ADD_FAILURE() << "no such chunk";
  return {};
}

// The compressor index of an entry is only a position in this container's own table; the id found
// there says how the chunk is stored.
bool StoredAsIs(const container::Container& c, const container::MapEntry& e) {
  return container::KindOf(c.compressors()[static_cast<size_t>(e.compressorIndex)].id) ==
         container::CompressorKind::kStored;
}

// Builds the chunk name as the command prints it, for example chunk 2 ("ILS ").
std::string Name(int32_t index, const char* tag) { return "chunk " + std::to_string(index) + " (\"" + tag + "\")"; }

TEST_F(TestCommand, GoodContainersAndPackagesAreIntact) {
  const std::string movie = CompressMovie("movie.zorb");
  const Bytes bytes = test::ReadFile(movie);
  // Should the JPEG ever come out at exactly 900 bytes, this finds nothing and the lookup fails
  // the test instead of picking the wrong chunk.
  const Located jpeg = Locate(bytes, [](const auto& c, const auto& e) {
    return e.tag == tav::MakeTag("ediM") && StoredAsIs(c, e) && e.compressedSize != 900;
  });
  const Located sound = Locate(bytes, [](const auto& c, const auto& e) {
    return e.tag == tav::MakeTag("ediM") && StoredAsIs(c, e) && e.compressedSize == 900;
  });
  Outcome o = Zorb({"test", movie});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // The chunks stored as is are named as the ones no checksum covers.
  EXPECT_NE(o.out.find(Name(jpeg.index, "ediM") + ": stored as is, without a checksum: its " +
                       std::to_string(jpeg.size) + " bytes cannot be checked (they decode as a JPEG)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(Name(sound.index, "ediM") + ": stored as is, without a checksum: its 900 bytes cannot be "
                                                   "checked\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(movie + ": intact: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(", 2 without a checksum\n"), std::string::npos) << o.out;

  const std::string cast = CompressMovie("cast.zorb", {"--cast", "1"});
  std::ofstream(Path("plugin.bin"), std::ios::binary) << std::string(10000, 'p');
  std::ofstream(Path("extra.bin"), std::ios::binary) << "second";
  // The plug-in and the extra file are the two inputs counted in the summary checked further down.
  o = Zorb({"package", Path("plugin.bin"), "--with", Path("extra.bin"), "-o", Path("p.plux"), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The same package written after one byte of something else, behind a
  // zero pad byte.
  Bytes odd = {0xEE, 0x00};
  const Bytes plain = test::ReadFile(Path("p.plux"));
  odd.insert(odd.end(), plain.begin(), plain.end());
  WriteBytes("odd.plux", odd);
  // With -q, intact files print nothing at all, even when several are given; the cast container
  // and both forms of the package go through one run.
  o = Zorb({"test", "-q", cast, Path("p.plux"), Path("odd.plux")});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  o = Zorb({"test", Path("p.plux")});
  EXPECT_EQ(o.out, Path("p.plux") + ": intact: 2 inputs, 2 checked\n");

  // No file to test is a usage error, exit 2, while a file that cannot be found is a failed run,
  // exit 1.
  o = Zorb({"test"});
  EXPECT_EQ(o.code, 2);
  o = Zorb({"test", Path("missing.zorb")});
  EXPECT_EQ(o.code, 1);
}

// Damage to a container compressed by zorb: exit 1 and a line naming the
// chunk or part, except where no checksum can see it.
TEST_F(TestCommand, DamagedContainersAreNamedChunkByChunk) {
  const Bytes good = test::ReadFile(CompressMovie("movie.zorb"));
  const auto deflated = [](const container::Container& c, const container::MapEntry& e) {
    return e.tag == tav::MakeTag("STXT") && !StoredAsIs(c, e);
  };
  const auto jpeg = [](const container::Container& c, const container::MapEntry& e) {
    return e.tag == tav::MakeTag("ediM") && StoredAsIs(c, e) && e.compressedSize != 900;
  };
  const auto sound = [](const container::Container& c, const container::MapEntry& e) {
    return e.tag == tav::MakeTag("ediM") && StoredAsIs(c, e) && e.compressedSize == 900;
  };
  // Index 2 is the initial load segment's own entry, the one tagged "ILS ".
  const auto segment = [](const container::Container&, const container::MapEntry& e) { return e.index == 2; };
  const Located text = Locate(good, deflated);
  const Located photo = Locate(good, jpeg);
  const Located media = Locate(good, sound);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(good, &c).ok());
  // The third section is the map, ABMP.
  const container::SectionInfo map = c.sections()[2];
  // Makes a damage function for one file position. XOR with a nonzero value always changes the
  // byte, whatever it held.
  const auto flip = [](uint64_t at) { return [at](Bytes& b) { b[at] ^= 0x5A; }; };
  // The outer length field, big-endian at offset 4.
  const auto setLength = [](Bytes& b) {
    // The field counts what follows the tag and the field itself, 8 bytes together. A file of
    // 0x1234 + 8 bytes gets 00 00 12 34, the highest byte first.
    const auto n = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  };
  // One kind of damage, the exit code it must give and the text that must appear.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int code;
    std::string line;  // expected in the output
  };
  const std::string textName = Name(text.index, "STXT");
  // Positions decide which check fires. The last byte of a deflated chunk belongs to the zlib
  // checksum, so the data still inflates and only the comparison fails. The last byte of a JPEG is
  // the second half of its end marker. The flipped sound byte must leave the exit code at 0, with
  // the usual note that the chunk cannot be checked.
  const std::vector<Case> cases = {
      {"a flipped byte inside a deflated chunk", flip(text.start + text.size / 2), 1, textName + ": "},
      {"a flipped byte in a deflated chunk's checksum", flip(text.start + text.size - 1), 1,
       textName + ": corrupt zlib data (incorrect data check)\n"},
      {"a flipped byte in the initial load segment", flip(Locate(good, segment).start + 20), 1, Name(2, "ILS ") + ": "},
      {"a JPEG stored as is without its end", [&](Bytes& b) { b[photo.start + photo.size - 1] = 0; }, 1,
       Name(photo.index, "ediM") + ": JPEG damaged: "},
      {"a flipped byte in sound stored as is", flip(media.start + 100), 0,
       Name(media.index, "ediM") + ": stored as is, without a checksum: its 900 bytes cannot be checked\n"},
      {"a flipped byte in the map", flip(map.bodyOffset + map.length / 2), 1, "ABMP: "},
      {"the last byte cut off", [](Bytes& b) { b.pop_back(); }, 1, "outer header: truncated: its length field says "},
      {"the last byte cut off, the length field to match",
       [&](Bytes& b) {
         // With the length field corrected the header agrees with the file again, so the loss
         // shows only as a chunk reaching past the data area.
         b.pop_back();
         setLength(b);
       },
       1, " runs past the data area"},
      {"bytes after the last chunk",
       [&](Bytes& b) {
         // The added bytes start where the good file ended, which is why the expected message
         // gives good.size() as their position.
         b.insert(b.end(), {1, 2, 3});
         setLength(b);
       },
       1, "data area: 3 bytes at " + std::to_string(good.size()) + ", after "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from a fresh copy, so damage never adds up.
    Bytes bytes = good;
    k.damage(bytes);
    WriteBytes("damaged.zorb", bytes);
    const Outcome o = Zorb({"test", Path("damaged.zorb")});
    EXPECT_EQ(o.code, k.code) << o.out << o.err;
    EXPECT_NE(o.out.find(k.line), std::string::npos) << o.out;
    // The sound case ends here: it is not damage the command can see, so no verdict or error line
    // is expected.
    if (k.code == 0) continue;
    EXPECT_NE(o.out.find(Path("damaged.zorb") + ": damaged: "), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "zorb test: " + Path("damaged.zorb") + " is damaged\n");
    // A damaged segment fails every chunk in it alike: said once.
    EXPECT_EQ(Occurrences(o.out, k.line), 1u) << o.out;
  }
}

// The map against the data area, in hand-made containers: a byte between
// chunks or before the first, and bytes two chunks share.
TEST_F(TestCommand, TheMapMustCoverTheDataAreaExactly) {
  const bool big = true;
  Parts p;
  p.fver = Writer(big).Var(0x501).Var(1223).Var(256).U8(4).Text("test").bytes();
  Writer table(big);
  // Two compressors, first their ids and then their names in the same order. Entries below refer
  // to them by position: 0 stores as is, 1 deflates.
  table.U16(2);
  PutId(table, tav::kNullCompressorId);
  PutId(table, tav::kStandardCompressorId);
  table.Text("null").U8(0).Text("standard").U8(0);
  p.table = table.bytes();
  p.mapCompressor = 1;
  p.mapVersion = 1223;
  std::vector<Entry> structures;
  // Also fills structures with the map entries that belong to the walk; they are added to the
  // three chunks in each case.
  const Bytes walk = container::testing::MovieWalk(big, &structures);
  const Bytes segment = Zlib(walk);
  const Bytes text = Zlib(container::testing::Pattern(300, 0x70));
  const auto size = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  const Bytes stored = {1, 2, 3, 4, 5, 6, 7, 8};
  // Chunk 2 (the segment) at 0, chunk 5 stored as is, chunk 6 deflated; each
  // case places them and lays out the data area.
  struct Case {
    const char* what;
    uint32_t storedAt, textAt;  // from the data start; the segment is at 0
    Bytes data;
    std::string line;  // "" for intact
  };
  // Joins the pieces into one data area, with nothing put between them.
  const auto cat = [](std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& b : pieces) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const uint32_t s = size(segment);
  // In the second case the lone zero byte sits at s, so both later chunks move up by one. In the
  // third, chunk 5 claims s to s + 7 but only 6 of its bytes are written, and chunk 6 starts at s
  // + 6, so the two share s + 6 and s + 7. Chunk 6 still inflates and chunk 5 has no checksum,
  // which leaves the overlap as the only fault. An @ marks a number counted from the data start.
  const std::vector<Case> cases = {
      {"back to back", s, s + 8, cat({segment, stored, text}), ""},
      {"a byte between", s + 1, s + 9, cat({segment, {0}, stored, text}),
       "data area: 1 bytes at @" + std::to_string(s) + ", between " + Name(2, "ILS ") + " and " + Name(5, "QQQQ") +
           ", belong to no chunk\n"},
      {"overlapping", s, s + 6, cat({segment, Bytes(stored.begin(), stored.begin() + 6), text}),
       Name(6, "ZZZZ") + ": its bytes @" + std::to_string(s + 6) + " to @" + std::to_string(s + 7) + " are also " +
           Name(5, "QQQQ") + "'s\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    p.data = k.data;
    // Fields are index, offset, stored size, expanded size, compressor position and tag. The
    // assignment drops the entries of the case before.
    p.entries = {
        {2, 0, s, size(walk), 1, tav::MakeTag("ILS ")},
        {5, k.storedAt, 8, 8, 0, tav::MakeTag("QQQQ")},
        {6, k.textAt, size(text), 300, 1, tav::MakeTag("ZZZZ")},
    };
    p.entries.insert(p.entries.end(), structures.begin(), structures.end());
    // The walk's entries were appended at the end; sorting puts the whole map in index order.
    std::sort(p.entries.begin(), p.entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    Bytes bytes = Assemble(p);
    WriteBytes("made.zorb", bytes);
    container::Container c;
    // Even the gap and the overlap must open without error. The data start is read from the opened
    // container, since it is known only once the parts are assembled.
    ASSERT_TRUE(container::Container::OpenBytes(bytes, &c).ok());
    // Offsets in messages count from the file's first byte.
    std::string line = k.line;
    // Each pass removes one @ and puts in plain digits, so searching from the beginning again
    // still comes to an end.
    for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@')) {
      size_t end = at + 1;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
      // With a data start of 500, "@120" becomes "620".
      line.replace(at, end - at, std::to_string(c.header().dataStart + std::stoull(line.substr(at + 1, end - at - 1))));
    }
    const Outcome o = Zorb({"test", Path("made.zorb")});
    EXPECT_EQ(o.code, line.empty() ? 0 : 1) << o.out << o.err;
    if (!line.empty()) {
      EXPECT_NE(o.out.find(line), std::string::npos) << o.out;
    }
  }
}

}  // namespace
}  // namespace zorb::cli
