/*
 * Calls the console handler directly and checks its answer and the context: interrupts cancel, a
 * close event also blocks until the watcher ends, and with no watcher nothing is taken.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "signals.h"
#include "signals_win.h"

namespace pellix::cli {
namespace {

TEST(SignalWatcherTest, InterruptsEndTheContext) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    Context ctx = Context::WithCancel(Context::Background());
    auto w = SignalWatcher::Start(ctx);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_TRUE(detail::handleConsoleEvent(event));
    EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  }
}

TEST(SignalWatcherTest, CloseIsHeldUntilTheWatcherEnds) {
  Context ctx = Context::WithCancel(Context::Background());
  auto w = SignalWatcher::Start(ctx);
  ASSERT_TRUE(w.ok());
  // Needs its own thread: the call returns only after the watcher is destroyed below.
  auto handled = std::async(std::launch::async, [] {
    return detail::handleConsoleEvent(CTRL_CLOSE_EVENT);
  });
  EXPECT_TRUE(Is(ctx.SleepFor(std::chrono::seconds(30)), kErrCanceled));
  // Must come before get(), which would otherwise wait forever.
  w.value().reset();
  EXPECT_TRUE(handled.get());
}

TEST(SignalWatcherTest, NoWatcherLeavesTheDefault) {
  EXPECT_FALSE(detail::handleConsoleEvent(CTRL_C_EVENT));
}

}  // namespace
}  // namespace pellix::cli
