// Context: cancellation and a deadline for blocking operations.
//
// Passed by const reference as the first argument of every blocking call. A
// Context is a cheap, copyable handle to shared state; any copy may Cancel()
// it. Children are cancelled with their parent (never the other way round)
// and inherit the earlier of the two deadlines. Thread-safe.
//
// Cancellation does not use std::stop_callback or condition_variable_any's
// stop_token waits: in the libstdc++ of the Windows tool chain those rest on
// an atomic-wait fallback that can lose a wake-up, so a stop_callback's
// destructor racing a running callback could hang for ever. Hooks here are
// plain mutex and condition-variable code on every platform, and a wait
// that a cancellation ends is woken by construction, never by polling.
#ifndef PELLIX_BASE_CONTEXT_H_
#define PELLIX_BASE_CONTEXT_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix {

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Context;

// A registered cancellation hook (see Context::OnCancel). Destroying or
// resetting it unregisters the hook; if the hook is running on another
// thread at that moment, Reset waits for it to finish, so whatever the hook
// touches may be freed right after. Move-only.
class CancelHook {
 public:
  CancelHook() = default;
  ~CancelHook() { Reset(); }
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept {
    if (this != &o) {
      Reset();
      state_ = std::move(o.state_);
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<void> state_;  // Context::State, kept alive while registered
  uint64_t id_ = 0;
};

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

  // Cancels this context and every child; runs the hooks on this thread.
  // Idempotent.
  void Cancel() const;

  // ok while live; kErrCanceled after Cancel(); kErrDeadlineExceeded once the
  // deadline has passed.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  std::optional<Clock::time_point> Deadline() const;

  // Calls fn once when the context is cancelled (at once, on this thread, if
  // it already is). A deadline does not call hooks: code that must react to
  // one waits with the helpers below, which honour both. fn must not block.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  // A token whose stop is requested on cancellation, for code that polls
  // stop_requested(). Never register a std::stop_callback on it (see above).
  std::stop_token StopToken() const;

  // Sleeps for `d`; returns early with Err() when the context ends.
  Error SleepFor(Clock::duration d) const;

  // Waits on `cv` until `pred()` holds, the context ends, or `d` passes.
  // Returns pred()'s final value. `lock` holds the mutex guarding pred; a
  // pred that reads guarded members is marked PELLIX_REQUIRES(that mutex).
  template <class Pred>
  bool WaitFor(MutexLock& lock, std::condition_variable_any& cv, Clock::duration d,
               Pred pred) const {
    return waitUntil(lock, cv, Clock::now() + d, pred);
  }
  // Waits without a time limit other than the context's deadline.
  template <class Pred>
  bool Wait(MutexLock& lock, std::condition_variable_any& cv, Pred pred) const {
    return waitUntil(lock, cv, Clock::time_point::max(), pred);
  }
  // The same for a plain std::mutex, whose members the analysis cannot check.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               Clock::duration d, Pred pred) const {
    return waitUntil(*lock.mutex(), cv, Clock::now() + d, pred);
  }
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            Pred pred) const {
    return waitUntil(*lock.mutex(), cv, Clock::time_point::max(), pred);
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // What one wait shares with its cancel hook: a flag under a small lock of
  // its own. The waiter holds that lock beside the caller's mutex whenever
  // it looks at the flag or the predicate, and the condition variable
  // releases and retakes both together; the hook sets the flag under that
  // lock and then notifies. So the hook's notification cannot fall between
  // the waiter's check and its wait, and the hook never touches the
  // caller's mutex: Cancel() may run on a thread that holds it.
  struct waitFlag {
    std::mutex mu;
    bool cancelled = false;
  };
  // The caller's lock and the flag's, locked in that order and released in
  // the other; what the condition variable waits with. A lockable pair the
  // analysis has no words for, so it leaves its two halves unchecked.
  template <class Outer>
  class bothLocks {
   public:
    bothLocks(Outer& outer, std::mutex& inner) : outer_(outer), inner_(inner) {}
    void lock() PELLIX_NO_THREAD_SAFETY_ANALYSIS {
      outer_.lock();
      inner_.lock();
    }
    void unlock() PELLIX_NO_THREAD_SAFETY_ANALYSIS {
      inner_.unlock();
      outer_.unlock();
    }

   private:
    Outer& outer_;
    std::mutex& inner_;
  };

  // `outer` is the caller's lock, held on entry and on return. The analysis
  // cannot follow a lock that the condition variable lets go and retakes
  // together with the flag's, so it looks only at the callers: each holds
  // `outer` and says so on its pred.
  template <class Outer, class Pred>
  bool waitUntil(Outer& outer, std::condition_variable_any& cv, Clock::time_point until,
                 Pred pred) const PELLIX_NO_THREAD_SAFETY_ANALYSIS {
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    waitFlag flag;
    // Registered before the flag's lock is taken: on a context that is
    // already cancelled the hook runs at once, on this thread.
    CancelHook hook = OnCancel([&flag, &cv] {
      {
        std::lock_guard<std::mutex> g(flag.mu);
        flag.cancelled = true;
      }
      cv.notify_all();
    });
    bothLocks<Outer> both(outer, flag.mu);
    std::unique_lock<std::mutex> flag_lock(flag.mu);
    while (!pred()) {
      if (flag.cancelled || Clock::now() >= until) return false;
      flag_lock.release();
      cv.wait_until(both, until);
      flag_lock = std::unique_lock<std::mutex>(flag.mu, std::adopt_lock);
    }
    return true;
  }

  std::shared_ptr<State> s_;
};

}  // namespace pellix

#endif  // PELLIX_BASE_CONTEXT_H_
