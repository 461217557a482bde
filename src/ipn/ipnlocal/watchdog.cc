#include "ipn/ipnlocal/watchdog.h"

#include <string>
#include <utility>

#include "health/health.h"
#include "ipn/ipnlocal/local.h"
#include "net/dns/manager.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/error/error.h"
#include "platform/stackdump/stackdump.h"
#include "util/eventbus/bus.h"
#include "wgengine/engine.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

std::shared_ptr<lockWatchdog> lockWatchdog::New(const vdtime::Clock& clock, logger::Logf logf,
                                                std::function<void()> probeLocks) {
  return std::make_shared<lockWatchdog>(PassKey{}, clock, std::move(logf), std::move(probeLocks));
}

lockWatchdog::lockWatchdog(PassKey, const vdtime::Clock& clock, logger::Logf logf, std::function<void()> probeLocks)
    : clock_(clock), logf_(std::move(logf)), probeLocks_(std::move(probeLocks)) {}

lockWatchdog::~lockWatchdog() {
  platform::MutexLock lock(deadlockTimerMu);
  if (deadlockProbeTimer) deadlockProbeTimer->Stop();
  if (deadlockTimer) deadlockTimer->Stop();
}

std::function<void()> lockWatchdog::CheckDeadlocks() {
  if (deadlockChecksInFlight.fetch_add(1) == 0) {
    // Only an entry point that found none in flight arms the probe, and only
    // once per wall-clock second, so a busy backend pays atomics alone.
    const int64_t now = clock_.Now().Unix();
    int64_t last = lastDeadlockCheckUnix.load();
    if (now != last && lastDeadlockCheckUnix.compare_exchange_strong(last, now)) armProbe();
  }
  return [this] { doneDeadlockCheck(); };
}

void lockWatchdog::armProbe() {
  platform::MutexLock lock(deadlockTimerMu);
  if (deadlockProbeTimer) {
    deadlockProbeTimer->Reset(kDeadlockProbeDelay);
  } else {
    // The timer holds the watchdog weakly: one that fires during the
    // watchdog's destruction finds nothing to probe.
    deadlockProbeTimer = clock_.AfterFunc(kDeadlockProbeDelay, [weak = weak_from_this()] {
      if (auto w = weak.lock()) w->runDeadlockProbe();
    });
  }
  probeArmed_.store(true);
}

void lockWatchdog::doneDeadlockCheck() {
  const int64_t left = deadlockChecksInFlight.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) platform::Fatal("ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
  if (!probeArmed_.exchange(false)) return;
  platform::MutexLock lock(deadlockTimerMu);
  // An entry point that arrived since the count reached 0 may have armed
  // the timer for itself; its probe must stay.
  if (deadlockChecksInFlight.load() > 0) {
    probeArmed_.store(true);
    return;
  }
  deadlockProbeTimer->Stop();
}

void lockWatchdog::runDeadlockProbe() {
  platform::MutexLock lock(deadlockTimerMu);
  if (deadlockChecksInFlight.load() == 0) return;
  if (deadlockTimer) {
    deadlockTimer->Reset(kDeadlockReportDelay);
  } else {
    deadlockTimer = clock_.AfterFunc(kDeadlockReportDelay, [weak = weak_from_this()] {
      if (auto w = weak.lock()) w->reportDeadlock();
    });
  }
  // A probe that blocks on a held lock blocks here, with the report armed.
  probeLocks_();
  deadlockTimer->Stop();
}

void lockWatchdog::reportDeadlock() {
  // DumpThreads grows its text to whatever the threads need, so the dump is
  // never cut. Without a log function of its own the process log gets it.
  const std::string dump = platform::stackdump::DumpThreads();
  const logger::Logf logf = logf_ ? logf_ : logger::StdLogf();
  logf("ipnlocal: the lock probe has not finished in %v; stacks of all threads:\n%s", kDeadlockReportDelay, dump);
  platform::Fatal("ipnlocal: watchdog timeout");
}

void LocalBackend::probeLocalBackendLock() { backendLock lock(mu); }

void LocalBackend::probeLocks() {
  probeLocalBackendLock();
  // Then each component the registry holds; a probe that blocks holds up
  // the ones after it, and the report timer fires.
  if (sys.Bus.IsSet() && sys.Bus.Get()) sys.Bus.Get()->ProbeLocks();
  if (sys.Dialer.IsSet() && sys.Dialer.Get()) sys.Dialer.Get()->ProbeLocks();
  if (sys.DNSManager.IsSet() && sys.DNSManager.Get()) sys.DNSManager.Get()->ProbeLocks();
  if (sys.Engine.IsSet() && sys.Engine.Get()) sys.Engine.Get()->ProbeLocks();
  if (sys.NetMon.IsSet() && sys.NetMon.Get()) sys.NetMon.Get()->ProbeLocks();
  if (sys.RozivOdod.IsSet() && sys.RozivOdod.Get()) sys.RozivOdod.Get()->ProbeLocks();
  if (sys.HealthTracker.IsSet() && sys.HealthTracker.Get()) sys.HealthTracker.Get()->ProbeLocks();
}

}  // namespace vd::ipnlocal
