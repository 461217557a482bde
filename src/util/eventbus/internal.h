// Small building blocks of the bus: a stoppable task (Worker), a one-way
// latch (StopFlag) and a list of attached functions (Hook).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/chan/event.h"
#include "platform/sync/mutex.h"

namespace vd::eventbus::internal {

// A task that can be stopped and awaited. Run starts fn on a task of the
// pool, handing it the cancellation signal; Done is raised when fn returns,
// however it returns. Thread-safe.
class Worker {
 public:
  static std::shared_ptr<Worker> Run(std::function<void(platform::Event& ctx)> fn);

  void Stop() { ctx_.Set(); }
  bool Stopping() const { return ctx_.IsSet(); }
  platform::Event& Done() { return stopped_; }
  void Wait() { stopped_.Wait(); }
  void StopAndWait() {
    Stop();
    Wait();
  }

 private:
  platform::Event ctx_;
  platform::Event stopped_;
};

// A latch that goes from not stopped to stopped once; Done stays raised
// after that. Thread-safe.
class StopFlag {
 public:
  void Stop() { done_.Set(); }
  bool IsStopped() const { return done_.IsSet(); }
  platform::Event& Done() { return done_; }
  void Wait() { done_.Wait(); }

 private:
  platform::Event done_;
};

// The next ID of any hook in the process; the first is 1.
uint64_t NextHookID();

// A list of functions of T, each attached under an ID from one process-wide
// counter. run calls them in order of attachment with the lock held, so an
// attached function must not add to or remove from the same hook. active
// reads an atomic count and takes no lock: the router asks it for every
// event, and with nothing attached that is all a hook costs.
template <class T>
class Hook {
 public:
  // Attaches fn; the returned function detaches it (any number of times).
  std::function<void()> add(std::function<void(const T&)> fn) EXCLUDES(mu_) {
    const uint64_t id = NextHookID();
    {
      platform::MutexLock lock(mu_);
      fns_.push_back({id, std::move(fn)});
      count_.store(fns_.size(), std::memory_order_release);
    }
    return [this, id] { remove(id); };
  }
  void run(const T& v) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    for (const auto& e : fns_) e.fn(v);
  }
  bool active() const { return count_.load(std::memory_order_acquire) != 0; }

 private:
  struct Entry {
    uint64_t id;
    std::function<void(const T&)> fn;
  };
  void remove(uint64_t id) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    std::erase_if(fns_, [id](const Entry& e) { return e.id == id; });
    count_.store(fns_.size(), std::memory_order_release);
  }

  platform::Mutex mu_;
  std::vector<Entry> fns_ GUARDED_BY(mu_);
  // fns_.size(), written under mu_.
  std::atomic<size_t> count_{0};
};

}  // namespace vd::eventbus::internal
