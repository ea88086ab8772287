// Waiting in tests for something another thread or process does: check a
// condition until it holds or a time limit passes. Tests never sleep a fixed
// time instead. Where there is an event to wait on (a condition variable, a
// Gate, a process handle) wait on that; this is for the conditions nothing
// announces (a file appearing, another program's window, a bus property).
#ifndef PELLIX_TESTSUPPORT_WAIT_H_
#define PELLIX_TESTSUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace pellix::testsupport {

// How long a test waits for what should come soon: generous, since a missed
// wait fails the test and a loaded machine (or Wine) can be slow.
inline constexpr std::chrono::seconds kWaitLimit{60};

// True as soon as cond() holds (checked at once, then after pauses that grow
// from a millisecond to 20 ms); false when it still does not hold after
// `limit`. Use as ASSERT_TRUE(WaitUntil(...)) << "what did not happen".
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_WAIT_H_
