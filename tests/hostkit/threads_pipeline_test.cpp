// The job pipeline: a job that throws is failed and the workers go on;
// with no thread to be had the caller runs the jobs it waits for, and a
// waiting caller only the others posted for any waiter; a full
// queue refuses a job without counting it; and no thread the project
// starts can take a signal meant for the main thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "hostkit/threads/pipeline.h"
#include "hostkit/threads/thread_start.h"

namespace {

using hostkit::Pipeline;

// What the jobs of a test did, each job by its number.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> runs;      // 1 ran, -1 failed, 0 neither yet
  std::vector<bool> onOwner;  // ran on the thread that posted it

  explicit Log(size_t n) : runs(n, 0), onOwner(n, false) {}
  void Wait(size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return runs[i] != 0; });
  }
};

Pipeline::Job Recording(Log& log, size_t i, bool throws, std::thread::id owner) {
  return [&log, i, throws, owner](Pipeline::Call call) {
    if (call == Pipeline::Call::kRun && throws) throw std::runtime_error("a job's own failure");
    const std::lock_guard<std::mutex> lock(log.mutex);
    log.runs[i] = call == Pipeline::Call::kRun ? 1 : -1;
    log.onOwner[i] = std::this_thread::get_id() == owner;
    log.changed.notify_all();
  };
}

// Restores thread starts however a test ends.
struct NoThreads {
  NoThreads() { hostkit::FailThreadStarts(true); }
  ~NoThreads() { hostkit::FailThreadStarts(false); }
};

TEST(Pipeline, AJobThatThrowsIsFailedAndTheWorkersGoOn) {
  Log log(6);
  Pipeline pipeline(2);
  ASSERT_EQ(pipeline.workers(), 2u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pipeline.Post(Recording(log, i, i % 2 == 0, std::this_thread::get_id())), i + 1);
  }
  for (size_t i = 0; i < 6; ++i) log.Wait(i);
  EXPECT_EQ(log.runs, (std::vector<int>{-1, 1, -1, 1, -1, 1}));
}

TEST(Pipeline, WithNoThreadTheCallerRunsWhatItWaitsFor) {
  const NoThreads none;
  Log log(4);
  {
    Pipeline pipeline(8);
    EXPECT_TRUE(pipeline.inlineMode());
    const auto owner = std::this_thread::get_id();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pipeline.Post(Recording(log, i, i == 2, owner)), i + 1);
    EXPECT_EQ(log.runs, (std::vector<int>{0, 0, 0, 0})) << "posting runs nothing";
    EXPECT_TRUE(pipeline.Help(2));
    EXPECT_TRUE(pipeline.Help(3));
    EXPECT_FALSE(pipeline.Help(2)) << "a job runs once";
    EXPECT_FALSE(pipeline.Help(9)) << "never posted";
    EXPECT_EQ(log.runs, (std::vector<int>{0, 1, -1, 0}));
  }
  // The jobs nobody waited for are failed when the pipeline ends.
  EXPECT_EQ(log.runs, (std::vector<int>{-1, 1, -1, -1}));
  EXPECT_EQ(log.onOwner, (std::vector<bool>{true, true, true, true}));
}

TEST(Pipeline, AWaitingCallerRunsOnlyTheJobsPostedForAnyWaiterOldestFirst) {
  const NoThreads none;
  Log log(4);
  std::vector<size_t> order;
  {
    Pipeline pipeline(2);
    const auto owner = std::this_thread::get_id();
    const auto any = Pipeline::Helpers::kAnyWaiter;
    auto noted = [&](size_t i) {
      return [&order, i, job = Recording(log, i, false, owner)](Pipeline::Call call) {
        if (call == Pipeline::Call::kRun) order.push_back(i);
        job(call);
      };
    };
    EXPECT_EQ(pipeline.Post(noted(0)), 1u);
    EXPECT_EQ(pipeline.Post(noted(1), any), 2u);
    EXPECT_EQ(pipeline.Post(noted(2)), 3u);
    EXPECT_EQ(pipeline.Post(noted(3), any), 4u);
    EXPECT_TRUE(pipeline.Help(2)) << "a job for any waiter is still its own waiter's";
    EXPECT_TRUE(pipeline.HelpOther());
    EXPECT_FALSE(pipeline.HelpOther()) << "what waits is only for its own waiters";
    EXPECT_EQ(order, (std::vector<size_t>{1, 3}));
    EXPECT_TRUE(pipeline.Help(1));
    EXPECT_FALSE(pipeline.Help(4)) << "a job run by another waiter runs once";
  }
  EXPECT_EQ(log.runs, (std::vector<int>{1, 1, -1, 1}));
  EXPECT_EQ(log.onOwner, (std::vector<bool>{true, true, true, true}));
}

