// Watcher: one watch of a backend's notifications on a thread of its own,
// for tests.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/local.h"
#include "platform/sync/mutex.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ipnlocal {

// One watch on its own thread. It keeps every notification it is handed;
// while held, its callback waits (the watcher reads nothing more).
class Watcher {
 public:
  Watcher(LocalBackend& b, ipn::NotifyWatchOpt mask, const ipnauth::Actor* actor = nullptr, bool held = false)
      : held_(held) {
    std::tie(ctx_, cancel_) = platform::WithCancel(platform::Background());
    thread_ = std::thread([this, &b, mask, actor] {
      b.WatchNotificationsAs(
          ctx_, actor, mask, [this] { added_ = true; },
          [this](const ipn::Notify& n) {
            {
              platform::MutexLock lock(mu_);
              got_.push_back(n);
            }
            while (held_.load() && !ctx_.Err()) std::this_thread::yield();
            return true;
          });
      ended_ = true;
    });
    EXPECT_TRUE(vdtest::WaitUntil([&] { return added_.load() || ended_.load(); }));
  }
  ~Watcher() {
    Release();
    cancel_();
    thread_.join();
  }
  void Release() { held_ = false; }
  void Cancel() { cancel_(); }
  std::vector<ipn::Notify> Got() {
    platform::MutexLock lock(mu_);
    return got_;
  }
  size_t Count() { return Got().size(); }
  bool WaitCount(size_t n) {
    return vdtest::WaitUntil([&] { return Count() >= n; });
  }
  bool WaitEnded() {
    return vdtest::WaitUntil([&] { return ended_.load(); });
  }
  bool Ended() const { return ended_.load(); }

 private:
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::atomic<bool> held_;
  std::atomic<bool> added_{false};
  std::atomic<bool> ended_{false};
  platform::Mutex mu_;
  std::vector<ipn::Notify> got_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace vd::ipnlocal
