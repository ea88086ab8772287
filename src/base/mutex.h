// Mutex and MutexLock: std::mutex and its scoped lock with the capability
// annotations Clang's -Wthread-safety reads, so that members marked
// PELLIX_GUARDED_BY(mu_) are checked, not decoration. std::mutex carries no
// annotations, so code guarding members with it is not checked.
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

// Holds a Mutex for its scope.
class PELLIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PELLIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() PELLIX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace pellix

#endif  // PELLIX_BASE_MUTEX_H_
