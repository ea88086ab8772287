#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/latest.h"
#include "testsupport/wait.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFlowsToChildrenNotParents) {
  Context root = Context::Background();
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);
  int hooks = 0;
  CancelHook h = grandchild.OnCancel([&] { ++hooks; });
  child.Cancel();
  child.Cancel();
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  EXPECT_EQ(hooks, 1);
  // A hook added after cancellation runs at once.
  CancelHook late = grandchild.OnCancel([&] { ++hooks; });
  EXPECT_EQ(hooks, 2);
  EXPECT_TRUE(root.Err().ok());
  EXPECT_TRUE(sibling.Err().ok());
}

TEST(Context, DeadlineIsItsOwnSentinelAndInherited) {
  Context root = Context::Background();
  Context past = Context::WithTimeout(root, -1ms);
  EXPECT_TRUE(Is(past.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(Is(past.Err(), kErrCanceled));
  // A child cannot extend its parent's deadline.
  Context longer = Context::WithTimeout(past, 1h);
  EXPECT_TRUE(Is(longer.Err(), kErrDeadlineExceeded));
}

TEST(Context, SleepWakesOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  Error e = ctx.SleepFor(1h);
  EXPECT_TRUE(Is(e, kErrCanceled));
}

TEST(Context, SleepEndsAtDeadline) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(Is(ctx.SleepFor(1h), kErrDeadlineExceeded));
}

TEST(Latest, KeepsOnlyNewestAndClosesReaders) {
  Latest<int> box;
  box.Put(1);
  box.Put(2);
  EXPECT_EQ(box.Take(), 2);
  EXPECT_EQ(box.TryTake(), std::nullopt);
  std::jthread reader([&] { EXPECT_EQ(box.Take(), std::nullopt); });
  box.Close();
  reader.join();
  box.Put(3);  // dropped after close
  EXPECT_EQ(box.TryTake(), std::nullopt);
}

TEST(Context, UnregisteredHookNeverRuns) {
  Context ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  { CancelHook h = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, HookRemovalWaitsForARunningHook) {
  // Cancel on one thread while the other drops its hook, many times: the
  // drop must wait for a running hook and must never hang.
  for (int i = 0; i < 200; ++i) {
    Context ctx = Context::WithCancel(Context::Background());
    auto alive = std::make_shared<std::atomic<int>>(0);
    CancelHook h = ctx.OnCancel([alive] { alive->fetch_add(1); });
    std::jthread canceller([&] { ctx.Cancel(); });
    h.Reset();
    canceller.join();
    EXPECT_LE(alive->load(), 1);
  }
}

// Cancellation must end a wait whenever it lands: while the waiter sleeps
// (here from a thread that holds the waiter's mutex, as code that cancels
// from inside its own locked section does: the wake-up cannot come through
// that mutex, and nothing may deadlock) or while the waiter is still on its
// way into the wait (odd rounds cancel without waiting for the waiter).
TEST(Context, CancelEndsAWaitWhereverItLands) {
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool hold_mutex = round % 2 == 0;
    Context ctx = Context::WithCancel(Context::Background());
    Mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    bool result = true;
    std::jthread waiter([&] {
      MutexLock lock(mu);
      waiting = true;
      result = ctx.Wait(lock, cv, [] { return false; });
      done = true;
    });
    if (hold_mutex) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting.load(); }, 10s));
      MutexLock g(mu);
      ctx.Cancel();
    } else {
      ctx.Cancel();
    }
    // Bounded, so that a lost wake-up fails the test instead of hanging it
    // (the extra notification lets the waiter go before the join).
    bool ended = testsupport::WaitUntil([&] { return done.load(); }, 10s);
    if (!ended) cv.notify_all();
    ASSERT_TRUE(ended) << "the wait missed its cancellation";
    EXPECT_FALSE(result);
  }
}

// A predicate that turns true wins over a cancellation seen at the same
// wake-up, and a wait on an already cancelled context returns at once.
TEST(Context, WaitReportsThePredicate) {
  Mutex mu;
  std::condition_variable_any cv;
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  MutexLock lock(mu);
  EXPECT_TRUE(ctx.Wait(lock, cv, [] { return true; }));
  EXPECT_FALSE(ctx.Wait(lock, cv, [] { return false; }));
  Context timed = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(timed.Wait(lock, cv, [] { return false; }));
  EXPECT_TRUE(Is(timed.Err(), kErrDeadlineExceeded));
}

TEST(Latest, TakeEndsWithTheContext) {
  Latest<int> box;
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread reader([&] { EXPECT_EQ(box.Take(ctx), std::nullopt); });
  ctx.Cancel();
}

TEST(FakeClock, SleepersWakeOnAdvance) {
  FakeClock clock;
  auto start = clock.Now();
  Context ctx = Context::Background();
  Error got = Error::New("not yet");
  std::jthread sleeper([&] { got = clock.Sleep(ctx, 5s); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5000ms));
  clock.Advance(4s);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(clock.Now() - start, 5s);
  ASSERT_EQ(clock.Slept().size(), 1u);
  EXPECT_EQ(clock.Slept()[0], 5s);
}

// The wake time is on the clock, so time that passed before the wait began
// counts, and a time already passed does not wait at all.
TEST(FakeClock, SleepUntilCountsFromTheClock) {
  FakeClock clock;
  const auto wake = clock.Now() + 5s;
  clock.Advance(3s);
  Context ctx = Context::Background();
  Error got = Error::New("not yet");
  std::jthread sleeper([&] { got = clock.SleepUntil(ctx, wake); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 5000ms));
  clock.Advance(2s);
  sleeper.join();
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(clock.SleepUntil(ctx, wake - 1s).ok());
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(FakeClock, SleepEndsOnCancel) {
  FakeClock clock;
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    clock.WaitForSleepers(1, 5000ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(Is(clock.Sleep(ctx, 1h), kErrCanceled));
}

}  // namespace
}  // namespace pellix
