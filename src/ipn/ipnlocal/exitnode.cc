// The exit node: how the preferences' choice (a stable node ID, an address,
// or an automatic expression) becomes a stable node ID, the toggle that
// switches exit-node use off and on while remembering the last choice, and
// the suggestion behind the automatic choice.
//
// A choice by address stays in ExitNodeIP only until a network map knows its
// owner; an automatic choice keeps AutoExitNode and takes each new
// suggestion, with "auto:any" standing in until there is one.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/suggest.h"
#include "ipn/ipnlocal/syspolicy.h"
#include "net/netcheck/netcheck.h"
#include "platform/fmt/fmt.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

const veldcfg::StableNodeID kAutoAnyExitNode("auto:any");
// Marks a remembered choice in InternalExitNodePrior as an automatic expression, so that it can be
// told from a stable node ID.
constexpr std::string_view kAutoPriorPrefix = "auto:";

}  // namespace

void LocalBackend::refreshAllowedSuggestions() {
  // The policy is read before the mutex is taken, so the lock covers only the update of the stored
  // set.
  auto allowed = fillAllowedSuggestions(*polc);
  platform::MutexLock lock(allowedSuggestedExitNodesMu);
  if (!allowed) {
    logf("error refreshing allowed suggestions: %v", allowed.error());
    allowedSuggestedExitNodes.reset();
    return;
  }
  allowedSuggestedExitNodes = *std::move(allowed);
}

// Returns a copy made under the mutex, so a caller can keep using the set while a refresh replaces
// it.
std::optional<std::set<veldcfg::StableNodeID>> LocalBackend::getAllowedSuggestions() {
  platform::MutexLock lock(allowedSuggestedExitNodesMu);
  return allowedSuggestedExitNodes;
}

platform::Result<ExitNodeSuggestionResponse> LocalBackend::SuggestExitNode() {
  backendLock lock(mu);
  return suggestExitNodeLocked();
}

// The caller holds mu. Gathers relay measurements, the last suggestion, the allowed set, the map
// and the peers for suggestExitNode, then announces and records the outcome. The local nm keeps
// the map alive while in.nm points to it.
platform::Result<ExitNodeSuggestionResponse> LocalBackend::suggestExitNodeLocked() {
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  SuggestInput in;
  if (conn) {
    if (std::shared_ptr<const netcheck::Report> report = conn->LastNetReport()) in.preferredDERP = report->PreferredDERP;
    if (std::shared_ptr<netcheck::Client> prober = conn->NetChecker()) in.latencies = prober->RecentRegionLatency();
  }
  in.prev = lastSuggestedExitNode;
  in.allowed = getAllowedSuggestions();
  in.nm = nm.get();
  in.peers = nb->Peers();
  // The capabilities are copied into the lambda. Without a map the set is empty, so the Online
  // flag decides, and a peer that lacks the flag counts as unreachable.
  in.reachable = [self_caps = nm ? nm->AllCaps : set::Set<veldcfg::NodeCapability>()](const veldcfg::NodeView& p) {
    // Without client-side reachability checks the control plane's Online
    // flag decides.
    if (!self_caps.Contains(veldcfg::NodeCapability("client-side-reachability"))) return p.Online().value_or(false);
    return true;
  };
  in.pickRegion = randomRegion;
  in.pickNode = randomNode;
  in.logf = logf;
  platform::Result<ExitNodeSuggestionResponse> res = suggestExitNode(in);
  // On an error lastSuggestedExitNode keeps its earlier value, which an automatic choice then goes
  // on using.
  if (!res) return res;
  // Compared before the assignment below, so watchers hear only of changes. A change from n2 to an
  // empty ID is sent as well.
  if (res->ID != lastSuggestedExitNode) {
    ipn::Notify n;
    n.SuggestedExitNode = res->ID;
    sendLocked(std::move(n));
  }
  lastSuggestedExitNode = res->ID;
  return res;
}

// Edits only the caller's prefs and reports whether a field changed; saving is left to the caller.
// The automatic step runs first and clears a pending address, so the address step acts only on
// choices that are not automatic.
bool LocalBackend::resolveExitNodeInPrefsLocked(ipn::Prefs& prefs) {
  bool changed = false;
  // The automatic step.
  if (!prefs.AutoExitNode.empty()) {
    platform::Result<ExitNodeSuggestionResponse> res = suggestExitNodeLocked();
    if (!res && res.error() != ErrNoPreferredDERP) logf("failed to select auto exit node: %v", res.error());
    // Order of preference: the last suggestion, then the ID already chosen if policy allows it,
    // then the placeholder. With n2 chosen and an empty suggestion, n2 stays if allowed.
    veldcfg::StableNodeID id = kAutoAnyExitNode;
    if (!lastSuggestedExitNode.IsZero()) {
      id = lastSuggestedExitNode;
    } else if (isAllowedAutoExitNodeID(*polc, prefs.ExitNodeID)) {
      id = prefs.ExitNodeID;
    }
    if (id != prefs.ExitNodeID) {
      prefs.ExitNodeID = id;
      changed = true;
    }
    if (prefs.ExitNodeIP.IsValid()) {
      prefs.ExitNodeIP = platform::net::Addr();
      changed = true;
    }
  }
  // The address step: a pending address takes precedence over any ID.
  if (prefs.ExitNodeIP.IsValid()) {
    if (!prefs.ExitNodeID.IsZero()) {
      prefs.ExitNodeID = {};
      changed = true;
    }
    std::shared_ptr<nodeBackend> nb = currentNode();
    auto [nid, found] = nb->NodeByAddr(prefs.ExitNodeIP);
    if (found) {
      auto [node, ok] = nb->NodeByID(nid);
      if (ok) {
        prefs.ExitNodeID = node.StableID();
        prefs.ExitNodeIP = platform::net::Addr();
        changed = true;
      }
    }
  }
  return changed;
}

