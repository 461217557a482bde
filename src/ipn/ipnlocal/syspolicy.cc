// System policy in the backend: the preference table and the settings that
// force the control URL, network, host name, exit node and always-on mode
// on the preferences whenever they are reconciled; the watch that
// reconciles them again when the policy changes; and the prefs-edit
// metrics.

#include "ipn/ipnlocal/syspolicy.h"

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/suggest.h"
#include "platform/fmt/fmt.h"
#include "util/syspolicy/setting/types.h"

namespace vd::ipnlocal {

namespace {

using syspolicy::setting::PreferenceOption;

// Passed as the default so that "no policy" can be told from an empty answer. It has to be
// non-empty, because an empty host name from policy clears the preference.
constexpr std::string_view kHostnameDefaultValue = "HostnameDefaultValue";
// The placeholder stored in ExitNodeID while an automatic choice is pending. It is the same for
// every expression after the prefix; the expression itself goes to AutoExitNode.
constexpr std::string_view kAutoAnyExitNode = "auto:any";
constexpr std::string_view kAutoPrefix = "auto:";

bool advertisesBothDefaultRoutes(const ipn::Prefs& p) {
  bool def4 = false, def6 = false;
  for (const platform::net::Prefix& r : p.AdvertiseRoutes) {
    if (r.Bits() != 0) continue;
    def4 = def4 || r.Address().Is4();
    def6 = def6 || r.Address().Is6();
  }
  return def4 && def6;
}

}  // namespace

const std::vector<preferencePolicyInfo>& preferencePolicies() {
  // Built once and shared by reference. Each row's set must be the inverse of its get, or applying
  // the same policy again would report a change every time. The first row is negated on both sides
  // because ShieldsUp blocks what the setting allows. In the InstallUpdates row anything but true
  // reads as false, so "never" leaves an Apply that is not true as it is.
  static const std::vector<preferencePolicyInfo> table = {
      {"AllowIncomingConnections", [](const ipn::Prefs& p) { return !p.ShieldsUp; },
       [](ipn::Prefs& p, bool v) { p.ShieldsUp = !v; }},
      {"UnattendedMode", [](const ipn::Prefs& p) { return p.ForceDaemon; },
       [](ipn::Prefs& p, bool v) { p.ForceDaemon = v; }},
      {"ExitNodeAllowLANAccess", [](const ipn::Prefs& p) { return p.ExitNodeAllowLANAccess; },
       [](ipn::Prefs& p, bool v) { p.ExitNodeAllowLANAccess = v; }},
      {"UseVeldrosinDNSSettings", [](const ipn::Prefs& p) { return p.CorpDNS; },
       [](ipn::Prefs& p, bool v) { p.CorpDNS = v; }},
      {"UseVeldrosinSubnets", [](const ipn::Prefs& p) { return p.RouteAll; },
       [](ipn::Prefs& p, bool v) { p.RouteAll = v; }},
      {"CheckUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Check; },
       [](ipn::Prefs& p, bool v) { p.AutoUpdate.Check = v; }},
      {"InstallUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); },
       [](ipn::Prefs& p, bool v) { p.AutoUpdate.Apply = opt::Bool::NewBool(v); }},
      {"AdvertiseExitNode", [](const ipn::Prefs& p) { return advertisesBothDefaultRoutes(p); },
       [](ipn::Prefs& p, bool v) { p.SetAdvertiseExitNode(v); }},
  };
  return table;
}

bool applyPreferencePolicies(const syspolicy::policyclient::Client& polc, ipn::Prefs& p) {
  bool changed = false;
  for (const preferencePolicyInfo& row : preferencePolicies()) {
    auto [option, err] = polc.GetPreferenceOption(row.key, PreferenceOption());
    if (err) continue;
    const bool current = row.get(p);
    const bool want = option.ShouldEnable(current);
    // Writing only on a difference keeps the result honest: a second pass under the same policy
    // finds nothing to change and returns false.
    if (want == current) continue;
    row.set(p, want);
    changed = true;
  }
  return changed;
}

// There are three outcomes: no set when the setting is not configured, a set (possibly empty,
// which then admits no peer) when it is, and an error when the list cannot be read. If the check
// for its presence fails, the read itself decides.
platform::Result<std::optional<std::set<veldcfg::StableNodeID>>> fillAllowedSuggestions(
    const syspolicy::policyclient::Client& polc) {
  constexpr std::string_view kKey = "AllowedSuggestedExitNodes";
  auto [configured, cerr] = polc.HasAnyOf({std::string(kKey)});
  if (!cerr && !configured) return std::optional<std::set<veldcfg::StableNodeID>>();
  auto [ids, err] = polc.GetStringArray(std::string(kKey), {});
  if (err) return platform::Errorf("fillAllowedSuggestions: unable to look up %q policy: %w", kKey, err);
  std::set<veldcfg::StableNodeID> out;
  for (auto& id : ids) out.insert(veldcfg::StableNodeID(std::move(id)));
  return std::optional<std::set<veldcfg::StableNodeID>>(std::move(out));
}

bool isAllowedAutoExitNodeID(const syspolicy::policyclient::Client& polc, const veldcfg::StableNodeID& id) {
  if (id.IsZero()) return false;
  auto allowed = fillAllowedSuggestions(polc);
  // A failed read counts as no restriction here, just like a setting that is not configured.
  if (!allowed || !*allowed) return true;
  return (*allowed)->contains(id);
}

// Edits prefs in place and returns whether anything differs from before. Every step runs whatever
// the earlier ones changed, and each compares before it writes, so the result can decide whether a
// commit is needed. The two override flags read here are reset under mu in sysPolicyChanged.
bool LocalBackend::applySysPolicyLocked(ipn::Prefs& prefs) {
  bool changed = false;
  // The current value serves as the default, so a setting without a policy comes back equal and
  // changes nothing. The same holds for the network below.
  if (auto [url, err] = polc->GetString("LoginURL", prefs.ControlURL); !err && url != prefs.ControlURL) {
    prefs.ControlURL = std::move(url);
    changed = true;
  }
  if (auto [net, err] = polc->GetString("Veldnet", prefs.Veldnet); !err && net != prefs.Veldnet) {
    prefs.Veldnet = std::move(net);
    changed = true;
  }
  // The host name's answer is taken as it comes: a failure gives the
  // default, which means that no policy is set. An empty answer clears the
  // name; it counts as a change only when there was one, so that applying
  // the same policy twice changes nothing the second time.
  if (auto [host, _] = polc->GetString("Hostname", std::string(kHostnameDefaultValue)); host.empty()) {
    if (!prefs.Hostname.empty()) changed = true;
    prefs.Hostname.clear();
  } else if (host != kHostnameDefaultValue && host != prefs.Hostname) {
    prefs.Hostname = std::move(host);
    changed = true;
  }
  // While the override flag is set the exit-node policy is skipped altogether, and the user's
  // choice stays.
  if (!overrideExitNodePolicy && applyExitNodeSysPolicyLocked(prefs)) changed = true;
  // This can only switch WantRunning on; without always-on the preference is left alone.
  if (auto [always_on, _] = polc->GetBoolean("AlwaysOn.Enabled", false);
      always_on && !overrideAlwaysOn && !prefs.WantRunning) {
    prefs.WantRunning = true;
    changed = true;
  }
  if (applyPreferencePolicies(*polc, prefs)) changed = true;
  return changed;
}

// ExitNodeID takes precedence: when it has a value, ExitNodeIP is not even read. Each branch
// clears the selectors it does not use, so that one way of choosing the exit node remains.
bool LocalBackend::applyExitNodeSysPolicyLocked(ipn::Prefs& prefs) {
  // A failed read gives the default (empty), which reads as no policy.
  if (auto [id_text, _] = polc->GetString("ExitNodeID", ""); !id_text.empty()) {
    bool changed = false;
    std::string expr;
    // The prefix alone is not automatic: "auto:any" gives the expression "any", while a bare
    // "auto:" is taken as a literal ID. For a literal ID expr stays empty, which clears
    // AutoExitNode below.
    const bool automatic = id_text.starts_with(kAutoPrefix) && id_text.size() > kAutoPrefix.size();
    if (automatic) expr = id_text.substr(kAutoPrefix.size());
    if (prefs.AutoExitNode != expr) {
      prefs.AutoExitNode = expr;
      changed = true;
    }
    const veldcfg::StableNodeID want(automatic ? std::string(kAutoAnyExitNode) : id_text);
    if (prefs.ExitNodeID != want) {
      // An exit node already chosen automatically, and allowed, stays.
      if (!automatic || !isAllowedAutoExitNodeID(*polc, prefs.ExitNodeID)) {
        prefs.ExitNodeID = want;
        changed = true;
      }
    }
    if (prefs.ExitNodeIP.IsValid()) {
      prefs.ExitNodeIP = platform::net::Addr();
      return true;
    }
    return changed;
  }
  auto [ip_text, _] = polc->GetString("ExitNodeIP", "");
  if (ip_text.empty()) return false;
  bool changed = false;
  // Done before the address is parsed, so text that is no address still ends the automatic choice.
  // That is why the failure below returns changed and not false.
  if (!prefs.AutoExitNode.empty()) {
    prefs.AutoExitNode.clear();
    changed = true;
  }
  auto ip = platform::net::ParseAddr(ip_text);
  if (!ip.ok()) return changed;
  // Both comparisons must come before the assignments that overwrite the old values.
  if (!prefs.ExitNodeID.IsZero()) changed = true;
  if (*ip != prefs.ExitNodeIP) changed = true;
  prefs.ExitNodeID = {};
  prefs.ExitNodeIP = *ip;
  return changed;
}

// Returns the function that ends the watch; the caller has to keep it. The callback holds only a
// weak reference, so the registration does not keep the backend alive, and a change that arrives
// after its end does nothing.
platform::Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  auto [unregister, err] = polc->RegisterChangeCallback("", [weak](const syspolicy::policyclient::PolicyChange& c) {
    if (auto b = weak.lock()) b->sysPolicyChanged(c);
  });
  if (err) return platform::Errorf("syspolicy: LocalBackend failed to register policy change callback: %v", err);
  // Reconciling after the registration leaves no gap: a policy change in between reaches the
  // callback instead of being missed.
  if (auto [prefs, changed] = reconcilePrefs(); changed) {
    logf("syspolicy: changed initial profile prefs: %v", prefs.get()->Pretty());
  }
  refreshAllowedSuggestions();
  return std::move(unregister);
}

