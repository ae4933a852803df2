// The conventions a user brings from gzip, zstd and pigz: links at the
// output, signals the caller ignores, a closed pipe, combined short flags,
// the input's mode and times, a test that goes on past a bad input, causes
// in words, and the same exit code for a missing input in every command.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "cli_fixture.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using test::ReadFile;

class Conventions : public CliTest {
 protected:
  // zorb run with `before` called in the child just before it starts, for
  // what the fixture's runs do not set: signal dispositions, descriptors,
  // the environment.
  Outcome ZorbAfter(const std::function<void()>& before, std::vector<std::string> args) {
    const pid_t pid = SpawnAfter(before, std::move(args));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Finish(status);
  }
  pid_t SpawnAfter(const std::function<void()>& before, std::vector<std::string> args) {
    args.insert(args.begin(), ZORB_BINARY);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(Path("stdout").c_str(), "w", stdout);
      std::freopen(Path("stderr").c_str(), "w", stderr);
      before();
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  bool TemporaryFileIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".tmp") return true;
    }
    return false;
  }
  std::string LevelOf(const std::string& container) {
    const Outcome o = Zorb({"inspect", container, "--json"});
    const size_t at = o.out.find("level ");
    return at == std::string::npos ? "none" : o.out.substr(at + 6, o.out.find(')', at) - at - 6);
  }
};

