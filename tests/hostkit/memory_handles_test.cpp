/*
 * Exercises the host's handle and block memory through the interfaces host_ hands out: zeroed
 * starts, resizing, nested locks, misuse counts and planned failures. A handle's bytes are reached
 * only between LockHandle and UnlockHandle, so the tests allocate, lock, touch, unlock and free in
 * that order. The tests on a host read its accounting and fault plan back as evidence, and free
 * what they allocate before the test ends. The count test needs no host and puts several threads
 * on one counter instead.
 */
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "hostkit/memory/handles.h"

namespace hostkit {
namespace {

using testing::HostTest;

class HandleTest : public HostTest {
 protected:
  tav::HostHandles& handles() { return *host_.handles(); }
  // The reallocation count is not reached through tav::HostHandles, so this casts down to the
  // HandleService behind it.
  uint64_t reallocations() { return static_cast<HandleService*>(host_.handles())->reallocations(); }

  // Copies the bytes out while the handle is locked, so the result stays good after a later
  // resize, move or free.
  std::vector<uint8_t> Bytes(tav::TavHandle h) {
    const auto* p = static_cast<const uint8_t*>(handles().LockHandle(h));
    std::vector<uint8_t> bytes(p, p + handles().GetHandleSize(h));
    handles().UnlockHandle(h);
    return bytes;
  }
  // Writes from, from + 1 and so on, wrapping at 256. Starting at 1, byte 255 becomes 0 and byte
  // 256 becomes 1 again, so nearly all of a large handle is nonzero.
  void Fill(tav::TavHandle h, uint8_t from) {
    auto* p = static_cast<uint8_t*>(handles().LockHandle(h));
    std::iota(p, p + handles().GetHandleSize(h), from);
    handles().UnlockHandle(h);
  }
};

// Also when the memory is what a freed handle of the same size left, small
// or large.
TEST_F(HandleTest, BothAllocationsStartZeroed) {
  for (const uint32_t size : {100u, 5000u}) {
    // Pointers to members put both allocation calls through the same steps, each at both sizes.
    for (auto alloc : {&tav::HostHandles::AllocHandle, &tav::HostHandles::AllocClearedHandle}) {
      tav::TavHandle used = (handles().*alloc)(size);
      ASSERT_NE(used, nullptr);
      // The first handle is dirtied before it is freed. If the second allocation gets the same
      // memory back without clearing it, the old pattern shows up in the comparison.
      Fill(used, 1);
      handles().FreeHandle(used);
      tav::TavHandle h = (handles().*alloc)(size);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Bytes(h), std::vector<uint8_t>(size, 0)) << size;
      handles().FreeHandle(h);
    }
  }
}

TEST_F(HandleTest, GrowthKeepsBytesAndZeroFillsWhatIsAdded) {
  tav::TavHandle h = handles().AllocHandle(8);
  Fill(h, 1);
  ASSERT_NE(handles().SetHandleSize(h, 5000), 0);
  // Bytes 0 to 7 hold 1 to 8, and the 4992 bytes added behind them must be 0.
  std::vector<uint8_t> expected(5000, 0);
  std::iota(expected.begin(), expected.begin() + 8, 1);
  EXPECT_EQ(Bytes(h), expected);
  handles().FreeHandle(h);
}

// A shrink keeps the capacity; the bytes it cut off must not come back.
TEST_F(HandleTest, ShrinkThenGrowReadsZero) {
  tav::TavHandle h = handles().AllocHandle(64);
  Fill(h, 1);
  ASSERT_NE(handles().SetHandleSize(h, 4), 0);
  ASSERT_NE(handles().SetHandleSize(h, 64), 0);
  // Before the shrink, offsets 4 to 63 held 5 to 64. Only 1 to 4 may survive.
  std::vector<uint8_t> expected(64, 0);
  std::iota(expected.begin(), expected.begin() + 4, 1);
  EXPECT_EQ(Bytes(h), expected);
  handles().FreeHandle(h);
}

// Growing a byte at a time must not reallocate each time. Capacity that doubles from one byte
// passes 10000 at the fourteenth doubling, 16384, which is where the bound of 14 comes from.
TEST_F(HandleTest, OneByteGrowthsReallocateLogarithmically) {
  tav::TavHandle h = handles().AllocHandle(0);
  for (uint32_t size = 1; size <= 10000; ++size) {
    ASSERT_NE(handles().SetHandleSize(h, size), 0);
    // The handle is locked anew in each round because the resize may have moved its bytes. Writing
    // just the newest byte makes the final comparison prove that every move carried the older ones
    // along.
    static_cast<uint8_t*>(handles().LockHandle(h))[size - 1] = static_cast<uint8_t>(size);
    handles().UnlockHandle(h);
  }
  EXPECT_LE(reallocations(), 14u);
  const std::vector<uint8_t> bytes = Bytes(h);
  ASSERT_EQ(bytes.size(), 10000u);
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i + 1)) << i;
  handles().FreeHandle(h);
}