// Takes mu itself and holds it from reading the preferences to committing them, so no other edit
// made under mu can slip in between. The work is done on a clone, and the profile's own
// preferences are untouched if policy changes nothing.
std::pair<ipn::PrefsView, bool> LocalBackend::reconcilePrefs() {
  backendLock lock(mu);
  auto prefs = std::make_shared<ipn::Prefs>(pm->CurrentPrefs().get()->Clone());
  if (!reconcilePrefsLocked(*prefs)) return {ipn::PrefsView(std::shared_ptr<const ipn::Prefs>(prefs)), false};
  auto committed = setPrefsLocked(prefs);
  // True means that policy altered the preferences, not that they were stored: after a failed
  // commit the caller gets the reconciled copy.
  if (!committed.ok()) return {ipn::PrefsView(std::shared_ptr<const ipn::Prefs>(prefs)), true};
  return {*committed, true};
}

// The override flags are reset first, so that the reconciliation at the end applies the new policy
// instead of skipping it. Each lock ends with its block, before reconcilePrefs takes mu again.
void LocalBackend::sysPolicyChanged(const syspolicy::policyclient::PolicyChange& change) {
  const deadlockCheckScope check(CheckDeadlocks());
  if (change.HasChangedAnyOf({"AlwaysOn.Enabled", "AlwaysOn.OverrideWithReason"})) {
    backendLock lock(mu);
    overrideAlwaysOn = false;
  }
  if (change.HasChangedAnyOf({"ExitNodeID", "ExitNodeIP", "ExitNode.AllowOverride"})) {
    backendLock lock(mu);
    overrideExitNodePolicy = false;
  }
  if (change.HasChanged("AllowedSuggestedExitNodes")) {
    refreshAllowedSuggestions();
    // Only the failure matters here; the suggestion itself is not used. A missing preferred region
    // is normal until a network report names one, so it is not logged.
    if (auto res = SuggestExitNode(); !res.ok() && res.error() != ErrNoPreferredDERP) {
      logf("failed to select auto exit node: %v", res.error());
    }
  }
  // Runs for every change, whichever setting it names, because most settings have no block of
  // their own above.
  if (auto [prefs, changed] = reconcilePrefs(); changed) {
    logf("syspolicy: changed profile prefs: %v", prefs.get()->Pretty());
  }
}

