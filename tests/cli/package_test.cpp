// zorb package on every thread count, at its levels, with the bar and the
// line it ends with.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli_fixture.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using test::ReadFile;

// Runs of 16 letters, each letter three times, and stretches that look
// random: a plug-in's code and tables, and its compressed resources.
Bytes PluginLike(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const bool noise = i / 400'000 % 4 == 3;
    b[i] = noise ? static_cast<uint8_t>(x >> 24) : i % 3 != 0 ? b[i - 1] : static_cast<uint8_t>('a' + (x >> 28));
  }
  return b;
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class PackageCli : public CliTest {
 protected:
  // Packages the fixture's two inputs with `options`; the package's bytes.
  Bytes Package(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {"package", Path("plugin.x").string(), "--with", Path("notes.bin").string(),
                                     "--tag",   "0102030405060708",        "-o",     Path(name).string(),
                                     "-q"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome o = Zorb(args);
    EXPECT_EQ(o.code, 0) << o.err;
    return ReadFile(Path(name));
  }
  void WriteInputs() {
    plugin_ = PluginLike(5'500'000, 1);
    notes_ = PluginLike(2'300'000, 2);
    WriteBytes(Path("plugin.x"), plugin_);
    WriteBytes(Path("notes.bin"), notes_);
  }
  Bytes plugin_, notes_;
};

// The inputs' segments are compressed on the workers; the package is the
// same bytes at every -T, and unpacks to the inputs.
TEST_F(PackageCli, TheSameBytesOnEveryThreadCountAndBackThroughUnpack) {
  WriteInputs();
  const Bytes one = Package("one.plux", {"-T", "1"});
  ASSERT_GT(one.size(), 48u);
  EXPECT_LT(one.size(), (plugin_.size() + notes_.size()) / 2);
  for (const char* threads : {"2", "4", "15", "0"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    EXPECT_TRUE(Package("many.plux", {"-T", threads, "-f"}) == one);
  }
  Outcome o = Zorb({"unpack", Path("many.plux").string(), "-o", Path("out").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(ReadFile(Path("out/file1")) == plugin_);
  EXPECT_TRUE(ReadFile(Path("out/file2")) == notes_);
  o = Zorb({"test", Path("many.plux").string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// --level (or -N, --fast, --best) sets the level, 8 unless given; a level
// out of range is wrong usage.
TEST_F(PackageCli, TheLevelIsTheOneGiven) {
  WriteInputs();
  const Bytes standard = Package("default.plux", {});
  EXPECT_TRUE(Package("eight.plux", {"--level", "8"}) == standard);
  const Bytes fastest = Package("one.plux", {"--fast"});
  EXPECT_TRUE(Package("dash-one.plux", {"-1"}) == fastest);
  const Bytes smallest = Package("twelve.plux", {"-12"});
  EXPECT_TRUE(Package("best.plux", {"--best"}) == smallest);
  EXPECT_GT(fastest.size(), standard.size());
  EXPECT_GT(standard.size(), smallest.size());
  for (const std::string level : {"0", "13"}) {
    const Outcome o = Zorb({"package", Path("plugin.x").string(), "-o", Path("bad.plux").string(), "--level", level});
    EXPECT_EQ(o.code, 2) << level;
    EXPECT_FALSE(fs::exists(Path("bad.plux")));
  }
}

// Success ends with the sizes and the ratio, in the line compress ends with.
TEST_F(PackageCli, EndsWithTheSizesAndTheRatio) {
  WriteInputs();
  struct Case {
    std::vector<std::string> inputs;
    std::string files;
    uint64_t bytes;
  };
  const Case cases[] = {
      {{Path("plugin.x").string()}, "1 file", plugin_.size()},
      {{Path("plugin.x").string(), "--with", Path("notes.bin").string()}, "2 files", plugin_.size() + notes_.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string out = Path("p.plux").string();
    std::vector<std::string> args = {"package"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    args.insert(args.end(), {"-o", out, "-f", "--no-progress"});
    const Outcome o = Zorb(args);
    ASSERT_EQ(o.code, 0) << o.err;
    const uintmax_t written = fs::file_size(out);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(written) / static_cast<double>(c.bytes));
    EXPECT_EQ(o.err, out + ": " + std::to_string(written) + " bytes from " + c.files + " of " +
                         std::to_string(c.bytes) + " bytes (" + ratio + ")\n");
  }
  // An empty input reads as no ratio at all.
  std::ofstream(Path("empty.x")).close();
  const Outcome o = Zorb({"package", Path("empty.x").string(), "-o", Path("e.plux").string(), "--no-progress"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, Path("e.plux").string() + ": 48 bytes from 1 file of 0 bytes (0.0%)\n");
}

class LimitPackageCli : public PackageCli {};

// On a terminal the bar follows the bytes the compressor has read: its
// percentages only grow, pass well beyond what the output (under a quarter
// of the input) would show, and end at 100.
TEST_F(LimitPackageCli, TheBarFollowsTheBytesRead) {
  constexpr size_t kSize = 24u << 20;
  Bytes slow(kSize);
  uint32_t x = 5;
  for (size_t i = 0; i < kSize; ++i) {
    x = x * 1664525u + 1013904223u;
    slow[i] = i % 3 != 0 ? slow[i - 1] : static_cast<uint8_t>('a' + (x >> 28));
  }
  WriteBytes(Path("slow.x"), slow);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no terminal to be had";
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // every byte as written: "\r" between frames
  ::tcsetattr(slave, TCSANOW, &raw);
  // The densest level on one thread, so that the run lasts several frames.
  const std::vector<std::string> args = {
      ZORB_BINARY, "package", Path("slow.x").string(), "-o", Path("slow.plux").string(), "-T", "1", "-12"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string shown;
  char block[4096];
  for (ssize_t got; (got = ::read(master, block, sizeof block)) > 0;) shown.append(block, static_cast<size_t>(got));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  ASSERT_LT(fs::file_size(Path("slow.plux")), kSize / 4);

  // Frames read "packaging [###.....]  42%  ...".
  std::vector<int> percents;
  for (size_t at = shown.find("packaging ["); at != std::string::npos; at = shown.find("packaging [", at + 1)) {
    const size_t close = shown.find(']', at);
    ASSERT_NE(close, std::string::npos) << shown;
    percents.push_back(std::atoi(shown.c_str() + close + 1));
  }
  ASSERT_GE(percents.size(), 3u) << shown;
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << shown;
  EXPECT_TRUE(std::any_of(percents.begin(), percents.end() - 1, [](int p) { return p >= 40 && p < 100; })) << shown;
  EXPECT_NE(shown.find("slow.plux: "), std::string::npos) << shown;
}

}  // namespace
}  // namespace zorb::cli
