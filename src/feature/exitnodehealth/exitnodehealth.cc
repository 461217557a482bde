/*
 * Raises two health warnings about the selected exit node: one when the selection cannot be used,
 * one when the node has stopped answering. Backend, profile, network and peer events reach a
 * monitor through the hooks added by extension::Init, and each makes it judge the current prefs
 * again under its mutex. Heartbeats take another path: the rozivodod hooks find the monitor of
 * their connection in a shared table, recordActivity stores the heartbeat's state, and
 * checkResponsiveness reads the traffic counters and decides. After shutdown a monitor reacts to
 * neither path.
 */
#include "feature/exitnodehealth/exitnodehealth.h"

#include <algorithm>
#include <map>

#include "feature/feature.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "vdd/vdd.h"

namespace vd::feature::exitnodehealth {

namespace {

using platform::Sprintf;

const std::vector<const health::Warnable*>& dependencies() {
  static const std::vector<const health::Warnable*> deps = {health::IPNStateWarnable(),
                                                           health::NetworkStatusWarnable()};
  return deps;
}

// The observer of each transport connection. Entries are weak: a monitor
// that is gone is simply not told.
class observerTable {
 public:
  // Replaces an earlier entry for c, so a connection has one observer at a time, the latest.
  void Set(const rozivodod::Conn* c, std::weak_ptr<monitor> m) {
    platform::MutexLock lock(mu_);
    observers_[c] = std::move(m);
  }
  // Removes c's entry when it belongs to m.
  void Remove(const rozivodod::Conn* c, const monitor* m) {
    platform::MutexLock lock(mu_);
    auto it = observers_.find(c);
    if (it == observers_.end()) return;
    std::shared_ptr<monitor> cur = it->second.lock();
    // An entry whose monitor is gone is dropped too, but one that another live monitor has taken
    // over for the same connection stays.
    if (!cur || cur.get() == m) observers_.erase(it);
  }
  // The shared pointer keeps the monitor alive for the caller's whole call, even if its extension
  // is destroyed meanwhile.
  std::shared_ptr<monitor> Get(const rozivodod::Conn* c) {
    platform::MutexLock lock(mu_);
    auto it = observers_.find(c);
    return it == observers_.end() ? nullptr : it->second.lock();
  }

 private:
  // Monitors call Set and Remove while holding their own mu, so the order is monitor first, then
  // table. No method here may call into a monitor with mu_ held; Get lets go of it before its
  // callers use the result.
  platform::Mutex mu_;
  std::map<const rozivodod::Conn*, std::weak_ptr<monitor>> observers_ GUARDED_BY(mu_);
};

observerTable& exitNodeObservers() {
  static observerTable t;
  return t;
}

bool runningOrStarting(ipn::State s) { return s == ipn::State::Running || s == ipn::State::Starting; }

// Both prefixes must be present exactly as written: a node that offers only the IPv4 default route
// does not count as an exit node.
bool hasBothDefaultRoutes(const veldcfg::Node& n) {
  const auto has = [&](const platform::net::Prefix& p) {
    return std::find(n.AllowedIPs.begin(), n.AllowedIPs.end(), p) != n.AllowedIPs.end();
  };
  return has(vdaddr::AllIPv4()) && has(vdaddr::AllIPv6());
}

}  // namespace

const health::Warnable* unavailableWarnable() {
  // The static makes registration happen once, on the first call; later calls return the same
  // pointer, which the monitor uses to set and clear this warning.
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "exit-node-unavailable",
      .Title = "Exit node unavailable",
      .Text = warnableText,
      .Severity = std::string(health::SeverityHigh),
      .DependsOn = dependencies(),
      .MapDebugFlag = "",
      .ImpactsConnectivity = true,
      .TimeToVisible = 5 * platform::Second,
  });
  return w;
}

// Set only after kUnresponsiveAfter has passed without an answer, and its TimeToVisible adds no
// further delay.
const health::Warnable* unresponsiveWarnable() {
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "exit-node-unresponsive",
      .Title = "Exit node unresponsive",
      .Text =
          [](const health::Args& args) {
            return Sprintf(
                "The selected exit node %q has not responded since %s. Internet connectivity may be affected.",
                health::ArgOf(args, kArgName), health::ArgOf(args, kArgLastResponseTime));
          },
      .Severity = std::string(health::SeverityHigh),
      .DependsOn = dependencies(),
      .MapDebugFlag = "",
      .ImpactsConnectivity = true,
      .TimeToVisible = platform::Duration(0),
  });
  return w;
}