// Policy goes first because it may change the fields that the resolution reads. Both calls are
// made before the test, so a policy change does not skip the resolution.
bool LocalBackend::reconcilePrefsLocked(ipn::Prefs& prefs) {
  const bool policy_changed = applySysPolicyLocked(prefs);
  const bool resolved = resolveExitNodeInPrefsLocked(prefs);
  if (!policy_changed && !resolved) return false;
  logf("prefs reconciled: %v", prefs.Pretty());
  return true;
}

bool LocalBackend::resolveExitNodeLocked() {
  const ipn::PrefsView old = pm->CurrentPrefs();
  ipn::Prefs prefs = old.AsStruct();
  if (!resolveExitNodeInPrefsLocked(prefs)) return false;
  // Copied now because prefs is moved into the saved view below.
  const veldcfg::StableNodeID id = prefs.ExitNodeID;
  ipn::NetworkProfile np;
  if (std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap()) {
    np = ipn::NetworkProfile{
        .VeldDNSName = nm->VeldDNSSuffix(), .DomainName = nm->Domain, .DisplayName = nm->VeldnetDisplayName()};
  }
  if (platform::Error err = pm->SetPrefs(json::NewView(std::move(prefs)), np)) {
    logf("failed to save exit node changes: %v", err);
  }
  // What the profile manager now holds decides the result: after a failed save too, this
  // comparison and not the error tells whether to go on.
  if (pm->CurrentPrefs().Equal(old)) return false;
  // The host record never reports the placeholder.
  if (id == kAutoAnyExitNode) return true;
  if (hostinfo && hostinfo->late->ExitNodeID != id) {
    // The record is copied and swapped in, not edited in place, so holders of the old pointer keep
    // what they had. The task below holds a shared pointer that keeps the backend alive.
    auto hi = std::make_shared<veldcfg::Hostinfo>(*hostinfo);
    hi->late.mut().ExitNodeID = id;
    hostinfo = std::move(hi);
    taskTracker.Spawn([self = shared_from_this()] { self->doSetHostinfoFilterServices(); });
  }
  return true;
}

bool LocalBackend::refreshExitNodeLocked() {
  if (!resolveExitNodeLocked()) return false;
  authReconfigLocked();
  return true;
}

void LocalBackend::RefreshExitNode() {
  backendLock lock(mu);
  if (!refreshExitNodeLocked()) return;
  ipn::Notify n;
  n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
  sendLocked(std::move(n));
}

// Asks for a suggestion even when the choice is not automatic, so that watchers learn of a change.
// For an automatic choice the resolution asks again; an equal result sends nothing further.
void LocalBackend::exitNodeAfterNewMapLocked() {
  (void)suggestExitNodeLocked();  // logged inside; the resolution below copes without one
  if (!refreshExitNodeLocked()) return;
  ipn::Notify n;
  n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
  sendLocked(std::move(n));
}

platform::Result<ipn::PrefsView> LocalBackend::SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) {
  backendLock lock(mu);
  const ipn::PrefsView current = pm->CurrentPrefs();
  const ipn::Prefs& p = *current.get();
  // Use counts as on when an ID is set, the placeholder included; a pending address leaves the ID
  // empty and counts as off. Asking for the current state edits nothing, so the remembered choice
  // survives.
  if (enabled == !p.ExitNodeID.IsZero()) return stripKeysFromPrefs(current);
  ipn::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  if (!enabled) {
    // The masked values stay empty, so the edit clears both the ID and the expression. If the
    // expression remained, the next resolution would choose a node again.
    mp.AutoExitNodeSet = true;
    mp.InternalExitNodePriorSet = true;
    // A fixed choice n3 is remembered as "n3", the expression "any" as "auto:any".
    mp.Prefs.InternalExitNodePrior =
        p.AutoExitNode.empty() ? p.ExitNodeID : veldcfg::StableNodeID(std::string(kAutoPriorPrefix) + p.AutoExitNode);
  } else {
    const std::string& prior = p.InternalExitNodePrior.v;
    if (prior.empty()) {
      if (!p.ExitNodeIP.IsValid()) {
        return platform::NewError("no exit node IP to enable & prior exit node IP was never resolved an a node");
      }
      return platform::NewError("no prior exit node to enable");
    }
    // "auto:any" gives back the expression "any", with the placeholder as ID until the resolution
    // finds a node. A bare "auto:" carries no expression and is taken as an ID.
    if (prior.starts_with(kAutoPriorPrefix) && prior.size() > kAutoPriorPrefix.size()) {
      mp.AutoExitNodeSet = true;
      mp.Prefs.AutoExitNode = prior.substr(kAutoPriorPrefix.size());
      mp.Prefs.ExitNodeID = kAutoAnyExitNode;
    } else {
      mp.Prefs.ExitNodeID = p.InternalExitNodePrior;
    }
  }
  return editPrefsLocked(actor, mp);
}

}  // namespace vd::ipnlocal
