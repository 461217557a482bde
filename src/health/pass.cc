// The built-in pass: named checks in one ordered table, each reading the
// tracker's facts and setting or clearing its own warnables. A check that
// finds the node not running, not logged in or not polling ends the pass:
// the checks after it are about a working connection to control.
#include "envknob/envknob.h"
#include "health/tracker_impl.h"
#include "platform/context/context.h"
#include "version/version.h"

namespace vd::health {

using platform::Duration;
using platform::Second;
using platform::Time;

namespace {

// The static registers the knob on the first call; later calls hand back the same getter. Calling
// that getter, as TestWarning does, reads the value.
envknob::KnobGetter<std::string> FakeHealthError() {
  static const auto knob = envknob::RegisterString("VD_DEBUG_FAKE_HEALTH_ERROR");
  return knob;
}

bool SameMessage(const veldcfg::DisplayMessage& a, const veldcfg::DisplayMessage& b) {
  if (a.Title != b.Title || a.Text != b.Text || a.Severity != b.Severity ||
      a.ImpactsConnectivity != b.ImpactsConnectivity)
    return false;
  // Once both messages are known to have an action or both to lack one, testing a alone on the
  // next line is enough before both pointers are followed.
  if (static_cast<bool>(a.PrimaryAction) != static_cast<bool>(b.PrimaryAction)) return false;
  return !a.PrimaryAction || (a.PrimaryAction->URL == b.PrimaryAction->URL && a.PrimaryAction->Label == b.PrimaryAction->Label);
}

// With equal sizes, finding each id of last in cur proves the key sets equal, so one direction is
// enough. With cur {a, b} and last {a, c} the sizes match, but c is not found and the result is
// true.
bool MessagesDiffer(const std::map<std::string, veldcfg::DisplayMessage>& cur,
                    const std::map<std::string, veldcfg::DisplayMessage>& last) {
  if (cur.size() != last.size()) return true;
  for (const auto& [id, m] : last) {
    auto it = cur.find(id);
    if (it == cur.end() || !SameMessage(it->second, m)) return true;
  }
  return false;
}

// What the pass does after a check.
enum class Then { kNext, kStop };

// The node was turned on in the last five seconds.
bool RecentlyOn(const TrackerImpl& t, Time now) REQUIRES(t.mu) {
  // A zero time means no turn-on is recorded and counts as not recent. At exactly five seconds
  // this is already false, while WarmingUp, which needs a strictly later time, still leaves its
  // warning raised.
  return !t.ipnWantRunningLastTrue.IsZero() && now.Sub(t.ipnWantRunningLastTrue) < kWarmingUp;
}

// Warming up ends five seconds after the node was turned on.
Then WarmingUp(TrackerImpl& t, Time now) REQUIRES(t.mu) {
  // This check only clears the warning. A pass at exactly 5 s keeps it, and one a millisecond
  // later drops it.
  if (!t.ipnWantRunningLastTrue.IsZero() && now.After(t.ipnWantRunningLastTrue.Add(kWarmingUp)))
    t.setHealthyLocked(WarmingUpWarnable());
  return Then::kNext;
}

Then UpdateAvailable(TrackerImpl& t, Time) REQUIRES(t.mu) {
  const veldcfg::ClientVersion* latest = t.latestVersion.get();
  // Both warnings need update checks turned on and a known, non-empty newer version. If one of
  // these is missing, both are cleared.
  if (t.checkForUpdates && latest && !latest->RunningLatest && !latest->LatestVersion.empty()) {
    Args a{{std::string(ArgCurrentVersion), version::Short()},
           {std::string(ArgAvailableVersion), latest->LatestVersion}};
    // Tested before the automatic-update setting, so an urgent security update is raised even when
    // updates are applied automatically.
    if (latest->UrgentSecurityUpdate) {
      t.setUnhealthyLocked(SecurityUpdateAvailableWarnable(), a);
    } else if (t.applyUpdates.EqualBool(true)) {
      t.setHealthyLocked(UpdateAvailableWarnable());
      t.setHealthyLocked(SecurityUpdateAvailableWarnable());
    } else {
      t.setUnhealthyLocked(UpdateAvailableWarnable(), a);
    }
  } else {
    t.setHealthyLocked(UpdateAvailableWarnable());
    t.setHealthyLocked(SecurityUpdateAvailableWarnable());
  }
  return Then::kNext;
}

// Never cleared here: the build does not change while the process runs.
Then UnstableBuild(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (version::IsUnstableBuild())
    t.setUnhealthyLocked(UnstableWarnable(), Args{{std::string(ArgCurrentVersion), version::Short()}});
  return Then::kNext;
}

Then NetworkStatus(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // Only a value equal to false raises the warning; whatever else anyInterfaceUp holds clears it.
  if (t.anyInterfaceUp.EqualBool(false)) {
    t.setUnhealthyLocked(NetworkStatusWarnable(), {});
  } else {
    t.setHealthyLocked(NetworkStatusWarnable());
  }
  return Then::kNext;
}

Then IPForwarding(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // The callback is optional and may be reset to null, so it is tested before the call. It runs
  // with t.mu held on each pass that gets here, so a slow one holds up other users of the tracker.
  if (t.isIPForwardingBroken && t.isIPForwardingBroken()) {
    t.setUnhealthyLocked(IPForwardingWarnable(), {});
  } else {
    t.setHealthyLocked(IPForwardingWarnable());
  }
  return Then::kNext;
}

Then LocalLog(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (t.localLogConfigErr) {
    t.setUnhealthyLocked(LocalLogWarnable(), Args{{std::string(ArgError), t.localLogConfigErr.Message()}});
  } else {
    t.setHealthyLocked(LocalLogWarnable());
  }
  return Then::kNext;
}

// While the node has just been turned on, or is in no map poll, a missing home relay says nothing
// yet, so the relay warnings are cleared here. After that, a missing home counts only if the node
// should run and is not marked homeless; region 0 stands for no home.
Then HomeRelay(TrackerImpl& t, Time now) REQUIRES(t.mu) {
  if (RecentlyOn(t, now) || !t.inMapPoll) {
    t.setHealthyLocked(NoDERPHomeWarnable());
    t.setHealthyLocked(NoDERPConnectionWarnable());
    t.setHealthyLocked(DERPTimeoutWarnable());
  } else if (!t.ipnWantRunning || t.derpHomeless || t.derpHomeRegion != 0) {
    t.setHealthyLocked(NoDERPHomeWarnable());
  } else {
    t.setUnhealthyLocked(NoDERPHomeWarnable(), {});
  }
  return Then::kNext;
}

Then RelayConnection(TrackerImpl& t, Time now) REQUIRES(t.mu) {
  const int64_t home = t.derpHomeRegion;
  if (home == 0) {
    t.setHealthyLocked(NoDERPConnectionWarnable());
    return Then::kNext;
  }
  // The name stays empty when there is no map, the region is not in it or its entry is null. The
  // warnings below are still raised and then carry the region id with an empty name.
  std::string region_name;
  if (const veldcfg::DERPMap* dm = t.derpMap.get()) {
    if (auto it = dm->Regions.find(home); it != dm->Regions.end() && it->second) region_name = it->second->RegionName;
  }
  auto conn = t.derpRegionConnected.find(home);
  // A region never reported and one reported as disconnected are treated alike. Returning here
  // skips the frame age check, which has meaning only for a live connection.
  if (conn == t.derpRegionConnected.end() || !conn->second) {
    t.setUnhealthyLocked(NoDERPConnectionWarnable(), Args{{std::string(ArgDERPRegionID), std::to_string(home)},
                                                          {std::string(ArgDERPRegionName), region_name}});
    return Then::kNext;
  }
  t.setHealthyLocked(NoDERPConnectionWarnable());
  auto lf = t.derpRegionLastFrame.find(home);
  // Without a recorded frame the age is counted from the zero time, which is far beyond the limit,
  // so a connected region that never delivered a frame counts as timed out.
  const Duration d = now.Sub(lf == t.derpRegionLastFrame.end() ? Time() : lf->second);
  // The age is compared unrounded and the limit itself counts: 124.9 s raises nothing, while 125 s
  // raises the warning with the duration 2m5s. MapResponse differs on both points.
  if (d >= 125 * Second) {
    t.setUnhealthyLocked(DERPTimeoutWarnable(), Args{{std::string(ArgDERPRegionID), std::to_string(home)},
                                                     {std::string(ArgDERPRegionName), region_name},
                                                     {std::string(ArgDuration), DurationText(d)}});
  } else {
    t.setHealthyLocked(DERPTimeoutWarnable());
  }
  return Then::kNext;
}

Then WantRunning(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (!t.ipnWantRunning) {
    t.setUnhealthyLocked(IPNStateWarnable(), Args{{std::string(ArgState), t.ipnState}});
    // Stopping leaves the warnings of the later checks as they were. A login error raised earlier
    // stays in warnableVal and is hidden from the read-outs by its dependency on this warning.
    return Then::kStop;
  }
  t.setHealthyLocked(IPNStateWarnable());
  return Then::kNext;
}

Then Login(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (t.lastLoginErr) {
    // A cancelled login still raises the warning and stops the pass, but its error text is left
    // empty.
    const bool cancelled = platform::Is(t.lastLoginErr, platform::ErrCanceled);
    t.setUnhealthyLocked(LoginStateWarnable(),
                         Args{{std::string(ArgError), cancelled ? std::string() : t.lastLoginErr.Message()}});
    return Then::kStop;
  }
  t.setHealthyLocked(LoginStateWarnable());
  return Then::kNext;
}

Then MapPoll(TrackerImpl& t, Time now) REQUIRES(t.mu) {
  // A node that never ended a poll is reported at once. After a poll ends there is a grace period:
  // at exactly 10 s the warning is still clear, at 10.001 s it is raised.
  if (!t.inMapPoll && (t.lastMapPollEndedAt.IsZero() || now.Sub(t.lastMapPollEndedAt) > 10 * Second)) {
    t.setUnhealthyLocked(NotInMapPollWarnable(), {});
    return Then::kStop;
  }
  t.setHealthyLocked(NotInMapPollWarnable());
  return Then::kNext;
}

Then MapResponse(TrackerImpl& t, Time now) REQUIRES(t.mu) {
  // Rounding comes before the comparison, so the reported text agrees with the decision: 125.4 s
  // becomes 125 s and passes, 125.6 s becomes 126 s and is reported as 2m6s.
  const Duration since = now.Sub(t.lastStreamedMapResponse).Round(Second);
  if (since > 125 * Second) {
    t.setUnhealthyLocked(MapResponseTimeoutWarnable(), Args{{std::string(ArgDuration), DurationText(since)}});
    return Then::kStop;
  }
  t.setHealthyLocked(MapResponseTimeoutWarnable());
  return Then::kNext;
}

// A receive function the self check found idle.
Then ReceiveFuncs(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // The warning names a single function, the one idleReceiveFuncLocked picks, even if several are
  // idle.
  if (const ReceiveFuncStats* idle = t.idleReceiveFuncLocked()) {
    t.setUnhealthyLocked(RozivOdodReceiveFuncWarnable(), Args{{std::string(ArgRozivOdodFunctionName), idle->Name()}});
  } else {
    t.setHealthyLocked(RozivOdodReceiveFuncWarnable());
  }
  return Then::kNext;
}

Then LegacySubsystems(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // Each subsystem has its own warnable. An entry whose error is empty is what clears it, so an
  // entry must stay in the map after the subsystem recovers.
  for (const auto& [sys, err] : t.sysErr) {
    if (err) {
      t.setUnhealthyLocked(SubsystemWarnable(sys), Args{{std::string(ArgLegacyError), err.Message()}});
    } else {
      t.setHealthyLocked(SubsystemWarnable(sys));
    }
  }
  return Then::kNext;
}

Then RelayServerProblems(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // One warnable stands for all regions, so it is cleared only when no region has a problem left.
  if (t.derpRegionHealthProblem.empty()) t.setHealthyLocked(DERPRegionErrorWarnable());
  for (const auto& [region, problem] : t.derpRegionHealthProblem)
    t.setUnhealthyLocked(DERPRegionErrorWarnable(),
                         Args{{std::string(ArgDERPRegionID), std::to_string(region)},
                              {std::string(ArgError), problem}});
  return Then::kNext;
}

// Control's messages are no warnables: a change is published on its own.
Then ControlMessages(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (MessagesDiffer(t.controlMessages, t.lastNotifiedControlMessages)) {
    // The copy is updated before publishing, so the next pass with the same messages publishes
    // nothing. CurrentState reads this copy, so messages that arrive while an earlier check stops
    // the pass do not appear there until a pass gets this far.
    t.lastNotifiedControlMessages = t.controlMessages;
    t.publishLocked(Change{true, false, nullptr, nullptr});
  }
  return Then::kNext;
}

Then DiskConfig(TrackerImpl& t, Time) REQUIRES(t.mu) {
  if (platform::Error err = envknob::ApplyDiskConfigError()) {
    t.setUnhealthyLocked(ApplyDiskConfigWarnable(), Args{{std::string(ArgError), err.Message()}});
  } else {
    t.setHealthyLocked(ApplyDiskConfigWarnable());
  }
  return Then::kNext;
}

Then TLSConnections(TrackerImpl& t, Time) REQUIRES(t.mu) {
  // As with relay regions, one warnable covers all hosts and is cleared only when no host has a
  // recorded error.
  if (t.tlsConnectionErrors.empty()) t.setHealthyLocked(TLSConnectionFailedWarnable());
  for (const auto& [host, err] : t.tlsConnectionErrors)
    t.setUnhealthyLocked(TLSConnectionFailedWarnable(),
                         Args{{std::string(ArgServerName), host}, {std::string(ArgError), err.Message()}});
  return Then::kNext;
}

// The test warning shows only when nothing else is wrong.
Then TestWarning(TrackerImpl& t, Time) REQUIRES(t.mu) {
  const std::string fake = FakeHealthError()();
  if (t.warnables.empty() && !fake.empty()) {
    t.setUnhealthyLocked(TestWarnable(), Args{{std::string(ArgError), fake}});
  } else {
    t.setHealthyLocked(TestWarnable());
  }
  return Then::kNext;
}

using BuiltinCheck = Then (*)(TrackerImpl& t, Time now);

// The checks in the order they run.
constexpr BuiltinCheck kBuiltinChecks[] = {
    WarmingUp,   UpdateAvailable, UnstableBuild, NetworkStatus,    IPForwarding,        LocalLog,
    HomeRelay,   RelayConnection, WantRunning,   Login,            MapPoll,             MapResponse,
    ReceiveFuncs, LegacySubsystems, RelayServerProblems, ControlMessages, DiskConfig, TLSConnections,
    TestWarning,
};

}  // namespace

// The getter is fetched only for its side effect: the knob is registered now instead of in the
// first pass that reaches TestWarning.
void Register() {
  (void)FakeHealthError();
  RegisterWarnables();
}

// The caller must hold mu. All checks get the same now, so the limits within one pass are measured
// from one instant. On kStop the remaining checks do not run, and their warnings keep the state of
// an earlier pass.
void TrackerImpl::updateBuiltinWarnablesLocked() {
  const Time now = Now();
  for (BuiltinCheck check : kBuiltinChecks) {
    if (check(*this, now) == Then::kStop) return;
  }
}

}  // namespace vd::health
