// What reaches the backend from the control client: errors, login URLs,
// login completion, new login state and network maps, one status at a
// time. Peer session states are dropped as they arrive until their intake
// exists.

#include "control/controlclient/direct.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/io/io.h"
#include "util/vizerror/vizerror.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// A grace period after a key's expiry before the map is looked at again.
constexpr platform::Duration kNetmapExpiryGrace = 10 * platform::Second;

}  // namespace

void LocalBackend::SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) {
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring SetControlClientStatus during controlclient shutdown");
    return;
  }
  backendLock lock(mu);
  setControlClientStatusLocked(c, st);
}

void LocalBackend::setNodeRemovedLocked(bool removed) {
  if (removed == nodeRemoved) return;
  nodeRemoved = removed;
  if (removed) {
    health.SetUnhealthy(nodeRemovedWarnable(), {});
  } else {
    health.SetHealthy(nodeRemovedWarnable());
  }
}

void LocalBackend::setControlClientStatusLocked(controlclient::Client* c, const controlclient::Status& st) {
  if (c != cc.get()) {
    logf("Ignoring SetControlClientStatus from old client");
    return;
  }
  if (st.Err) {
    if (platform::Is(st.Err, platform::io::ErrEOF)) {
      logf("[v1] Received error: EOF");
    } else {
      logf("Received error: %v", st.Err);
    }
    if (const vizerror::Error* ve = vizerror::As(st.Err)) {
      ipn::Notify n;
      n.ErrMessage = ve->Message();
      sendLocked(std::move(n));
    }
    if (platform::Is(st.Err, controlclient::ErrNodeRemoved) && !nodeRemoved) {
      setNodeRemovedLocked(true);
      stateMachineLocked();
    }
    return;
  }
  const uint32_t call = numClientStatusCalls.fetch_add(1) + 1;
  const platform::Time now = clock.Now();

  // Peers whose keys have expired are marked in a copy of the map; the
  // client's map stays as it sent it.
  std::shared_ptr<const netmap::NetworkMap> nm = st.NetMap;
  if (nm) {
    auto flagged = std::make_shared<netmap::NetworkMap>(*nm);
    em->flagExpiredPeers(*flagged, now);
    nm = std::move(flagged);
    if (nmExpiryTimer) {
      nmExpiryTimer->Stop();
      nmExpiryTimer.reset();
    }
    const platform::Time next = em->nextPeerExpiry(nm.get(), now);
    if (!next.IsZero()) {
      const platform::Duration delay = next.Sub(now) + kNetmapExpiryGrace;
      std::weak_ptr<LocalBackend> weak = weak_from_this();
      nmExpiryTimer = clock.AfterFunc(delay, [weak, c, call, delay, st] {
        if (std::shared_ptr<LocalBackend> b = weak.lock()) b->handleNetmapExpiry(c, call, delay, st);
      });
    }
  }

  const bool was_blocked = blocked;
  const bool had_auth_url = !authURL.empty();

  if (nm) {
    const veldcfg::Node* self = nm->SelfNode.get();
    const bool expired_now = self && !self->KeyExpiry.IsZero() && self->KeyExpiry.Before(now);
    const bool extended = keyExpired && !expired_now;
    keyExpired = expired_now;
    setNodeRemovedLocked(false);
    if (extended && was_blocked) {
      logf("blockEngineUpdates(%v)", false);
      blocked = false;
    }
  }

  if (st.LoggedIn && (was_blocked || had_auth_url)) {
    if (was_blocked) {
      logf("blockEngineUpdates(%v)", false);
      blocked = false;
    }
    authReconfigLocked();
    ipn::Notify n;
    n.LoginFinished = ipn::Empty{};
    sendLocked(std::move(n));
  }

  // The preferences as this status leaves them.
  const ipn::PrefsView cur = pm->CurrentPrefs();
  ipn::Prefs prefs = cur.valid() ? cur.get()->Clone() : ipn::NewPrefs();
  const std::shared_ptr<const netmap::NetworkMap> effective = nm ? nm : currentNode()->NetMap();
  bool prefs_changed = false;
  if (prefs.ControlURL.empty()) {
    prefs.ControlURL = prefs.ControlURLOrDefault(*polc);
    prefs_changed = true;
  }
  if (st.Persist.valid() && (!prefs.Persist || !prefs.Persist->Equals(*st.Persist.get()))) {
    prefs.Persist = std::make_shared<persist::Persist>(st.Persist.get()->Clone());
    prefs_changed = true;
  }
  if (st.LoggedIn) {
    if (had_auth_url) {
      authURL.clear();
      authURLTime = platform::Time();
      authActor = nullptr;
      if (!prefs.WantRunning) {
        prefs.WantRunning = true;
        prefs_changed = true;
      }
    }
    if (prefs.LoggedOut) {
      prefs.LoggedOut = false;
      prefs_changed = true;
    }
  }
  if (reconcilePrefsLocked(prefs)) prefs_changed = true;
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  if (profile.valid() && profile.get()->NetworkProfile == ipn::NetworkProfile{} && nm && !nm->Domain.empty()) {
    prefs_changed = true;
  }
  const bool name_changed =
      nm && profile.valid() && nm->VeldnetDisplayName() != profile.get()->NetworkProfile.DisplayName;
  if (prefs_changed || name_changed) {
    ipn::NetworkProfile np;
    if (effective) {
      np = ipn::NetworkProfile{.VeldDNSName = effective->VeldDNSSuffix(),
                               .DomainName = effective->Domain,
                               .DisplayName = effective->VeldnetDisplayName()};
    }
    if (platform::Error err = pm->SetPrefs(json::NewView(std::move(prefs)), np)) {
      logf("Failed to save new controlclient state: %v", err);
    }
    ipn::Notify n;
    n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
    sendLocked(std::move(n));
  }

  if (nm) {
    setNetMapLocked(nm);
    updateFilterLocked(pm->CurrentPrefs());

    e->SetSelfNode(nm->SelfNode);
    if (conn) {
      // A map from the disk cache keeps its home relay without a new
      // probe. (Forcing that region as the preferred relay waits for the
      // network probe's report.)
      if (!c && nm->Cached && nm->SelfNode.valid() && nm->SelfNode.HomeDERP() != 0) {
        conn->setDERPMap(nm->DERPMap, false);
        health.SetOutOfPollNetMap();
      } else {
        conn->setDERPMap(nm->DERPMap, true);
      }
      conn->SetOnlyTCP443(nm->AllCaps.Contains(veldcfg::NodeCapability("only-tcp-443")));
    }
    health.SetDERPMap(nm->DERPMap);

    ipn::Notify n;
    if (nm->SelfNode.valid()) n.SelfChange = std::make_shared<veldcfg::Node>(nm->SelfNode.get()->Clone());
    sendLocked(std::move(n));
    exitNodeAfterNewMapLocked();
  }

  if (!st.URL.empty()) {
    logf("Received auth URL: %.20v...", st.URL);
    setAuthURLLocked(st.URL);
  }
  stateMachineLocked();
  authReconfigLocked();
}

