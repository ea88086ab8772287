// Latest<T>: a mailbox holding only the newest value.
//
// Put() overwrites any unread value and never blocks, so a slow reader can
// never hold up the writer. Take() waits for a value, for Close(), or for the
// stop token. Thread-safe for any number of writers and readers.
#ifndef PELLIX_BASE_LATEST_H_
#define PELLIX_BASE_LATEST_H_

#include <condition_variable>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix {

template <class T>
class Latest {
 public:
  // Stores v, replacing an unread value. Ignored after Close().
  void Put(T v) {
    {
      MutexLock g(mu_);
      if (closed_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }

  // Waits for a value; nullopt when closed (and drained) or the context ends.
  std::optional<T> Take(const Context& ctx) {
    MutexLock lock(mu_);
    ctx.Wait(lock, cv_, [&]() PELLIX_REQUIRES(mu_) { return value_.has_value() || closed_; });
    return takeLocked();
  }
  // Waits for a value; nullopt when closed and drained.
  std::optional<T> Take() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() PELLIX_REQUIRES(mu_) { return value_.has_value() || closed_; });
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() PELLIX_REQUIRES(mu_) {
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 public:
  // The unread value, if any, without waiting.
  std::optional<T> TryTake() {
    MutexLock g(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Wakes every reader; later Puts are dropped. An unread value can still be
  // taken.
  void Close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    MutexLock g(mu_);
    return closed_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_ PELLIX_GUARDED_BY(mu_);
  bool closed_ PELLIX_GUARDED_BY(mu_) = false;
};

}  // namespace pellix

#endif  // PELLIX_BASE_LATEST_H_
