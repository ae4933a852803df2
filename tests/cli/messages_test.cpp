// What zorb says when it fails: one line naming the user's file and the
// cause, an exit code of 1 or 2 and never a signal, nothing left behind;
// files of the wrong kind named as what they are; the system's reason for
// a write that fails; and inspect --json's documented keys.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "cli_fixture.h"

namespace zorb::cli {
namespace {

using nlohmann::json;

using test::ReadFile;
void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// No number in the document stands for "none".
void ExpectNoSentinel(const json& j, const std::string& where) {
  if (j.is_number_integer()) {
    EXPECT_NE(j.get<int64_t>(), -1) << where;
    EXPECT_NE(j.get<int64_t>(), int64_t{0xFFFFFFFF}) << where;
  }
  if (j.is_structured()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      ExpectNoSentinel(*it, where + "." + (j.is_object() ? it.key() : "[]"));
  }
}

class MessagesCli : public CliTest {
 protected:
  // zorb (the one at `binary`) run as `uid` (when not -1) with writes past
  // `fileLimit` bytes failing (when not 0).
  Outcome ZorbLimited(uid_t uid, rlim_t fileLimit, std::vector<std::string> args,
                      const std::string& binary = ZORB_BINARY) {
    args.insert(args.begin(), binary);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(Path("stdout").c_str(), "w", stdout);
      std::freopen(Path("stderr").c_str(), "w", stderr);
      if (fileLimit != 0) {
        const rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Finish(status);
  }

  // A movie, its container and a package, to be damaged or given where
  // another kind is expected.
  void MakeValidFiles() {
    movie_ = WriteMovie("movie.pkmv");
    container_ = Path("movie.zorb").string();
    Outcome o = Zorb({"compress", movie_, "-o", container_, "-q"});
    ASSERT_EQ(o.code, 0) << o.err;
    WriteFile(Path("plugin.bin"), std::string(5000, 'p'));
    package_ = Path("p.plux").string();
    o = Zorb({"package", Path("plugin.bin").string(), "-o", package_, "-q"});
    ASSERT_EQ(o.code, 0) << o.err;
  }

  // A copy of zorb and its module, laid out as an installation (the binary
  // finds lib/zorb/libzorbfile.so beside its own folder), in this test's
  // folder, which is opened to everyone: another user cannot reach the
  // build tree when the checkout lies in a private folder. Empty when that
  // user could still not reach the copy, because a folder above this
  // test's is private too.
  std::string ZorbForAnyone() {
    const fs::path bin = Path("any/bin"), lib = Path("any/lib/zorb");
    fs::create_directories(bin);
    fs::create_directories(lib);
    fs::copy_file(ZORB_BINARY, bin / "zorb");
    fs::copy_file(ZORB_MODULE, lib / "libzorbfile.so");
    for (fs::path p = bin; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (p.string().size() < dir_.string().size()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return "";
      } else {
        ::chmod(p.c_str(), 0755);
      }
    }
    return (bin / "zorb").string();
  }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.insert(e.path().string());
    return names;
  }

