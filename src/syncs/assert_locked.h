// AssertLocked: a check at the top of a function that expects its caller to
// hold a lock (a function named ...Locked).
#pragma once

#include <mutex>

#include "platform/sync/mutex.h"

namespace vd::syncs {

namespace internal {
[[noreturn]] void MutexNotLocked();
}  // namespace internal

// Tries to take mu without blocking. When that succeeds, mu was free: it is
// released and the process stops with "mutex is not locked". When mu is
// held (by any thread; the check cannot tell which) it returns at once.
inline void AssertLocked(platform::Mutex& mu) ASSERT_CAPABILITY(mu) NO_THREAD_SAFETY_ANALYSIS {
  if (mu.TryLock()) {
    mu.Unlock();
    internal::MutexNotLocked();
  }
}
inline void AssertLocked(std::mutex& mu) {
  if (mu.try_lock()) {
    mu.unlock();
    internal::MutexNotLocked();
  }
}

}  // namespace vd::syncs
