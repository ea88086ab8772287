// Clock: the time source the engine and the client are given, so tests can
// run timers and back-offs on a FakeClock without sleeping.
//
// Thread-safe. Now() is wall-clock time (stored times are seconds since 1970);
// Sleep() waits for a duration measured on this clock.
#ifndef PELLIX_BASE_CLOCK_H_
#define PELLIX_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits for d on this clock; returns ctx.Err() when the context ends first.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Waits until this clock reads t or later (at once when it already does);
  // returns ctx.Err() when the context ends first. Unlike Sleep(t - Now()),
  // a clock that moves between the reading and the wait cannot make it
  // wait too long.
  virtual Error SleepUntil(const Context& ctx, TimePoint t);
};

// The process's real clock (one shared, stateless object).
Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance() passes
// their wake time; Sleepers() lets a test wait until a thread is asleep.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  Error SleepUntil(const Context& ctx, TimePoint t) override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of threads blocked in Sleep right now.
  int Sleepers() const;
  // Every duration passed to Sleep so far, in call order (SleepUntil adds
  // none).
  std::vector<Duration> Slept() const;
  // Waits (really) until at least n threads sleep, up to `limit`.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_ PELLIX_GUARDED_BY(mu_);
  int sleepers_ PELLIX_GUARDED_BY(mu_) = 0;
  std::vector<Duration> slept_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace pellix

#endif  // PELLIX_BASE_CLOCK_H_
