// The data area's limit: the chunk map holds offsets in it as signed 32-bit
// numbers, so the run fails with kErrDataAreaFull before a chunk starts or
// ends past 2 GiB - 1 of it. A typed compressor moves the output forward to
// the limit, so the gigabytes in front of it are a hole in a sparse file and
// cost nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "e2e_fixture.h"
#include "hostkit/files/file_stream.h"
#include "module/run/run_state.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MovieBuilder;

constexpr Tag kTagGap = MakeTag("QQQQ");
constexpr uint32_t kChunkSize = 16;

// What the typed compressor does with the first chunk it is given; every
// later one it writes in place.
struct Gap {
  int64_t endInDataArea;       // where the first chunk's bytes are to end, from the data area's start
  bool write = true;           // false: move there and write nothing
  Result onFailedWrite = kOk;  // kOk: report the stream's failure as it came
};
struct GapPlan {
  Gap gap;
  uint32_t headerEnd = 0;  // the data area's start, read from the run as it goes
  int begun = 0;
  std::vector<Result> writes;  // the result of each Write it made
};

// Stores its input unchanged, the first chunk after a gap.
class GapCompressor final : public hostkit::Object<ITavTypedCompressor> {
 public:
  GapCompressor(hostkit::Accounting& a, GapPlan* plan) : Object(a), plan_(plan) {}

  Result Begin(ITavStream* in, Tag, ITavStream* out) override {
    const bool first = plan_->begun++ == 0;
    uint8_t bytes[kChunkSize] = {};
    uint32_t got = 0;
    if (const Result r = in->Read(bytes, sizeof bytes, &got); r != kOk) return r;
    if (first) {
      // Positions are 32-bit: an end past 4 GiB is reached by a write that
      // starts just before it.
      const int64_t end = int64_t{plan_->headerEnd} + plan_->gap.endInDataArea;
      const int64_t at = plan_->gap.write ? std::min<int64_t>(end - got, int64_t{UINT32_MAX} - got / 2) : end;
      if (const Result r = out->SetPosition(static_cast<uint32_t>(at)); r != kOk) return r;
      if (!plan_->gap.write) return kErrCompressDone;
    }
    const Result r = out->Write(bytes, got, nullptr);
    plan_->writes.push_back(r);
    if (r != kOk && plan_->gap.onFailedWrite != kOk) return plan_->gap.onFailedWrite;
    return r == kOk ? kErrCompressDone : r;
  }
  Result Continue(ITavStream*, ITavStream*) override { return kErrCompressDone; }
  Result Finish(ITavStream*, ITavStream*, TavId* id, uint32_t*) override {
    *id = TavId{0x51515152, 3, 3, {3}};
    return kOk;
  }
  Result Abort() override { return kOk; }
  Result GetCompressorName(const TavId&, char* name) override {
    std::strcpy(name, "gap");
    return kOk;
  }

 private:
  GapPlan* plan_;
};

class DataAreaLimitTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    path_ = ::testing::TempDir() + "data_area_limit_" + std::to_string(::getpid()) + ".zorb";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    E2ETest::TearDown();
  }

  // Registers the gap compressor for "QQQQ", ahead of every general one.
  void AddGapCompressor(GapPlan* plan) {
    const TavId clsid{0x51515152, 2, 2, {2}};
    host().RegisterClass(clsid, [this, plan](const TavId& iid, void** out) {
      auto* c = new GapCompressor(host().accounting(), plan);
      const Result r = c->QueryInterface(iid, out);
      c->Release();
      return r;
    });
    HostAttributes* entry = nullptr;
    ASSERT_EQ(host().registry()->AddEntry(nullptr, clsid, kIID_ITavTypedCompressor, &entry), kOk);
    const int32_t level = 9, speed = 1;
    // One 16-byte entry, the tag in its last word, in the machine's order.
    std::vector<uint8_t> types(12, 0);
    types.resize(16);
    std::memcpy(types.data() + 12, &kTagGap, 4);
    entry->SetValue(kAttrInteger, &level, 4, "CompressLevel");
    entry->SetValue(kAttrInteger, &speed, 4, "Speed");
    entry->SetValue(kAttrString, "gap", 0, "Name");
    entry->SetValue(kAttrBytes, types.data(), static_cast<uint32_t>(types.size()), "PlenkTypes");
  }

  // Compresses the opened movie into the sparse file; the compressor learns
  // where the data area starts from the run as its first chunk arrives.
  Result CompressToFile(GapPlan* plan) {
    Ref<TavObject> block;
    EXPECT_EQ(tav::QueryInterfaceOf(compress_, block.put()), kOk);
    RunState& s = StateOf(block.get());
    Ref<hostkit::FileStream> output(hostkit::FileStream::New(host().accounting(), host().faults(), path_));
    EXPECT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
    progress_ = &s;
    planFor_ = plan;
    return compress_->CompressMovie(movie_.get(), output.get(), [](int32_t, int32_t) {
      // The first progress report after the reservation knows the data area's start.
      if (planFor_ != nullptr && planFor_->headerEnd == 0) planFor_->headerEnd = progress_->headerEnd;
      return 0;
    });
  }

  std::string path_;
  static inline RunState* progress_ = nullptr;
  static inline GapPlan* planFor_ = nullptr;
};

TEST_F(DataAreaLimitTest, AChunkPastTheMapsSignedOffsetsFailsTheRun) {
  const struct {
    const char* what;
    Gap gap;
    Result expected;
    std::vector<Result> writes;  // the compressor's writes, in order
    int chunks = 2;              // "QQQQ" chunks in the movie
  } cases[] = {
      // Ends on the last byte the map can address: the next chunk starts
      // there and cannot end within it.
      {"the first chunk ends at 2 GiB - 1", {INT32_MAX}, kErrDataAreaFull, {kOk, kErrDataAreaFull}},
      {"the first chunk ends at 2 GiB", {int64_t{INT32_MAX} + 1}, kErrDataAreaFull, {kErrDataAreaFull}},
      {"the first chunk would end past 4 GiB", {int64_t{UINT32_MAX} + 8}, kErrDataAreaFull, {kErrDataAreaFull}},
      // A compressor that moves past the limit without writing there, in the
      // last chunk, so that no chunk after it would start there.
      {"the only chunk moves to 2 GiB", {int64_t{INT32_MAX} + 1, false}, kErrDataAreaFull, {}, 1},
      // One that reports the refused write under its own code.
      {"the compressor says it ran out of memory",
       {int64_t{INT32_MAX} + 1, true, kErrOutOfMemory},
       kErrDataAreaFull,
       {kErrDataAreaFull}},
  };
  for (const ByteOrder order : {ByteOrder::kBig, ByteOrder::kLittle}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (order == ByteOrder::kBig ? ", big-endian" : ", little-endian"));
      TearDown();
      SetUp();
      GapPlan plan;
      plan.gap = c.gap;
      AddGapCompressor(&plan);
      MovieBuilder b(order);
      b.SetScoreOrder({});
      for (int i = 0; i < c.chunks; ++i) b.AddChunk("QQQQ", Noise(kChunkSize, i));
      Open(b.Build());
      EXPECT_EQ(CompressToFile(&plan), c.expected);
      EXPECT_NE(plan.headerEnd, 0u);
      EXPECT_EQ(plan.writes, c.writes);
      // Nothing past the limit reached the file.
      std::FILE* f = std::fopen(path_.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(::fseeko(f, 0, SEEK_END), 0);
      EXPECT_LE(::ftello(f), off_t{plan.headerEnd} + INT32_MAX);
      std::fclose(f);
      planFor_ = nullptr;
    }
  }
}

}  // namespace
}  // namespace zorb::e2e
