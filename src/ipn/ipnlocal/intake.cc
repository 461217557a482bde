// What reaches the backend from the control client: errors, login URLs,
// login completion, new login state and network maps, one status at a
// time; and the tunnel state of each peer session as the device reports it.

#include <algorithm>
#include <atomic>
#include <map>

#include "control/controlclient/direct.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/intake_step.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/memory/memory.h"
#include "vdtime/mono/mono.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// A grace period after a key's expiry before the map is looked at again.
constexpr platform::Duration kNetmapExpiryGrace = 10 * platform::Second;

// Decoding and applying a map of many peers goes through buffers and copies
// several times the size of what the node keeps; once the map is in place
// their pages go back to the system, so an idle node holds what it uses. At
// most every 10 s: a large network's stream of changes does not pay for a
// release with every one.
constexpr size_t kLargeMapPeers = 256;
constexpr platform::Duration kReleaseInterval = 10 * platform::Second;

void releaseMemoryAfter(const controlclient::Status& st) {
  if (!st.NetMap || st.NetMap->Peers.size() < kLargeMapPeers) return;
  static std::atomic<int64_t> last{0};  // the mono time of the last release; 0: none yet
  const mono::Time now = mono::Now();
  int64_t prev = last.load(std::memory_order_relaxed);
  if (prev != 0 && now.Sub(mono::Time(prev)) < kReleaseInterval) return;
  if (!last.compare_exchange_strong(prev, now.Value(), std::memory_order_relaxed)) return;  // another task releases
  platform::memory::ReleaseFreeMemory();
}

}  // namespace

void LocalBackend::SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) {
  const deadlockCheckScope check(CheckDeadlocks());
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring SetControlClientStatus during controlclient shutdown");
    return;
  }
  runIntake(c, st, std::nullopt);
  // Outside the lock: the release walks the whole heap.
  releaseMemoryAfter(st);
}

void LocalBackend::handleNetmapExpiry(controlclient::Client* c, uint32_t call, platform::Duration delay,
                                      controlclient::Status st) {
  const deadlockCheckScope check(CheckDeadlocks());
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring netmap expiry during controlclient shutdown");
    return;
  }
  runIntake(c, std::move(st), intakeExpiry{.call = call, .delay = delay});
}

// The two halves of the intake run under mu; the key-authority sync between
// them may ask the control plane, and that path takes mu, so it runs with
// mu released. The installed client can change in that gap: the second half
// runs only for the client that is still installed.
void LocalBackend::runIntake(controlclient::Client* c, controlclient::Status st, std::optional<intakeExpiry> expiry) {
  std::optional<intakeRest> rest;
  {
    backendLock lock(mu);
    if (expiry) {
      // A newer status, or the client's removal, makes the timer late.
      if (expiry->call != numClientStatusCalls.load()) return;
      logf("setClientStatus: netmap expiry timer triggered after %v", expiry->delay);
      st.NetMap = currentNode()->netMapWithPeers();
    }
    rest = beginIntakeLocked(c, st);
    if (!rest) return;
    if (!rest->sync) {
      finishIntakeLocked(st, *rest);
      return;
    }
  }
  const platform::Error sync_err = vkaSyncIfNeeded(*rest->nm, rest->syncPrefs);
  backendLock lock(mu);
  if (sync_err) logf("[v1] VKA sync error: %v", sync_err);
  if (c != cc.get()) {
    logf("Ignoring SetControlClientStatus from old client");
    return;
  }
  finishIntakeLocked(st, *rest);
}

