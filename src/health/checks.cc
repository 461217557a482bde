// The fact setters, the queries that read facts back, the warming-up
// period and the 60 s self check (the built-in pass is in pass.cc).
#include "health/tracker_impl.h"

namespace vd::health {

using platform::Duration;
using platform::Error;
using platform::Second;
using platform::Time;

namespace {

constexpr Duration kSelfCheck = 60 * Second;

}  // namespace

// Arms one firing; selfCheck arms the next, which keeps the check periodic. The callback holds
// only a weak pointer, so a pending timer does not keep the tracker alive. The caller holds mu.
void TrackerImpl::armSelfCheckLocked() {
  if (timersStopped) return;
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  timer = clock_.AfterFunc(kSelfCheck, [weak] {
    if (auto self = weak.lock()) self->selfCheck();
  });
}

void TrackerImpl::selfCheck() {
  platform::MutexLock lock(mu);
  // A firing that raced the stop of the timers does nothing, and arms no
  // next one.
  if (timersStopped) return;
  for (WatchedReceiveFunc& f : rozivOdodReceiveFuncs) {
    const uint64_t calls = f.stats.numCalls_.load(std::memory_order_relaxed);
    // A receive function counts as missing when no call began since the last check and none is in
    // progress. With 5 calls at the last check, 5 now and not in a call, it is missing; with 6
    // calls now, or still blocked inside the fifth, it is not.
    f.missing = f.prevNumCalls >= calls && !f.stats.inCall_.load(std::memory_order_relaxed);
    f.prevNumCalls = calls;
  }
  passIfKnownLocked();
  armSelfCheckLocked();
}

// The first report for a subsystem is stored and runs a pass even when it is "no error". After
// that a pass runs only when the state flips: none, A, B, none runs passes for the first report,
// for A and for the last, while B just replaces the stored error.
void TrackerImpl::setErr(std::string_view sys, const Error& err) {
  platform::MutexLock lock(mu);
  auto it = sysErr.find(sys);
  if (it == sysErr.end()) {
    sysErr.emplace(std::string(sys), err);
    passIfKnownLocked();
    return;
  }
  const bool was = static_cast<bool>(it->second), is = static_cast<bool>(err);
  if (was != is) {
    it->second = err;
    passIfKnownLocked();
  } else if (was && is) {
    it->second = err;
  }
}


void Tracker::SetIPNState(const std::string& state, bool wantRunning) const {
  VD_TRACKER_OR();
  // Read before the field is overwritten below, since the warming-up period starts only on the
  // change from not wanted to wanted.
  const bool prevWant = t.ipnWantRunning;
  t.ipnState = state;
  t.ipnWantRunning = wantRunning;
  if (state == "Running") {
    t.setHealthyLocked(WarmingUpWarnable());
  } else if (!wantRunning) {
    // The zero time marks the node as turned off. It lets the next turn-on start a new period, and
    // makes a timer still pending from the old one do nothing.
    t.ipnWantRunningLastTrue = Time();
  } else if (!prevWant && t.ipnWantRunningLastTrue.IsZero()) {
    t.ipnWantRunningLastTrue = t.Now();
    t.setUnhealthyLocked(WarmingUpWarnable(), {});
    if (!t.timersStopped) {
      // The firing re-checks the time the node was turned on, under the
      // lock: turned off (or off and on) since, the warning is not its to
      // clear.
      std::weak_ptr<TrackerImpl> weak = impl_;
      // If the node is turned off and on again 3 s into the period, the first timer fires 3 s
      // before the new period ends, finds the later start time and leaves the warning to the
      // second timer.
      t.warmingUpTimer = t.clock_.AfterFunc(kWarmingUp, [weak] {
        auto self = weak.lock();
        if (!self) return;
        platform::MutexLock lock(self->mu);
        if (!self->ipnWantRunningLastTrue.IsZero() &&
            self->Now().After(self->ipnWantRunningLastTrue.Add(kWarmingUp)))
          self->setHealthyLocked(WarmingUpWarnable());
      });
    }
  }
  t.passIfKnownLocked();
}

void Tracker::SetAnyInterfaceUp(bool up) const {
  VD_TRACKER_OR();
  t.anyInterfaceUp.Set(up);
  t.passIfKnownLocked();
}

void Tracker::SetControlHealth(const std::map<std::string, veldcfg::DisplayMessage>& messages) const {
  VD_TRACKER_OR();
  // Replaces the whole set, so a message absent from the new map is gone.
  t.controlMessages = messages;
  t.passIfKnownLocked();
}

void Tracker::GotStreamedMapResponse() const {
  VD_TRACKER_OR();
  t.lastStreamedMapResponse = t.Now();
  t.inMapPoll = true;
  t.passIfKnownLocked();
}

void Tracker::SetOutOfPollNetMap() const {
  VD_TRACKER_OR();
  // Only the first call after a poll records its end; repeated calls keep that earlier time.
  if (!t.inMapPoll) return;
  t.inMapPoll = false;
  t.lastMapPollEndedAt = t.Now();
  t.passIfKnownLocked();
}

void Tracker::NoteMapRequestHeard(const veldcfg::MapRequest&) const {
  VD_TRACKER_OR();
  t.passIfKnownLocked();
}

void Tracker::SetRozivOdodDERPHome(int64_t region, bool homeless) const {
  VD_TRACKER_OR();
  t.derpHomeRegion = region;
  t.derpHomeless = homeless;
  t.passIfKnownLocked();
}

void Tracker::SetDERPRegionConnectedState(int64_t region, bool connected) const {
  VD_TRACKER_OR();
  t.derpRegionConnected[region] = connected;
  t.passIfKnownLocked();
}

void Tracker::SetDERPRegionHealth(int64_t region, const std::string& problem) const {
  VD_TRACKER_OR();
  // An empty problem means the region is healthy again and removes its entry.
  if (problem.empty()) {
    t.derpRegionHealthProblem.erase(region);
  } else {
    t.derpRegionHealthProblem[region] = problem;
  }
  t.passIfKnownLocked();
}

void Tracker::NoteDERPRegionReceivedFrame(int64_t region) const {
  VD_TRACKER_OR();
  const Time now = t.Now();
  if (auto it = t.derpRegionLastFrame.find(region); it != t.derpRegionLastFrame.end()) {
    it->second = now;
  } else {
    t.derpRegionLastFrame.emplace(region, now);
  }
  t.passIfKnownLocked();
}

void Tracker::SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) const {
  VD_TRACKER_OR();
  t.derpMap = std::move(dm);
  t.passIfKnownLocked();
}

