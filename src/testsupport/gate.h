// A point in the code under test where its threads can be held until the
// test lets them go: the way a test knows another thread is in the middle of
// something (a download started, a listing begun, a request being handled)
// and keeps it there while the test acts.
//
// The code under test calls Pass() at the point; the test Arms the gate,
// waits until a thread is held there (WaitHeld), acts, and Releases. A held
// thread waits for at most a minute, so a broken test cannot hang the
// program. Thread-safe.
#ifndef PELLIX_TESTSUPPORT_GATE_H_
#define PELLIX_TESTSUPPORT_GATE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pellix::testsupport {

class Gate {
 public:
  // Whom an armed gate holds: every thread that passes until Release, or
  // only the first one after Arm (later ones pass on while it is held).
  enum class Holds { kEvery, kFirst };

  explicit Gate(Holds holds = Holds::kEvery) : holds_(holds) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // From now on Pass holds its callers; the count of held threads starts
  // again from zero.
  void Arm();
  // Lets every held thread go; later callers pass until the gate is armed
  // again.
  void Release();
  // How many threads were held since the last Arm (those let go included).
  size_t Held() const;
  // Waits until at least `n` threads were held since the last Arm; false
  // when that has not happened after `limit`.
  bool WaitHeld(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Called by the code under test: returns at once unless the gate is
  // armed; then waits until Release (or a minute).
  void Pass();

 private:
  const Holds holds_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool armed_ = false;
  size_t held_ = 0;
  // Counts Releases, so a held thread knows when its own release came even
  // if the gate is armed again at once.
  size_t releases_ = 0;
};

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_GATE_H_
