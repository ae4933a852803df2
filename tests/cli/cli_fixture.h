// zorb run as a child process in a folder of its own, for the command-line
// suites: its exit code and what it printed, and movie files written to
// that folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/movie/movie_file.h"
#include "support/files.h"

namespace zorb::cli {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

struct Outcome {
  int code = -1;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorb-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs zorb with `args` (no shell), standard output and error to files.
  Outcome Zorb(std::vector<std::string> args) { return ZorbWithin(0, std::move(args)); }
  // The same in an address space of `bytes` (0: as much as there is), so a
  // run that takes more memory than that fails. The sanitizers reserve vast
  // address ranges of their own, so under them the limit is not set.
  Outcome ZorbWithin(rlim_t bytes, std::vector<std::string> args) {
    const pid_t pid = Spawn(args, bytes);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Finish(status);
  }
  pid_t Spawn(std::vector<std::string> args, rlim_t addressSpace = 0) {
    args.insert(args.begin(), ZORB_BINARY);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (addressSpace != 0 && !kSanitized) {
        const rlimit limit{addressSpace, addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen(Path("stdout").c_str(), "w", stdout);
      std::freopen(Path("stderr").c_str(), "w", stderr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  Outcome Finish(int status) {
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = test::ReadText(Path("stdout"));
    o.err = test::ReadText(Path("stderr"));
    return o;
  }

  // A movie file with two cast libraries and a score order.
  std::string WriteMovie(const std::string& name, hostkit::ByteOrder order = hostkit::ByteOrder::kBig) {
    hostkit::MovieBuilder b(order);
    const int32_t one = b.AddCastLib("Internal", 2000);
    const int32_t two = b.AddCastLib("Extra", 2000);
    const auto text = b.AddMember(one, hostkit::MemberType::kText);
    b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
    const auto sound = b.AddMember(one, hostkit::MemberType::kSound);
    b.AddMemberChunk(sound, "snd ", Bytes(5000, 7));
    const auto other = b.AddMember(two, hostkit::MemberType::kOther);
    b.AddMemberChunk(other, "XMED", Bytes(20000, 9));
    b.SetScoreOrder({other, text, sound});
    return Write(b, name);
  }
  // A movie of `members` members of 1 MiB each that compresses slowly
  // enough to be interrupted: compressible (random bytes are stored at
  // once), to be run at the densest level on one thread.
  std::string SlowMovie(const std::string& name, uint32_t members) {
    hostkit::MovieBuilder b;
    const int32_t lib = b.AddCastLib("L", 2000);
    std::vector<tav::MemberRef> order;
    for (uint32_t i = 0; i < members; ++i) {
      const auto m = b.AddMember(lib, hostkit::MemberType::kOther);
      b.AddMemberChunk(
          m, "XMED", std::make_shared<hostkit::GeneratedSource>(1u << 20, [i](uint32_t at, uint8_t* dest, uint32_t n) {
            for (uint32_t k = 0; k < n; ++k) {
              dest[k] = static_cast<uint8_t>('a' + hostkit::GeneratedSource::PatternByte(i, (at + k) / 3) % 16);
            }
          }));
      order.push_back(m);
    }
    b.SetScoreOrder(order);
    return Write(b, name);
  }
  std::string Write(const hostkit::MovieBuilder& b, const std::string& name) {
    std::string error;
    auto movie = b.Build(&error);
    EXPECT_NE(movie, nullptr) << error;
    EXPECT_EQ(hostkit::WriteMovieFile(*movie, Path(name).string(), &error), tav::kOk) << error;
    return Path(name).string();
  }

  fs::path dir_;
};

}  // namespace zorb::cli
