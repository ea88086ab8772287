// Waiting in tests for something another thread or process does: check a
// condition until it holds or a time limit passes. Tests never sleep a fixed
// time instead.
#ifndef PELLIX_TESTSUPPORT_WAIT_H_
#define PELLIX_TESTSUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace pellix::testsupport {

// True as soon as cond() holds (checked at once, then every millisecond or
// so); false when it still does not hold after `limit`.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_WAIT_H_
