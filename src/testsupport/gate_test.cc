#include "testsupport/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellix::testsupport {
namespace {

TEST(Gate, UnarmedLetsEveryoneThrough) {
  Gate gate;
  gate.Pass();
  EXPECT_EQ(gate.Held(), 0u);
}

// kEvery holds each thread that comes while armed; kFirst only the first,
// and the ones after it pass while it is held.
TEST(Gate, HoldsEveryOrOnlyTheFirstUntilRelease) {
  struct Case {
    const char* name;
    Gate::Holds holds;
    size_t held;
  };
  for (Case c : {Case{"every", Gate::Holds::kEvery, 2}, Case{"first", Gate::Holds::kFirst, 1}}) {
    SCOPED_TRACE(c.name);
    Gate gate(c.holds);
    gate.Arm();
    std::atomic<int> through{0};
    std::jthread first([&] {
      gate.Pass();
      ++through;
    });
    ASSERT_TRUE(gate.WaitHeld(1));
    std::jthread second([&] {
      gate.Pass();
      ++through;
    });
    if (c.holds == Gate::Holds::kFirst) {
      second.join();
      EXPECT_EQ(through.load(), 1);
    } else {
      ASSERT_TRUE(gate.WaitHeld(2));
      EXPECT_EQ(through.load(), 0);
    }
    EXPECT_EQ(gate.Held(), c.held);
    gate.Release();
    first.join();
    if (second.joinable()) second.join();
    EXPECT_EQ(through.load(), 2);
    gate.Pass();  // released: no longer holds
  }
}

}  // namespace
}  // namespace pellix::testsupport
