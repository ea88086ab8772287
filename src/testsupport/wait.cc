#include "testsupport/wait.h"

#include <algorithm>
#include <thread>

namespace pellix::testsupport {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Short pauses first, so a condition that holds soon is seen soon; longer
  // ones later, so a slow one (a bus call, another process) is not asked a
  // thousand times a second.
  std::chrono::milliseconds pause(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pellix::testsupport
