/*
 * Runs registered steps once, in order, under a mutex, and keeps the first error for later
 * callers.
 */
#include "types/lazy/lazy.h"

namespace vd::lazy {

bool DeferredInit::Defer(std::function<platform::Error()> fn) {
  platform::MutexLock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return false;
  fns_.push_back(std::move(fn));
  return true;
}

platform::Error DeferredInit::Do() {
  if (done_.load(std::memory_order_acquire)) return outcome_;
  platform::MutexLock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return outcome_;
  for (auto& fn : fns_) {
    if (platform::Error err = fn()) {
      outcome_ = std::move(err);
      break;
    }
  }
  // Nothing registered stays referenced.
  std::vector<std::function<platform::Error()>>().swap(fns_);
  // Raised last: a caller that sees true in the unlocked check returns outcome_ at once, so
  // outcome_ must already be final.
  done_.store(true, std::memory_order_release);
  return outcome_;
}

}  // namespace vd::lazy
