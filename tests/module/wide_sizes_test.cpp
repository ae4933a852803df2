// Runs over a movie access that claims more than any test could hold: chunk
// indices and sizes past what 32-bit arithmetic survives. The streams it hands
// out are small; what is checked is what the module computes from the claims
// before it reads anything.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "container/container.h"
#include "hostkit/files/file_stream.h"
#include "module_fixture.h"

namespace zorb::test {
namespace {

constexpr Tag kTagScoreOrder = MakeTag("Sord");
constexpr Tag kTagMadeUp = MakeTag("ZZZZ");  // no table knows it: an "other" chunk

struct ClaimedChunk {
  int32_t index;
  Tag tag;
  uint32_t claimedSize;  // what GetChunkInfo and OpenChunk report
  uint32_t actualSize;   // the bytes its stream holds
};

// Enumerates `chunks` (index 1 first, which holds the two version words) and
// hands out zero-filled streams of their actual sizes.
class ClaimingMovieAccess final : public hostkit::Object<HostMovieAccess> {
 public:
  ClaimingMovieAccess(hostkit::Host& host, std::vector<ClaimedChunk> chunks)
      : Object(host.accounting()), host_(host), chunks_(std::move(chunks)) {}

  Result GetProperty(int32_t code, HostMovie*, HostCastLib*, const void*, void* out, uint32_t size) override {
    if ((code != kPropByteOrder && code != kPropMovieFileId) || size < 4) return kErrNotFound;
    const int32_t value = code == kPropMovieFileId ? 1 : 0;
    std::memcpy(out, &value, 4);
    return kOk;
  }
  Result GetChunkInfo(int32_t, int32_t index, Tag* tag, uint32_t* size, int32_t* next) override {
    if (index == -1) {
      if (next != nullptr) *next = chunks_.front().index;
      return kOk;
    }
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].index != index) continue;
      if (tag != nullptr) *tag = chunks_[i].tag;
      if (size != nullptr) *size = chunks_[i].claimedSize;
      if (next != nullptr) *next = i + 1 < chunks_.size() ? chunks_[i + 1].index : -1;
      return kOk;
    }
    return kErrNotFound;
  }
  Result OpenChunk(int32_t, int32_t index, void*, ITavStream** stream, Tag* tag, uint32_t* size) override {
    *stream = nullptr;
    for (const ClaimedChunk& c : chunks_) {
      if (c.index != index) continue;
      const std::vector<uint8_t> bytes(c.actualSize, 0);
      *stream = hostkit::ByteStream::New(host_.accounting(), host_.faults(), bytes);
      if (tag != nullptr) *tag = c.tag;
      if (size != nullptr) *size = c.claimedSize;
      return kOk;
    }
    return kErrNotFound;
  }
  Result WriteMemberRecord(HostMovie*, HostCastLib*, const MemberRef*, ITavStream*) override { return kErrNotFound; }
  Result OpenSoundChunk(HostMovie*, const MemberRef*, int32_t, ITavStream** s, Tag*, uint32_t*) override {
    *s = nullptr;
    return kErrNotFound;
  }
  Result OpenMovieReader(int32_t, MovieReader* reader) override {
    *reader = 1;
    return kOk;
  }
  Result CloseMovieReader(MovieReader* reader) override {
    *reader = 0;
    return kOk;
  }
  Result RetagMemberChunk(MovieReader, int32_t, int32_t, Tag, Tag) override { return kErrNotFound; }
  Result WriteKeyTable(MovieReader, uint8_t, uint32_t, void*, uint32_t*) override { return kErrNotFound; }

 private:
  hostkit::Host& host_;
  std::vector<ClaimedChunk> chunks_;
};

// A movie that answers only its version, all a run asks of it here.
class VersionOnlyMovie final : public hostkit::Object<HostMovie> {
 public:
  explicit VersionOnlyMovie(hostkit::Host& host) : Object(host.accounting()), host_(host) {}
  Result GetProp(TavSymbol symbol, TavValue* value) override {
    if (symbol != host_.Symbol("version")) return kErrNotFound;
    *value = host_.MakeInteger(1951);
    return kOk;
  }
  Result GetMember(const MemberRef&, HostMember** out) override {
    *out = nullptr;
    return kErrNotFound;
  }

 private:
  hostkit::Host& host_;
};

struct Report {
  int32_t done;
  int32_t total;
};
std::vector<Report> reports;

int32_t Record(int32_t done, int32_t total) {
  reports.push_back({done, total});
  return 0;
}

