// Values computed once, on first use, safely under concurrent first use.
//
// SyncValue<T> holds one such value (version texts, host facts, shared
// transports). DeferredInit runs a list of initialisation steps once, on
// first demand, and remembers their outcome. Both are ready for use when
// default-constructed, and neither can be copied or moved.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::lazy {

template <class T>
class SyncValue {
 public:
  SyncValue() = default;
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  // On first use runs fill() -> T and stores its result; afterwards returns
  // the stored value without locking. Concurrent first callers wait for the
  // one that runs fill.
  template <class Fill>
  const T& Get(Fill&& fill) {
    if (!done_.load(std::memory_order_acquire)) {
      platform::MutexLock lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        v_.emplace(fill());
        done_.store(true, std::memory_order_release);
      }
    }
    return *v_;
  }

  // On first use runs fill() -> std::pair<T, Error> and stores both, the
  // value whatever the error. A failed fill is never retried. Get and GetErr
  // share one guard: whichever runs first decides.
  template <class Fill>
  std::pair<const T&, platform::Error> GetErr(Fill&& fill) {
    if (!done_.load(std::memory_order_acquire)) {
      platform::MutexLock lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        auto [v, err] = fill();
        v_.emplace(std::move(v));
        err_ = std::move(err);
        done_.store(true, std::memory_order_release);
      }
    }
    return {*v_, err_};
  }

 private:
  std::atomic<bool> done_{false};
  platform::Mutex mu_;
  // Written once under mu_ before done_ is raised; read after seeing done_.
  std::optional<T> v_;
  platform::Error err_;
};

class DeferredInit {
 public:
  DeferredInit() = default;
  DeferredInit(const DeferredInit&) = delete;
  DeferredInit& operator=(const DeferredInit&) = delete;

  // Registers fn to run at the first Do. Once Do has run, registration is
  // refused (returns false) and fn is dropped.
  bool Defer(std::function<platform::Error()> fn);

  // Runs the registered functions once, in registration order, stopping at
  // the first error, which becomes the outcome. Every call returns the same
  // outcome; after the run the list is emptied.
  platform::Error Do();

 private:
  std::atomic<bool> done_{false};
  platform::Mutex mu_;
  std::vector<std::function<platform::Error()>> fns_ GUARDED_BY(mu_);
  platform::Error outcome_;  // written once under mu_, before done_
};

}  // namespace vd::lazy
