/*
 * Takes one Backoff through failures, a skip and a clear. Passing nullopt leaves out the random
 * draw, so the delays are exact.
 */
#include "engine/backoff.h"

#include <gtest/gtest.h>

namespace pellix::engine {
namespace {

using namespace std::chrono_literals;

TEST(BackoffWait, EachFailureSetsAnEndThatSkipAndClearTakeAway) {
  Clock::TimePoint t0 = Clock::TimePoint(1000s);
  Backoff b;
  EXPECT_FALSE(b.End());
  EXPECT_FALSE(b.Waits(t0, t0));

  b.Bump(t0, std::nullopt);
  EXPECT_EQ(b.Delay(), 5s);
  EXPECT_EQ(b.End(), t0 + 5s);
  EXPECT_TRUE(b.Waits(t0 + 4s, t0));
  // The wait is over at exactly 5 s, since the comparison is strict.
  EXPECT_FALSE(b.Waits(t0 + 5s, t0));

  // Failing 2 s after the first end shows that the new end counts from the failure: 1007 s + 10 s
  // = 1017 s.
  Clock::TimePoint t1 = t0 + 7s;
  b.Bump(t1, std::nullopt);
  EXPECT_EQ(b.Delay(), 10s);
  EXPECT_EQ(b.End(), t1 + 10s);

  // Sync now: no wait, and the next failure starts from the first delay.
  b.Skip();
  EXPECT_FALSE(b.End());
  EXPECT_FALSE(b.Waits(t1, t1));
  b.Bump(t1, std::nullopt);
  EXPECT_EQ(b.Delay(), 5s);

  b.Clear();
  EXPECT_EQ(b.Delay(), 0s);
  EXPECT_FALSE(b.End());
}

}  // namespace
}  // namespace pellix::engine