// Puts the text together from three parts: a first sentence chosen by the reason, with the name if
// there is one, a fixed sentence on dropped traffic, and advice that depends on whether policy
// forces the exit node. A reason not listed here gets the general first sentence.
std::string warnableText(const health::Args& args) {
  const std::string& reason = health::ArgOf(args, kArgReason);
  const std::string& name = health::ArgOf(args, kArgName);
  std::string out;
  if (reason == kVerdictNoExitRoutes) {
    out = name.empty() ? "The selected exit node is not offering exit node service."
                       : Sprintf("The selected exit node %q is not offering exit node service.", name);
  } else if (reason == kVerdictNotInVeldnet) {
    out = name.empty() ? "The selected exit node is no longer available on your veldnet."
                       : Sprintf("The selected exit node %q is no longer available on your veldnet.", name);
  } else if (reason == kVerdictNotYetSelected) {
    out = "An exit node is required by policy, but no exit node is available to use.";
  } else {
    out = "The selected exit node is unavailable.";
  }
  out += " Internet traffic is being dropped to avoid leaking it to the local network.";
  if (health::ArgOf(args, kArgPolicyForced) == "true") {
    out += " This exit node is required by your network administrator; contact them for help.";
  } else {
    out += " Select a different exit node, or turn off exit node use.";
  }
  return out;
}

// Intervals are measured on the monotonic clock, which changes of the system's time do not
// disturb; wall turns such a time into a date for the warning's text.
TimeSource SystemTime() {
  return TimeSource{.now = [] { return mono::Now(); }, .wall = [](mono::Time t) { return t.WallTime(); }};
}

monitor::monitor(Inputs in) : in_(std::move(in)) {}

// Returns a verdict and the name to show. An empty verdict means that the node is usable or that
// there is nothing to judge, for example while the backend is stopped or no exit node is selected.
std::pair<ExitNodeHealthVerdict, std::string> monitor::evaluateExitNodeStatus(ipn::State state, bool configured,
                                                                              const ipn::PrefsView& prefs,
                                                                              const veldcfg::NodeView& exit_node) {
  if (!configured || !prefs.valid() || !prefs.get()->WantRunning || !runningOrStarting(state)) return {};
  const ipn::Prefs& p = *prefs.get();
  // This has to come before the general ID check: "auto:any" is a non-empty ID that belongs to no
  // peer, and would otherwise be reported as a node missing from the veldnet.
  if (p.ExitNodeID.String() == "auto:any") return {std::string(kVerdictNotYetSelected), ""};
  if (!p.ExitNodeID.IsEmpty()) {
    // With no peer at hand the ID itself serves as the name; updateWarnableLocked looks for
    // exactly this and puts in a remembered name if it has one.
    if (!exit_node.valid()) return {std::string(kVerdictNotInVeldnet), p.ExitNodeID.String()};
    const veldcfg::Node& n = *exit_node.get();
    if (hasBothDefaultRoutes(n)) return {"", n.ComputedName};
    return {std::string(kVerdictNoExitRoutes), n.ComputedName};
  }
  // Reached only without an ID, so the address has not been tied to a node.
  if (p.ExitNodeIP.IsValid()) return {std::string(kVerdictNotInVeldnet), p.ExitNodeIP.String()};
  return {};
}

void monitor::onBackendStateChange(ipnext::Host& host, ipn::State s) {
  platform::MutexLock lock(mu);
  state_ = s;
  updateLocked(host);
}

void monitor::onProfileStateChange(ipnext::Host& host, bool same_node) {
  platform::MutexLock lock(mu);
  // The remembered name belongs to the node used before, and must not label a node under the new
  // one.
  if (!same_node) {
    lastKnownID_ = {};
    lastKnownName_.clear();
  }
  updateLocked(host);
}

void monitor::onNetworkConfiguredChange(ipnext::Host& host, bool configured) {
  platform::MutexLock lock(mu);
  networkConfigured_ = configured;
  updateLocked(host);
}

void monitor::onPeerUpdate(ipnext::Host& host) {
  platform::MutexLock lock(mu);
  updateLocked(host);
}

void monitor::shutdown() {
  platform::MutexLock lock(mu);
  // Set under mu, so a hook that already holds a pointer to this monitor finds it closed and
  // cannot raise a warning afterwards.
  closed_ = true;
  if (in_.conn) exitNodeObservers().Remove(in_.conn, this);
  in_.health.SetHealthy(unresponsiveWarnable());
}