void LocalBackend::handleNetmapExpiry(controlclient::Client* c, uint32_t call, platform::Duration delay,
                                      controlclient::Status st) {
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring netmap expiry during controlclient shutdown");
    return;
  }
  backendLock lock(mu);
  if (call != numClientStatusCalls.load()) return;
  logf("setClientStatus: netmap expiry timer triggered after %v", delay);
  st.NetMap = currentNode()->netMapWithPeers();
  setControlClientStatusLocked(c, st);
}

// Installs a network map in the current node view and tells the engine and
// the peer transport what changed.
void LocalBackend::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) {
  std::string login;
  if (nm) {
    login = "<missing-profile>";
    if (nm->SelfNode.valid()) {
      auto it = nm->UserProfiles.find(nm->SelfNode.User());
      if (it != nm->UserProfiles.end() && it->second.valid() && !it->second.LoginName().empty()) {
        login = it->second.LoginName();
      }
    }
  }
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> old = nb->NetMap();
  const veldcfg::NodeView old_self = old ? old->SelfNode : veldcfg::NodeView();
  const nodeBackend::NetMapChanges changes = nb->SetNetMap(nm);
  cacheNetMapLocked(nm);

  if (!shutdownCalled && (!old || !nm)) {
    for (const auto& hook : extHost->Hooks().NetworkConfiguredChange) hook(nm != nullptr);
  }
  if (conn) {
    if (nm) {
      conn->setNetworkMapInternal(nm->SelfNode, nb->Peers(), nm->Cached);
    } else {
      conn->setNetworkMapInternal(veldcfg::NodeView(), {}, false);
    }
  }
  for (const key::NodePublic& k : changes.hybrid) e->SyncDevicePeer(k);
  for (const key::NodePublic& k : changes.disco) e->MarkDevicePeerForHandshake(k);
  for (const auto& [k, prefixes] : changes.routes) e->SyncDevicePeer(k);
  if (login != activeLogin) {
    logf("active login: %v", login);
    activeLogin = login;
  }
  pauseOrResumeControlClientLocked();
  if (old != nm && (!old || !nm)) {
    for (const auto& hook : extHost->Hooks().OnNetMapToggle) hook(nm);
  }
  const veldcfg::NodeView new_self = nm ? nm->SelfNode : veldcfg::NodeView();
  if (!new_self.Equal(old_self)) {
    for (const auto& hook : extHost->Hooks().OnSelfChange) hook(new_self);
  }
}

void LocalBackend::onPeerWireGuardState(const key::NodePublic&, const wgengine::PeerSessionInfo&) {}

}  // namespace vd::ipnlocal
