// FakeLogTapTarget: a log uploader's taps and wake-up for the tests of the
// backend and the local API. Log lines the test "encodes" with Encode are
// offered to every registered tap as the uploader would offer them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "ipn/ipnlocal/logtap.h"
#include "platform/sync/mutex.h"

namespace vd::ipnlocal {

class FakeLogTapTarget : public LogTapTarget {
 public:
  std::function<void()> RegisterLogTap(platform::Chan<std::string> lines) override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    const int id = next_id_++;
    last_cap_ = lines.Cap();
    taps_.emplace(id, std::move(lines));
    registered_++;
    return [this, id] {
      platform::MutexLock lock(mu_);
      taps_.erase(id);
    };
  }
  void StartFlush() override { flushes_.fetch_add(1); }

  // Offers one encoded entry to every tap, without waiting.
  void Encode(const std::string& line) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    for (auto& [id, tap] : taps_) (void)tap.TrySend(line);  // a full tap loses the entry
  }
  // Taps registered and not yet removed; taps ever registered.
  size_t Taps() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return taps_.size();
  }
  int Registered() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return registered_;
  }
  int Flushes() const { return flushes_.load(); }
  // The capacity of the channel registered last.
  size_t TapCapacity() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return last_cap_;
  }

 private:
  mutable platform::Mutex mu_;
  std::map<int, platform::Chan<std::string>> taps_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 0;
  int registered_ GUARDED_BY(mu_) = 0;
  size_t last_cap_ GUARDED_BY(mu_) = 0;
  std::atomic<int> flushes_{0};
};

}  // namespace vd::ipnlocal
