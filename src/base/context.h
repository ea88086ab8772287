// Context: cancellation and a deadline for blocking operations.
//
// Passed by const reference as the first argument of every blocking call. A
// Context is a cheap, copyable handle to shared state; any copy may Cancel()
// it. Children are cancelled with their parent (never the other way round)
// and inherit the earlier of the two deadlines. Thread-safe.
#ifndef PELLIX_BASE_CONTEXT_H_
#define PELLIX_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace pellix {

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline (until Cancel()).
  static Context Background();
  // A child that can be cancelled on its own and ends with its parent.
  static Context WithCancel(const Context& parent);
  // A child with a deadline `d` from now (or the parent's, when earlier).
  static Context WithTimeout(const Context& parent, Clock::duration d);
  static Context WithDeadline(const Context& parent, Clock::time_point t);

  // Cancels this context and every child. Idempotent.
  void Cancel() const;

  // ok while live; kErrCanceled after Cancel(); kErrDeadlineExceeded once the
  // deadline has passed.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  std::optional<Clock::time_point> Deadline() const;
  // Requests stop when the context is cancelled. A deadline does not request
  // stop by itself: wait with Context helpers (SleepFor, WaitUntil), which
  // honour both.
  std::stop_token StopToken() const;

  // Sleeps for `d`; returns early with Err() when the context ends.
  Error SleepFor(Clock::duration d) const;

  // Waits on `cv` until `pred()` holds, the context ends, or `d` passes.
  // Returns pred()'s final value. `lock` must hold the mutex guarding pred.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               Clock::duration d, Pred pred) const {
    auto until = Clock::now() + d;
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    std::stop_token tok = StopToken();
    return cv.wait_until(lock, tok, until, pred);
  }
  // Waits without a time limit other than the context's deadline.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            Pred pred) const {
    std::stop_token tok = StopToken();
    if (auto dl = Deadline()) return cv.wait_until(lock, tok, *dl, pred);
    return cv.wait(lock, tok, pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pellix

#endif  // PELLIX_BASE_CONTEXT_H_
