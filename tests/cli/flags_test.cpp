// The flags every command shares, compress's levels, several inputs in one
// call, the help texts and progress on a pipe.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli_fixture.h"
#include "hostkit/movie/movie_builder.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using test::ReadFile;
using test::ReadText;

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines and an empty text gives none, while blank lines in between are kept as empty strings. The
// tests below that count lines depend on this.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines by prefix: rfind with position 0 can match only at the very start of a line, so the
// same words further along a line don't count.
size_t LinesStartingWith(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (const std::string& line : LinesOf(text)) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

using FlagsTest = CliTest;

// Compresses once per set of flags and reads the level back from the container through inspect.
// The last two cases give two levels each and expect the later one, so -N and --level set the same
// value: -3 -9 ends at 9, and --level 2 -11 at 11.
TEST_F(FlagsTest, TheLevelIsRecordedInTheCompressorName) {
  const std::string movie = WriteMovie("movie.pkmv");
  const struct {
    std::vector<std::string> flags;
    std::string level;
  } cases[] = {
      {{}, "levels fitted to the content"}, {{"-1"}, "level 1"},       {{"-12"}, "level 12"},
      {{"--level", "7"}, "level 7"},        {{"-3", "-9"}, "level 9"}, {{"--level", "2", "-11"}, "level 11"},
  };
  for (const auto& c : cases) {
    // Every case writes the same out.zorb, so -f is needed from the second case on.
    std::vector<std::string> args = {"compress", movie, "-o", Path("out.zorb").string(), "-f", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Zorb(args);
    ASSERT_EQ(o.code, 0) << o.err;
    o = Zorb({"inspect", Path("out.zorb").string(), "--json"});
    ASSERT_EQ(o.code, 0) << o.err;
    // The closing parenthesis and quote belong to the search text. Without them "level 1" would
    // also be found in a name ending in "level 12".
    EXPECT_NE(o.out.find("(libdeflate, " + c.level + ")\""), std::string::npos) << c.level << ":\n"
                                                                                << o.out.substr(0, 1200);
  }
}

// The cases sit just outside both ends of the range, in both spellings. -100 also shows that all
// the digits are read as one number, not as -10 followed by something else.
TEST_F(FlagsTest, LevelsOutsideOneToTwelveAreRefused) {
  const std::string movie = WriteMovie("movie.pkmv");
  const struct {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"-0"}, "zorb compress: -0: the level is -1 (fastest) to -12 (smallest)\n"},
      {{"-13"}, "zorb compress: -13: the level is -1 (fastest) to -12 (smallest)\n"},
      {{"-100"}, "zorb compress: -100: the level is -1 (fastest) to -12 (smallest)\n"},
      {{"--level", "0"}, "--level"},
      {{"--level", "13"}, "--level"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"compress", movie};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 2) << c.flags[0];
    // A substring is enough, since the --level cases give only the option's name and the -N cases
    // a whole line.
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // With no -o the output would be movie.zorb beside the input, so its absence shows that a
    // refused level writes nothing.
    EXPECT_FALSE(fs::exists(Path("movie.zorb"))) << c.flags[0];
  }
  // Other commands take no level.
  EXPECT_EQ(Zorb({"verify", "-3", movie, movie}).code, 2);
}

