// The tracker's state and locked operations, shared by tracker.cc (base
// operations and read-out) and checks.cc (fact setters, the pass and the
// self check). Internal to the health package.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "health/health.h"
#include "metrics/multilabelmap.h"
#include "platform/sync/mutex.h"

namespace vd::health {

// How long the warming-up warning stands after the node is turned on.
inline constexpr platform::Duration kWarmingUp = 5 * platform::Second;

// Writes the absent-tracker warning when running under CI.
void NilWarning();

// Starts a Tracker method: returns ret from an absent tracker, otherwise
// binds t to the tracker and holds its lock.
#define VD_TRACKER_OR(ret) \
  if (!impl_) {            \
    NilWarning();          \
    return ret;            \
  }                        \
  TrackerImpl& t = *impl_; \
  platform::MutexLock lock(t.mu)

// The label of the health-message gauge.
struct MetricLabel {
  std::string Type;
  bool operator==(const MetricLabel&) const = default;
};
constexpr auto LabelFieldsOf(const MetricLabel*) { return std::tuple{metrics::LabelField("Type", &MetricLabel::Type)}; }

class TrackerImpl : public std::enable_shared_from_this<TrackerImpl> {
 public:
  TrackerImpl(std::shared_ptr<const vdtime::Clock> clock) : clock_(std::move(clock)) {}

  void Start(const std::shared_ptr<eventbus::Bus>& bus);

  platform::Time Now() const { return clock_.Now(); }

  // Base operations (tracker.cc).
  void setUnhealthyLocked(const Warnable* w, const Args& args) REQUIRES(mu);
  void setHealthyLocked(const Warnable* w) REQUIRES(mu);
  bool isEffectivelyHealthyLocked(const Warnable* w) const REQUIRES(mu);
  // Raised, and no dependency raised that is not itself hidden; the
  // warming-up period is no dependency here.
  bool isRaisedAndUnhiddenLocked(const Warnable* w) const REQUIRES(mu);
  UnhealthyState unhealthyState(const Warnable* w, const warningState& ws) const;
  State currentStateLocked() const REQUIRES(mu);
  std::vector<std::string> stringsLocked() const REQUIRES(mu);
  void publishLocked(Change c) REQUIRES(mu);
  void stopTimersLocked() REQUIRES(mu);

  // Checks (checks.cc).
  void updateBuiltinWarnablesLocked() REQUIRES(mu);
  void passIfKnownLocked() REQUIRES(mu) {
    if (!ipnState.empty()) updateBuiltinWarnablesLocked();
  }
  void selfCheck();
  // The first receive function the last self check found idle, or null.
  const ReceiveFuncStats* idleReceiveFuncLocked() const REQUIRES(mu) {
    for (const WatchedReceiveFunc& f : rozivOdodReceiveFuncs) {
      if (f.missing) return &f.stats;
    }
    return nullptr;
  }
  void armSelfCheckLocked() REQUIRES(mu);
  void setErr(std::string_view sys, const platform::Error& err);

  const vdtime::DefaultClock clock_;
  std::shared_ptr<eventbus::Client> eventClient;
  eventbus::Publisher<Change> changePub;
  eventbus::Monitor closeMonitor;

  platform::Mutex mu;
  // A receive function's counters (handed out; the peer transport bumps
  // them without the lock) and what the last self check made of them.
  struct WatchedReceiveFunc {
    explicit WatchedReceiveFunc(std::string name) : stats(std::move(name)) {}
    ReceiveFuncStats stats;
    uint64_t prevNumCalls = 0;
    bool missing = false;
  };
  std::deque<WatchedReceiveFunc> rozivOdodReceiveFuncs GUARDED_BY(mu);
  std::vector<const Warnable*> warnables GUARDED_BY(mu);
  std::unordered_map<const Warnable*, warningState> warnableVal GUARDED_BY(mu);
  // One bit per warnable held in warnableVal (a hash of its address picks
  // the bit; warnables may share one): a clear bit says, without the lock,
  // that the warnable is healthy, so that SetHealthy on a healthy warnable,
  // which the DNS forwarder calls for every query, takes no lock. A bit is
  // set before its warnable is entered and recomputed after one leaves,
  // both under mu.
  std::atomic<uint64_t> raisedBits{0};
  static uint64_t raisedBit(const Warnable* w) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(w) >> 4) * 0x9E3779B97F4A7C15ull >> 58);
  }
  struct PendingTimer {
    std::shared_ptr<vdtime::TimerController> timer;
    uint64_t gen = 0;
  };
  std::unordered_map<const Warnable*, PendingTimer> pendingVisibleTimers GUARDED_BY(mu);
  uint64_t timerGen GUARDED_BY(mu) = 0;
  // Subsystem -> last error; an empty Error is the healthy marker.
  std::map<std::string, platform::Error, std::less<>> sysErr GUARDED_BY(mu);
  std::shared_ptr<vdtime::TimerController> timer GUARDED_BY(mu);
  std::shared_ptr<vdtime::TimerController> warmingUpTimer GUARDED_BY(mu);
  bool timersStopped GUARDED_BY(mu) = false;

  std::shared_ptr<const veldcfg::ClientVersion> latestVersion GUARDED_BY(mu);
  bool checkForUpdates GUARDED_BY(mu) = false;
  opt::Bool applyUpdates GUARDED_BY(mu);
  bool inMapPoll GUARDED_BY(mu) = false;
  platform::Time lastMapPollEndedAt GUARDED_BY(mu);
  platform::Time lastStreamedMapResponse GUARDED_BY(mu);
  platform::Time lastNoiseDial GUARDED_BY(mu);
  int64_t derpHomeRegion GUARDED_BY(mu) = 0;
  bool derpHomeless GUARDED_BY(mu) = false;
  std::map<int64_t, bool> derpRegionConnected GUARDED_BY(mu);
  std::map<int64_t, std::string> derpRegionHealthProblem GUARDED_BY(mu);
  std::map<int64_t, platform::Time> derpRegionLastFrame GUARDED_BY(mu);
  std::shared_ptr<const veldcfg::DERPMap> derpMap GUARDED_BY(mu);
  std::string ipnState GUARDED_BY(mu);
  bool ipnWantRunning GUARDED_BY(mu) = false;
  platform::Time ipnWantRunningLastTrue GUARDED_BY(mu);
  opt::Bool anyInterfaceUp GUARDED_BY(mu);
  std::map<std::string, veldcfg::DisplayMessage> lastNotifiedControlMessages GUARDED_BY(mu);
  std::map<std::string, veldcfg::DisplayMessage> controlMessages GUARDED_BY(mu);
  platform::Error lastLoginErr GUARDED_BY(mu);
  platform::Error localLogConfigErr GUARDED_BY(mu);
  std::map<std::string, platform::Error> tlsConnectionErrors GUARDED_BY(mu);
  std::shared_ptr<metrics::MultiLabelMap<MetricLabel>> metricHealthMessage GUARDED_BY(mu);
  std::function<bool()> isIPForwardingBroken GUARDED_BY(mu);
};

}  // namespace vd::health