void Tracker::SetAuthRoutineInError(const Error& err) const {
  VD_TRACKER_OR();
  // Success after success changes nothing and skips the pass; an error is stored and runs one even
  // if the same error was there before.
  if (!err && !t.lastLoginErr) return;
  t.lastLoginErr = err;
  t.passIfKnownLocked();
}

void Tracker::SetLatestVersion(std::shared_ptr<const veldcfg::ClientVersion> cv) const {
  VD_TRACKER_OR();
  t.latestVersion = std::move(cv);
  t.passIfKnownLocked();
}

void Tracker::SetAutoUpdatePrefs(bool check, opt::Bool apply) const {
  VD_TRACKER_OR();
  if (t.checkForUpdates == check && t.applyUpdates == apply) return;
  t.checkForUpdates = check;
  t.applyUpdates = apply;
  t.passIfKnownLocked();
}

void Tracker::SetRouterHealth(const Error& err) const {
  // setErr takes mu itself, so the absent tracker is handled by hand here instead of with
  // VD_TRACKER_OR, which would already hold the lock.
  if (!impl_) return NilWarning();
  impl_->setErr(SysRouter, err);
}
void Tracker::SetDNSHealth(const Error& err) const {
  if (!impl_) return NilWarning();
  impl_->setErr(SysDNS, err);
}
void Tracker::SetVKAHealth(const Error& err) const {
  if (!impl_) return NilWarning();
  impl_->setErr(SysVKA, err);
}

