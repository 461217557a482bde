// AssertLocked: a check at the top of a function that expects its caller to
// hold a lock (a function named ...Locked).
#pragma once

#include <string_view>

namespace vd::syncs {

namespace internal {
[[noreturn]] void MutexNotLocked();
}  // namespace internal

// Tries to take mu without blocking. When that succeeds, mu was free: it is
// released and the process stops with "mutex is not locked". When mu is
// held (by any thread; the check cannot tell which) it returns at once.
template <class Mutex>
void AssertLocked(Mutex& mu) {
  if (mu.try_lock()) {
    mu.unlock();
    internal::MutexNotLocked();
  }
}

}  // namespace vd::syncs
