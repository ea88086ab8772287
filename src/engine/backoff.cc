/*
 * Computes the growing wait after failures. Bump feeds the delay in force back into nextBackoff
 * and derives the end from the result. A delay of zero means no wait whatever end_ holds, so End
 * and Waits look at the delay first.
 */
#include "engine/backoff.h"

#include "base/text.h"

namespace pellix::engine {

namespace detail {

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds current,
                                     std::optional<uint64_t> random) {
  // Doubles the delay as drawn, not the nominal one: after a draw of 4 s the next nominal value is
  // 8 s.
  std::chrono::nanoseconds nominal = current.count() <= 0 ? kFirstBackoff : current * 2;
  if (nominal > kMaxBackoff) nominal = kMaxBackoff;
  if (!random) return nominal;
  int64_t half = nominal.count() / 2;
  // For a nominal 10 s, half is 5 s and r runs from 0 to 5 s, giving 5 to 10 s. The + 1 makes the
  // upper end reachable.
  uint64_t r = *random % (static_cast<uint64_t>(half) + 1);
  return std::chrono::nanoseconds(half + static_cast<int64_t>(r));
}

std::string retryText(std::chrono::nanoseconds d) {
  // Halves round up, as a person reads "2.5 seconds".
  auto secs = std::chrono::floor<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return FormatDuration(secs);
}

}  // namespace detail

void Backoff::Bump(Clock::TimePoint now, std::optional<uint64_t> random) {
  delay_ = detail::nextBackoff(delay_, random);
  end_ = now + std::chrono::duration_cast<Clock::TimePoint::duration>(delay_);
}

void Backoff::Clear() {
  delay_ = std::chrono::nanoseconds(0);
  end_.reset();
}

std::optional<Clock::TimePoint> Backoff::End() const {
  if (delay_.count() <= 0) return std::nullopt;
  return end_;
}

// Counts from the end of the last sync, not from end_, and a pass is due once exactly the delay
// has gone by.
bool Backoff::Waits(Clock::TimePoint now, Clock::TimePoint last_sync) const {
  return delay_.count() > 0 && now - last_sync < delay_;
}

}  // namespace pellix::engine
