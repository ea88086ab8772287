/*
 * Raises real signals in the test process to check that a live watcher turns each into a cancelled
 * context, and that destroying a watcher restores the earlier handling.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "signals.h"

namespace pellix::cli {
namespace {

TEST(SignalWatcherTest, EachSignalEndsTheContext) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Context ctx = Context::WithCancel(Context::Background());
    auto w = SignalWatcher::Start(ctx);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    // The handler only writes a byte; the watching thread cancels later, so the context needs
    // waiting for.
    ASSERT_EQ(raise(sig), 0);
    // Returns as soon as the watcher has cancelled the context.
    Error err = ctx.SleepFor(std::chrono::seconds(30));
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
  }
}

TEST(SignalWatcherTest, PutsThePreviousHandlingBack) {
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  {
    auto w = SignalWatcher::Start(Context::WithCancel(Context::Background()));
    ASSERT_TRUE(w.ok());
  }
  // The inner block has destroyed the watcher by now.
  struct sigaction after = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace pellix::cli