void LocalBackend::setControlClientStatusLocked(const controlclient::Status& st) {
  // With no client there is no one to sync the key authority with, and
  // start does not let go of mu halfway.
  if (std::optional<intakeRest> rest = beginIntakeLocked(nullptr, st)) finishIntakeLocked(st, *rest);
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

std::optional<intakeRest> LocalBackend::beginIntakeLocked(controlclient::Client* c, const controlclient::Status& st) {
  if (c != cc.get()) {
    logf("Ignoring SetControlClientStatus from old client");
    return std::nullopt;
  }
  if (st.Err) {
    const intakeErrorOutcome out = intakeErrorStep(st.Err, nodeRemoved);
    if (out.eof) {
      logf("[v1] Received error: EOF");
    } else {
      logf("Received error: %v", st.Err);
    }
    if (out.errMessage) {
      ipn::Notify n;
      n.ErrMessage = out.errMessage;
      sendLocked(std::move(n));
    }
    if (out.nodeRemoved) {
      setNodeRemovedLocked(true);
      stateMachineLocked();
    }
    return std::nullopt;
  }
  const uint32_t call = numClientStatusCalls.fetch_add(1) + 1;
  const platform::Time now = clock.Now();

  // Peers whose keys have expired are marked in a copy of the map; the
  // client's map stays as it sent it.
  std::shared_ptr<netmap::NetworkMap> nm;
  if (st.NetMap) {
    nm = std::make_shared<netmap::NetworkMap>(*st.NetMap);
    // The upload tokens go to the cache and leave the map before anything
    // else sees it.
    updateLogUploadAuthLocked(nm.get());
    stripLogUploadAuth(*nm);
    em->flagExpiredPeers(*nm, now);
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

  const ipn::PrefsView cur = pm->CurrentPrefs();
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  const std::shared_ptr<const netmap::NetworkMap> effective = nm ? nm : currentNode()->NetMap();
  intakeOutcome out = intakeStep(
      {.st = &st,
       .nm = nm.get(),
       .effective = effective.get(),
       .now = now,
       .flags = {.blocked = blocked, .keyExpired = keyExpired, .nodeRemoved = nodeRemoved},
       .authURLPending = !authURL.empty(),
       .prefs = cur.get(),
       .defaultControlURL = cur.valid() && !cur.get()->ControlURL.empty() ? std::string()
                                                                           : ipn::Prefs().ControlURLOrDefault(*polc),
       .profile = profile.get(),
       .noLogsNoSupport = nm && envknob::NoLogsNoSupport()},
      c != nullptr);

  for (int i = 0; i < out.unblocks; ++i) logf("blockEngineUpdates(%v)", false);
  blocked = out.flags.blocked;
  keyExpired = out.flags.keyExpired;
  setNodeRemovedLocked(out.flags.nodeRemoved);
  if (out.loginFinished) {
    ipn::Notify n;
    n.LoginFinished = ipn::Empty{};
    sendLocked(std::move(n));
  }
  if (out.clearAuthURL) {
    authURL.clear();
    authURLTime = platform::Time();
    authActor = nullptr;
  }
  // The backend's own rules (policy, exit node) have the last word.
  if (reconcilePrefsLocked(out.prefs)) out.savePrefs = true;
  if (out.savePrefs) {
    saveIntakePrefsLocked(std::move(out.prefs), out.networkProfile);
    ipn::Notify n;
    n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
    sendLocked(std::move(n));
  }

  if (platform::Error err = initVKALocked()) logf("initVKALocked: %v", err);
  const bool sync = nm && c;
  return intakeRest{.nm = std::move(nm), .out = std::move(out), .sync = sync, .syncPrefs = pm->CurrentPrefs()};
}

void LocalBackend::finishIntakeLocked(const controlclient::Status& st, intakeRest& rest) {
  const intakeOutcome& out = rest.out;
  if (const std::shared_ptr<netmap::NetworkMap>& nm = rest.nm) {
    if (cc) cc->SetVKAHead(vkaHeadTextLocked());
    // The authority removes the peers it does not accept before anything
    // else sees the map.
    if (!skipNKSVerification()) vkaFilterNetmapLocked(*nm);
    // The old peers, only when some watcher will be told what changed.
    std::optional<std::vector<veldcfg::NodeView>> old_peers;
    if (anyWatcherWantsPeersLocked()) old_peers = currentNode()->Peers();
    setNetMapLocked(nm);
    setWebClientAtomicBoolLocked(*nm);
    updateFilterLocked(pm->CurrentPrefs());
    if (out.refuseForNoLogs) {
      refuseMapWithoutLogsLocked(*nm);
      if (out.reconfigure) authReconfigLocked();
      return;
    }

    e->SetSelfNode(nm->SelfNode);
    if (conn) {
      // A map from the disk cache keeps its home relay without a new
      // probe. (Forcing that region as the preferred relay waits for the
      // network probe's report.)
      conn->setDERPMap(nm->DERPMap, !out.keepCachedHomeRelay);
      if (out.keepCachedHomeRelay) health.SetOutOfPollNetMap();
      conn->SetOnlyTCP443(out.onlyTCP443);
    }
    health.SetDERPMap(nm->DERPMap);
    sendLocked(newMapNotify(*nm, old_peers ? &*old_peers : nullptr));
    exitNodeAfterNewMapLocked();
  }

  if (!st.URL.empty()) {
    logf("Received auth URL: %.20v...", st.URL);
    setAuthURLLocked(st.URL);
  }
  // Entering Starting (the first map) reconfigures from this map and these
  // prefs already; a second pass would only compute the same configuration
  // again, at the cost of the first pass on a big map.
  const uint64_t passes = authReconfigPasses;
  if (out.runStateMachine) stateMachineLocked();
  if (out.reconfigure && authReconfigPasses == passes) authReconfigLocked();
}

void LocalBackend::saveIntakePrefsLocked(ipn::Prefs prefs, const ipn::NetworkProfile& np) {
  if (platform::Error err = pm->SetPrefs(json::NewView(std::move(prefs)), np)) {
    logf("Failed to save new controlclient state: %v", err);
  }
}

// A network that requires the node's flow logs, on a node that keeps none:
// the map stays installed, but the node stops wanting to run and says why.
void LocalBackend::refuseMapWithoutLogsLocked(const netmap::NetworkMap& nm) {
  health.SetLocalLogConfigHealth(platform::NewError(std::string(kNeedsLogsMessage)));
  const ipn::PrefsView cur = pm->CurrentPrefs();
  ipn::Prefs prefs = cur.valid() ? cur.get()->Clone() : ipn::NewPrefs();
  prefs.WantRunning = false;
  saveIntakePrefsLocked(std::move(prefs), networkProfileOf(&nm));
  ipn::Notify n;
  n.ErrMessage = std::string(kNeedsLogsMessage);
  n.Prefs = stripKeysFromPrefs(pm->CurrentPrefs());
  sendLocked(std::move(n));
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
  // The userspace stack serves the addresses of every map installed.
  if (sys.Netstack.IsSet() && sys.Netstack.Get()) sys.Netstack.Get()->UpdateNetstackIPs(nm ? *nm : netmap::NetworkMap());
  if (!nm) updateLogUploadAuthLocked(nullptr);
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
  // The control plane's messages reach the health tracker; an action that
  // leads where no login URL may is dropped.
  std::map<std::string, veldcfg::DisplayMessage> messages;
  if (nm) {
    for (const auto& [id, m] : nm->DisplayMessages) {
      veldcfg::DisplayMessage& copy = messages[id] = m;
      if (copy.PrimaryAction && !validPopBrowserURLLocked(copy.PrimaryAction->URL)) copy.PrimaryAction.reset();
    }
  }
  health.SetControlHealth(messages);
  if (old != nm && (!old || !nm)) {
    for (const auto& hook : extHost->Hooks().OnNetMapToggle) hook(nm);
  }
  const veldcfg::NodeView new_self = nm ? nm->SelfNode : veldcfg::NodeView();
  if (!new_self.Equal(old_self)) {
    for (const auto& hook : extHost->Hooks().OnSelfChange) hook(new_self);
  }
  // The routes control approved for this node: what it may carry beyond its
  // own addresses and the exit routes. A map without self node says nothing.
  if (!nm) {
    metrics.approvedRoutes.Set(0);
  } else if (const veldcfg::Node* self = new_self.get()) {
    int approved = 0;
    for (const platform::net::Prefix& p : self->AllowedIPs) {
      const bool own = std::find(self->Addresses.begin(), self->Addresses.end(), p) != self->Addresses.end();
      if (!own && !vdaddr::IsExitRoute(p)) ++approved;
    }
    metrics.approvedRoutes.Set(approved);
  }
  if (nm) setNetMapLockedDrive();
}

bool LocalBackend::anyWatcherWantsPeersLocked() {
  for (const auto& [id, s] : notifyWatchers) {
    if ((s->mask.v & (ipn::NotifyPeerChanges.v | ipn::NotifyPeerPatches.v)) != 0) return true;
  }
  return false;
}

namespace {

// The peers in each tunnel state, by state.
clientmetric::Metric* peerStateGauge(ipn::PeerWireGuardState st) {
  if (st == ipn::PeerWireGuardStateHandshake) return metrics().peer_wireguard_state_handshake;
  if (st == ipn::PeerWireGuardStateEstablished) return metrics().peer_wireguard_state_established;
  if (st == ipn::PeerWireGuardStateExpired) return metrics().peer_wireguard_state_expired;
  return nullptr;
}

}  // namespace

// Runs on the device's task: the intake itself waits its turn on the queue,
// so that the device never waits for mu.
void LocalBackend::onPeerWireGuardState(const key::NodePublic& k, const wgengine::PeerSessionInfo& info) {
  if (info.State > ipn::PeerWireGuardStateExpired.v) {
    platform::Fatal(platform::Sprintf("invalid WireGuard session state %d", info.State));
  }
  const ipn::PeerWireGuardState st{info.State};
  std::string protocol;
  if (st == ipn::PeerWireGuardStateEstablished) protocol = info.Hybrid ? "wg-v1-vd-pqh-v1" : "wg-v1";
  const platform::Time now = clock.Now();
  const platform::Time at = platform::Time::FromUnixNano(now.UnixNano() / 10'000'000 * 10'000'000);
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  peerWGStateQueue.Add([weak, k, st, at, protocol] {
    if (auto b = weak.lock()) b->handlePeerWireGuardState(k, st, at, protocol);
  });
}

void LocalBackend::handlePeerWireGuardState(const key::NodePublic& k, ipn::PeerWireGuardState st, platform::Time at,
                                            const std::string& protocol) {
  backendLock lock(mu);
  const std::shared_ptr<nodeBackend> nb = currentNode();
  veldcfg::StableNodeID sid;
  if (auto it = peerWGStableIDByKey.find(k); it != peerWGStableIDByKey.end()) {
    sid = it->second;
  } else {
    auto [id, ok] = nb->NodeByKey(k);
    if (!ok) {
      // The device reports on its own task: the map may have dropped the peer
      // since.
      platform::log::PeerBug(logf, "ipnlocal.wgState.unknownPeer", "WireGuard session state for unknown peer %v", k.ShortString());
      return;
    }
    auto [node, found] = nb->NodeByID(id);
    if (!found || !node.valid()) {
      platform::log::PeerBug(logf, "ipnlocal.wgState.unknownNode", "WireGuard session state for unknown node %v", k.ShortString());
      return;
    }
    sid = node.get()->StableID;
  }
  if (st == ipn::PeerWireGuardStateEstablished) nb->SetPeerLastProtocol(k, protocol);

  auto stored = peerWGState.find(sid);
  ipn::PeerState entry;
  entry.PeerWireGuardState = st;
  entry.PeerWireGuardStateAt = at;
  entry.Protocol = protocol;
  if (st != ipn::PeerWireGuardStateNone) {
    if (stored != peerWGState.end()) {
      const ipn::PeerState& old = stored->second;
      if (old.PeerWireGuardState == st && old.Protocol == protocol) return;
      if (old.PeerWireGuardState == st) {
        entry.PeerWireGuardStateAt = old.PeerWireGuardStateAt;
      } else if (auto* g = peerStateGauge(old.PeerWireGuardState)) {
        g->Add(-1);
      }
    }
    if (stored == peerWGState.end() || stored->second.PeerWireGuardState != st) {
      if (auto* g = peerStateGauge(st)) g->Add(1);
    }
    peerWGState[sid] = entry;
    peerWGStableIDByKey[k] = sid;
  } else {
    if (stored == peerWGState.end()) return;
    if (auto* g = peerStateGauge(stored->second.PeerWireGuardState)) g->Add(-1);
    peerWGState.erase(stored);
    peerWGStableIDByKey.erase(k);
  }
  ipn::Notify n;
  n.PeerState[sid] = entry;
  sendLocked(std::move(n));
}

}  // namespace vd::ipnlocal