// A link at the output is never replaced: a link to nothing is refused by
// name, a link to a file needs -f and then the file is written into, and
// so is a link to standard output (/proc/self/fd/1, what /dev/stdout is).
TEST_F(Conventions, ALinkAtTheOutputIsWrittenThroughNeverReplaced) {
  const std::string movie = WriteMovie("movie.pkmv");
  ASSERT_EQ(Zorb({"compress", movie, "-o", Path("plain.zorb").string(), "-q"}).code, 0);
  const Bytes container = ReadFile(Path("plain.zorb"));
  const std::string dangling = Path("dangling.zorb").string();
  fs::create_symlink("nowhere.zorb", dangling);
  for (const char* force : {"-q", "-f"}) {
    const Outcome o = Zorb({"compress", movie, "-o", dangling, force});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err, "zorb compress: " + dangling +
                         ": is a symbolic link to nowhere.zorb, which does not exist; it is not replaced\n");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(Path("nowhere.zorb")));
  }
  std::ofstream(Path("target.zorb")) << "earlier";
  const std::string link = Path("link.zorb").string();
  fs::create_symlink("target.zorb", link);
  Outcome o = Zorb({"compress", movie, "-o", link, "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("use -f to write into the file it names"), std::string::npos) << o.err;
  EXPECT_EQ(test::ReadText(Path("target.zorb")), "earlier");
  o = Zorb({"compress", movie, "-o", link, "-q", "-f"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(Path("target.zorb")), container);

  const std::string out = Path("stdout-link").string();
  fs::create_symlink("/proc/self/fd/1", out);
  o = Zorb({"compress", movie, "-o", out, "-q", "-f"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(out));
  EXPECT_EQ(Bytes(o.out.begin(), o.out.end()), container);
  EXPECT_FALSE(TemporaryFileIn(dir_));
}

// A terminal named as the output is refused, as "-o -" on one is.
TEST_F(Conventions, ATerminalIsNoOutput) {
  const std::string movie = WriteMovie("movie.pkmv");
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) GTEST_SKIP() << "no terminal to be had";
  const Outcome o = Zorb({"compress", movie, "-o", name, "-q"});
  ::close(master);
  ::close(slave);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zorb compress: " + std::string(name) + ": is a terminal; give -o a file or redirect it\n");
}

// A signal the caller ignores (nohup) is ignored by the run too; the others
// still cancel it.
TEST_F(Conventions, ASignalTheCallerIgnoresStaysIgnored) {
  const std::string movie = SlowMovie("slow.pkmv", 16);
  bool signalled = false;
  for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
    const pid_t pid = SpawnAfter([] { ::signal(SIGHUP, SIG_IGN); },
                                 {"compress", movie, "-o", Path("out.zorb").string(), "-f", "-q", "-T", "1", "-12"});
    int status = 0;
    bool ended = false;
    while (!ended && !TemporaryFileIn(dir_)) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (ended) continue;
    signalled = true;
    ::kill(pid, SIGHUP);
    ::waitpid(pid, &status, 0);
    const Outcome o = Finish(status);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(signalled);
  EXPECT_EQ(Zorb({"verify", movie, Path("out.zorb").string()}).code, 0);
}

// A reader that closed its end of the pipe ends the run as it ends gzip:
// SIGPIPE, 141, nothing said and nothing left; a caller that ignores
// SIGPIPE gets the failed write reported, exit 1.
TEST_F(Conventions, AClosedPipeEndsQuietlyWith141) {
  const std::string movie = WriteMovie("movie.pkmv");
  fs::create_directories(Path("tmp"));
  const std::string tmp = Path("tmp").string();
  for (const bool ignored : {false, true}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // no reader at all
    const Outcome o = ZorbAfter(
        [&] {
          ::setenv("TMPDIR", tmp.c_str(), 1);
          ::dup2(ends[1], STDOUT_FILENO);
          ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
        },
        {"compress", movie, "-o", "-", "-q"});
    ::close(ends[1]);
    EXPECT_EQ(o.code, ignored ? 1 : 141) << o.err;
    EXPECT_EQ(o.err, ignored ? "zorb compress: standard output: cannot be written: Broken pipe\n" : "");
    EXPECT_TRUE(fs::is_empty(Path("tmp")));
  }
}

// Short flags combine as in gzip, a value follows its flag at once or in
// the next argument whatever that looks like, and an unknown option is
// named wherever it stands.
TEST_F(Conventions, ShortFlagsCombineAndUnknownOptionsAreNamed) {
  const std::string movie = WriteMovie("movie.pkmv");
  const std::string out = Path("out.zorb").string();
  std::ofstream(out) << "earlier";
  const struct {
    std::vector<std::string> args;
    std::string level;
  } levels[] = {
      {{"-9f"}, "9"},
      {{"-f9"}, "9"},
      {{"-qf12"}, "12"},
      {{"-kfq", "-T4", "-3"}, "3"},
      {{"-f", "--fast"}, "1"},
      {{"-f", "--best"}, "12"},
      {{"-f", "-T", "2", "-7"}, "7"},
  };
  for (const auto& c : levels) {
    std::vector<std::string> args = {"compress", movie, "-o", out, "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 0) << c.args[0] << ": " << o.err;
    EXPECT_EQ(LevelOf(out), c.level) << c.args[0];
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"compress", movie, "-o", out, "-f", "-T", "-1"},
       "zorb compress: --threads: -1 is not from 0 to 1024; see zorb compress --help\n"},
      {{"compress", movie, "-fx"}, "zorb compress: unknown option -x (in -fx); see zorb compress --help\n"},
      {{"compress", movie, "--frob"}, "zorb compress: unknown option --frob; see zorb compress --help\n"},
      {{"-x", "compress", movie}, "zorb: unknown option -x; see zorb --help\n"},
      {{"verify", "-3", movie, out}, "zorb verify: unknown option -3; see zorb verify --help\n"},
  };
  for (const auto& c : refused) {
    const Outcome o = Zorb(c.args);
    EXPECT_EQ(o.code, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// The output takes the input's permission bits, less set-user-ID and
// set-group-ID, and its times, also over an existing file with -f; for
// compress and expand alike.
TEST_F(Conventions, TheOutputTakesTheInputsModeAndTimes) {
  const std::string movie = WriteMovie("movie.pkmv");
  const std::string container = Path("movie.zorb").string();
  const std::string back = Path("back.pkmv").string();
  std::ofstream(container) << "earlier";
  ::chmod(container.c_str(), 0666);
  const struct timespec old[2] = {{1000000000, 5}, {1000000007, 123456789}};
  ASSERT_EQ(::chmod(movie.c_str(), 06640), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, movie.c_str(), old, 0), 0);
  ASSERT_EQ(Zorb({"compress", movie, "-q", "-f"}).code, 0);
  ASSERT_EQ(::chmod(container.c_str(), 0604), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, container.c_str(), old, 0), 0);
  ASSERT_EQ(Zorb({"expand", container, "-o", back, "-q"}).code, 0);
  const struct {
    std::string path;
    mode_t mode;
  } outputs[] = {{container, 0604}, {back, 0604}};
  struct stat in {};
  ASSERT_EQ(::stat(movie.c_str(), &in), 0);
  for (const auto& c : outputs) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << c.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec) << c.path;
  }
  // compress's output before it was changed for expand: checked afresh.
  ASSERT_EQ(Zorb({"compress", movie, "-o", Path("again.zorb").string(), "-q"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(Path("again.zorb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
  // The owner and group too, where this user may give them away.
  // Root in a user namespace may have no such ids to give.
  if (::geteuid() != 0 || ::chown(movie.c_str(), 4321, 8765) != 0) {
    GTEST_SKIP() << "this user cannot give a file to another owner";
  }
  ASSERT_EQ(Zorb({"compress", movie, "-o", Path("owned.zorb").string(), "-q"}).code, 0);
  ASSERT_EQ(::stat(Path("owned.zorb").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Like gzip -t: every input is tested whatever came before, each reported
// on its own, and the exit code is 1 when any failed. With -q a damaged
// file is one line naming it.
TEST_F(Conventions, TestReportsEachInputAndGoesOn) {
  const std::string movie = WriteMovie("movie.pkmv");
  const std::string good = Path("good.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-o", good, "-q"}).code, 0);
  Bytes bytes = ReadFile(good);
  bytes.resize(bytes.size() - 100);
  const std::string cut = Path("cut.zorb").string();
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string missing = Path("missing.zorb").string();
  Outcome o = Zorb({"test", missing, cut, good});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find(good + ": intact: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(cut + ": damaged"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "zorb test: " + missing +
                       ": cannot be read: No such file or directory\n"
                       "zorb test: 2 of 3 files failed: 1 damaged, 1 cannot be read\n");
  o = Zorb({"test", "-q", cut});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, cut + ": outer header: truncated: its length field says " + std::to_string(bytes.size() + 100) +
                       " bytes, the file has " + std::to_string(bytes.size()) + " (100 missing)\n");
}

// A cause in words, with the file it concerns: a truncated file says so and
// by how much, a container given to compress is named as one, a module that
// is not there is named as the module; and a missing input is exit 1 in
// every command, as in gzip, zstd and pigz.
TEST_F(Conventions, MessagesNameTheCause) {
  const std::string movie = WriteMovie("movie.pkmv");
  const std::string container = Path("movie.zorb").string();
  ASSERT_EQ(Zorb({"compress", movie, "-q"}).code, 0);
  std::ofstream(Path("one.zorb")) << "R";
  Outcome o = Zorb({"test", Path("one.zorb").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("outer header: truncated: the file has 1 byte, fewer than the 12 of a container's header"),
            std::string::npos)
      << o.err;
  o = Zorb({"compress", container});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "zorb compress: " + container + " is a container, not a movie; use zorb expand\n");
  o = ZorbAfter([] { ::setenv("ZORB_MODULE", "/nowhere/libzorbfile.so", 1); }, {"classes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "zorb classes: the compressor module /nowhere/libzorbfile.so (named by ZORB_MODULE): cannot be read: No "
            "such file or directory\n");

  const std::string missing = Path("missing").string();
  const std::vector<std::vector<std::string>> commands = {
      {"build", missing},
      {"compress", missing},
      {"package", missing},
      {"package", movie, "--with", missing, "-o", Path("p.plux").string()},
      {"expand", missing},
      {"inspect", missing},
      {"inspect", "--stream", missing},
      {"verify", movie, missing},
      {"test", missing},
      {"unpack", missing, "-o", Path("u").string()},
      {"report", missing},
  };
  for (const auto& args : commands) {
    o = Zorb(args);
    EXPECT_EQ(o.code, 1) << args[0] << ": " << o.err;
    EXPECT_NE(o.err.find(missing + ": cannot be read: No such file or directory"), std::string::npos)
        << args[0] << ": " << o.err;
  }
}

// Made first in the temporary folder (for standard output), an output that
// does not fit says which folder is full.
TEST_F(Conventions, AFullTemporaryFolderIsNamed) {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kBig);
  const auto m = b.AddMember(b.AddCastLib("L", 2000), hostkit::MemberType::kOther);
  Bytes noise(300000);
  uint32_t x = 1;
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  b.AddMemberChunk(m, "XMED", noise);
  b.SetScoreOrder({m});
  const std::string movie = Write(b, "big.pkmv");
  const fs::path full = Path("full");
  fs::create_directories(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  const std::string folder = full.string();
  const Outcome o = ZorbAfter([&] { ::setenv("TMPDIR", folder.c_str(), 1); }, {"compress", movie, "-o", "-", "-q"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("No space left on device (in the temporary folder " + folder +
                       ", where the output is made first; TMPDIR names another)"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("kErr"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(full));
}

// On a terminal the bar shows no rate before the run has lasted a second:
// over the first milliseconds it would be thousands of MB/s.
TEST_F(Conventions, TheBarShowsNoRateOverItsFirstMoments) {
  const std::string movie = WriteMovie("movie.pkmv");
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no terminal to be had";
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // every byte as written: "\r" between frames, "\n" after the last
  ::tcsetattr(slave, TCSANOW, &raw);
  const Outcome o = ZorbAfter([&] { ::dup2(slave, STDERR_FILENO); }, {"compress", movie, "-o", "-"});
  ASSERT_EQ(o.code, 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char block[4096];
  for (ssize_t got; (got = ::read(master, block, sizeof block)) > 0;) shown.append(block, static_cast<size_t>(got));
  ::close(master);
  ::close(slave);
  const size_t first = shown.find("compressing [");
  ASSERT_NE(first, std::string::npos) << shown;
  const size_t end = shown.find_first_of("\r\n", first);
  const std::string frame = shown.substr(first, end - first);
  ASSERT_EQ(shown[end], '\r') << shown;  // the first of several frames
  EXPECT_EQ(frame.find("MB/s"), std::string::npos) << frame;
}

// Against the wrong movie every chunk is wrong: a screenful says so, not
// one line a chunk, and --all still lists every one.
TEST_F(Conventions, VerifyAgainstTheWrongMovieSaysSoInAScreenful) {
  const auto movie = [&](const std::string& name, uint8_t fill) {
    hostkit::MovieBuilder b;
    const int32_t lib = b.AddCastLib("L", 2000);
    std::vector<tav::MemberRef> order;
    for (int i = 0; i < 60; ++i) {
      const auto m = b.AddMember(lib, hostkit::MemberType::kOther);
      b.AddMemberChunk(m, "XMED", Bytes(100, fill));
      order.push_back(m);
    }
    b.SetScoreOrder(order);
    return Write(b, name);
  };
  const std::string right = movie("right.pkmv", 1);
  const std::string wrong = movie("wrong.pkmv", 2);
  ASSERT_EQ(Zorb({"compress", right, "-q"}).code, 0);
  Outcome o = Zorb({"verify", wrong, Path("right.zorb").string()});
  EXPECT_EQ(o.code, 1);
  const auto lines = static_cast<size_t>(std::count(o.out.begin(), o.out.end(), '\n'));
  EXPECT_EQ(lines, 22u) << o.out;
  EXPECT_NE(o.out.find("\nand 40 more wrong chunks (--all lists every chunk)\n"), std::string::npos) << o.out;
  o = Zorb({"verify", wrong, Path("right.zorb").string(), "--all"});
  EXPECT_GT(static_cast<size_t>(std::count(o.out.begin(), o.out.end(), '\n')), 60u);
}

}  // namespace
}  // namespace zorb::cli
