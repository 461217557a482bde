// What the packet path and the peer API ask the backend without its mutex
// (intercepted ports, 4via6 addresses, SSH), the values that mirror the
// preferences for them, the exit-node offers, and the control client's
// incremental updates between full maps.

#include <set>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/delta.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/log/bug.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

constexpr uint16_t kSSHPort = 22;
constexpr uint16_t kWebClientPort = 5252;

}  // namespace

bool LocalBackend::ShouldHandleViaIP(const platform::net::Addr& ip) const {
  const ipset::ContainsIPFunc f = containsViaIPFuncAtomic.Load();
  return f && f(ip);
}

bool LocalBackend::ShouldRunSSH() const {
  return sshAtomicBool.load(std::memory_order_acquire) && envknob::CanSSHD();
}

void LocalBackend::SetPushDeviceToken(std::string token) {
  if (pushDeviceToken.Swap(token) == token) return;
  doSetHostinfoFilterServices();
}

void LocalBackend::setTCPPortsIntercepted(std::vector<uint16_t> ports) {
  shouldInterceptTCPPortAtomic.Store(generateInterceptTCPPortFunc(ports));
}

void LocalBackend::setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) {
  std::vector<uint16_t> ports;
  if (prefs.valid() && prefs.get()->ShouldSSHBeRunning()) ports.push_back(kSSHPort);
  if (prefs.valid() && prefs.get()->RunWebClient && exposeRemoteWebClientAtomicBool.load()) {
    ports.push_back(kWebClientPort);
    if (webClientAtomicBool.load() && !sys.IsNetstack()) updateWebClientListenersLocked();
  }
  // The serve step reloads the stored serve configuration and names the
  // ports it serves.
  if (auto serve = HookServeSetTCPPortsIntercepted().GetOrNil()) {
    std::vector<uint16_t> served = serve(*this, prefs);
    ports.insert(ports.end(), served.begin(), served.end());
  }
  setTCPPortsIntercepted(std::move(ports));
}

void LocalBackend::setAtomicValuesFromPrefsLocked(const ipn::PrefsView& prefs) {
  sshAtomicBool.store(prefs.valid() && prefs.get()->ShouldSSHBeRunning());
  exposeRemoteWebClientAtomicBool.store(prefs.valid() && prefs.get()->RunWebClient);
  if (!prefs.valid()) {
    containsViaIPFuncAtomic.Store([](const platform::net::Addr&) { return false; });
    // Without preferences no port is intercepted and the serve step drops
    // the active serve configuration.
    setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
    return;
  }
  std::vector<platform::net::Prefix> vias;
  for (const platform::net::Prefix& p : prefs.get()->AdvertiseRoutes) {
    if (vdaddr::IsViaPrefix(p)) vias.push_back(p);
  }
  containsViaIPFuncAtomic.Store(ipset::NewContainsIPFunc(vias));
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
}

bool LocalBackend::OfferingExitNode() {
  backendLock lock(mu);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (!prefs.valid()) return false;
  bool def4 = false, def6 = false;
  for (const platform::net::Prefix& r : prefs.get()->AdvertiseRoutes) {
    if (r.Bits() != 0) continue;
    def4 = def4 || r.Address().Is4();
    def6 = def6 || r.Address().Is6();
  }
  return def4 && def6;
}

bool LocalBackend::allowExitNodeDNSProxyToServeName(std::string_view name) {
  backendLock lock(mu);
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  return nm && exitNodeFilteredSetAllows(nm->DNS, name);
}