// A job first in line is taken before the jobs in turn, keeps the number
// it was posted with, and is found by that number for Help and Cancel like
// the others; one nobody ran is failed when the pipeline ends.
TEST(Pipeline, AJobFirstInLineGoesBeforeTheJobsInTurn) {
  Log log(6);
  std::vector<size_t> order;
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> started{false};
  {
    Pipeline pipeline(1);
    ASSERT_EQ(pipeline.workers(), 1u);
    const auto owner = std::this_thread::get_id();
    const auto first = Pipeline::Lane::kFirst;
    const auto its = Pipeline::Helpers::kItsWaiter;
    auto noted = [&](size_t i) {
      return [&, i, job = Recording(log, i, false, owner)](Pipeline::Call call) {
        if (call == Pipeline::Call::kRun) {
          if (i == 0) {
            started = true;
            const std::lock_guard<std::mutex> wait(gate);  // the worker waits here
          }
          const std::lock_guard<std::mutex> lock(log.mutex);
          order.push_back(i);
        }
        job(call);
      };
    };
    EXPECT_EQ(pipeline.Post(noted(0)), 1u);
    while (!started) std::this_thread::yield();
    EXPECT_EQ(pipeline.Post(noted(1)), 2u);
    EXPECT_EQ(pipeline.Post(noted(2)), 3u);
    EXPECT_EQ(pipeline.Post(noted(3), its, first), 4u);
    EXPECT_EQ(pipeline.Post(noted(4)), 5u);
    EXPECT_EQ(pipeline.Post(noted(5), its, first), 6u);
    EXPECT_TRUE(pipeline.Cancel(6));
    EXPECT_TRUE(pipeline.Help(3));
    EXPECT_TRUE(pipeline.Help(5)) << "found in turn past the gap";
    EXPECT_FALSE(pipeline.HelpOther()) << "first in line is for its own waiter";
    closed.unlock();
    log.Wait(1);
    log.Wait(3);
  }
  EXPECT_EQ(order, (std::vector<size_t>{2, 4, 0, 3, 1}));
  EXPECT_EQ(log.runs, (std::vector<int>{1, 1, 1, 1, 1, -1}));
}

TEST(Pipeline, AFullQueueRefusesAJobAndCountsNothing) {
  const NoThreads none;
  Pipeline pipeline(1);
  std::atomic<int> calls{0};
  for (size_t i = 0; i < Pipeline::kMaxQueued; ++i) {
    ASSERT_NE(pipeline.Post([&](Pipeline::Call) { ++calls; }), 0u);
  }
  bool touched = false;
  EXPECT_EQ(pipeline.Post([&](Pipeline::Call) { touched = true; }), 0u);
  EXPECT_TRUE(pipeline.Help(1));
  EXPECT_EQ(pipeline.Post([&](Pipeline::Call) { touched = true; }), Pipeline::kMaxQueued + 1)
      << "the refused job took no number";
  EXPECT_FALSE(touched);
  EXPECT_EQ(calls.load(), 1);
}

// Whether the calling thread has each of the four signals blocked.
bool MasksTheSignals() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    if (sigismember(&now, s) != 1) return false;
  }
  return true;
}

TEST(Pipeline, NoWorkerCanTakeTheMainThreadsSignals) {
  ASSERT_FALSE(MasksTheSignals()) << "the test's own thread takes them";
  constexpr size_t kJobs = 16;
  std::mutex mutex;
  std::condition_variable done;
  size_t ran = 0, masked = 0;
  {
    Pipeline pipeline(4);
    for (size_t i = 0; i < kJobs; ++i) {
      ASSERT_NE(pipeline.Post([&](Pipeline::Call) {
        const bool blocked = MasksTheSignals();
        const std::lock_guard<std::mutex> lock(mutex);
        ++ran;
        masked += blocked ? 1 : 0;
        done.notify_all();
      }),
                0u);
    }
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return ran == kJobs; });
  }
  EXPECT_EQ(masked, kJobs);
  bool other = false;
  hostkit::StartThread([&] { other = MasksTheSignals(); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(MasksTheSignals()) << "starting a thread leaves the starter's mask as it was";
}

}  // namespace
