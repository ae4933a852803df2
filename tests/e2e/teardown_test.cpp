// The order in which a run gives back what it held: a host may rely on it
// (a movie access service that still needs its source, say), so it is the
// same for a whole run, a refused one and a package.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e_fixture.h"
#include "hostkit/files/host_file.h"
#include "hostkit/media/media_format.h"
#include "hostkit/release_log.h"

namespace zorb::e2e {
namespace {

using hostkit::MemberType;
using hostkit::MovieBuilder;
using Names = std::vector<std::string>;

class TeardownTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    output_ = Ref<hostkit::ByteStream>(hostkit::ByteStream::New(host().accounting(), host().faults()));
    hostkit::InstallMovieAccess(host());
    log_ = std::make_unique<hostkit::ReleaseLog>();  // a new host may reuse the last one's addresses
    log_->Watch(host().handles(), "handles");
    log_->Watch(host().values(), "values");
    log_->Watch(output_.get(), "output");
    for (const auto& [iid, name] : {std::pair{kIID_HostMovieAccess, "movieAccess"},
                                    {kIID_RequiredService1, "requiredService1"},
                                    {kIID_RequiredService2, "requiredService2"},
                                    {kIID_HostProgressMonitor, "progressMonitor"}}) {
      Ref<ITavUnknown> service;
      ASSERT_EQ(host().QueryService(iid, reinterpret_cast<void**>(service.put())), kOk) << name;
      log_->Watch(service.get(), name);
    }
    // The run creates its format registry: each one made is watched.
    host().RegisterClass(kCLSID_MediaFormat, [this](const TavId& iid, void** out) {
      const Ref<hostkit::MediaFormat> object(new hostkit::MediaFormat(host()));
      log_->Watch(static_cast<HostFormatRegistry*>(object.get()), "formatRegistry");
      return object->QueryInterface(iid, out);
    });
  }
  void TearDown() override {
    output_.Reset();
    E2ETest::TearDown();
  }

  // A movie with a member in its score order, opened with its cast library
  // when `castLib` is not 0; both are watched.
  void OpenMovie(int32_t version, int32_t castLib) {
    MovieBuilder b;
    b.SetVersion(version);
    const int32_t lib = b.AddCastLib("L", version);
    const MemberRef m = b.AddMember(lib, MemberType::kText);
    b.AddMemberChunk(m, "STXT", Noise(40, 1));
    b.SetScoreOrder({m});
    Open(b.Build(), castLib);
    log_->Watch(movie_.get(), "source");
    if (castLib_) log_->Watch(castLib_.get(), "castLib");
  }

  // The releases of watched objects in `run`'s last calls, as many as
  // `expected` names: the ones its teardown made.
  Names LastReleases(const std::function<Result()>& run, Result expected, size_t count) {
    Result r;
    {
      const hostkit::ReleaseLog::Scope logging(host().accounting(), *log_);
      r = run();
    }
    EXPECT_EQ(r, expected);
    const Names all = log_->Releases();
    return all.size() < count ? all : Names(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
  }

  Ref<hostkit::ByteStream> output_;
  std::unique_ptr<hostkit::ReleaseLog> log_;
};

TEST_F(TeardownTest, AMovieRunGivesBackInOneOrderWhateverItsEnd) {
  const Names movieRun = {"handles",          "values",         "requiredService2", "source",         "movieAccess",
                          "requiredService1", "formatRegistry", "output",           "progressMonitor"};
  Names castRun = movieRun;
  castRun.insert(castRun.begin() + 4, "castLib");
  const struct {
    const char* what;
    int32_t version, castLib;
    bool withoutService;
    Result expected;
    Names releases;
  } cases[] = {
      {"a whole run", 2000, 0, false, kOk, movieRun},
      {"a cast library's run", 2000, 1, false, kOk, castRun},
      {"a source too old", 1950, 0, false, kErrSourceTooOld, movieRun},
      // The setup ends before the caller's objects are taken: the services
      // it did get go back in their places.
      {"a service missing",
       2000,
       0,
       true,
       kErrBadParameter,
       {"handles", "values", "requiredService2", "movieAccess", "formatRegistry", "progressMonitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    OpenMovie(c.version, c.castLib);
    if (c.withoutService) host().WithdrawService(kIID_RequiredService1);
    const auto run = [&] {
      return castLib_ ? compress_->CompressCast(movie_.get(), castLib_.get(), output_.get(), nullptr)
                      : compress_->CompressMovie(movie_.get(), output_.get(), nullptr);
    };
    EXPECT_EQ(LastReleases(run, c.expected, c.releases.size()), c.releases);
  }
}

TEST_F(TeardownTest, APackageGivesBackItsInputsAfterTheOutput) {
  const std::filesystem::path dir = ::testing::TempDir() + "teardown_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "one.bin") << "the first input";
  std::ofstream(dir / "two.bin") << "the second input";
  {
    Ref<HostFile> one(hostkit::PathFile::New(host().accounting(), host().faults(), (dir / "one.bin").string()));
    Ref<HostFile> two(hostkit::PathFile::New(host().accounting(), host().faults(), (dir / "two.bin").string()));
    log_->Watch(one.get(), "packageInput1");
    log_->Watch(two.get(), "packageInput2");
    ASSERT_EQ(output_->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    const Names expected = {"handles",        "values", "requiredService2", "movieAccess",   "requiredService1",
                            "formatRegistry", "output", "packageInput1",    "packageInput2", "progressMonitor"};
    EXPECT_EQ(
        LastReleases([&] { return compress_->PackagePluxFile(one.get(), output_.get(), nullptr, two.get(), nullptr); },
                     kOk, expected.size()),
        expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorb::e2e
