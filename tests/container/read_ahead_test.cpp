// Chunks read ahead on workers give the bytes and the failures, block for
// block, that the reader on one thread gives.
#include "container/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "container/wire.h"
#include "container_bytes.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/thread_start.h"

namespace container::testing {
namespace {

// Bytes of 16 symbols, which deflate halves: damage in the middle of their
// stream shows where it is, not only in the checksum at the end.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>('a' + (x >> 28));
  }
  return b;
}

// A zlib stream made fast: the big chunks need no best compression.
Bytes Deflate(const Bytes& in) {
  uLongf length = compressBound(static_cast<uLong>(in.size()));
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), 1), Z_OK);
  out.resize(length);
  return out;
}

// The container's source without shared reads, so the stored bytes are read
// on the caller's thread.
class PlainSource final : public hostkit::ByteSource {
 public:
  explicit PlainSource(Bytes bytes) : base_(std::move(bytes)) {}
  uint64_t size() const override { return base_.size(); }
  tav::Result Read(uint64_t offset, void* dest, size_t n) override { return base_.Read(offset, dest, n); }

 private:
  hostkit::MemorySource base_;
};

constexpr uint32_t kNull = 0, kZlib = 1;
constexpr uint32_t kBig = kWholeChunkLimit + (1u << 20) + 123;

