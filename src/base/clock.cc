/*
 * Provides the real clock and one moved by hand. The fake clock's time, sleeper count and list of
 * durations share one mutex and one condition variable: moving the time wakes the sleepers, and
 * each checks its own wake time again.
 */
#include "base/clock.h"

namespace pellix {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return ctx.SleepFor(d); }
};

}  // namespace

Error Clock::SleepUntil(const Context& ctx, TimePoint t) {
  Duration d = std::chrono::duration_cast<Duration>(t - Now());
  // Even with nothing to wait for, a context that has ended is reported.
  if (d.count() <= 0) return ctx.Err();
  return Sleep(ctx, d);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  MutexLock g(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  MutexLock lock(mu_);
  slept_.push_back(d);
  const TimePoint wake = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  ++sleepers_;
  // WaitForSleepers waits on the same condition variable, so a change in the count must be
  // announced too.
  cv_.notify_all();
  ctx.Wait(lock, cv_, [&]() PELLIX_REQUIRES(mu_) { return now_ >= wake; });
  --sleepers_;
  cv_.notify_all();
  // When the time has come and the context has ended as well, the sleep counts as complete.
  if (now_ >= wake) return Error();
  return ctx.Err();
}

Error FakeClock::SleepUntil(const Context& ctx, TimePoint t) {
  MutexLock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  ctx.Wait(lock, cv_, [&]() PELLIX_REQUIRES(mu_) { return now_ >= t; });
  --sleepers_;
  cv_.notify_all();
  if (now_ >= t) return Error();
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock g(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  {
    MutexLock g(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  MutexLock g(mu_);
  return sleepers_;
}

std::vector<Clock::Duration> FakeClock::Slept() const {
  MutexLock g(mu_);
  return slept_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  // The limit runs in real time, whatever the fake clock reads.
  return cv_.wait_for(lock, limit, [&]() PELLIX_REQUIRES(mu_) { return sleepers_ >= n; });
}

}  // namespace pellix
