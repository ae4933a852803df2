// The readers under failing input: a container and a package read through a
// source whose Nth read fails (once, or from then on), as a disk or a
// network file system may. Every read that fails must surface as a failure
// of what was asked; none may be taken for data or for the end of it.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "container/container.h"
#include "container/package.h"
#include "container/verify.h"
#include "e2e_fixture.h"
#include "hostkit/files/host_file.h"
#include "hostkit/movie/movie_builder.h"

namespace zorb::e2e {
namespace {

using hostkit::FaultKind;

// Bytes in memory whose reads count as file reads of the host's fault plan.
class FaultingSource final : public hostkit::ByteSource {
 public:
  FaultingSource(Bytes bytes, hostkit::FaultPlan& faults) : inner_(std::move(bytes)), faults_(faults) {}
  uint64_t size() const override { return inner_.size(); }
  Result Read(uint64_t offset, void* dest, size_t n) override {
    if (faults_.ShouldFail(FaultKind::kFileRead)) return kErrFileIo;
    return inner_.Read(offset, dest, n);
  }
  std::string lastError() const override { return "injected read failure"; }

 private:
  hostkit::MemorySource inner_;
  hostkit::FaultPlan& faults_;
};

// Runs `read` once for every read that can fail, once and from then on,
// until a run injects nothing. A run that met a failing read must fail;
// the clean run must succeed. Returns the points swept.
int SweepReads(hostkit::FaultPlan& faults, const std::function<container::Status()>& read) {
  int swept = 0;
  for (bool persistent : {false, true}) {
    for (uint64_t n = 1;; ++n) {
      faults.Clear();
      faults.FailAt(FaultKind::kFileRead, n, persistent);
      const container::Status s = read();
      const bool injected = faults.Injected() > 0;
      faults.Clear();
      if (!injected) {
        EXPECT_TRUE(s.ok()) << "the clean run: " << s.message;
        break;
      }
      ++swept;
      EXPECT_FALSE(s.ok()) << "read " << n << (persistent ? " on" : "") << " failed, yet the run succeeded";
    }
  }
  return swept;
}

std::shared_ptr<const hostkit::Movie> SmallMovie() {
  hostkit::MovieBuilder b(hostkit::ByteOrder::kLittle);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const MemberRef picture =
      b.AddMember(lib, hostkit::MemberType::kBitmap, {{"width", 40}, {"height", 30}, {"depth", 8}});
  b.AddMemberChunk(picture, "BITD", Noise(40 * 30, 1));
  const MemberRef text = b.AddMember(lib, hostkit::MemberType::kText);
  b.AddMemberChunk(text, "STXT", Noise(3000, 2));
  b.AddChunk("ZZZZ", Noise(70000, 3));  // larger than one inflate block
  b.AddChunk("QQQQ", Bytes{});
  b.SetScoreOrder({text, picture});
  return b.Build();
}

TEST_F(E2ETest, EveryFailingReadOfAContainerFailsTheRead) {
  Open(SmallMovie());
  Bytes bytes;
  ASSERT_EQ(Compress(&bytes), kOk);
  const auto model = model_;
  const int swept = SweepReads(host().faults(), [&] {
    container::Container c;
    if (const container::Status s =
            container::Container::Open(std::make_shared<FaultingSource>(bytes, host().faults()), &c);
        !s.ok()) {
      return s;
    }
    // Every chunk expanded, then the whole container verified: what inspect,
    // expand and verify read.
    for (const container::MapEntry& e : c.entries()) {
      Bytes chunk;
      if (const container::Status s = c.ExpandChunk(e.index, &chunk); !s.ok()) return s;
    }
    container::VerifyReport report;
    const container::Status s = container::Verify(c, *model, container::VerifyOptions{}, &report);
    if (s.ok() && !report.Problems().empty()) return container::Status{kErrBadData, report.Problems().front()};
    return s;
  });
  RecordProperty("swept", swept);
  EXPECT_GT(swept, 10);
}

TEST_F(E2ETest, EveryFailingReadOfAPackageFailsTheRead) {
  Open(SmallMovie());  // a run needs the movie access service, packages too
  const auto dir = std::filesystem::temp_directory_path() / ("zorb-read-sweep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Bytes first = Noise(90000, 4);
  const Bytes second = Noise(500, 5);
  std::ofstream(dir / "first.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(first.data()), std::streamsize(first.size()));
  std::ofstream(dir / "second.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(second.data()), std::streamsize(second.size()));
  Ref<HostFile> file1(hostkit::PathFile::New(host().accounting(), host().faults(), (dir / "first.bin").string()));
  Ref<HostFile> file2(hostkit::PathFile::New(host().accounting(), host().faults(), (dir / "second.bin").string()));
  Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
  ASSERT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
  const uint8_t tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(compress_->PackagePluxFile(file1.get(), output.get(), nullptr, file2.get(), tag), kOk);
  const Bytes bytes = output->data();
  std::filesystem::remove_all(dir);

  const int swept = SweepReads(host().faults(), [&] {
    container::Package p;
    if (const container::Status s =
            container::Package::Open(std::make_shared<FaultingSource>(bytes, host().faults()), &p);
        !s.ok()) {
      return s;
    }
    for (int which : {1, 2}) {
      Bytes input;
      if (const container::Status s = p.ExpandInput(which, &input); !s.ok()) return s;
      if (input != (which == 1 ? first : second)) return container::Status{kErrBadData, "an input came back changed"};
    }
    return container::Status::Ok();
  });
  RecordProperty("swept", swept);
  EXPECT_GT(swept, 2);
}

}  // namespace
}  // namespace zorb::e2e
