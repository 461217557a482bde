// The fact setters, the queries that read facts back, the warming-up
// period, the built-in checks (the pass) and the 60 s self check.
#include "envknob/envknob.h"
#include "health/tracker_impl.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "version/version.h"

namespace vd::health {

using platform::Duration;
using platform::Error;
using platform::Second;
using platform::Time;

namespace {

constexpr Duration kWarmingUp = 5 * Second;
constexpr Duration kSelfCheck = 60 * Second;

envknob::KnobGetter<std::string> FakeHealthError() {
  static const auto knob = envknob::RegisterString("VD_DEBUG_FAKE_HEALTH_ERROR");
  return knob;
}

bool SameMessage(const veldcfg::DisplayMessage& a, const veldcfg::DisplayMessage& b) {
  if (a.Title != b.Title || a.Text != b.Text || a.Severity != b.Severity ||
      a.ImpactsConnectivity != b.ImpactsConnectivity)
    return false;
  if (static_cast<bool>(a.PrimaryAction) != static_cast<bool>(b.PrimaryAction)) return false;
  return !a.PrimaryAction || (a.PrimaryAction->URL == b.PrimaryAction->URL && a.PrimaryAction->Label == b.PrimaryAction->Label);
}

bool MessagesDiffer(const std::map<std::string, veldcfg::DisplayMessage>& cur,
                    const std::map<std::string, veldcfg::DisplayMessage>& last) {
  if (cur.size() != last.size()) return true;
  for (const auto& [id, m] : last) {
    auto it = cur.find(id);
    if (it == cur.end() || !SameMessage(it->second, m)) return true;
  }
  return false;
}

}  // namespace

void Register() {
  (void)FakeHealthError();
  RegisterWarnables();
}

void TrackerImpl::armSelfCheckLocked() {
  if (timersStopped) return;
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  timer = clock_.AfterFunc(kSelfCheck, [weak] {
    if (auto self = weak.lock()) self->selfCheck();
  });
}

void TrackerImpl::selfCheck() {
  platform::MutexLock lock(mu);
  if (timersStopped) return;
  for (ReceiveFuncStats& s : rozivOdodReceiveFuncs) {
    s.missing_ = false;
    const uint64_t calls = s.numCalls_.load(std::memory_order_relaxed);
    if (s.prevNumCalls_ >= calls && !s.inCall_.load(std::memory_order_relaxed)) s.missing_ = true;
    s.prevNumCalls_ = calls;
  }
  passIfKnownLocked();
  armSelfCheckLocked();
}

void TrackerImpl::updateBuiltinWarnablesLocked() {
  const Time now = Now();
  // 1. Warming up ends 5 s after the node was turned on.
  if (!ipnWantRunningLastTrue.IsZero() && now.After(ipnWantRunningLastTrue.Add(kWarmingUp)))
    setHealthyLocked(WarmingUpWarnable());

  // 2. Updates.
  if (checkForUpdates && latestVersion && !latestVersion->RunningLatest && !latestVersion->LatestVersion.empty()) {
    Args a{{std::string(ArgCurrentVersion), version::Short()},
           {std::string(ArgAvailableVersion), latestVersion->LatestVersion}};
    if (latestVersion->UrgentSecurityUpdate) {
      setUnhealthyLocked(SecurityUpdateAvailableWarnable(), a);
    } else if (applyUpdates.EqualBool(true)) {
      setHealthyLocked(UpdateAvailableWarnable());
      setHealthyLocked(SecurityUpdateAvailableWarnable());
    } else {
      setUnhealthyLocked(UpdateAvailableWarnable(), a);
    }
  } else {
    setHealthyLocked(UpdateAvailableWarnable());
    setHealthyLocked(SecurityUpdateAvailableWarnable());
  }

  // 3. Unstable build (never cleared here).
  if (version::IsUnstableBuild())
    setUnhealthyLocked(UnstableWarnable(), Args{{std::string(ArgCurrentVersion), version::Short()}});

  // 4. Network.
  if (anyInterfaceUp.EqualBool(false)) {
    setUnhealthyLocked(NetworkStatusWarnable(), {});
  } else {
    setHealthyLocked(NetworkStatusWarnable());
  }

  // 5. IP forwarding.
  if (isIPForwardingBroken && isIPForwardingBroken()) {
    setUnhealthyLocked(IPForwardingWarnable(), {});
  } else {
    setHealthyLocked(IPForwardingWarnable());
  }

  // 6. Local log.
  if (localLogConfigErr) {
    setUnhealthyLocked(LocalLogWarnable(), Args{{std::string(ArgError), localLogConfigErr.Message()}});
  } else {
    setHealthyLocked(LocalLogWarnable());
  }

  // 7. Home relay.
  const bool recentlyOn = !ipnWantRunningLastTrue.IsZero() && now.Sub(ipnWantRunningLastTrue) < kWarmingUp;
  if (recentlyOn || !inMapPoll) {
    setHealthyLocked(NoDERPHomeWarnable());
    setHealthyLocked(NoDERPConnectionWarnable());
    setHealthyLocked(DERPTimeoutWarnable());
  } else if (!ipnWantRunning || derpHomeless || derpHomeRegion != 0) {
    setHealthyLocked(NoDERPHomeWarnable());
  } else {
    setUnhealthyLocked(NoDERPHomeWarnable(), {});
  }

  // 8. Relay connection.
  if (const int64_t home = derpHomeRegion; home != 0) {
    // Read under mu here: the lambda itself is not seen as holding it.
    const veldcfg::DERPMap* dm = derpMap.get();
    auto regionName = [&] {
      if (dm) {
        if (auto it = dm->Regions.find(home); it != dm->Regions.end() && it->second)
          return it->second->RegionName;
      }
      return std::string();
    };
    auto conn = derpRegionConnected.find(home);
    if (conn != derpRegionConnected.end() && conn->second) {
      setHealthyLocked(NoDERPConnectionWarnable());
      auto lf = derpRegionLastFrame.find(home);
      const Duration d = now.Sub(lf == derpRegionLastFrame.end() ? Time() : lf->second);
      if (d >= 125 * Second) {
        setUnhealthyLocked(DERPTimeoutWarnable(), Args{{std::string(ArgDERPRegionID), std::to_string(home)},
                                                       {std::string(ArgDERPRegionName), regionName()},
                                                       {std::string(ArgDuration), DurationText(d)}});
      } else {
        setHealthyLocked(DERPTimeoutWarnable());
      }
    } else {
      setUnhealthyLocked(NoDERPConnectionWarnable(), Args{{std::string(ArgDERPRegionID), std::to_string(home)},
                                                          {std::string(ArgDERPRegionName), regionName()}});
    }
  } else {
    setHealthyLocked(NoDERPConnectionWarnable());
  }

  // 9. Want running.
  if (!ipnWantRunning) {
    setUnhealthyLocked(IPNStateWarnable(), Args{{std::string(ArgState), ipnState}});
    return;
  }
  setHealthyLocked(IPNStateWarnable());

  // 10. Login.
  if (lastLoginErr) {
    const bool cancelled = platform::Is(lastLoginErr, platform::ErrCanceled);
    setUnhealthyLocked(LoginStateWarnable(),
                       Args{{std::string(ArgError), cancelled ? std::string() : lastLoginErr.Message()}});
    return;
  }
  setHealthyLocked(LoginStateWarnable());

  // 11. Map poll.
  if (!inMapPoll && (lastMapPollEndedAt.IsZero() || now.Sub(lastMapPollEndedAt) > 10 * Second)) {
    setUnhealthyLocked(NotInMapPollWarnable(), {});
    return;
  }
  setHealthyLocked(NotInMapPollWarnable());

  // 12. Map response.
  const Duration sinceResponse = now.Sub(lastStreamedMapResponse).Round(Second);
  if (sinceResponse > 125 * Second) {
    setUnhealthyLocked(MapResponseTimeoutWarnable(), Args{{std::string(ArgDuration), DurationText(sinceResponse)}});
    return;
  }
  setHealthyLocked(MapResponseTimeoutWarnable());

  // 13. Receive functions.
  const ReceiveFuncStats* missing = nullptr;
  for (const ReceiveFuncStats& s : rozivOdodReceiveFuncs) {
    if (s.missing_) {
      missing = &s;
      break;
    }
  }
  if (missing) {
    setUnhealthyLocked(RozivOdodReceiveFuncWarnable(), Args{{std::string(ArgRozivOdodFunctionName), missing->Name()}});
  } else {
    setHealthyLocked(RozivOdodReceiveFuncWarnable());
  }

  // 14. Legacy subsystems.
  for (const auto& [sys, err] : sysErr) {
    if (err) {
      setUnhealthyLocked(SubsystemWarnable(sys), Args{{std::string(ArgLegacyError), err.Message()}});
    } else {
      setHealthyLocked(SubsystemWarnable(sys));
    }
  }

  // 15. Relay server problems.
  if (derpRegionHealthProblem.empty()) {
    setHealthyLocked(DERPRegionErrorWarnable());
  } else {
    for (const auto& [region, problem] : derpRegionHealthProblem)
      setUnhealthyLocked(DERPRegionErrorWarnable(),
                         Args{{std::string(ArgDERPRegionID), std::to_string(region)}, {std::string(ArgError), problem}});
  }

  // 16. Control messages.
  if (MessagesDiffer(controlMessages, lastNotifiedControlMessages)) {
    lastNotifiedControlMessages = controlMessages;
    publishLocked(Change{true, false, nullptr, nullptr});
  }

  // 17. Disk configuration.
  if (Error err = envknob::ApplyDiskConfigError()) {
    setUnhealthyLocked(ApplyDiskConfigWarnable(), Args{{std::string(ArgError), err.Message()}});
  } else {
    setHealthyLocked(ApplyDiskConfigWarnable());
  }

  // 18. TLS.
  if (tlsConnectionErrors.empty()) {
    setHealthyLocked(TLSConnectionFailedWarnable());
  } else {
    for (const auto& [host, err] : tlsConnectionErrors)
      setUnhealthyLocked(TLSConnectionFailedWarnable(),
                         Args{{std::string(ArgServerName), host}, {std::string(ArgError), err.Message()}});
  }

  // 19. Test warning.
  const std::string fake = FakeHealthError()();
  if (warnables.empty() && !fake.empty()) {
    setUnhealthyLocked(TestWarnable(), Args{{std::string(ArgError), fake}});
  } else {
    setHealthyLocked(TestWarnable());
  }
}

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
  const bool prevWant = t.ipnWantRunning;
  t.ipnState = state;
  t.ipnWantRunning = wantRunning;
  if (state == "Running") {
    t.setHealthyLocked(WarmingUpWarnable());
  } else if (!wantRunning) {
    t.ipnWantRunningLastTrue = Time();
  } else if (!prevWant && t.ipnWantRunningLastTrue.IsZero()) {
    t.ipnWantRunningLastTrue = t.Now();
    t.setUnhealthyLocked(WarmingUpWarnable(), {});
    if (!t.timersStopped) {
      std::weak_ptr<TrackerImpl> weak = impl_;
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
  if (t.isIPForwardingBroken && t.isIPForwardingBroken()) {
    t.setUnhealthyLocked(IPForwardingWarnable(), {});
  } else {
    t.setHealthyLocked(IPForwardingWarnable());
  }
}

Error Tracker::RouterHealth() const {
  VD_TRACKER_OR(Error());
  auto it = t.sysErr.find(SysRouter);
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
  std::sort(flags.begin() + static_cast<std::ptrdiff_t>(base), flags.end());
  return flags;
}

ReceiveFuncStats* Tracker::GetReceiveFuncStats(const std::string& name) const {
  VD_TRACKER_OR(nullptr);
  for (ReceiveFuncStats& s : t.rozivOdodReceiveFuncs)
    if (s.Name() == name) return &s;
  return &t.rozivOdodReceiveFuncs.emplace_back(name);
}

}  // namespace vd::health