class ClaimedSizesTest : public ModuleTest {
 protected:
  // Compresses a movie of `chunks` into memory; the versions chunk 1 comes
  // first, the score order (required of a movie run) last.
  Result Compress(std::vector<ClaimedChunk> chunks) {
    Ref<hostkit::ByteStream> output(hostkit::ByteStream::New(host().accounting(), host().faults()));
    EXPECT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    return CompressInto(std::move(chunks), output.get());
  }
  // The same into `output`, open and positioned where the container begins.
  Result CompressInto(std::vector<ClaimedChunk> chunks, ITavStream* output) {
    chunks.insert(chunks.begin(), ClaimedChunk{1, MakeTag("imap"), 12, 12});
    auto* access = new ClaimingMovieAccess(host(), std::move(chunks));
    host().ProvideService(kIID_HostMovieAccess, access);
    access->Release();
    Ref<FileCompressTable> compress = NewCompressor();
    Ref<VersionOnlyMovie> movie(new VersionOnlyMovie(host()));
    reports.clear();
    return compress->CompressMovie(movie.get(), output, Record);
  }
};

// Sizes handed to 32-bit allocations are computed wide: a claim that does not
// fit is refused before anything is allocated or written past.
TEST_F(ClaimedSizesTest, TablesThatCannotBeAllocatedAreRefused) {
  const struct {
    const char* what;
    std::vector<ClaimedChunk> chunks;
  } cases[] = {
      // 214,748,366 map entries of 20 bytes are more than 4 GiB.
      {"last index 214748365", {{2, kTagScoreOrder, 20, 20}, {214748365, kTagMadeUp, 16, 16}}},
      // One index more than a signed 32-bit count holds.
      {"last index 2^31 - 1", {{2, kTagScoreOrder, 20, 20}, {INT32_MAX, kTagMadeUp, 16, 16}}},
      // 2^29 score order entries of 8 bytes are 4 GiB.
      {"score order of 2^31 + 20 bytes", {{2, kTagScoreOrder, 0x80000014u, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Compress(c.chunks), kErrOutOfMemory);
    EXPECT_EQ(host().LeakReport(), "");
  }
}

// Progress counts bytes of source chunks; past 2 GiB both counts are scaled
// alike, so the caller always sees 0 <= done <= total with the right ratio.
TEST_F(ClaimedSizesTest, ProgressStaysRightPast2GiB) {
  const uint32_t kBig = 0xC0000000u;  // 3 GiB each
  ASSERT_EQ(Compress({{2, kTagScoreOrder, 20, 20}, {3, kTagMadeUp, kBig, 16}, {4, kTagMadeUp, 1000, 16}}), kOk);
  ASSERT_GT(reports.size(), 3u);
  const int64_t total = int64_t{kBig} + 1000;
  const int64_t claimed = total + total / 20 + 20 + 5;  // the chunks, a twentieth more, and the header chunk
  for (size_t i = 3; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].total, 0);
    EXPECT_GE(reports[i].done, 0);
    EXPECT_LE(reports[i].done, reports[i].total);
    EXPECT_EQ(reports[i].total, reports[3].total);
  }
  // The scale is the smallest power of two that brings the total below 2^31.
  int shift = 0;
  while ((claimed >> shift) > INT32_MAX) ++shift;
  EXPECT_EQ(reports.back().total, static_cast<int32_t>(claimed >> shift));
  const int64_t done = (claimed / 256) * 10 + 25 + total;
  EXPECT_EQ(reports.back().done, static_cast<int32_t>(done >> shift));
}

// A container may begin anywhere the 32-bit positions reach: past 2 GiB its
// header end is beyond what one signed seek takes. The file is sparse, so
// the gigabytes in front of the container cost nothing.
TEST_F(ClaimedSizesTest, AContainerMayStartPast2GiB) {
  const std::string path = ::testing::TempDir() + "claimed_sizes_" + std::to_string(::getpid()) + ".zorb";
  const struct {
    uint64_t start;
    Result expected;
  } cases[] = {
      {0x7FFFF000u, kOk},              // the header ends past 2 GiB
      {0x80000008u, kOk},              // the container itself starts past it
      {0xFFFFF000u, kErrOutOfMemory},  // no room for the header below 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    std::remove(path.c_str());
    {
      Ref<hostkit::FileStream> output(hostkit::FileStream::New(host().accounting(), host().faults(), path));
      ASSERT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
      ASSERT_EQ(output->SetSize(static_cast<uint32_t>(c.start)), kOk);
      ASSERT_EQ(output->SetPosition(static_cast<uint32_t>(c.start)), kOk);
      EXPECT_EQ(CompressInto({{2, kTagScoreOrder, 20, 20}, {3, kTagMadeUp, 16, 16}}, output.get()), c.expected);
    }
    if (c.expected != kOk) continue;
    // The container is all that follows the start, and it reads back whole.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fseeko(f, static_cast<off_t>(c.start), SEEK_SET), 0);
    std::vector<uint8_t> bytes;
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "XFIR");
    container::Container reader;
    EXPECT_TRUE(container::Container::OpenBytes(bytes, &reader).ok());
    EXPECT_EQ(host().LeakReport(), "");
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zorb::test
