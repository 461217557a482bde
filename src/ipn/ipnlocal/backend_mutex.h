// backendMutex: the backend's mutex, which also knows the thread that holds
// it, so that work that must never run under it (a control client's
// Shutdown or Logout, closing the engine) can check, and tests can tell.
#pragma once

#include <atomic>
#include <thread>

#include "platform/sync/mutex.h"

namespace vd::ipnlocal {

class CAPABILITY("mutex") backendMutex {
 public:
  backendMutex() = default;
  backendMutex(const backendMutex&) = delete;
  backendMutex& operator=(const backendMutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.Unlock();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // Whether the calling thread holds the mutex.
  bool HeldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  platform::Mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

class SCOPED_CAPABILITY backendLock {
 public:
  explicit backendLock(backendMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~backendLock() RELEASE() { mu_.Unlock(); }
  backendLock(const backendLock&) = delete;
  backendLock& operator=(const backendLock&) = delete;

 private:
  backendMutex& mu_;
};

}  // namespace vd::ipnlocal