// The steps build on each other: the first compress makes the a.zorb and b.zorb that the later
// calls verify, expand and compare with. The two movies differ in byte order, so both orders go
// through one call.
TEST_F(FlagsTest, SeveralInputsGetOutputsNamedAfterThem) {
  const std::string a = WriteMovie("a.pkmv");
  const std::string b = WriteMovie("b.pkmv", hostkit::ByteOrder::kLittle);
  Outcome o = Zorb({"compress", a, b, "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  for (const char* name : {"a", "b"}) {
    o = Zorb({"verify", Path(std::string(name) + ".pkmv").string(), Path(std::string(name) + ".zorb").string()});
    EXPECT_EQ(o.code, 0) << name << ": " << o.out << o.err;
  }
  // Into a folder, for expand too; the names beside the inputs are taken.
  fs::create_directories(Path("out"));
  o = Zorb({"expand", Path("a.zorb").string(), Path("b.zorb").string(), "--output-dir", Path("out").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const char* name : {"a", "b"}) {
    const std::string expanded = Path(std::string("out/") + name + ".pkmv").string();
    o = Zorb({"verify", expanded, Path(std::string(name) + ".zorb").string()});
    EXPECT_EQ(o.code, 0) << name << ": " << o.out << o.err;
  }
  o = Zorb({"compress", a, b, "--output-dir", Path("out").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The same movie must give the same bytes again, whichever folder the container is written to.
  EXPECT_EQ(ReadFile(Path("out/a.zorb")), ReadFile(Path("a.zorb")));
  EXPECT_EQ(ReadFile(Path("out/b.zorb")), ReadFile(Path("b.zorb")));
  // Without -f the expanded movies would replace the inputs: each refused.
  o = Zorb({"expand", Path("a.zorb").string(), Path("b.zorb").string()});
  EXPECT_EQ(o.code, 1);
  // Three lines are one refusal for each of the two inputs plus the closing tally.
  EXPECT_EQ(LinesStartingWith(o.err, "zorb expand: "), 3u) << o.err;
  EXPECT_NE(o.err.find("2 of 2 inputs failed"), std::string::npos) << o.err;
}

// These refusals are about how outputs are named, so they exit with 2, not the 1 of an input that
// fails. The checks for one.zorb and a.zorb come last, so they cover all the calls before them.
TEST_F(FlagsTest, OutputNamingThatCannotWorkIsRefused) {
  const std::string a = WriteMovie("a.pkmv");
  const std::string b = WriteMovie("b.pkmv");
  Outcome o = Zorb({"compress", a, b, "-o", Path("one.zorb").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("zorb compress: -o names one output, but there are 2 inputs"), std::string::npos) << o.err;
  o = Zorb({"compress", a, "--output-dir", Path("missing").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("--output-dir " + Path("missing").string() + ": is not a folder"), std::string::npos) << o.err;
  o = Zorb({"compress", a, "-o", Path("one.zorb").string(), "--output-dir", dir_.string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("-o and --output-dir exclude each other"), std::string::npos) << o.err;
  // A second a.pkmv in another folder maps to the same a.zorb once both outputs go to one folder.
  // The call passes -f to show that leave to overwrite doesn't let two inputs share an output.
  fs::create_directories(Path("sub"));
  const std::string other = WriteMovie("sub/a.pkmv");
  o = Zorb({"compress", a, other, "--output-dir", dir_.string(), "-f"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("a.zorb: would be the output of both " + a + " and " + other), std::string::npos) << o.err;
  // A container named like a movie would expand over itself.
  o = Zorb({"compress", a, "-o", Path("c.pkmv").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Kept from before the expand, to prove afterwards that the refused call left the container's
  // bytes alone.
  const Bytes container = ReadFile(Path("c.pkmv"));
  o = Zorb({"expand", Path("c.pkmv").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("its output would have its own name; name one with -o"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(Path("c.pkmv")), container);
  EXPECT_FALSE(fs::exists(Path("one.zorb")));
  EXPECT_FALSE(fs::exists(Path("a.zorb")));
}

// The missing file comes first, so b.zorb can exist only if the run went on after the failure. One
// failed input is enough for exit code 1.
TEST_F(FlagsTest, AFailingInputLetsTheOthersGoOn) {
  const std::string b = WriteMovie("b.pkmv");
  const Outcome o = Zorb({"compress", Path("missing.pkmv").string(), b, "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("zorb compress: " + Path("missing.pkmv").string() + ": "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("zorb compress: 1 of 2 inputs failed\n"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(Path("b.zorb")));
  EXPECT_FALSE(fs::exists(Path("missing.zorb")));
}

TEST_F(FlagsTest, DefaultNamesOfBuildAndPackage) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before zorb reads it. The manifest below is written the same way.
  std::ofstream(Path("plugin.x")) << "plugin bytes";
  Outcome o = Zorb({"package", Path("plugin.x").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"unpack", Path("plugin.plux").string(), "-o", Path("back").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  // unpack names what it writes by number, so plugin.x comes back as file1.
  EXPECT_EQ(ReadText(Path("back/file1")), "plugin bytes");
  std::ofstream(Path("m.json"))
      << R"({"castLibraries": [{"name": "Internal", "members": [{"type": "text", "text": "hi"}]}]})";
  o = Zorb({"build", Path("m.json").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"inspect", Path("m.pkmv").string(), "--json"});
  EXPECT_NE(o.out.find("\"kind\": \"movie\""), std::string::npos) << o.out << o.err;
}

TEST_F(FlagsTest, EveryCommandPrintsTheVersion) {
  const Outcome top = Zorb({"--version"});
  ASSERT_EQ(top.code, 0) << top.err;
  const std::vector<std::string> lines = LinesOf(top.out);
  // Must stop the test on failure, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u) << top.out;
  EXPECT_EQ(lines[0].rfind("zorb ", 0), 0u) << top.out;
  EXPECT_NE(lines[0].find_first_of("0123456789"), std::string::npos) << top.out;
  EXPECT_EQ(lines[1].rfind("module ", 0), 0u) << top.out;
  for (const char* command :
       {"build", "compress", "package", "inspect", "expand", "verify", "test", "unpack", "classes"}) {
    const Outcome o = Zorb({command, "--version"});
    EXPECT_EQ(o.code, 0) << command << ": " << o.err;
    // An exact match: a command prints the first line alone, without the module line.
    EXPECT_EQ(o.out, lines[0] + "\n") << command;
  }
}

TEST_F(FlagsTest, EveryHelpEndsWithAnExample) {
  const Outcome top = Zorb({"--help"});
  ASSERT_EQ(top.code, 0);
  for (const char* code : {"0 success", "1 failure", "2 wrong usage", "130", "143", "129"}) {
    EXPECT_NE(top.out.find(code), std::string::npos) << code << "\n" << top.out;
  }
  for (const char* command :
       {"", "build", "compress", "package", "inspect", "expand", "verify", "test", "unpack", "classes"}) {
    // The empty name stands for zorb's own help, which has already been fetched.
    const Outcome o = *command == '\0' ? top : Zorb({command, "--help"});
    ASSERT_EQ(o.code, 0) << command;
    // Takes the last such heading. The 10 added below is the length of this search text, so what
    // follows starts on the first example line.
    const size_t example = o.out.rfind("\nExample:\n");
    ASSERT_NE(example, std::string::npos) << command << "\n" << o.out;
    // Only example command lines after it.
    const std::vector<std::string> after = LinesOf(o.out.substr(example + 10));
    ASSERT_FALSE(after.empty()) << command;
    for (const std::string& line : after) {
      if (!line.empty()) {
        EXPECT_EQ(line.rfind("  zorb ", 0), 0u) << command << ": " << line;
      }
    }
  }
}

TEST_F(FlagsTest, ProgressOnAPipeEndsAt100PercentWithoutFlooding) {
  const std::string movie = WriteMovie("movie.pkmv");
  // A short run: no line before 2 s have passed, then the last one.
  Outcome o = Zorb({"compress", movie});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(LinesStartingWith(o.err, "compressing "), 1u) << o.err;
  const std::vector<std::string> lines = LinesOf(o.err);
  // One progress line and one result line. The movie has to stay small enough to finish before a
  // timed progress line is due.
  ASSERT_EQ(lines.size(), 2u) << o.err;
  EXPECT_EQ(lines[0].rfind("compressing 100% (", 0), 0u) << o.err;
  EXPECT_EQ(lines[1].rfind(Path("movie.zorb").string() + ": ", 0), 0u) << o.err;

  o = Zorb({"expand", Path("movie.zorb").string(), "-o", Path("again.pkmv").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(LinesStartingWith(o.err, "expanding "), 1u) << o.err;
  // Searches the whole text from position 0, so the progress line must also come first.
  EXPECT_EQ(o.err.rfind("expanding 100% (", 0), 0u) << o.err;

  // movie.zorb exists from the first call, hence -f here and in the next call. --no-progress drops
  // just the progress lines, while -q must leave stderr empty.
  o = Zorb({"compress", movie, "-f", "--no-progress"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(LinesStartingWith(o.err, "compressing"), 0u) << o.err;
  o = Zorb({"compress", movie, "-f", "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // A failed run ends without a 100% line.
  o = Zorb({"compress", movie, "--cast", "9"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.find("100%"), std::string::npos) << o.err;
}

TEST_F(FlagsTest, VerboseNamesEachChunksCompressorAndWhatBecameOfABitmap) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const auto text = b.AddMember(lib, hostkit::MemberType::kText);
  b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
  // 16 x 16 pixels at 8 bits are the 256 bytes of the BITD chunk. A depth of 8 is the highest that
  // still stays a bitmap, as JPEG needs more than 8.
  const auto bitmap = b.AddMember(lib, hostkit::MemberType::kBitmap, {{"width", 16}, {"height", 16}, {"depth", 8}});
  b.AddMemberChunk(bitmap, "BITD", Bytes(256, 3));
  // Compressing the whole movie needs a score order to make the load order from; without one the
  // command fails.
  b.SetScoreOrder({text, bitmap});
  const std::string movie = Write(b, "movie.pkmv");
  Outcome o = Zorb({"compress", movie, "-v", "-7"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find(Path("movie.zorb").string() + ": level 7, the whole movie\n"), std::string::npos) << o.err;
  // Checks the size before packing but not the one after the arrow, which depends on the
  // compressor.
  EXPECT_NE(o.err.find("(\"STXT\"): zlib deflate (libdeflate, level 7), 3000 -> "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("(\"BITD\"): "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("; stayed a bitmap: JPEG is only for more than 8 bits per pixel\n"), std::string::npos) << o.err;
  // -f rules out the existing movie.zorb as the reason for the refusal.
  EXPECT_EQ(Zorb({"compress", movie, "-v", "-q", "-f"}).code, 2);  // they contradict each other
}

}  // namespace
}  // namespace zorb::cli