// The caller holds mu.
void monitor::updateLocked(ipnext::Host& host) {
  if (closed_) return;
  const ipn::PrefsView prefs = host.Profiles().CurrentPrefs();
  // Stays invalid when no ID is selected, when there is no node backend or when the peer is
  // unknown; evaluateExitNodeStatus draws its verdict from that.
  veldcfg::NodeView exit_node;
  if (prefs.valid() && !prefs.get()->ExitNodeID.IsEmpty()) {
    if (ipnext::NodeBackend* nb = host.NodeBackend()) {
      auto [peer, ok] = nb->PeerByStableID(prefs.get()->ExitNodeID);
      if (ok) exit_node = peer;
    }
  }
  updateWarnableLocked(networkConfigured_, prefs, exit_node);
  updateResponsivenessSelectionLocked(networkConfigured_, prefs, exit_node);
}

void monitor::updateWarnableLocked(bool configured, const ipn::PrefsView& prefs, const veldcfg::NodeView& exit_node) {
  if (!configured) {
    lastKnownID_ = {};
    lastKnownName_.clear();
  }
  auto [verdict, name] = evaluateExitNodeStatus(state_, configured, prefs, exit_node);
  const veldcfg::StableNodeID id = prefs.valid() ? prefs.get()->ExitNodeID : veldcfg::StableNodeID();
  // Kept apart from the verdict, so that going from one missing node to another is logged although
  // the verdict stays the same.
  const bool id_changed = id != lastID_;
  lastID_ = id;
  // While the peer is visible its name is remembered with its ID. When it disappears, the verdict
  // carries only the ID, and the remembered name replaces it: a node with ID "n1" last seen as
  // "paris" is still reported as "paris". A name remembered for another ID is not used.
  if (configured && exit_node.valid()) {
    if (!name.empty()) {
      lastKnownID_ = id;
      lastKnownName_ = name;
    }
  } else if (name == id.String() && id == lastKnownID_ && !lastKnownName_.empty()) {
    name = lastKnownName_;
  }
  // Only changes are logged, while the health state below is set on each update, so a changed name
  // or policy reaches the warning without a new log line.
  if (verdict != reason_ || id_changed) {
    if (verdict.empty()) {
      in_.logf("exit node selection is usable again");
    } else if (!name.empty()) {
      in_.logf("exit node %q is unusable (%s); dropping internet traffic", name, verdict);
    } else {
      in_.logf("selected exit node is unusable (%s); dropping internet traffic", verdict);
    }
    reason_ = verdict;
  }
  if (!verdict.empty()) {
    in_.health.SetUnhealthy(unavailableWarnable(), warnableArgs(verdict, name));
  } else {
    in_.health.SetHealthy(unavailableWarnable());
  }
}

// Name and policy flag are left out when they do not apply, and warnableText chooses its wording
// by that.
health::Args monitor::warnableArgs(const ExitNodeHealthVerdict& verdict, const std::string& name) const {
  health::Args args{{std::string(kArgReason), verdict}};
  if (!name.empty()) args[std::string(kArgName)] = name;
  if (forcedByPolicy()) args[std::string(kArgPolicyForced)] = "true";
  return args;
}

bool monitor::forcedByPolicy() const {
  if (in_.polc == nullptr) return false;
  // Checked first: where the user may override the policy, the exit node does not count as forced,
  // even if the policy names one.
  if (auto [allow, _] = in_.polc->GetBoolean("ExitNode.AllowOverride", false); allow) return false;
  auto [id, id_err] = in_.polc->GetString("ExitNodeID", "");
  if (!id.empty()) return true;
  auto [ip, ip_err] = in_.polc->GetString("ExitNodeIP", "");
  return !ip.empty();
}

void monitor::updateResponsivenessSelectionLocked(bool configured, const ipn::PrefsView& prefs,
                                                  const veldcfg::NodeView& exit_node) {
  // A zero key means that no node is watched. It is filled in only for a usable exit node that is
  // not WireGuard-only and has a disco key.
  key::NodePublic k;
  std::string name;
  if (configured && prefs.valid() && prefs.get()->WantRunning && runningOrStarting(state_) && exit_node.valid() &&
      !exit_node.get()->rare->IsWireGuardOnly && !exit_node.get()->DiscoKey.IsZero()) {
    auto [verdict, display] = evaluateExitNodeStatus(state_, configured, prefs, exit_node);
    if (verdict.empty()) {
      k = exit_node.get()->Key;
      name = display;
    }
  }
  // A different key starts a new record, so the silence of the previous node is not held against
  // the new one. With the same key the record is kept, so frequent peer updates do not restart the
  // wait.
  if (k != resp_.key) {
    resp_ = responsiveness{};
    resp_.key = k;
    resp_.started = in_.clock.now();
    // Until a heartbeat reports the node as not idle, checkResponsiveness returns early and no
    // warning can arise.
    resp_.idle = true;
    in_.health.SetHealthy(unresponsiveWarnable());
  }
  // Renewed also when the key is unchanged, so a renamed node appears under its new name.
  resp_.name = k.IsZero() ? std::string() : name;
  if (in_.conn) {
    if (k.IsZero()) {
      exitNodeObservers().Remove(in_.conn, this);
    } else {
      // weak_from_this needs a monitor that is owned by a shared_ptr.
      exitNodeObservers().Set(in_.conn, weak_from_this());
    }
  }
}