// The reference container and, from index 10 on, chunks of every size and
// kind, some damaged: what each index holds.
Bytes MixedContainer() {
  Parts p = MakeParts(true);
  Writer data(true);
  data.Raw(p.data);
  uint32_t index = 10;
  const auto add = [&](const Bytes& stored, uint32_t size, uint32_t compressor) {
    p.entries.push_back({index++, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(stored.size()), size,
                         compressor, tav::MakeTag("XMED")});
    data.Raw(stored);
  };
  const auto zlib = [&](const Bytes& b) { add(Deflate(b), static_cast<uint32_t>(b.size()), kZlib); };
  for (uint32_t k = 0; k < 40; ++k) {
    const Bytes b = Noise(k % 5 == 0 ? 1 + k : (k * 37'000) % 700'000 + 1, k);
    if (k % 3 == 0) {
      add(b, static_cast<uint32_t>(b.size()), kNull);
    } else {
      zlib(b);
    }
  }
  zlib(Noise(kBig, 1));
  add(Noise(kBig, 2), kBig, kNull);
  zlib(Noise(3u << 20, 3));  // whole, at the limit's edge of what the budget of a test takes
  // A flipped byte in the middle of a small and of a large stream.
  for (const uint32_t size : {200'000u, kBig}) {
    const Bytes b = Noise(size, 4);
    Bytes z = Deflate(b);
    z[z.size() / 2] ^= 0x40;
    add(z, size, kZlib);
  }
  zlib(Noise(50'000, 5));
  // Recorded sizes one short and one long, of a small and of a large stream.
  for (const uint32_t size : {90'000u, kBig}) {
    const Bytes b = Noise(size, 6);
    add(Deflate(b), size - 1, kZlib);
    add(Deflate(b), size + 1, kZlib);
  }
  // A byte after the stream within its stored size; a stream cut short; a
  // size no stream of its stored bytes reaches.
  Bytes trailing = Deflate(Noise(10'000, 7));
  trailing.push_back(0);
  add(trailing, 10'000, kZlib);
  const Bytes cut = Deflate(Noise(kBig, 8));
  add(Bytes(cut.begin(), cut.begin() + static_cast<long>(cut.size() * 3 / 4)), kBig, kZlib);
  add(Deflate(Noise(100, 9)), 4'000'000, kZlib);
  zlib(Noise(70'000, 10));
  p.data = data.bytes();
  return Assemble(p);
}

// What reading a chunk in steps of `step` bytes gave: each step's result and
// the bytes, up to and with the first failure, then Finish's result.
// Where `index` is in `order`, whose indices are all different.
size_t PositionOf(const std::vector<int32_t>& order, int32_t index) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), index) - order.begin());
}

std::string Trace(ChunkReader* reader, const Status& opened, size_t step) {
  std::string t = "open " + std::to_string(opened.code) + " " + opened.message + "\n";
  if (reader == nullptr) return t;
  Bytes block(step);
  while (reader->position() < reader->size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(step, reader->size() - reader->position()));
    const Status s = reader->Read(block.data(), n);
    t += std::to_string(s.code) + " " + s.message + "\n";
    if (!s) return t;
    t.append(block.begin(), block.begin() + static_cast<long>(n));
  }
  const Status end = reader->Finish();
  return t + "end " + std::to_string(end.code) + " " + end.message + "\n";
}

class ReadAheadTest : public ::testing::TestWithParam<std::tuple<bool, uint64_t>> {
 protected:
  static void SetUpTestSuite() { bytes_ = new Bytes(MixedContainer()); }
  static void TearDownTestSuite() { delete bytes_; }

  Container Open(bool sharedReads) {
    Container c;
    std::shared_ptr<hostkit::ByteSource> source;
    if (sharedReads) {
      source = std::make_shared<hostkit::MemorySource>(*bytes_);
    } else {
      source = std::make_shared<PlainSource>(*bytes_);
    }
    EXPECT_TRUE(Container::Open(source, &c).ok());
    return c;
  }
  // Every chunk of `order` opened by `ahead` and by OpenChunk, read in
  // steps, side by side.
  void ExpectSameAsOneThread(Container& c, ReadAhead& ahead, const std::vector<int32_t>& order, size_t step) {
    for (const int32_t index : order) {
      std::unique_ptr<ChunkReader> one, many;
      Placement whereOne{}, whereMany{};
      const Status openedOne = c.OpenChunk(index, &one, &whereOne);
      const Status openedMany = ahead.Open(index, &many, &whereMany);
      EXPECT_EQ(whereMany, whereOne) << index;
      const std::string expected = Trace(one.get(), openedOne, step);
      const std::string got = Trace(many.get(), openedMany, step);
      EXPECT_TRUE(got == expected) << "chunk " << index << ": " << got.substr(0, 300) << "\nexpected "
                                   << expected.substr(0, 300);
    }
  }

  static Bytes* bytes_;
};

Bytes* ReadAheadTest::bytes_ = nullptr;

TEST_P(ReadAheadTest, GivesTheBytesAndFailuresOfOneThread) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  // The damage of the mixed container is there to be found.
  size_t failures = 0;
  for (const int32_t index : order) {
    std::vector<uint8_t> bytes;
    if (!c.ExpandChunk(index, &bytes)) ++failures;
  }
  EXPECT_EQ(failures, 9u);
  for (const size_t step : {size_t{65'536}, size_t{300'007}}) {
    ReadAhead ahead(c, order, 4, budget);
    ExpectSameAsOneThread(c, ahead, order, step);
  }
}

TEST_P(ReadAheadTest, ChunksPassedOverOrAskedAgainAreReadAsOnOneThread) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  std::vector<int32_t> asked;
  for (size_t i = 0; i < order.size(); i += 3) asked.push_back(order[i]);
  asked.push_back(order[1]);  // behind the ones read: opened on this thread
  asked.push_back(1000);      // not listed
  ReadAhead ahead(c, order, 3, budget);
  ExpectSameAsOneThread(c, ahead, asked, 100'000);
  // An order that names an index twice: its second place is read as on
  // one thread too.
  std::vector<int32_t> twice(order);
  twice.insert(twice.begin() + 5, order[2]);
  ReadAhead again(c, twice, 3, budget);
  ExpectSameAsOneThread(c, again, twice, 100'000);
}

// Readers kept after they were read, as a writer keeps the bytes it has
// not written yet, fill the budget: the chunks after them are still given
// with the bytes and failures of one thread (opened on the caller's thread
// once nothing more fits), and none waits for room only a reader kept here
// could free.
TEST_P(ReadAheadTest, ReadersKeptPastTheBudgetHoldNothingUp) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  std::vector<std::unique_ptr<ChunkReader>> kept;
  {
    ReadAhead ahead(c, order, 4, budget);
    for (const int32_t index : order) {
      std::unique_ptr<ChunkReader> one, many;
      const Status openedOne = c.OpenChunk(index, &one);
      const Status openedMany = ahead.Open(index, &many);
      EXPECT_TRUE(Trace(many.get(), openedMany, 65'536) == Trace(one.get(), openedOne, 65'536)) << "chunk " << index;
      kept.push_back(std::move(many));
    }
  }
  kept.clear();
}

TEST_P(ReadAheadTest, LetsGoOfChunksNotReadToTheirEnd) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  std::unique_ptr<ChunkReader> kept;
  {
    ReadAhead ahead(c, order, 4, budget);
    for (const int32_t index : order) {
      std::unique_ptr<ChunkReader> reader;
      ASSERT_TRUE(ahead.Open(index, &reader).ok());
      uint8_t first = 0;
      if (reader->size() > 0) (void)reader->Read(&first, 1);
      if (reader->size() == kBig && kept == nullptr) {
        kept = std::move(reader);
        break;  // the rest is never asked for
      }
    }
  }
  // A reader kept past its read-ahead reads on as one thread does.
  ASSERT_NE(kept, nullptr);
  std::vector<uint8_t> rest(kept->size() - 1);
  ASSERT_TRUE(kept->Read(rest.data(), rest.size()).ok());
  const Bytes expected = Noise(kBig, 1);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + 1));
}

// Bytes to compare with, given for each chunk, are compared on the worker
// that expands the chunk whole: where they first differ is what a
// comparison on the caller's thread finds. Bytes that cannot be read from
// several threads, and chunks not expanded whole, are not compared; for a
// chunk opened when asked for, they are read ahead instead.
TEST_P(ReadAheadTest, ComparesWholeChunksWithTheBytesGiven) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  // The bytes of the chunks, each changed in one of a few ways.
  std::vector<std::unique_ptr<hostkit::ByteSource>> sources;
  std::vector<const hostkit::ByteSource*> expected;
  std::vector<uint64_t> first;  // where each differs, UINT64_MAX when it may not be compared
  for (size_t i = 0; i < order.size(); ++i) {
    Bytes bytes;
    const bool whole = c.ExpandChunk(order[i], &bytes).ok() && !bytes.empty() && bytes.size() <= kWholeChunkLimit;
    uint64_t at = bytes.size();
    switch (i % 5) {
      case 1:  // a byte differs
        at = bytes.size() / 2;
        if (!bytes.empty()) bytes[at] ^= 1;
        break;
      case 2:  // one byte short
        if (!bytes.empty()) bytes.pop_back();
        at = bytes.size();
        break;
      case 3:  // one byte more
        bytes.push_back(0);
        break;
    }
    if (i % 5 == 4) {
      sources.push_back(std::make_unique<PlainSource>(std::move(bytes)));
    } else {
      sources.push_back(std::make_unique<hostkit::MemorySource>(std::move(bytes)));
    }
    expected.push_back(i % 7 == 6 ? nullptr : sources.back().get());
    first.push_back(whole && i % 5 != 4 && i % 7 != 6 ? at : UINT64_MAX);
  }
  ReadAhead ahead(c, order, 4, budget, [&](int32_t index) { return expected[PositionOf(order, index)]; });
  size_t compared = 0, fetched = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    std::unique_ptr<ChunkReader> reader;
    const Status opened = ahead.Open(order[i], &reader);
    // A chunk not expanded ahead has its bytes to compare with read ahead.
    if (const uint8_t* theirs = ahead.expected(); theirs != nullptr) {
      ++fetched;
      EXPECT_TRUE(i % 5 != 4 && expected[i] != nullptr) << "chunk " << order[i] << " fetched";
      EXPECT_TRUE(reader == nullptr || reader->held() == nullptr) << "chunk " << order[i];
      Bytes bytes(sources[i]->size());
      ASSERT_EQ(sources[i]->Read(0, bytes.data(), bytes.size()), tav::kOk);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), theirs)) << "chunk " << order[i];
    }
    uint64_t at = 0;
    if (!opened || !reader->Compared(&at)) {
      EXPECT_TRUE(reader == nullptr || reader->held() == nullptr || first[i] == UINT64_MAX)
          << "chunk " << order[i] << " expanded whole, but not compared";
      continue;
    }
    ++compared;
    EXPECT_NE(first[i], UINT64_MAX) << "chunk " << order[i] << " compared";
    EXPECT_EQ(at, first[i]) << "chunk " << order[i];
  }
  EXPECT_GT(compared, 10u);
  EXPECT_GT(fetched, 0u);
}

