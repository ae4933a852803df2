// The compress-ahead engine: pieces come back in the plan's order as the
// piece codec makes them, a piece skipped over is gone, and nothing is
// handed out before the plan is closed or for a source not in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/memory/accounting.h"
#include "hostkit/threads/thread_start.h"

namespace {

using hostkit::kStretchSize;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<hostkit::MemorySource> Source(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("abcdefgh"[random() % 8] + (i % 64 == 0 ? 1 : 0));
  return std::make_shared<hostkit::MemorySource>(std::move(b));
}

// What the caller would write: a whole piece, or the stretches in order.
Bytes Taken(hostkit::CompressAhead::Piece& piece) {
  Bytes out;
  for (size_t i = 0; i < piece.stretches(); ++i) {
    hostkit::Stretch s;
    EXPECT_TRUE(piece.Take(i, &s)) << "stretch " << i;
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

Bytes Expected(const hostkit::MemorySource& source, int level = 6) {
  const Bytes& data = source.bytes();
  Bytes out;
  if (data.size() <= kStretchSize) {
    hostkit::CompressWhole(data.data(), data.size(), level, &out);
    return out;
  }
  for (size_t at = 0; at < data.size(); at += kStretchSize) {
    const size_t n = std::min(kStretchSize, data.size() - at);
    hostkit::Stretch s;
    hostkit::CompressStretch(data.data() + at, n, level, at + n == data.size(), &s);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

TEST(CompressAhead, PiecesComeBackInPlanOrderAndSkippedOnesAreGone) {
  hostkit::Pipeline pool(3);
  std::atomic<int> cancel{0};
  hostkit::CompressAhead ahead(pool, 6, cancel);
  const auto a = Source(1000, 1);
  const auto b = Source(2 * kStretchSize + 10, 2);  // three stretches
  const auto c = Source(5000, 3);
  const auto d = Source(300, 4);
  const auto stranger = Source(100, 5);
  hostkit::CompressAhead::Piece piece;

  ahead.Open();
  ahead.Append(c.get());
  ahead.Append(d.get());
  EXPECT_FALSE(ahead.Find(c.get(), &piece)) << "nothing is handed out before the plan is closed";
  ahead.Close({a.get(), b.get()});

  ASSERT_TRUE(ahead.Find(a.get(), &piece));
  EXPECT_TRUE(piece.whole());
  EXPECT_EQ(Taken(piece), Expected(*a));
  ASSERT_TRUE(ahead.Find(b.get(), &piece));
  EXPECT_FALSE(piece.whole());
  EXPECT_EQ(piece.stretches(), 3u);
  EXPECT_EQ(Taken(piece), Expected(*b));
  // Skipping c drops it.
  ASSERT_TRUE(ahead.Find(d.get(), &piece));
  EXPECT_EQ(Taken(piece), Expected(*d));
  EXPECT_FALSE(ahead.Find(c.get(), &piece));
  EXPECT_FALSE(ahead.Find(a.get(), &piece)) << "taken already";
  EXPECT_FALSE(ahead.Find(stranger.get(), &piece));

  // A new plan starts afresh.
  ahead.Open();
  ahead.Close({a.get()});
  ASSERT_TRUE(ahead.Find(a.get(), &piece));
  EXPECT_EQ(Taken(piece), Expected(*a));
}

TEST(CompressAhead, ABudgetsWorthOfPiecesStillComesBackWhole) {
  // More than the budget holds, so later pieces are queued only as earlier
  // ones are taken.
  hostkit::Pipeline pool(4);
  std::atomic<int> cancel{0};
  hostkit::CompressAhead ahead(pool, 1, cancel);
  std::vector<std::shared_ptr<hostkit::MemorySource>> sources;
  std::vector<const hostkit::ByteSource*> order;
  for (uint32_t i = 0; i < 40; ++i) {
    sources.push_back(Source(kStretchSize + kStretchSize / 2, 10 + i));
    order.push_back(sources.back().get());
  }
  ahead.Open();
  ahead.Close(order);
  for (const auto& s : sources) {
    hostkit::CompressAhead::Piece piece;
    ASSERT_TRUE(ahead.Find(s.get(), &piece));
    EXPECT_EQ(piece.stretches(), 2u);
    for (size_t i = 0; i < piece.stretches(); ++i) {
      hostkit::Stretch stretch;
      ASSERT_TRUE(piece.Take(i, &stretch));
      EXPECT_EQ(stretch.inputSize, i == 0 ? kStretchSize : kStretchSize / 2);
    }
  }
}

// The plan's lookup by source must hold however the sources' addresses fall
// in plan order: in two ascending runs, in many, and with a source planned
// twice.
TEST(CompressAhead, EveryPieceIsFoundWhateverTheOrderOfItsSources) {
  hostkit::Pipeline pool(2);
  std::atomic<int> cancel{0};
  hostkit::CompressAhead ahead(pool, 6, cancel);
  std::vector<std::shared_ptr<hostkit::MemorySource>> sources;
  for (uint32_t i = 0; i < 60; ++i) sources.push_back(Source(200 + i, 100 + i));
  std::sort(sources.begin(), sources.end());  // by address
  using Order = std::vector<size_t>;
  struct Case {
    const char* name;
    Order first;
    Order appended;
    bool atOnce = false;  // appended in one call
  };
  Order evens, odds, descending, twice;
  for (size_t i = 0; i < sources.size(); ++i) (i % 2 == 0 ? evens : odds).push_back(i);
  for (size_t i = sources.size(); i > 0; --i) descending.push_back(i - 1);
  for (size_t i = 0; i < 30; ++i) twice.push_back(i);
  const Case cases[] = {
      {"two ascending runs", evens, odds},
      {"appended runs below the first ones", odds, evens},
      {"descending", Order(descending.begin(), descending.begin() + 25),
       Order(descending.begin() + 25, descending.end())},
      {"a source planned twice", twice, Order{3, 40, 7, 41}},
      {"appended at once", odds, evens, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const hostkit::ByteSource*> first;
    for (const size_t i : c.first) first.push_back(sources[i].get());
    ahead.Open();
    if (c.atOnce) {
      std::vector<const hostkit::ByteSource*> appended;
      for (const size_t i : c.appended) appended.push_back(sources[i].get());
      ahead.Append(appended);
    } else {
      for (const size_t i : c.appended) ahead.Append(sources[i].get());
    }
    ahead.Close(first);
    Order plan = c.first;
    plan.insert(plan.end(), c.appended.begin(), c.appended.end());
    for (const size_t i : plan) {
      hostkit::CompressAhead::Piece piece;
      ASSERT_TRUE(ahead.Find(sources[i].get(), &piece)) << "source " << i;
      EXPECT_EQ(Taken(piece), Expected(*sources[i])) << "source " << i;
    }
    hostkit::CompressAhead::Piece piece;
    EXPECT_FALSE(ahead.Find(sources[plan.front()].get(), &piece)) << "every piece is taken";
  }
}

// The plan holds its sources by address and what they belong to as a
// whole: pieces come back whole after the caller let go of its own
// reference, and once the plan is dropped and its jobs are done nothing of
// it keeps them.
TEST(CompressAhead, ThePlanKeepsWhatItsSourcesBelongToAndLetsGoAfter) {
  std::weak_ptr<const void> owner;
  std::vector<const hostkit::ByteSource*> first;
  Bytes expected;
  {
    hostkit::Pipeline pool(3);
    std::atomic<int> cancel{0};
    hostkit::CompressAhead ahead(pool, 6, cancel);
    {
      auto movie = std::make_shared<std::vector<std::shared_ptr<hostkit::MemorySource>>>();
      for (uint32_t i = 0; i < 5; ++i) movie->push_back(Source(i == 2 ? 2 * kStretchSize : 700 + i, 60 + i));
      for (const auto& s : *movie) first.push_back(s.get());
      expected = Expected(*movie->at(2));
      owner = movie;
      ahead.Open(movie);
    }
    ahead.Close(first);
    ASSERT_FALSE(owner.expired()) << "the plan holds the sources' owner";
    hostkit::CompressAhead::Piece piece;
    ASSERT_TRUE(ahead.Find(first[2], &piece));
    EXPECT_EQ(Taken(piece), expected);
    ahead.Reset();
  }
  EXPECT_TRUE(owner.expired()) << "a dropped plan and its finished jobs keep nothing";
}

TEST(CompressAhead, ACancelledRunHandsOutNothingMore) {
  hostkit::Pipeline pool(2);
  std::atomic<int> cancel{1};
  hostkit::CompressAhead ahead(pool, 6, cancel);
  const auto a = Source(1000, 1);
  ahead.Open();
  ahead.Close({a.get()});
  hostkit::CompressAhead::Piece piece;
  ASSERT_TRUE(ahead.Find(a.get(), &piece));
  hostkit::Stretch s;
  EXPECT_FALSE(piece.Take(0, &s)) << "the caller makes it, or stops";
}

// A plan of small and long pieces, appended and put first, taken in order:
// each piece's bytes, or a stretch the engine hands back as not made (the
// caller then makes it), never a wait for a job that was not posted.
void ExpectEveryPieceOrItsFailure(hostkit::Pipeline& pool, bool mayFail) {
  std::atomic<int> cancel{0};
  hostkit::CompressAhead ahead(pool, 1, cancel);
  std::vector<std::shared_ptr<hostkit::MemorySource>> sources;
  std::vector<const hostkit::ByteSource*> first;
  for (uint32_t i = 0; i < 24; ++i) {
    sources.push_back(Source(i % 6 == 0 ? 2 * kStretchSize + 77 : 3000 + i * 101, 40 + i));
    if (i < 8) first.push_back(sources.back().get());
  }
  ahead.Open();
  for (size_t i = 8; i < sources.size(); ++i) ahead.Append(sources[i].get());
  ahead.Close(first);
  size_t made = 0;
  for (const auto& source : sources) {
    hostkit::CompressAhead::Piece piece;
    ASSERT_TRUE(ahead.Find(source.get(), &piece));
    Bytes out;
    bool all = true;
    for (size_t i = 0; i < piece.stretches(); ++i) {
      hostkit::Stretch s;
      const bool ok = piece.Take(i, &s);
      all = all && ok;
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    if (all) {
      ++made;
      EXPECT_EQ(out, Expected(*source, 1));
    }
  }
  if (!mayFail) {
    EXPECT_EQ(made, sources.size());
  }
}

// With no thread to be had the pipeline is inline: the engine posts while it
// holds its own lock, and the job it waits for runs on the caller, which
// must not hold that lock then.
TEST(CompressAhead, WithNoWorkerThreadTheCallerMakesEveryPiece) {
  hostkit::FailThreadStarts(true);
  hostkit::Pipeline pool(3);
  hostkit::FailThreadStarts(false);
  ASSERT_TRUE(pool.inlineMode());
  ExpectEveryPieceOrItsFailure(pool, false);
}

// A pipeline that refuses every job: nothing is counted as queued, and
// taking a piece never waits for one.
TEST(CompressAhead, AJobThePipelineRefusesIsNeverWaitedFor) {
  hostkit::FailThreadStarts(true);
  hostkit::Pipeline pool(1);
  hostkit::FailThreadStarts(false);
  for (size_t i = 0; i < hostkit::Pipeline::kMaxQueued; ++i) ASSERT_NE(pool.Post([](hostkit::Pipeline::Call) {}), 0u);
  ExpectEveryPieceOrItsFailure(pool, true);
}

// A read or an allocation failing in any one job on a worker: the piece
// comes back as not made, or made right.
TEST(CompressAhead, AFaultOnAWorkerFailsOnlyThatJob) {
  for (const hostkit::FaultKind kind : {hostkit::FaultKind::kFileRead, hostkit::FaultKind::kBlockAlloc}) {
    hostkit::WorkerFaults::Clear();
    {
      hostkit::Pipeline pool(2);
      ExpectEveryPieceOrItsFailure(pool, false);
    }
    const uint64_t jobs = hostkit::WorkerFaults::LastJob();
    ASSERT_GT(jobs, 5u);
    uint64_t injected = 0;
    for (uint64_t job = 1; job <= jobs; ++job) {
      SCOPED_TRACE(std::string(hostkit::FaultKindName(kind)) + " failing in job " + std::to_string(job));
      hostkit::WorkerFaults::Clear();
      hostkit::WorkerFaults::FailAt(kind, job);
      {
        hostkit::Pipeline pool(2);
        ExpectEveryPieceOrItsFailure(pool, true);
      }
      injected += hostkit::WorkerFaults::Injected();
    }
    EXPECT_GT(injected, jobs / 2);
  }
  hostkit::WorkerFaults::Clear();
}

}  // namespace