// Stores one heartbeat of the watched peer; other peers are ignored. An answer moves lastResponse
// and clears the warning at once. A heartbeat without one only updates the record, and the
// decision to warn is left to checkResponsiveness.
void monitor::recordActivity(mono::Time now, bool idle, bool responded, platform::Duration window,
                             const key::NodePublic& peer) {
  platform::MutexLock lock(mu);
  if (closed_ || resp_.key.IsZero() || peer != resp_.key) return;
  if (responded) {
    // Answers may be reported out of order, so lastResponse only moves forward.
    if (resp_.lastResponse.IsZero() || now.After(resp_.lastResponse)) resp_.lastResponse = now;
    in_.health.SetHealthy(unresponsiveWarnable());
    return;
  }
  // A report older than the latest one is dropped, or it would turn the record back.
  if (!resp_.checked.IsZero() && now.Before(resp_.checked)) return;
  // Silence counts only while heartbeats run without a break. It starts anew after idling or after
  // a gap longer than the stored window: with a window of 10 s, reports at 100 s and 105 s keep
  // the start, while the next at 120 s moves it to 120 s, as 15 > 10.
  if (idle) {
    resp_.started = mono::Time();
    in_.health.SetHealthy(unresponsiveWarnable());
  } else if (resp_.idle || resp_.started.IsZero() ||
             (!resp_.checked.IsZero() && now.Sub(resp_.checked) > resp_.window)) {
    resp_.started = now;
  }
  resp_.idle = idle;
  resp_.checked = now;
  resp_.window = window;
}

// Works in three steps: note the time of the latest heartbeat under mu, read the device's counters
// without it, then take mu again and evaluate.
void monitor::checkResponsiveness(const rozivodod::WireGuardPeerLookup& lookup, const key::NodePublic& peer) {
  mono::Time checked;
  {
    platform::MutexLock lock(mu);
    if (closed_ || resp_.key.IsZero() || peer != resp_.key || resp_.idle) return;
    checked = resp_.checked;
  }
  // The device is asked with mu released: the lock order is never this
  // monitor, then the transport or the device.
  std::optional<std::pair<uint64_t, uint64_t>> counters;
  if (lookup) {
    if (std::optional<wgint::Peer> p = lookup(peer)) counters.emplace(p->TxBytes(), p->RxBytes());
  }
  platform::MutexLock lock(mu);
  // While mu was free the selection may have changed or a newer heartbeat come in; the counters
  // then no longer match the record and are discarded.
  if (closed_ || peer != resp_.key || resp_.idle || resp_.checked != checked) return;
  // Without counters the verdict rests on the answers recorded so far.
  if (counters) observeTrafficLocked(counters->first, counters->second, checked);
  evaluateResponsivenessLocked(checked);
}

// Turns two byte counters into times of last movement. With a window of 10 s and now at 100 s,
// bytes sent at 95 s and received at 98 s make 98 s the last response; had the last sending been
// at 85 s, the received bytes would not count.
void monitor::observeTrafficLocked(uint64_t tx, uint64_t rx, mono::Time now) {
  // The test is for a difference, not for growth, so a counter that falls from 500 to 20 counts as
  // traffic too; a zero reading does not.
  if (tx != 0 && tx != resp_.txBytes) resp_.lastTx = now;
  if (rx != 0 && rx != resp_.rxBytes) resp_.lastRx = now;
  resp_.txBytes = tx;
  resp_.rxBytes = rx;
  // Received bytes count as an answer only while the node is also sent to.
  if (!resp_.lastTx.IsZero() && !resp_.lastRx.IsZero() && now.Sub(resp_.lastTx) <= resp_.window &&
      now.Sub(resp_.lastRx) <= resp_.window) {
    if (resp_.lastResponse.IsZero() || resp_.lastRx.After(resp_.lastResponse)) resp_.lastResponse = resp_.lastRx;
  }
}

