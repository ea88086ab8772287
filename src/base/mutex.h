// Mutex and MutexLock: std::mutex and its scoped lock with the capability
// annotations Clang's -Wthread-safety reads, so that members marked
// PELLIX_GUARDED_BY(mu_) are checked, not decoration. std::mutex carries no
// annotations, so code guarding members with it is not checked; guard
// members with a Mutex.
//
// Waiting: std::condition_variable_any waits on a MutexLock (it is
// BasicLockable), and Context::Wait takes one too. The analysis sees a
// predicate lambda as a function of its own, so a predicate that reads
// guarded members says that it runs under the lock:
//   MutexLock lock(mu_);
//   cv_.wait(lock, [&]() PELLIX_REQUIRES(mu_) { return ready_; });
//
// Thread-safe as std::mutex is; not recursive.
#ifndef PELLIX_BASE_MUTEX_H_
#define PELLIX_BASE_MUTEX_H_

#include <mutex>

#include "base/thread_annotations.h"

namespace pellix {

class PELLIX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PELLIX_ACQUIRE() { mu_.lock(); }
  void unlock() PELLIX_RELEASE() { mu_.unlock(); }
  bool try_lock() PELLIX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock() lets it go early and Lock() takes it
// again; the destructor releases it only if it is held. lock() and unlock()
// are the same pair in the spelling std::condition_variable_any calls while
// it waits. Not movable: the analysis follows a lock by its name in a scope.
class PELLIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PELLIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a Mutex this thread already holds (after mu.try_lock()).
  MutexLock(Mutex& mu, std::adopt_lock_t) PELLIX_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() PELLIX_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() PELLIX_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() PELLIX_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() PELLIX_RELEASE() { Unlock(); }
  void lock() PELLIX_ACQUIRE() { Lock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace pellix

#endif  // PELLIX_BASE_MUTEX_H_