TEST_F(HandleTest, LocksNestAndPinTheBytes) {
  tav::TavHandle h = handles().AllocHandle(16);
  void* first = handles().LockHandle(h);
  EXPECT_EQ(handles().LockHandle(h), first);
  // The count is of locked handles, not of locks: two locks on one handle count as 1, and it drops
  // to 0 only with the last unlock.
  EXPECT_EQ(host_.accounting().lockedHandles, 1);
  // Growing past the capacity would move the pinned bytes.
  EXPECT_EQ(handles().SetHandleSize(h, 1 << 20), 0);
  EXPECT_EQ(handles().GetHandleSize(h), 16u);
  // A shrink needs no move, so it is allowed while the bytes are pinned.
  EXPECT_NE(handles().SetHandleSize(h, 8), 0);
  handles().UnlockHandle(h);
  EXPECT_EQ(host_.accounting().lockedHandles, 1);
  handles().UnlockHandle(h);
  EXPECT_EQ(host_.accounting().lockedHandles, 0);
  // The growth refused above succeeds once no lock is left.
  EXPECT_NE(handles().SetHandleSize(h, 1 << 20), 0);
  handles().FreeHandle(h);
}

TEST_F(HandleTest, NullHandlesAreHarmless) {
  handles().FreeHandle(nullptr);
  handles().UnlockHandle(nullptr);
  EXPECT_EQ(handles().LockHandle(nullptr), nullptr);
  EXPECT_EQ(handles().GetHandleSize(nullptr), 0u);
  // SetHandleSize answers 0 for failure, the reverse of calls that return a tav::Result.
  EXPECT_EQ(handles().SetHandleSize(nullptr, 4), 0);
}

TEST_F(HandleTest, FreeingALockedHandleIsReportedNotFatal) {
  tav::TavHandle h = handles().AllocHandle(4);
  handles().LockHandle(h);
  handles().FreeHandle(h);
  EXPECT_EQ(host_.accounting().liveHandles, 0);
  EXPECT_EQ(host_.accounting().lockedHandles, 0);
  EXPECT_EQ(host_.LeakReport(), "handle misuses 1");
  // The misuse stays in the leak report until it is cleared by hand, so it is reset before the
  // fixture's own leak check.
  host_.accounting().handleMisuses = 0;
}

// Runs on a host that moves a handle's bytes at its last unlock, which exposes a pointer kept
// beyond the lock.
class MovingHandleTest : public HostTest {
 protected:
  MovingHandleTest() : HostTest(HostOptions{.moveHandlesOnUnlock = true}) {}
};

// The new buffer is taken before the old one is freed, so it is always at
// another address.
TEST_F(MovingHandleTest, EveryLastUnlockMovesTheBytes) {
  tav::HostHandles& handles = *host_.handles();
  tav::TavHandle h = handles.AllocHandle(32);
  auto* p = static_cast<uint8_t*>(handles.LockHandle(h));
  std::memset(p, 0xAB, 32);
  EXPECT_EQ(handles.LockHandle(h), p);
  // From here the lock count goes 2, 1, 2, 1, 0. Only the final step to 0 may move the bytes.
  handles.UnlockHandle(h);
  EXPECT_EQ(handles.LockHandle(h), p) << "an unlock that leaves a lock must not move";
  handles.UnlockHandle(h);
  handles.UnlockHandle(h);
  auto* q = static_cast<uint8_t*>(handles.LockHandle(h));
  EXPECT_NE(q, p);
  EXPECT_EQ(std::vector<uint8_t>(q, q + 32), std::vector<uint8_t>(32, 0xAB));
  handles.UnlockHandle(h);
  handles.FreeHandle(h);
}