// The wait runs from the later of the start and the last response. With a response at 130 s and a
// start at 200 s, after an idle spell, silence is measured from 200 s.
void monitor::evaluateResponsivenessLocked(mono::Time now) {
  mono::Time ref = resp_.started;
  if (!resp_.lastResponse.IsZero() && resp_.lastResponse.After(resp_.started)) ref = resp_.lastResponse;
  if (now.Sub(ref) < kUnresponsiveAfter) {
    in_.health.SetHealthy(unresponsiveWarnable());
    return;
  }
  // The text names the last real response even if the wait began later, so in that example it says
  // 130 s. The start is used only when the node has not answered at all.
  const mono::Time since = resp_.lastResponse.IsZero() ? resp_.started : resp_.lastResponse;
  in_.health.SetUnhealthy(unresponsiveWarnable(),
                          health::Args{
                              {std::string(kArgName), resp_.name.empty() ? resp_.key.ShortString() : resp_.name},
                              {std::string(kArgLastResponseTime), platform::FormatRFC3339(in_.clock.wall(since))},
                          });
}

// Returns a copy taken under mu, so the caller can read it without the lock.
responsiveness monitor::Responsiveness() {
  platform::MutexLock lock(mu);
  return resp_;
}

// Feeds in counters directly; it updates the record but does not evaluate it, so no warning
// changes here.
void monitor::ObserveTraffic(uint64_t tx, uint64_t rx, mono::Time now) {
  platform::MutexLock lock(mu);
  observeTrafficLocked(tx, rx, now);
}

platform::Error extension::Init(ipnext::Host& host) {
  ipnext::Hooks& hooks = host.Hooks();
  // The hooks hold the monitor weakly and do nothing once it is gone. The host is held as a plain
  // pointer and has to outlive the hooks.
  std::weak_ptr<monitor> weak = m_;
  ipnext::Host* h = &host;
  hooks.BackendStateChange.Add([weak, h](ipn::State s) {
    if (auto m = weak.lock()) m->onBackendStateChange(*h, s);
  });
  hooks.ProfileStateChange.Add([weak, h](const ipn::LoginProfileView&, const ipn::PrefsView&, bool same_node) {
    if (auto m = weak.lock()) m->onProfileStateChange(*h, same_node);
  });
  hooks.NetworkConfiguredChange.Add([weak, h](bool configured) {
    if (auto m = weak.lock()) m->onNetworkConfiguredChange(*h, configured);
  });
  hooks.OnPeerUpdate.Add([weak, h] {
    if (auto m = weak.lock()) m->onPeerUpdate(*h);
  });
  return {};
}

platform::Error extension::Shutdown() {
  m_->shutdown();
  return {};
}

void reportExitNodeHeartbeatStateLocked(const rozivodod::Conn* c, mono::Time now, bool idle, bool responded,
                                        platform::Duration window, const key::NodePublic& peer) {
  // A connection without a monitor yields null, and its heartbeat is ignored.
  if (std::shared_ptr<monitor> m = exitNodeObservers().Get(c)) m->recordActivity(now, idle, responded, window, peer);
}

void checkExitNodeResponsiveness(const rozivodod::Conn* c, const rozivodod::WireGuardPeerLookup& lookup,
                                 const key::NodePublic& peer) {
  if (std::shared_ptr<monitor> m = exitNodeObservers().Get(c)) m->checkResponsiveness(lookup, peer);
}

void Register() {
  // When the feature is not registered, neither the warnables nor the hooks nor the extension are
  // set up.
  if (!feature::Register(kFeatureName)) return;
  (void)unavailableWarnable();
  (void)unresponsiveWarnable();
  rozivodod::HookExitNodeHeartbeatState().Set(reportExitNodeHeartbeatStateLocked);
  rozivodod::HookExitNodeResponsiveness().Set(checkExitNodeResponsiveness);
  ipnext::RegisterExtension(std::string(kFeatureName),
                            [](logger::Logf logf,
                               ipnext::SafeBackend& sb) -> platform::Result<std::unique_ptr<ipnext::Extension>> {
                              vdd::System& sys = sb.Sys();
                              Inputs in;
                              in.logf = std::move(logf);
                              if (sys.HealthTracker.IsSet() && sys.HealthTracker.Get()) {
                                in.health = *sys.HealthTracker.Get();
                              }
                              in.polc = &sys.PolicyClientOrDefault();
                              // The monitor enters the observer table only if conn is set, so
                              // heartbeats reach it only when the transport exists by the time the
                              // extension is created.
                              if (sys.RozivOdod.IsSet()) in.conn = sys.RozivOdod.Get().get();
                              in.clock = SystemTime();
                              return std::unique_ptr<ipnext::Extension>(std::make_unique<extension>(std::move(in)));
                            });
}

}  // namespace vd::feature::exitnodehealth