bool LocalBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& given) {
  const deadlockCheckScope check(CheckDeadlocks());
  backendLock lock(mu);
  // Upserts of peers the key authority does not accept become removals.
  const std::vector<netmap::NodeMutationPtr> muts = vkaFilterDeltaMutsLocked(given);
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const nodeBackend::DeltaResult res = nb->UpdateNetmapDelta(muts);
  if (!res.handled) return false;
  if (!shutdownCalled) {
    for (const auto& hook : extHost->Hooks().OnPeerUpdate) hook();
  }

  bool peers_added_or_removed = false;
  for (const netmap::NodeMutationPtr& m : muts) {
    if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      if (conn) conn->UpsertPeer(up->Node);
      ipnlocal::metrics().netmap_delta_peer_upserted->Add(1);
      peers_added_or_removed = true;
    } else if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      if (conn) conn->RemovePeer(m->NodeIDBeingMutated());
      ipnlocal::metrics().netmap_delta_peer_removed->Add(1);
      peers_added_or_removed = true;
    } else {
      ipnlocal::metrics().netmap_delta_peer_patched->Add(1);
    }
  }
  if (conn) conn->UpdateNetmapDelta(muts);

  for (const auto& [k, prefixes] : res.routes) e->SyncDevicePeer(k);
  setDataPlanePeerRoutes();
  for (const key::NodePublic& k : res.hybrid) e->SyncDevicePeer(k);
  for (const key::NodePublic& k : res.disco) e->MarkDevicePeerForHandshake(k);

  // The exit node again when the delta may have moved it; its new
  // preferences go out with the delta's notification.
  std::optional<ipn::Notify> prefs_note;
  bool prefs_changed = false;
  if (nb->NetMap() && exitNodeDeltaNeedsResolve(muts, res.removed, pm->CurrentPrefs().AsStruct(), *nb) &&
      resolveExitNodeLocked()) {
    prefs_changed = true;
    prefs_note.emplace();
    prefs_note->Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
  }
  if (peers_added_or_removed || prefs_changed) {
    if (peers_added_or_removed) {
      if (const veldcfg::NodeView self = nb->Self(); self.valid()) e->SetSelfNode(self);
    }
    authReconfigLocked();
  }
  if (nb->NetMap() && mutationsAreWorthyOfRecalculatingSuggestedExitNode(muts, *nb, lastSuggestedExitNode)) {
    // It records and announces a new suggestion itself.
    (void)suggestExitNodeLocked();
  }
  if (!nb->NetMap()) {
    // Control sent changes before any full map.
    platform::log::PeerBug(logf, "ipnlocal.mutations.noNetmap", "got node mutations but netmap is nil; mutations not applied");
    if (prefs_note) sendLocked(std::move(*prefs_note));
    return true;
  }
  if (cachingNetMapsLocked(nb->NetMap().get())) {
    // The records of every changed node the view still holds, each once.
    std::set<veldcfg::NodeID> seen;
    std::vector<veldcfg::NodeView> changed;
    for (const netmap::NodeMutationPtr& m : muts) {
      if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) continue;
      if (!seen.insert(m->NodeIDBeingMutated()).second) continue;
      if (auto [n, ok] = nb->NodeByID(m->NodeIDBeingMutated()); ok) changed.push_back(n);
    }
    if (platform::Error err = writePeerDeltaToDiskLocked(changed, res.removed)) {
      logf("update netmap cache for peer deltas: %v", err);
    }
  }
  std::optional<ipn::Notify> n = deltaNotify(muts, logf);
  if (prefs_note) {
    if (!n) n.emplace();
    n->Prefs = std::move(prefs_note->Prefs);
  }
  if (n) sendLocked(std::move(*n));
  return true;
}

bool LocalBackend::UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>> rules,
                                      std::shared_ptr<const std::vector<filtertype::Match>> parsed) {
  const deadlockCheckScope check(CheckDeadlocks());
  backendLock lock(mu);
  const std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb->NetMap()) return false;
  ipnlocal::metrics().update_packet_filter->Add(1);
  nb->setPacketFilter(rules ? *rules : platform::json::List<veldcfg::FilterRule>(), std::move(parsed));
  updateFilterLocked(pm->CurrentPrefs());
  return true;
}

bool LocalBackend::UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) {
  const deadlockCheckScope check(CheckDeadlocks());
  if (profiles.empty()) return true;
  backendLock lock(mu);
  if (!currentNode()->mergeUserProfiles(profiles)) return false;
  ipnlocal::metrics().update_user_profiles->Add(1);
  ipn::Notify n;
  n.UserProfiles = platform::json::Map<veldcfg::UserID, veldcfg::UserProfileView>(profiles);
  sendLocked(std::move(n));
  return true;
}

}  // namespace vd::ipnlocal
