// Backoff: how long the loop waits before the next pass after failures, and
// when that wait ends. Each failure doubles the delay (from 5 s up to 300 s)
// and draws it between half and all of that, so that many computers failing
// together do not all come back at once.
//
// A plain value with no lock of its own: the engine keeps it under its mutex.
#ifndef PELLIX_ENGINE_BACKOFF_H_
#define PELLIX_ENGINE_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace pellix::engine {

namespace detail {

inline constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(300);

// The back-off after one more failure: 5 s after none, else twice the delay
// in force, at most 300 s; then drawn between half and all of that with the
// random number (nullopt: the random source failed, the nominal value
// stands). `random` is reduced to the range 0 ... half inclusive.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds current,
                                     std::optional<uint64_t> random);

// The delay as the status shows it: rounded to whole seconds ("5s", "2m30s").
std::string retryText(std::chrono::nanoseconds d);

}  // namespace detail

class Backoff {
 public:
  // One more failure at `now`: the delay grows and its end moves to now
  // plus the new delay.
  void Bump(Clock::TimePoint now, std::optional<uint64_t> random);
  // A pass went well: no delay, no end.
  void Clear();
  // The user asked for a pass now: the delay in force ends at once. The end
  // is left as it was, but nobody reads it without a delay.
  void Skip() { delay_ = std::chrono::nanoseconds(0); }

  std::chrono::nanoseconds Delay() const { return delay_; }
  // When the delay in force ends; nullopt while none is.
  std::optional<Clock::TimePoint> End() const;
  // Whether a pass due at `now` still waits, the last sync having ended at
  // `last_sync`.
  bool Waits(Clock::TimePoint now, Clock::TimePoint last_sync) const;

 private:
  std::chrono::nanoseconds delay_{0};
  std::optional<Clock::TimePoint> end_;
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_BACKOFF_H_