  json InspectJson(const std::string& file) {
    const Outcome o = Zorb({"inspect", "--json", file});
    EXPECT_EQ(o.code, 0) << o.err;
    json doc = json::parse(o.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << o.out;
    ExpectNoSentinel(doc, file);
    return doc;
  }

  std::string movie_, container_, package_;
};

// Every command on every hostile input: 0, 1 or 2, never a signal; a failure
// is one line naming the file and no temporary name, leaves no file behind
// and the earlier output as it was.
TEST_F(MessagesCli, HostileInputsFailInOneLineAndLeaveNothingBehind) {
  MakeValidFiles();
  const auto half = [&](const std::string& from, const std::string& name) {
    const Bytes all = ReadFile(from);
    WriteFile(Path(name), std::string(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2)));
    return Path(name).string();
  };
  const Bytes random = RandomBytes(4096, 7);
  WriteFile(Path("random.bin"), std::string(random.begin(), random.end()));
  WriteFile(Path("empty.bin"), "");
  WriteFile(Path("latin1.json"), "{\"castLibraries\": [{\"name\": \"caf\xE9\"}]}");
  WriteFile(Path("huge.json"), "{\"config\": {\"version\": 1e400}}");
  WriteFile(Path("huge-int.json"), "{\"castLibraries\": [{\"name\": \"a\", \"version\": 99999999999999999999}]}");
  fs::create_directories(Path("a folder"));
  struct Input {
    std::string path;
    std::string cause;  // what the line must say, when it fails
  };
  const std::vector<Input> inputs = {
      {Path("empty.bin").string(), ""},
      {Path("random.bin").string(), ""},
      {half(container_, "half.zorb"), ""},
      {half(movie_, "half.pkmv"), ""},
      {half(package_, "half.plux"), ""},
      {Path("a folder").string(), "is a folder"},
      {"/dev/null", ""},  // a device, read as a stream where inputs can be
      {Path("latin1.json").string(), ""},
      {Path("huge.json").string(), ""},
      {Path("huge-int.json").string(), ""},
      {movie_, ""},
      {container_, ""},
      {package_, ""},
      {Path("missing.bin").string(), "No such file or directory"},
  };
  const std::string out = Path("out").string();
  const std::string outFolder = Path("out-folder").string();
  const std::vector<std::vector<std::string>> commands = {
      {"build", "IN", "-o", out, "-f", "-q"},
      {"compress", "IN", "-o", out, "-f", "-q"},
      {"expand", "IN", "-o", out, "-f", "-q"},
      {"verify", "IN", container_},
      {"verify", movie_, "IN"},
      {"inspect", "IN"},
      {"inspect", "--json", "IN"},
      {"test", "IN"},
      {"package", "IN", "-o", out, "-f", "-q"},
      {"unpack", "IN", "-o", outFolder, "-f", "-q"},
      {"--module", "IN", "classes"},
  };
  for (const std::vector<std::string>& command : commands) {
    for (const Input& input : inputs) {
      WriteFile(out, "earlier");
      fs::create_directories(outFolder);
      WriteFile(fs::path(outFolder) / "file1", "earlier");
      std::vector<std::string> args = command;
      std::replace(args.begin(), args.end(), std::string("IN"), input.path);
      const std::set<std::string> before = Entries();
      const Outcome o = Zorb(args);
      const std::string what = args[0] + " " + args[1] + " on " + input.path + ": " + o.err;
      ASSERT_TRUE(o.code == 0 || o.code == 1 || o.code == 2) << what << " exit " << o.code;
      EXPECT_EQ(Entries(), before) << what;  // no temporary file or folder left
      if (o.code == 0) continue;
      EXPECT_EQ(Lines(o.err), 1u) << what;
      EXPECT_EQ(o.err.rfind("zorb ", 0), 0u) << what;
      EXPECT_NE(o.err.find(input.path), std::string::npos) << what;
      EXPECT_EQ(o.err.find(".zorb-"), std::string::npos) << what;
      EXPECT_NE(o.err.find(input.cause), std::string::npos) << what;
      EXPECT_EQ(ReadFile(out), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'})) << what;
      EXPECT_EQ(ReadFile(fs::path(outFolder) / "file1").size(), 7u) << what;
    }
  }
}

TEST_F(MessagesCli, AFileOfTheWrongKindIsNamedAsWhatItIs) {
  MakeValidFiles();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string o = Path("out").string();
  const std::vector<Case> cases = {
      {{"compress", container_, "-o", o},
       "zorb compress: " + container_ + " is a container, not a movie; use zorb expand"},
      {{"compress", package_, "-o", o}, "zorb compress: " + package_ + " is a package, not a movie; use zorb unpack"},
      {{"expand", movie_, "-o", o}, "zorb expand: " + movie_ + " is a movie, not a container; use zorb compress"},
      {{"expand", package_, "-o", o}, "zorb expand: " + package_ + " is a package, not a container; use zorb unpack"},
      {{"unpack", container_, "-o", o},
       "zorb unpack: " + container_ + " is a container, not a package; use zorb expand"},
      {{"verify", container_, movie_}, "zorb verify: " + container_ + " is a container, not a movie; use zorb expand"},
      {{"test", movie_}, "zorb test: " + movie_ + " is a movie, not a container or a package"},
  };
  for (const Case& c : cases) {
    const Outcome r = Zorb(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
  }
  EXPECT_FALSE(fs::exists(o));
}

TEST_F(MessagesCli, UsageErrorsAreTheToolsOwnOneLine) {
  const std::string movie = WriteMovie("m.pkmv");
  const std::string missing = Path("missing.pkmv").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // An input that cannot be read is a failure of that input, as with every
  // command that reads one: exit 1.
  const std::vector<Case> cases = {
      {{"frob"}, 2, "zorb: unknown command \"frob\"; see zorb --help"},
      {{}, 2, "zorb: no command given; see zorb --help"},
      {{"compress"}, 2, "zorb compress: MOVIE is required; see zorb compress --help"},
      {{"compress", movie, "-o", Path("x").string(), "--level", "13"},
       2,
       "zorb compress: --level: 13 is not from 1 to 12; see zorb compress --help"},
      {{"inspect", missing}, 1, "zorb inspect: " + missing + ": cannot be read: No such file or directory"},
      {{"inspect", dir_.string()}, 1, "zorb inspect: " + dir_.string() + ": is a folder, not a file"},
  };
  for (const Case& c : cases) {
    const Outcome o = Zorb(c.args);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_EQ(o.err, c.err + "\n");
  }
}

// A failure says its cause in words, never a result code's name, and the
// number it is about when the tool has it.
TEST_F(MessagesCli, FailuresSayTheirCauseInWords) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const int32_t lib = b.AddCastLib("Internal", 1200);
  b.AddMemberChunk(b.AddMember(lib, hostkit::MemberType::kText), "STXT", Bytes(10, 'a'));
  const std::string old = Write(b, "old.pkmv");
  Outcome o = Zorb({"compress", old, "-o", Path("x.zorb").string(), "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(": the load order cannot be made: the movie has no score order"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("kErr"), std::string::npos) << o.err;
  o = Zorb({"compress", old, "--cast", "1", "-o", Path("x.zorb").string(), "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "zorb compress: " + old + ": the cast library's version 1200 is below 1951, the oldest the module takes\n");

  // A score order entry naming a member that does not exist is named by its
  // place, before anything is written.
  hostkit::MovieBuilder d(hostkit::ByteOrder::kBig);
  const int32_t one = d.AddCastLib("Internal", 2000);
  const auto text = d.AddMember(one, hostkit::MemberType::kText);
  d.AddMemberChunk(text, "STXT", Bytes(10, 'a'));
  d.SetScoreOrder({text, tav::MemberRef{one, 40}, tav::MemberRef{7, 1}});
  const std::string damaged = Write(d, "damaged.pkmv");
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  ASSERT_EQ(hostkit::ReadMovieFile(damaged, &movie, &error), tav::kOk) << error;
  o = Zorb({"compress", damaged, "-o", Path("x.zorb").string(), "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zorb compress: " + damaged + ": entry 1 of its score order (chunk " +
                       std::to_string(movie->scoreOrderIndex()) +
                       " \"Sord\") names member 40 of cast library 1, which that cast library lacks\n");
  EXPECT_FALSE(fs::exists(Path("x.zorb")));
}

TEST_F(MessagesCli, AManifestNumberPastWhatItHoldsIsAProblemOfTheManifest) {
  const struct {
    std::string text, err;
  } cases[] = {
      {"{\"config\": {\"version\": 1e400}}", "number overflow parsing '1e400'"},
      {"{\"config\": {\"version\": -1e400}}", "number overflow parsing '-1e400'"},
      {"{\"castLibraries\": [{\"name\": \"a\", \"version\": 99999999999999999999}]}",
       "castLibraries[0].version: is too large: must be from -2147483648 to 2147483647"},
      {"{\"castLibraries\": [{\"name\": \"caf\xE9\"}]}", "ill-formed UTF-8 byte; last read: '\"caf\\xE9"},
  };
  const std::string manifest = Path("m.json").string();
  for (const auto& c : cases) {
    WriteFile(manifest, c.text);
    const Outcome o = Zorb({"build", manifest, "-o", Path("m.pkmv").string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(Lines(o.err), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("zorb build: " + manifest + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(Path("m.pkmv")));
  }
}

// The output folder cannot be written: every writing command says
// "Permission denied" under the user's name for the output. Root writes
// whatever the mode says, so a root run drops to nobody.
TEST_F(MessagesCli, AFolderThatCannotBeWrittenGivesTheSystemsReason) {
  MakeValidFiles();
  WriteFile(Path("m.json"), "{\"castLibraries\": [{\"name\": \"a\"}]}");
  fs::create_directories(Path("closed"));
  ::chmod(Path("closed").c_str(), 0555);
  const uid_t uid = ::geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  std::string zorb = ZORB_BINARY;
  if (uid != static_cast<uid_t>(-1)) {
    zorb = ZorbForAnyone();
    if (zorb.empty()) GTEST_SKIP() << "a folder above " << dir_ << " is closed to other users";
    for (const std::string& input :
         {movie_, container_, package_, Path("plugin.bin").string(), Path("m.json").string()})
      ::chmod(input.c_str(), 0644);
  }
  const std::string c = Path("closed").string();
  const std::vector<std::vector<std::string>> commands = {
      {"build", Path("m.json").string(), "-o", c + "/m.pkmv"},
      {"compress", movie_, "-o", c + "/m.zorb", "-q"},
      {"expand", container_, "-o", c + "/m.pkmv"},
      {"package", Path("plugin.bin").string(), "-o", c + "/p.plux"},
      {"unpack", package_, "-o", c + "/files"},
  };
  for (const auto& args : commands) {
    const Outcome o = ZorbLimited(uid, 0, args, zorb);
    if (o.code == 126) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(Lines(o.err), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("zorb " + args[0] + ": " + args[3] + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(fs::is_empty(Path("closed")));
}

// Writes past the process's file size limit fail with "File too large", and
// on a full file system with "No space left on device" (which needs a small
// file system mounted, so only where mounting works). The movie is large
// enough for expand to ready its file's pages ahead of the writes.
TEST_F(MessagesCli, AWriteThatFailsGivesTheSystemsReason) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const auto m = b.AddMember(b.AddCastLib("L", 2000), hostkit::MemberType::kOther);
  b.AddMemberChunk(m, "XMED", RandomBytes(1200000, 3));
  b.SetScoreOrder({m});
  const std::string movie = Write(b, "big.pkmv");
  const std::string container = Path("big.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", container, "-q"}).code, 0);
  const Bytes noise = RandomBytes(300000, 4);
  WriteFile(Path("big.bin"), std::string(noise.begin(), noise.end()));
  WriteFile(Path("m.json"), "{\"chunks\": [{\"tag\": \"XMED\", \"file\": \"big.bin\"}]}");
  const auto commands = [&](const std::string& folder) {
    return std::vector<std::vector<std::string>>{
        {"build", Path("m.json").string(), "-o", folder + "/m.pkmv"},
        {"compress", movie, "-o", folder + "/m.zorb", "-q"},
        {"expand", container, "-o", folder + "/m.pkmv"},
        {"package", Path("big.bin").string(), "-o", folder + "/p.plux"},
    };
  };
  fs::create_directories(Path("limited"));
  for (const auto& args : commands(Path("limited").string())) {
    const Outcome o = ZorbLimited(static_cast<uid_t>(-1), 100000, args);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(Lines(o.err), 1u) << o.err;
    EXPECT_NE(o.err.find(args[3] + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(".zorb-"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(fs::is_empty(Path("limited")));

  const fs::path full = Path("full");
  fs::create_directories(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here (" << std::strerror(errno)
                 << "); the full-disk case is not run";
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  for (const auto& args : commands(full.string())) {
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(Lines(o.err), 1u) << o.err;
    EXPECT_NE(o.err.find(args[3] + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(".zorb-"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(fs::is_empty(full));
}

// The documented keys of each kind, and one count of chunks and bytes in
// build, inspect, compress and expand.
TEST_F(MessagesCli, InspectJsonHasTheDocumentedKeysAndTheCountsAgree) {
  const std::string movie = WriteMovie("m.pkmv");
  const std::string container = Path("m.zorb").string();
  const Outcome compressed = Zorb({"compress", movie, "-o", container, "--no-progress"});
  ASSERT_EQ(compressed.code, 0) << compressed.err;
  const Outcome expanded = Zorb({"expand", container, "-o", Path("back.pkmv").string(), "--no-progress"});
  ASSERT_EQ(expanded.code, 0) << expanded.err;

  const json m = InspectJson(movie);
  EXPECT_EQ(m["kind"], "movie");
  EXPECT_EQ(m["castLibraries"].size(), 2u);
  EXPECT_EQ(m["scoreOrder"].size(), 3u);
  for (const char* key : {"byteOrder", "config", "chunks", "totals"}) EXPECT_TRUE(m.contains(key)) << key;
  // Three chunks of members, their three records, and the structures from
  // index 3 on; 0 to 2 are listed but not counted.
  uint64_t bytes = 0;
  for (const json& c : m["chunks"]) bytes += c["index"].get<int>() >= 3 ? c["size"].get<uint64_t>() : 0;
  EXPECT_EQ(m["totals"]["chunks"].get<size_t>(), m["chunks"].size() - 3);
  EXPECT_EQ(m["totals"]["bytes"].get<uint64_t>(), bytes);
  const std::string tally =
      std::to_string(m["totals"]["chunks"].get<uint64_t>()) + " chunks of " + std::to_string(bytes) + " bytes";

  const json c = InspectJson(container);
  EXPECT_EQ(c["kind"], "container");
  for (const char* key : {"form", "formType", "byteOrder", "size", "formatVersion", "versionText", "dataAreaStart",
                          "sections", "compressors", "chunks", "totals"}) {
    EXPECT_TRUE(c.contains(key)) << key;
  }
  ASSERT_FALSE(c["compressors"].empty());
  EXPECT_EQ(c["compressors"][0]["index"], 0);
  const std::string id = c["compressors"][0]["id"].get<std::string>();
  EXPECT_TRUE(id.size() == 38 && id.front() == '{' && id.back() == '}' &&
              id.find_first_not_of("0123456789abcdef-", 1) == 37)
      << id;
  EXPECT_TRUE(c["compressors"][0]["name"].is_string());
  size_t inDataArea = 0;
  for (const json& e : c["chunks"]) {
    const bool data = e["placement"] == "data area";
    inDataArea += data;
    EXPECT_EQ(e.contains("offsetInDataArea"), data) << e.dump();
    EXPECT_EQ(e.contains("compressor"), data) << e.dump();
    if (data) {
      EXPECT_EQ(e["compressor"]["id"], c["compressors"][e["compressor"]["index"].get<size_t>()]["id"]);
    }
    EXPECT_FALSE(e.contains("offset")) << e.dump();
  }
  EXPECT_GT(inDataArea, 0u);
  EXPECT_EQ(c["totals"]["chunks"], m["totals"]["chunks"]);
  EXPECT_EQ(c["totals"]["bytes"], m["totals"]["bytes"]);

  EXPECT_EQ(compressed.err.find(tally) != std::string::npos, true) << compressed.err << " / " << tally;
  EXPECT_EQ(expanded.err, Path("back.pkmv").string() + ": " + tally + "\n");
  Outcome text = Zorb({"inspect", container});
  EXPECT_NE(text.out.find(tally + ", stored in"), std::string::npos) << text.out;
  text = Zorb({"inspect", movie});
  EXPECT_NE(text.out.find("movie, big-endian, " + tally + "\n"), std::string::npos) << text.out;

  WriteFile(Path("one.bin"), "first");
  WriteFile(Path("two.bin"), "second!");
  ASSERT_EQ(Zorb({"package", Path("one.bin").string(), "-o", Path("one.plux").string(), "-q"}).code, 0);
  ASSERT_EQ(Zorb({"package", Path("one.bin").string(), "--with", Path("two.bin").string(), "--tag", "0a0b0c0d0e0f1011",
                  "-o", Path("two.plux").string(), "-q"})
                .code,
            0);
  const json one = InspectJson(Path("one.plux").string());
  EXPECT_EQ(one["kind"], "package");
  ASSERT_EQ(one["inputs"].size(), 1u);
  EXPECT_EQ(one["inputs"][0]["size"], 5);
  EXPECT_FALSE(one.contains("tag"));
  const json two = InspectJson(Path("two.plux").string());
  ASSERT_EQ(two["inputs"].size(), 2u);
  EXPECT_EQ(two["inputs"][1]["number"], 2);
  EXPECT_EQ(two["inputs"][1]["size"], 7);
  EXPECT_EQ(two["tag"], "0a0b0c0d0e0f1011");
  text = Zorb({"inspect", Path("two.plux").string()});
  EXPECT_EQ(text.out, "package, starting at byte 0, 2 inputs\n  input 1: 5 bytes, packed into " +
                          std::to_string(two["inputs"][0]["packedSize"].get<uint64_t>()) +
                          "\n  input 2: 7 bytes, packed into " +
                          std::to_string(two["inputs"][1]["packedSize"].get<uint64_t>()) + "\ntag: 0a0b0c0d0e0f1011\n");
}

}  // namespace
}  // namespace zorb::cli