platform::Error prefsMetricsEditEvent::record() const {
  if (!change || !node || !pNew || !pOld) return platform::NewError("prefsMetricsEditEvent: missing required fields");
  const Metrics& m = metrics();
  // Setting WantRunning to the value it already had is an edit but not a switch, and is not
  // counted.
  if (change->WantRunningSet && pNew->WantRunning != pOld->WantRunning) {
    (pNew->WantRunning ? m.prefs_want_running_enabled : m.prefs_want_running_disabled)->Add(1);
  }
  if (change->ExitNodeIDSet || change->ExitNodeIPSet) {
    auto [props, found] = exitNodeType(pNew->ExitNodeID);
    // Not an error: clearing the exit node, or naming one by address with no ID set, ends here
    // without counting an exit node. A switch of WantRunning has been counted by then.
    if (!found) return {};
    m.prefs_exit_node_enabled->Add(1);
    // The properties are independent: a suggested peer that is also WireGuard-only raises both
    // counters besides the general one.
    for (std::string_view p : props) {
      if (p == kExitNodeSuggested) m.prefs_exit_node_enabled_suggested->Add(1);
      if (p == kExitNodeKorvath) m.prefs_exit_node_enabled_korvath->Add(1);
    }
  }
  return {};
}

// The flag is needed besides the list, since a known peer may have no properties and still counts
// as a chosen exit node. The views refer to constants, so they outlive the call.
std::pair<std::vector<std::string_view>, bool> prefsMetricsEditEvent::exitNodeType(
    const veldcfg::StableNodeID& id) const {
  if (id.IsZero()) return {};
  auto [peer, found] = node->PeerByStableID(id);
  if (!found) return {};
  std::vector<std::string_view> props;
  if (id == lastSuggestedExitNode) props.push_back(kExitNodeSuggested);
  if (peer.rare()->IsWireGuardOnly) props.push_back(kExitNodeKorvath);
  return {std::move(props), true};
}

}  // namespace vd::ipnlocal