TEST_F(HostTest, BlocksAreZeroedAndCounted) {
  tav::HostAllocator& allocator = *host_.allocator();
  // Also when the memory is what a freed block of the same size left.
  for (const uint32_t size : {300u, 100000u}) {
    auto* used = static_cast<uint8_t*>(allocator.AllocBlock(size));
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xAB, size);
    allocator.FreeBlock(used);
    auto* again = static_cast<uint8_t*>(allocator.AllocBlock(size));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(again, again + size), std::vector<uint8_t>(size, 0)) << size;
    allocator.FreeBlock(again);
  }
  auto* block = static_cast<uint8_t*>(allocator.AllocBlock(300));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 300), std::vector<uint8_t>(300, 0));
  // A block of size 0 is still a real block: it has an address, counts as live and has to be
  // freed.
  void* empty = allocator.AllocBlock(0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(host_.accounting().liveBlocks, 2);
  allocator.FreeBlock(block);
  allocator.FreeBlock(empty);
  allocator.FreeBlock(nullptr);
  EXPECT_EQ(host_.accounting().liveBlocks, 0);
}

// A live count made on one thread counts apart from the others: what is
// added on one side and taken away on the other still comes out even, with
// both sides at work at once.
TEST(LiveCountTest, ChangesOnTheOwnerAndOtherThreadsComeOutEven) {
  LiveCount count;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) --count;
      });
    }
    // The four threads take away 80000 while this one adds 80005, so 5 must remain however the
    // steps interleave.
    for (int i = 0; i < kThreads * kEach + 5; ++i) ++count;
    // The threads are joined before the count is read, so every change is in it.
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(count.load(), 5);
  {
    // These five decrements cancel increments made by the owner, so the total has to combine both
    // sides.
    std::thread other([&] {
      for (int i = 0; i < 5; ++i) --count;
    });
    other.join();
  }
  EXPECT_EQ(count.load(), 0);
  // Assignment replaces the whole total, including what other threads contributed.
  count = 7;
  EXPECT_EQ(count.load(), 7);
}

// Each operation a fault plan fails, run four times against a plan armed at
// call 2: once fails only call 2, persistent fails 2, 3 and 4.
struct FaultCase {
  FaultKind kind;
  bool persistent;
  // One entry for each call, in call order, true where the call must fail.
  std::vector<bool> expectedFailures;
};

class FaultTest : public HostTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Runs one call of the kind's operation; true when it failed.
  bool Call(FaultKind kind) {
    tav::HostHandles& handles = *host_.handles();
    switch (kind) {
      case FaultKind::kBlockAlloc: {
        void* block = host_.allocator()->AllocBlock(8);
        host_.allocator()->FreeBlock(block);
        return block == nullptr;
      }
      case FaultKind::kHandleAlloc: {
        tav::TavHandle h = handles.AllocClearedHandle(8);
        handles.FreeHandle(h);
        return h == nullptr;
      }
      // Each call asks for 1000 bytes more than the handle has, and a refused call must leave the
      // size alone. With a single failure at call 2 the sizes run 4, 1004, 1004, 2004, 3004.
      case FaultKind::kHandleResize: {
        const uint32_t before = handles.GetHandleSize(handle_);
        const bool failed = handles.SetHandleSize(handle_, before + 1000) == 0;
        EXPECT_EQ(handles.GetHandleSize(handle_), failed ? before : before + 1000);
        return failed;
      }
      default:
        ADD_FAILURE() << "no operation for " << FaultKindName(kind);
        return false;
    }
  }

  // Allocated before the plan is armed, so this allocation is not among the four calls the test
  // counts, even when the kind is kHandleAlloc.
  void SetUp() override { handle_ = host_.handles()->AllocHandle(4); }
  void TearDown() override {
    host_.handles()->FreeHandle(handle_);
    HostTest::TearDown();
  }

  tav::TavHandle handle_ = nullptr;
};

TEST_P(FaultTest, FailsTheArmedCalls) {
  const FaultCase& c = GetParam();
  host_.faults().FailAt(c.kind, 2, c.persistent);
  std::vector<bool> failures;
  for (int i = 0; i < 4; ++i) failures.push_back(Call(c.kind));
  EXPECT_EQ(failures, c.expectedFailures);
  EXPECT_EQ(host_.faults().Calls(c.kind), 4u);
  // Clearing must also end a persistent fault, so the fifth call succeeds in both modes.
  host_.faults().Clear();
  EXPECT_FALSE(Call(c.kind));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultTest,
                         ::testing::Values(FaultCase{FaultKind::kBlockAlloc, false, {false, true, false, false}},
                                           FaultCase{FaultKind::kBlockAlloc, true, {false, true, true, true}},
                                           FaultCase{FaultKind::kHandleAlloc, false, {false, true, false, false}},
                                           FaultCase{FaultKind::kHandleAlloc, true, {false, true, true, true}},
                                           FaultCase{FaultKind::kHandleResize, false, {false, true, false, false}},
                                           FaultCase{FaultKind::kHandleResize, true, {false, true, true, true}}));

}  // namespace
}  // namespace hostkit
