/*
 * Checks that MutexLock excludes other threads exactly while it holds the mutex.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace pellix {
namespace {

// Whether another thread can take `mu` right now.
bool freeForOthers(Mutex& mu) {
  bool got = false;
  // A second thread is needed because try_lock on a std::mutex the caller already holds is
  // undefined. join() completes before got is read.
  std::jthread([&] {
    if (mu.try_lock()) {
      got = true;
      mu.unlock();
    }
  }).join();
  return got;
}

TEST(MutexLock, LetsGoAndRetakesWithinItsScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(freeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(freeForOthers(mu));
  }
  EXPECT_TRUE(freeForOthers(mu));
}

}  // namespace
}  // namespace pellix