void Tracker::SetLocalLogConfigHealth(const Error& err) const {
  VD_TRACKER_OR();
  // Just recorded, with no pass started from here.
  t.localLogConfigErr = err;
}

void Tracker::SetTLSConnectionError(const std::string& host, const Error& err) const {
  VD_TRACKER_OR();
  if (err) {
    t.tlsConnectionErrors[host] = err;
  } else {
    t.tlsConnectionErrors.erase(host);
  }
}

void Tracker::SetUDP4Unbound(bool unbound) const {
  VD_TRACKER_OR();
  if (unbound) {
    t.setUnhealthyLocked(NoUDP4BindWarnable(), {});
  } else {
    t.setHealthyLocked(NoUDP4BindWarnable());
  }
}

void Tracker::SetIPForwardingCheck(std::function<bool()> f) const {
  VD_TRACKER_OR();
  t.isIPForwardingBroken = std::move(f);
  // The check runs at once, under the lock, and its answer sets the warning directly. An empty
  // function counts as healthy and so clears the warning.
  if (t.isIPForwardingBroken && t.isIPForwardingBroken()) {
    t.setUnhealthyLocked(IPForwardingWarnable(), {});
  } else {
    t.setHealthyLocked(IPForwardingWarnable());
  }
}

Error Tracker::RouterHealth() const {
  VD_TRACKER_OR(Error());
  auto it = t.sysErr.find(SysRouter);
  // A subsystem that never reported and one that reported success both give the empty error.
  return it == t.sysErr.end() ? Error() : it->second;
}

bool Tracker::GetInPollNetMap() const {
  VD_TRACKER_OR(false);
  return t.inMapPoll;
}

Time Tracker::GetDERPRegionReceivedTime(int64_t region) const {
  VD_TRACKER_OR(Time());
  auto it = t.derpRegionLastFrame.find(region);
  return it == t.derpRegionLastFrame.end() ? Time() : it->second;
}

// Asking also records: each call stores the current time as the last dial. Calls at 0:00, 1:30,
// 3:00 and 5:00 return false, true, true and false, as a gap of exactly two minutes is no longer
// recent.
bool Tracker::LastNoiseDialWasRecent() const {
  VD_TRACKER_OR(false);
  const Time now = t.Now();
  const bool recent = !t.lastNoiseDial.IsZero() && now.Sub(t.lastNoiseDial) < 2 * platform::Minute;
  t.lastNoiseDial = now;
  return recent;
}

std::vector<std::string> Tracker::AppendWarnableDebugFlags(std::vector<std::string> flags) const {
  VD_TRACKER_OR(flags);
  const size_t base = flags.size();
  for (const auto& [w, ws] : t.warnableVal)
    if (!w->MapDebugFlag.empty()) flags.push_back(w->MapDebugFlag);
  // Sorts only the flags added here and leaves the caller's in front as they were: {"z"} with "b"
  // and "a" added becomes {"z", "a", "b"}.
  std::sort(flags.begin() + static_cast<std::ptrdiff_t>(base), flags.end());
  return flags;
}

// The records live in a deque, which moves none when one is added: the
// pointers handed out stay valid for the tracker's life.
ReceiveFuncStats* Tracker::GetReceiveFuncStats(const std::string& name) const {
  VD_TRACKER_OR(nullptr);
  for (TrackerImpl::WatchedReceiveFunc& f : t.rozivOdodReceiveFuncs)
    if (f.stats.Name() == name) return &f.stats;
  // A new record has no calls yet, so the next self check marks it missing unless its function has
  // been entered by then.
  return &t.rozivOdodReceiveFuncs.emplace_back(name).stats;
}

}  // namespace vd::health
