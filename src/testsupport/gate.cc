/*
 * Holds threads at a chosen point until a test releases them, with one mutex guarding the state
 * and one condition variable serving both held threads and the waiting test.
 */
#include "testsupport/gate.h"

namespace pellix::testsupport {

void Gate::Arm() {
  std::lock_guard<std::mutex> g(mu_);
  armed_ = true;
  held_ = 0;
}

void Gate::Release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = false;
    ++releases_;
  }
  cv_.notify_all();
}

size_t Gate::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

bool Gate::WaitHeld(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void Gate::Pass() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!armed_) return;
  if (holds_ == Holds::kFirst) armed_ = false;
  ++held_;
  const size_t release = releases_;
  // Wakes WaitHeld. The mutex is given up only inside wait_for, so the test sees the new count
  // once this thread is already waiting.
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return releases_ != release; });
}

}  // namespace pellix::testsupport
