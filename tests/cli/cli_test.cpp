// The command line as a user meets it: zorb run as a child process on movie
// files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_fixture.h"
#include "container/container_bytes.h"
#include "hostkit/files/whole_file.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "module/host/compressors.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using test::ReadFile;
using test::ReadText;

TEST_F(CliTest, CompressVerifyExpandCompressAgain) {
  const std::string movie = WriteMovie("movie.pkmv");
  const Bytes original = ReadFile(movie);
  Outcome o = Zorb({"compress", movie, "-o", Path("a.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  o = Zorb({"verify", movie, Path("a.zorb").string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("0 wrong"), std::string::npos) << o.out;
  o = Zorb({"expand", Path("a.zorb").string(), "-o", Path("expanded.pkmv").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"compress", Path("expanded.pkmv").string(), "-o", Path("b.zorb").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"verify", Path("expanded.pkmv").string(), Path("b.zorb").string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // Nothing dropped or recompressed: the second container is the first.
  EXPECT_EQ(ReadFile(Path("b.zorb")), ReadFile(Path("a.zorb")));
  EXPECT_EQ(ReadFile(movie), original);  // the input is never touched
  o = Zorb({"inspect", Path("a.zorb").string(), "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"kind\": \"container\""), std::string::npos);
}

TEST_F(CliTest, ACastLibraryCompressesAndVerifiesOnItsOwn) {
  const std::string movie = WriteMovie("movie.pkmv", hostkit::ByteOrder::kLittle);
  Outcome o = Zorb({"compress", movie, "--cast", "2", "-o", Path("cast.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"verify", movie, Path("cast.zorb").string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = Zorb({"expand", Path("cast.zorb").string(), "-o", Path("cast.pkmv").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  o = Zorb({"compress", movie, "--cast", "3", "-o", Path("none.zorb").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(fs::exists(Path("none.zorb")));
}

// A chunk owned by members of two cast libraries: each library's run keeps
// the key table entries of its own members only, and verify agrees.
TEST_F(CliTest, ACastLibrarySharingAChunkVerifies) {
  hostkit::MovieBuilder b;
  const int32_t one = b.AddCastLib("One", 2000);
  const int32_t two = b.AddCastLib("Two", 2000);
  const auto text = b.AddMember(one, hostkit::MemberType::kText);
  const int32_t shared = b.AddMemberChunk(text, "STXT", Bytes(300, 'a'));
  const auto other = b.AddMember(two, hostkit::MemberType::kOther);
  b.AddMemberChunk(other, "XMED", Bytes(200, 9));
  b.ShareChunk(other, shared);
  b.SetScoreOrder({text, other});
  const std::string movie = Write(b, "shared.pkmv");
  for (const char* lib : {"1", "2"}) {
    SCOPED_TRACE(lib);
    const std::string cast = Path(std::string("cast") + lib + ".zorb").string();
    Outcome o = Zorb({"compress", movie, "--cast", lib, "-o", cast, "-q"});
    ASSERT_EQ(o.code, 0) << o.err;
    o = Zorb({"verify", movie, cast, "--cast", lib});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(" 0 wrong"), std::string::npos) << o.out;
  }
}

TEST_F(CliTest, OutputsAreNeverClobberedUnasked) {
  const std::string movie = WriteMovie("movie.pkmv");
  std::ofstream(Path("old.zorb")) << "keep me";
  Outcome o = Zorb({"compress", movie, "-o", Path("old.zorb").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("already exists"), std::string::npos) << o.err;
  EXPECT_EQ(ReadText(Path("old.zorb")), "keep me");
  o = Zorb({"compress", movie, "-o", movie, "-f"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("is the input"), std::string::npos) << o.err;
  o = Zorb({"compress", movie, "-o", Path("old.zorb").string(), "-f", "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(ReadText(Path("old.zorb")), "keep me");
  o = Zorb({"compress"});
  EXPECT_EQ(o.code, 2);  // wrong usage
  o = Zorb({"frobnicate"});
  EXPECT_EQ(o.code, 2);
}

TEST_F(CliTest, AMovieWithoutScoreOrderIsExplained) {
  hostkit::MovieBuilder b;
  const int32_t lib = b.AddCastLib("L", 2000);
  b.AddMemberChunk(b.AddMember(lib, hostkit::MemberType::kText), "STXT", Bytes(10, 'x'));
  const std::string movie = Write(b, "unordered.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("u.zorb").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("no score order"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the load order cannot be made"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("kErr"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("u.zorb")));
  o = Zorb({"compress", movie, "--cast", "1", "-o", Path("u.zorb").string(), "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(CliTest, PackagesUnpackToTheirInputs) {
  std::ofstream(Path("plugin.bin"), std::ios::binary) << std::string(10000, 'p');
  std::ofstream(Path("extra.bin"), std::ios::binary) << "second";
  Outcome o = Zorb({"package", Path("plugin.bin").string(), "--with", Path("extra.bin").string(), "--tag",
                    "0102030405060708", "-o", Path("p.plux").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"unpack", Path("p.plux").string(), "-o", Path("out").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadFile(Path("out/file1")), ReadFile(Path("plugin.bin")));
  EXPECT_EQ(ReadFile(Path("out/file2")), ReadFile(Path("extra.bin")));
  EXPECT_NE(o.err.find("01 02 03 04 05 06 07 08"), std::string::npos) << o.err;
  o = Zorb({"inspect", Path("p.plux").string(), "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"tag\": \"0102030405060708\""), std::string::npos) << o.out;
  o = Zorb({"package", Path("plugin.bin").string(), "--tag", "12", "-o", Path("q.plux").string()});
  EXPECT_EQ(o.code, 2);
}

// Unpack is whole or nothing: an existing file it may not overwrite is
// found before any file is written, and no file is in place (nor anything
// left) until all are complete, in a new folder or an existing one.
TEST_F(CliTest, UnpackChecksEveryFileBeforeWritingAny) {
  std::ofstream(Path("plugin.bin"), std::ios::binary) << std::string(10000, 'p');
  std::ofstream(Path("extra.bin"), std::ios::binary) << "second";
  const std::string package = Path("p.plux").string();
  Outcome o = Zorb({"package", Path("plugin.bin").string(), "--with", Path("extra.bin").string(), "-o", package, "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  fs::create_directories(Path("out"));
  std::ofstream(Path("out/file2")) << "earlier";
  o = Zorb({"unpack", package, "-o", Path("out").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zorb unpack: " + Path("out/file2").string() + ": already exists (use -f to overwrite it)\n");
  EXPECT_FALSE(fs::exists(Path("out/file1")));
  fs::create_directories(Path("out/file1"));
  o = Zorb({"unpack", package, "-o", Path("out").string(), "-f"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zorb unpack: " + Path("out/file1").string() + ": is a folder\n");
  EXPECT_EQ(ReadText(Path("out/file2")), "earlier");
  fs::remove(Path("out/file1"));

  for (const std::string folder : {"out", "new/deeper"}) {
    o = Zorb({"unpack", package, "-o", Path(folder).string(), "-f", "-q"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(ReadFile(Path(folder) / "file1"), ReadFile(Path("plugin.bin")));
    EXPECT_EQ(ReadFile(Path(folder) / "file2"), ReadFile(Path("extra.bin")));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Path(folder))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file1", "file2"}));
  }
  for (const auto& entry : fs::directory_iterator(Path("new"))) EXPECT_EQ(entry.path().filename(), "deeper");
}

// Build never writes over a file its manifest reads, even with -f and under
// another name for it (a hard link).
TEST_F(CliTest, BuildRefusesToOverwriteWhatItsManifestReads) {
  std::ofstream(Path("media.bin"), std::ios::binary) << "media bytes";
  fs::create_hard_link(Path("media.bin"), Path("link.bin"));
  std::ofstream(Path("m.json"))
      << R"({"castLibraries": [{"name": "L", "members": [{"name": "m", "type": "sound", "media": "media.bin",)"
      << R"( "mediaFormat": "kTavCfFormat_MPEG3"}]}], "scoreOrder": [["L", "m"]]})";
  for (const std::string target : {"media.bin", "link.bin"}) {
    const Outcome o = Zorb({"build", Path("m.json").string(), "-o", Path(target).string(), "-f"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zorb build: " + Path(target).string() + ": is a file the manifest reads (" +
                         Path("media.bin").string() + ")\n");
    EXPECT_EQ(ReadText(Path("media.bin")), "media bytes");
  }
  EXPECT_EQ(Zorb({"build", Path("m.json").string(), "-o", Path("m.pkmv").string(), "-q"}).code, 0);
}

// An input of 2 GiB (a sparse file, nothing read) is refused in one line,
// first or second.
TEST_F(CliTest, PackageRefusesAnInputOf2GiB) {
  const fs::path big = Path("big.bin");
  std::ofstream(big).close();
  fs::resize_file(big, uint64_t{1} << 31);
  std::ofstream(Path("small.bin")) << "small";
  const std::vector<std::vector<std::string>> runs = {
      {"package", big.string(), "-o", Path("p.plux").string()},
      {"package", Path("small.bin").string(), "--with", big.string(), "-o", Path("p.plux").string()},
  };
  for (const auto& args : runs) {
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zorb package: " + big.string() + " is 2 GiB or more; a package holds inputs below 2 GiB\n");
    EXPECT_FALSE(fs::exists(Path("p.plux")));
  }
}

// Damaged movie files: one clear line naming what is wrong, exit 1, no
// output, the input unchanged.
// inspect --json gives a valid document whatever bytes a name holds: a
// backslash and each byte outside valid UTF-8 are written \xNN, valid UTF-8
// stays as it is.
TEST_F(CliTest, InspectJsonWritesBytesThatAreNotUtf8AsEscapes) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("N\xFF\\\xC3\xA9", 2000);
  const auto member = b.AddMember(lib, hostkit::MemberType::kText, {{"name", hostkit::Str{"\xE0\x80x"}}});
  b.AddMemberChunk(member, "STXT", Bytes(10, 'a'));
  b.SetScoreOrder({member});
  const std::string movie = Write(b, "names.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("names.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const std::string& file : {movie, Path("names.zorb").string()}) {
    o = Zorb({"inspect", "--json", file});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
  }
  o = Zorb({"inspect", "--json", movie});
  EXPECT_NE(o.out.find("\"name\": \"N\\\\xFF\\\\x5C\xC3\xA9\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"name\": \"\\\\xE0\\\\x80x\""), std::string::npos) << o.out;
}

// inspect --json is written as it goes, an entry at a time: the result is
// still one document laid out as dump(2) lays it out, empty lists and all.
TEST_F(CliTest, InspectJsonIsOneDocumentInDumpLayout) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kLittle);
  const int32_t full = b.AddCastLib("Full", 2000);
  b.AddCastLib("Empty", 2000);
  const auto bare = b.AddMember(full, hostkit::MemberType::kOther);  // no chunks, no properties
  const auto text = b.AddMember(full, hostkit::MemberType::kText, {{"name", hostkit::Str{"t"}}});
  b.AddMemberChunk(text, "STXT", Bytes(300, 'a'));
  b.SetScoreOrder({text, bare});
  const std::string movie = Write(b, "lists.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("lists.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const std::string& file : {movie, Path("lists.zorb").string()}) {
    o = Zorb({"inspect", "--json", file});
    ASSERT_EQ(o.code, 0) << o.err;
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(o.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << o.out;
    EXPECT_EQ(doc.dump(2) + "\n", o.out);
  }
  o = Zorb({"inspect", "--json", movie});
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(o.out, nullptr, false);
  ASSERT_EQ(doc["castLibraries"].size(), 2u) << o.out;
  EXPECT_EQ(doc["castLibraries"][1]["members"], nlohmann::ordered_json::array());
  const auto& members = doc["castLibraries"][0]["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["properties"], nlohmann::ordered_json::object());
  EXPECT_FALSE(members[0].contains("chunks"));
  EXPECT_EQ(members[1]["chunks"].size(), 1u);
  EXPECT_EQ(doc["scoreOrder"], nlohmann::ordered_json::parse("[[1, 2], [1, 1]]"));
  EXPECT_EQ(doc["totals"]["chunks"].get<uint64_t>() + 3, doc["chunks"].size()) << o.out;
}

// A member of one library may own another library's "CAS*": that library's
// run holds the "CAS*" but none of its members, so expand leaves it out of
// the cast list instead of rebuilding chunks that make no movie.
TEST_F(CliTest, ExpandLeavesOutALibraryItHoldsOnlyTheSlotsOf) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const int32_t one = b.AddCastLib("Internal", 2000);
  const int32_t two = b.AddCastLib("Extra", 2000);  // its "CAS*" is index 7
  const auto text = b.AddMember(one, hostkit::MemberType::kText);
  b.AddMemberChunk(text, "STXT", Bytes(100, 'a'));
  b.ShareChunk(text, 7);
  const auto other = b.AddMember(two, hostkit::MemberType::kOther);
  b.AddMemberChunk(other, "XMED", Bytes(200, 9));
  b.SetScoreOrder({text, other});
  const std::string movie = Write(b, "shared-slots.pkmv");
  Outcome o = Zorb({"compress", movie, "--cast", "1", "-o", Path("one.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"expand", Path("one.zorb").string(), "-o", Path("one.pkmv").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  o = Zorb({"inspect", Path("one.pkmv").string()});
  EXPECT_NE(o.out.find("cast library 1 \"Internal\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("cast library 2"), std::string::npos) << o.out;
}

TEST_F(CliTest, DamagedMoviesAreRefusedCleanly) {
  const Bytes good = ReadFile(WriteMovie("good.pkmv"));
  auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"bad magic", [](Bytes& b) { b[0] = 'Q'; }, "chunk 0"},
      {"bad form type", [](Bytes& b) { b[8] = 'Q'; }, "chunk 0"},
      {"length field", [&](Bytes& b) { put32(b, 4, uint32_t(b.size())); }, "chunk 0"},
      {"imap moved", [&](Bytes& b) { b[12] = 'j'; }, "chunk 1"},
      {"cut in the middle", [](Bytes& b) { b.resize(b.size() / 2); }, "chunk 0"},
      {"cut after the header", [](Bytes& b) { b.resize(40); }, "chunk 0"},
      {"cut to nothing", [](Bytes& b) { b.clear(); }, "movie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.damage(bad);
    std::ofstream(Path("bad.pkmv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bad.data()), long(bad.size()));
    const Outcome o = Zorb({"compress", Path("bad.pkmv").string(), "-o", Path("out.zorb").string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("bad.pkmv"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(Path("out.zorb")));
    EXPECT_EQ(ReadFile(Path("bad.pkmv")), bad);
  }
}

TEST_F(CliTest, CtrlCLeavesNoFileAndTheEarlierOutputUntouched) {
  const std::string movie = SlowMovie("large.pkmv", 32);
  const auto temporary = [&] {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == ".tmp") return true;
    }
    return false;
  };
  // Interrupted once its temporary output exists; a run that finished
  // before the signal reached it is run again.
  bool interrupted = false;
  for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
    std::ofstream(Path("out.zorb")) << "earlier output";
    const pid_t pid = Spawn({"compress", movie, "-o", Path("out.zorb").string(), "-f", "-T", "1", "--level", "12"});
    int status = 0;
    bool ended = false;
    while (!ended && !temporary()) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (ended) continue;
    ::kill(pid, SIGINT);
    ::waitpid(pid, &status, 0);
    const Outcome o = Finish(status);
    if (o.code == 0) continue;
    interrupted = true;
    EXPECT_EQ(o.code, 130) << o.err;
    EXPECT_NE(o.err.find("cancelled"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(ReadText(Path("out.zorb")), "earlier output");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Outputs that are not regular files: a device and a FIFO are written into,
// never replaced; "-" is standard output; each holds the bytes a regular
// output gets. A folder, a special file that cannot be written and "-" for
// unpack's folder are refused.
TEST_F(CliTest, DevicesFifosAndStandardOutputAreWrittenNotReplaced) {
  const std::string movie = WriteMovie("movie.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("regular.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Bytes container = ReadFile(Path("regular.zorb"));
  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);

  o = Zorb({"compress", movie, "-o", "/dev/null", "-f", "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  o = Zorb({"expand", Path("regular.zorb").string(), "-o", "/dev/null", "-q"});  // no -f needed
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));

  o = Zorb({"compress", movie, "-o", "-", "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Bytes(o.out.begin(), o.out.end()), container);
  o = Zorb({"expand", Path("regular.zorb").string(), "-o", "-", "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Bytes(o.out.begin(), o.out.end()), ReadFile(movie));

  const std::string fifo = Path("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes fromFifo;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    fromFifo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  o = Zorb({"compress", movie, "-o", fifo, "-q"});
  reader.join();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(fromFifo, container);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  ASSERT_EQ(::mkfifo(Path("closed").c_str(), 0), 0);
  fs::create_directories(Path("folder"));
  const std::vector<Refused> refused = {
      {{"compress", movie, "-o", Path("folder").string(), "-f"},
       1,
       "zorb compress: " + Path("folder").string() + ": is a folder\n"},
      {{"unpack", Path("regular.zorb").string(), "-o", "-"},
       2,
       "zorb unpack: -: a package unpacks into a folder, not to standard output\n"},
  };
  for (const Refused& r : refused) {
    o = Zorb(r.args);
    EXPECT_EQ(o.code, r.code) << r.args[0];
    EXPECT_EQ(o.err, r.err);
  }
  if (::geteuid() != 0) {  // root may write whatever the mode says
    o = Zorb({"compress", movie, "-o", Path("closed").string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zorb compress: " + Path("closed").string() + ": cannot be written: Permission denied\n");
  }
}

// A run killed outright leaves its temporary file; the next run writing the
// same output names it in one line, and with -f removes it. A running
// process's temporary file, and another output's, are left alone. An output
// name near the 255-byte limit still gets a temporary name within it.
TEST_F(CliTest, StaleTemporaryFilesAreNamedAndRemovedWithForce) {
  const std::string movie = WriteMovie("movie.pkmv");
  const std::string stale = Path(".out.zorb.zorb-2147483646.tmp").string();
  const std::string alive = Path(".out.zorb.zorb-" + std::to_string(::getpid()) + ".tmp").string();
  const std::string other = Path(".other.zorb.zorb-2147483646.tmp").string();
  for (const std::string& p : {stale, alive, other}) std::ofstream(p) << "left";
  Outcome o = Zorb({"compress", movie, "-o", Path("out.zorb").string(), "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "zorb compress: " + Path("out.zorb").string() +
                       ": temporary file left by a run that was killed (-f removes them): " + stale + "\n");
  EXPECT_TRUE(fs::exists(stale));
  o = Zorb({"compress", movie, "-o", Path("out.zorb").string(), "-q", "-f"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "zorb compress: " + Path("out.zorb").string() +
                       ": removed temporary file left by a run that was killed: " + stale + "\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));

  std::string longName;
  while (longName.size() < 240) longName += "\xC3\xA9";  // two bytes each
  longName += ".zorb";
  o = Zorb({"compress", movie, "-o", Path(longName).string(), "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadFile(Path(longName)), ReadFile(Path("out.zorb")));
}

// Whether process `pid`'s main thread has a handler for `signal` and does
// not block it, from /proc.
bool TakesAtOnce(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long blocked = 0, caught = 0;
  bool seen[2] = {};
  for (std::string line; std::getline(status, line);) {
    for (int i = 0; i < 2; ++i) {
      if (line.rfind(i == 0 ? "SigBlk:" : "SigCgt:", 0) != 0) continue;
      seen[i] = true;
      (i == 0 ? blocked : caught) = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  const unsigned long long bit = 1ull << (signal - 1);
  return seen[0] && seen[1] && (blocked & bit) == 0 && (caught & bit) != 0;
}

// Every command that writes, under SIGINT, SIGTERM and SIGHUP while its
// temporary file exists: exit 128 + the signal, one line naming what was not
// written, the earlier output untouched and no temporary file left. A run
// that finished before it could be caught in that state is run again.
TEST_F(CliTest, SignalsLeaveNoTemporaryFileAndTheEarlierOutputUntouched) {
  constexpr uint32_t kSize = 16u << 20;
  // A stored (already compressed) member: build and expand write it as fast
  // as the disk takes it.
  const fs::path media = Path("media.bin");
  std::ofstream(media).close();
  fs::resize_file(media, kSize);
  std::ofstream(Path("big.json"))
      << R"({"castLibraries": [{"name": "L", "members": [{"name": "m", "type": "sound", "media": "media.bin",)"
      << R"( "mediaFormat": "kTavCfFormat_MPEG3"}]}], "scoreOrder": [["L", "m"]]})";
  Outcome o = Zorb({"build", Path("big.json").string(), "-o", Path("big.pkmv").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"compress", Path("big.pkmv").string(), "-o", Path("big.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"package", media.string(), "-o", Path("big.plux").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Data that compresses slowly: compressible, at the densest level, on one
  // thread (random bytes would be stored at once).
  hostkit::MovieBuilder b;
  const int32_t lib = b.AddCastLib("L", 2000);
  std::vector<tav::MemberRef> order;
  for (uint32_t i = 0; i < 16; ++i) {
    const auto m = b.AddMember(lib, hostkit::MemberType::kOther);
    b.AddMemberChunk(m, "XMED",
                     std::make_shared<hostkit::GeneratedSource>(1u << 20, [i](uint32_t at, uint8_t* dest, uint32_t n) {
                       for (uint32_t k = 0; k < n; ++k) {
                         const uint8_t p = hostkit::GeneratedSource::PatternByte(i, (at + k) / 3);
                         dest[k] = static_cast<uint8_t>('a' + p % 16);
                       }
                     }));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  const std::string slow = Write(b, "slow.pkmv");
  fs::create_directories(Path("unpacked"));

  struct Case {
    std::string command, input, output;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"build", Path("big.json").string(), Path("out.pkmv").string(), {}},
      {"compress", slow, Path("out.zorb").string(), {"-T", "1", "--level", "12"}},
      {"expand", Path("big.zorb").string(), Path("out.pkmv").string(), {}},
      {"package", media.string(), Path("out.plux").string(), {}},
      {"unpack", Path("big.plux").string(), Path("unpacked/file1").string(), {}},
  };
  const auto temporaryFiles = [&] {
    std::vector<std::string> found;
    for (const fs::path& folder : {dir_, Path("unpacked")}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") found.push_back(entry.path().string());
      }
    }
    return found;
  };
  for (const Case& c : cases) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(c.command + " " + std::to_string(signal));
      const std::string output = c.command == "unpack" ? Path("unpacked").string() : c.output;
      bool signalled = false;
      for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
        std::ofstream(c.output) << "earlier output";
        std::vector<std::string> args = {c.command, c.input, "-o", output, "-f", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const pid_t pid = Spawn(args);
        int status = 0;
        bool ended = false;
        bool sent = false;
        // Held still (SIGSTOP) where the signal is taken as it arrives: its
        // temporary file there, the earlier output not yet replaced, the
        // handler in place and the signal not blocked, as it is through the
        // rename. Else let go and looked at again.
        while (!ended && !sent) {
          if (temporaryFiles().empty()) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            continue;
          }
          ::kill(pid, SIGSTOP);
          if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
            ended = true;
            break;
          }
          if (!temporaryFiles().empty() && ReadText(c.output) == "earlier output" && TakesAtOnce(pid, signal)) {
            ::kill(pid, signal);
            sent = true;
          }
          ::kill(pid, SIGCONT);
        }
        if (ended) continue;
        ::waitpid(pid, &status, 0);
        const Outcome o = Finish(status);
        if (o.code == 0) continue;  // done before the signal arrived
        signalled = true;
        EXPECT_EQ(o.code, 128 + signal) << o.err;
        EXPECT_EQ(o.err, "zorb " + c.command + ": cancelled; " + c.output + " was not written\n");
      }
      EXPECT_TRUE(signalled);
      EXPECT_EQ(ReadText(c.output), "earlier output");
      EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    }
  }
}

// A signal at the rename that puts the output in place, sent to the process
// while the workers are alive (ZORB_TEST_SIGNAL_IN_COMMIT makes the point
// exact): the renaming thread takes it only once the rename and its
// bookkeeping are done, so the new output is in place, nothing says it was
// not written and no temporary file is left. Sent just before, it removes
// the temporary file and leaves the earlier output.
TEST_F(CliTest, ASignalAtTheRenameWaitsForItAndReachesOnlyTheRenamingThread) {
  const std::string movie = WriteMovie("in.pkmv");
  const std::string container = Path("in.zorb").string();
  Outcome o = Zorb({"compress", movie, "-o", container, "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  struct Case {
    std::string command, input, output;
  };
  const std::vector<Case> cases = {{"compress", movie, Path("out.zorb").string()},
                                   {"expand", container, Path("out.pkmv").string()}};
  for (const Case& c : cases) {
    const std::vector<std::string> args = {c.command, c.input, "-o", c.output, "-f", "-q", "-T", "4"};
    o = Zorb(args);
    ASSERT_EQ(o.code, 0) << o.err;
    const Bytes expected = ReadFile(c.output);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (const std::string point : {"before", "rename"}) {
        SCOPED_TRACE(c.command + " " + std::to_string(signal) + " " + point);
        std::ofstream(c.output) << "earlier output";
        ::setenv("ZORB_TEST_SIGNAL_IN_COMMIT", (std::to_string(signal) + ":" + point).c_str(), 1);
        o = Zorb(args);
        ::unsetenv("ZORB_TEST_SIGNAL_IN_COMMIT");
        EXPECT_EQ(o.code, 128 + signal) << o.err;
        if (point == "before") {
          EXPECT_EQ(o.err, "zorb " + c.command + ": cancelled; " + c.output + " was not written\n");
          EXPECT_EQ(ReadText(c.output), "earlier output");
        } else {
          EXPECT_EQ(o.err, "");
          EXPECT_EQ(ReadFile(c.output), expected);
        }
        std::vector<std::string> temporary;
        for (const auto& entry : fs::directory_iterator(dir_)) {
          if (entry.path().extension() == ".tmp") temporary.push_back(entry.path().string());
        }
        EXPECT_EQ(temporary, std::vector<std::string>{});
      }
    }
  }
}

// A container of an empty initial load segment and one stored chunk "QQQQ"
// at `index`, in a few hundred bytes.
Bytes OneChunkContainer(uint32_t index) {
  using container::testing::Writer;
  container::testing::Parts p;
  p.fver = Writer(true).Var(0x501).Var(1223).Var(256).U8(0).bytes();
  Writer table(true);
  table.U16(2);
  container::testing::PutId(table, tav::kNullCompressorId);
  container::testing::PutId(table, tav::kStandardCompressorId);
  p.table = table.Text("null").U8(0).Text("standard").U8(0).bytes();
  p.mapVersion = 1223;
  p.entries = {{2, 0, 0, 0, 0, tav::MakeTag("ILS ")}, {index, 0, 4, 4, 0, tav::MakeTag("QQQQ")}};
  p.data = {1, 2, 3, 4};
  return container::testing::Assemble(p);
}

// A map the movie file cannot hold, or out of all proportion to the
// container, is refused before anything is made of it.
TEST_F(CliTest, ExpandRefusesAMapOutOfProportion) {
  hostkit::MovieBuilder sparse;
  const int32_t lib = sparse.AddCastLib("L", 2000);
  const auto m = sparse.AddMember(lib, hostkit::MemberType::kOther);
  sparse.SkipIndices(100000);
  sparse.AddMemberChunk(m, "XMED", Bytes(10, 1));
  sparse.SetScoreOrder({m});
  Outcome o = Zorb({"compress", Write(sparse, "sparse.pkmv"), "-o", Path("sparse.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  const struct {
    const char* what;
    std::string container;
    const char* message;
  } cases[] = {
      {"index 2^31 - 2", "past4g.zorb", "more than a movie file of at most 4 GiB - 1 bytes holds"},
      {"index 20,000,000", "huge.zorb", "more entries than the container's"},
      {"100,000 unused indices", "sparse.zorb", "more entries than the container's"},
  };
  const auto write = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  };
  write("past4g.zorb", OneChunkContainer(2147483646));
  write("huge.zorb", OneChunkContainer(20000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    o = Zorb({"expand", Path(c.container).string(), "-o", Path("out.pkmv").string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(fs::exists(Path("out.pkmv")));
  }
}

// Unused indices come back as unused map entries: the rebuilt file is the
// source's, byte for byte.
TEST_F(CliTest, ExpandWritesUnusedIndicesAsTheSourceHasThem) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("L", 2000);
  const auto text = b.AddMember(lib, hostkit::MemberType::kText);
  b.SkipIndices(40);
  b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
  b.SkipIndices(3);
  const auto other = b.AddMember(lib, hostkit::MemberType::kOther);
  b.AddMemberChunk(other, "XMED", Bytes(501, 9));
  b.SetScoreOrder({text, other});
  const std::string movie = Write(b, "sparse.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("sparse.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Zorb({"expand", Path("sparse.zorb").string(), "-o", Path("back.pkmv").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadFile(Path("back.pkmv")), ReadFile(movie));
}

// Runs that take more than a couple of seconds; ctest labels them "limit".
class LimitCli : public CliTest {};

// A chunk and a package input of 128 MiB of zeros, which deflate keeps in
// some 128 KiB: inspect, verify, expand, test and unpack each run in an address
// space of 96 MiB, which a reader that holds a whole chunk or input
// exceeds.
TEST_F(LimitCli, ReadersStreamWhatExpandsPastTheirMemory) {
  constexpr uint32_t kSize = 128u << 20;
  constexpr rlim_t kAddressSpace = 96u << 20;
  hostkit::MovieBuilder b;
  const auto m = b.AddMember(b.AddCastLib("L", 2000), hostkit::MemberType::kOther);
  b.AddMemberChunk(m, "XMED",
                   std::make_shared<hostkit::GeneratedSource>(
                       kSize, [](uint32_t, uint8_t* dest, uint32_t n) { std::fill_n(dest, n, 0); }));
  b.SetScoreOrder({m});
  const std::string movie = Write(b, "bomb.pkmv");
  const std::string bomb = Path("bomb.zorb").string();
  Outcome o = Zorb({"compress", movie, "-o", bomb, "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_LT(fs::file_size(bomb), kSize / 256);

  o = ZorbWithin(kAddressSpace, {"inspect", bomb});
  EXPECT_EQ(o.code, 0) << o.err;
  o = ZorbWithin(kAddressSpace, {"verify", movie, bomb});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(" 0 wrong"), std::string::npos) << o.out;
  const std::string back = Path("back.pkmv").string();
  o = ZorbWithin(kAddressSpace, {"expand", bomb, "-o", back, "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(fs::file_size(back), fs::file_size(movie));
  o = ZorbWithin(kAddressSpace, {"verify", back, bomb});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = ZorbWithin(kAddressSpace, {"test", bomb});
  EXPECT_EQ(o.code, 0) << o.out << o.err;

  const fs::path input = Path("zeros.bin");
  std::ofstream(input).close();
  fs::resize_file(input, kSize);  // sparse
  o = Zorb({"package", input.string(), "-o", Path("zeros.plux").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  o = ZorbWithin(kAddressSpace, {"unpack", Path("zeros.plux").string(), "-o", Path("out").string(), "-q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(fs::file_size(Path("out/file1")), kSize);
  o = ZorbWithin(kAddressSpace, {"test", Path("zeros.plux").string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// "-" reads standard input, and a FIFO named as a file is read as a stream:
// the container is the one the movie file itself gives, and messages name
// the input as the user did.
TEST_F(CliTest, StandardInputAndPipesAreReadAsStreams) {
  const std::string movie = WriteMovie("m.pkmv");
  ASSERT_EQ(Zorb({"compress", movie, "-o", Path("file.zorb").string(), "-q"}).code, 0);
  const std::string zorb = ZORB_BINARY;
  const std::string piped = Path("piped.zorb").string();
  ASSERT_EQ(std::system(("cat '" + movie + "' | '" + zorb + "' compress - -o '" + piped + "' -q").c_str()), 0);
  EXPECT_EQ(ReadText(piped), ReadText(Path("file.zorb")));

  const std::string fifo = Path("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string bytes = test::ReadText(Path("file.zorb"));
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::_exit(ok ? 0 : 1);
  }
  const Outcome expanded = Zorb({"expand", fifo, "-o", Path("back.pkmv").string(), "-q"});
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_EQ(expanded.code, 0) << expanded.err;
  EXPECT_EQ(ReadText(Path("back.pkmv")), ReadText(movie));

  // Standard input has no name to name an output after, and its damage is
  // standard input's.
  const std::string noName = "'" + zorb + "' compress - -q < '" + movie + "' 2> '" + Path("err").string() + "'";
  EXPECT_EQ(WEXITSTATUS(std::system(noName.c_str())), 2);
  EXPECT_NE(ReadText(Path("err")).find("name one with -o"), std::string::npos);
  const std::string damaged =
      "head -c 100 '" + movie + "' | '" + zorb + "' inspect - 2> '" + Path("err").string() + "'";
  EXPECT_EQ(WEXITSTATUS(std::system(damaged.c_str())), 1);
  const std::string err = ReadText(Path("err"));
  EXPECT_EQ(err.rfind("zorb inspect: standard input: ", 0), 0u) << err;
  EXPECT_EQ(err.find("/proc/"), std::string::npos) << err;
}

}  // namespace
}  // namespace zorb::cli
