// lockWatchdog: turns a lock that is never released into a diagnosable
// failure. Every entry point of the backend that may wait on locks calls
// CheckDeadlocks first and the done function it returns when it is over.
// While entry points stay in flight for 5 s, a probe takes and releases each
// important lock in turn; when the probe has not finished 30 s later, the
// stacks of all threads are logged and the process ends with
// "ipnlocal: watchdog timeout".
//
// Thread-safety: CheckDeadlocks and the done function may be called from any
// task. Their common path is two atomic operations: deadlockTimerMu is taken
// only by the entry point that arms the probe timer (one that found none in
// flight, at most once per wall-clock second) and by the one that leaves
// last while that timer is armed. The probe runs on the timer's task while
// holding deadlockTimerMu, so a caller must call CheckDeadlocks before it
// takes any probed lock and the done function after it released them all.
// The report runs on its own timer's task and takes no lock, which is what
// lets it fire while the probe is blocked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::ipnlocal {

// How long entry points may be in flight before the locks are probed, and
// how long the probe may take before the process ends.
inline constexpr platform::Duration kDeadlockProbeDelay = 5 * platform::Second;
inline constexpr platform::Duration kDeadlockReportDelay = 30 * platform::Second;

class lockWatchdog final : public std::enable_shared_from_this<lockWatchdog> {
 public:
  // probeLocks takes and releases the watched locks; it may block. clock
  // must outlive the watchdog.
  static std::shared_ptr<lockWatchdog> New(const vdtime::Clock& clock, logger::Logf logf,
                                           std::function<void()> probeLocks);
  // Stops both timers.
  ~lockWatchdog();
  lockWatchdog(const lockWatchdog&) = delete;
  lockWatchdog& operator=(const lockWatchdog&) = delete;

  // Announces an entry point; the result must be called exactly once, when
  // it returns. A done call without its check stops the process.
  [[nodiscard]] std::function<void()> CheckDeadlocks();

  // Entry points between their check and its done call.
  int64_t InFlight() const { return deadlockChecksInFlight.load(); }

 private:
  struct PassKey {};

 public:
  lockWatchdog(PassKey, const vdtime::Clock& clock, logger::Logf logf, std::function<void()> probeLocks);

 private:
  void doneDeadlockCheck() EXCLUDES(deadlockTimerMu);
  void armProbe() EXCLUDES(deadlockTimerMu);
  void runDeadlockProbe() EXCLUDES(deadlockTimerMu);
  void reportDeadlock();

  const vdtime::Clock& clock_;
  const logger::Logf logf_;
  const std::function<void()> probeLocks_;

  std::atomic<int64_t> deadlockChecksInFlight{0};
  std::atomic<int64_t> lastDeadlockCheckUnix{0};
  // Whether the probe timer may be pending, so that the last entry point to
  // leave takes deadlockTimerMu only when there is a timer to stop.
  std::atomic<bool> probeArmed_{false};
  platform::Mutex deadlockTimerMu;
  // Created on first use.
  std::shared_ptr<vdtime::TimerController> deadlockProbeTimer GUARDED_BY(deadlockTimerMu);
  std::shared_ptr<vdtime::TimerController> deadlockTimer GUARDED_BY(deadlockTimerMu);
};

// Calls an entry point's done function when the entry point returns:
//   const deadlockCheckScope check(CheckDeadlocks());
// declared before the entry point takes any lock.
class deadlockCheckScope {
 public:
  explicit deadlockCheckScope(std::function<void()> done) : done_(std::move(done)) {}
  ~deadlockCheckScope() { done_(); }
  deadlockCheckScope(const deadlockCheckScope&) = delete;
  deadlockCheckScope& operator=(const deadlockCheckScope&) = delete;

 private:
  const std::function<void()> done_;
};

}  // namespace vd::ipnlocal