// With no thread to be had, chunks larger than the budget are read as on
// one thread: nothing waits for room only the caller could free.
TEST_P(ReadAheadTest, WithNoThreadToBeHadEveryChunkIsReadAsOnOneThread) {
  const auto [sharedReads, budget] = GetParam();
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  std::vector<std::unique_ptr<hostkit::ByteSource>> sources;
  std::vector<const hostkit::ByteSource*> expected;
  for (const int32_t index : order) {
    Bytes bytes;
    (void)c.ExpandChunk(index, &bytes);
    sources.push_back(std::make_unique<hostkit::MemorySource>(std::move(bytes)));
    expected.push_back(sources.back().get());
  }
  hostkit::FailThreadStarts(true);
  {
    ReadAhead ahead(c, order, 8, budget);
    ExpectSameAsOneThread(c, ahead, order, 300'007);
  }
  {
    // As verify reads: with the bytes to compare with.
    ReadAhead ahead(c, order, 8, budget, [&](int32_t index) { return expected[PositionOf(order, index)]; });
    ExpectSameAsOneThread(c, ahead, order, 300'007);
  }
  hostkit::FailThreadStarts(false);
}

// ThreadSanitizer runs these jobs some fifteen times slower: there the
// sweep keeps to -T 1 and 4, and fails every ninth job in turn.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitized = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitized = false;
#endif

// A shared read or an allocation failing in one job on a worker (every
// third at -T 4, every ninth at 2 and 15, to keep it short; the tight
// budget, where the jobs of long chunks wait for room), at -T 1, 2, 4, 15:
// every chunk still reads as on one thread, its damage included. -T 1 has
// no worker, so no job to fail.
TEST_P(ReadAheadTest, AFaultOnAWorkerChangesNothingTheReaderSees) {
  const auto [sharedReads, budget] = GetParam();
  if (budget == kReadAheadBudget) GTEST_SKIP() << "the tight budget has the same jobs and more waits";
  Container c = Open(sharedReads);
  const std::vector<int32_t> order = c.ReadOrder();
  for (const unsigned threads : {1u, 2u, 4u, 15u}) {
    if (kThreadSanitized && threads != 1 && threads != 4) continue;
    SCOPED_TRACE("-T " + std::to_string(threads));
    hostkit::WorkerFaults::Clear();
    {
      ReadAhead ahead(c, order, threads, budget);
      ExpectSameAsOneThread(c, ahead, order, 300'007);
    }
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    if (threads == 1) {
      EXPECT_EQ(jobs, 0u);
      continue;
    }
    ASSERT_GT(jobs, 3u);
    uint64_t injected = 0;
    const uint64_t stride = threads == 4 && !kThreadSanitized ? 3 : 9;
    for (const hostkit::FaultKind kind : {hostkit::FaultKind::kFileRead, hostkit::FaultKind::kBlockAlloc}) {
      for (uint64_t job = 1; job <= jobs; job += stride) {
        SCOPED_TRACE(std::string(hostkit::FaultKindName(kind)) + " failing in job " + std::to_string(job));
        hostkit::WorkerFaults::Clear();
        hostkit::WorkerFaults::FailAt(kind, job, 1 + job % 2);
        {
          ReadAhead ahead(c, order, threads, budget);
          ExpectSameAsOneThread(c, ahead, order, 300'007);
          // A job that failed, before or within its run, gave back what its
          // chunks counted: a budget left short would open the rest here.
          EXPECT_EQ(ahead.inFlight(), 0u);
        }
        injected += hostkit::WorkerFaults::Injected();
      }
    }
    EXPECT_GT(injected, 0u) << "the faults must hit";
  }
  hostkit::WorkerFaults::Clear();
}

INSTANTIATE_TEST_SUITE_P(Sources, ReadAheadTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(kReadAheadBudget, uint64_t{1} << 20)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "SharedReads" : "ReadsOnTheCaller") +
                                  (std::get<1>(info.param) == kReadAheadBudget ? "" : "TightBudget");
                         });

}  // namespace
}  // namespace container::testing
