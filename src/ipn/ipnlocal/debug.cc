// Debug operations: the current network map applied once more, the peer
// transport's home-relay, socket and disco-key controls, a peer's endpoint
// history, writes into the state store, the operator user, the forwarding
// checks, and the web client's flag.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/vdtun/wrapper.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "util/winutil/winutil.h"
#include "wgengine/engine.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

void LocalBackend::DebugForceNetmapUpdate() {
  backendLock lock(mu);
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  e->SetSelfNode(nm ? nm->SelfNode : veldcfg::NodeView());
  if (!nm) return;
  // The relay map again, with a new endpoint discovery, then the whole map.
  if (conn) conn->setDERPMap(nm->DERPMap, true);
  setNetMapLocked(nm);
}

platform::Error LocalBackend::DebugPickNewDERP() {
  if (!conn) return platform::NewError("no peer transport");
  return conn->DebugPickNewDERP();
}

void LocalBackend::DebugForcePreferDERP(int64_t region) {
  if (conn) conn->DebugForcePreferDERP(region);
}

platform::Error LocalBackend::DebugRebind() {
  if (conn) conn->Rebind();
  return {};
}

platform::Error LocalBackend::DebugReSTUN() {
  if (conn) conn->ReSTUN("explicit-debug");
  return {};
}

platform::Error LocalBackend::DebugBreakDERPConns() {
  if (!conn) return platform::NewError("no peer transport");
  return conn->DebugBreakDERPConns();
}

std::set<platform::net::AddrPort> LocalBackend::DebugPeerRelayServers() {
  std::set<platform::net::AddrPort> out;
  if (!conn) return out;
  for (const platform::net::AddrPort& ap : conn->PeerRelays()) out.insert(ap);
  return out;
}

std::string LocalBackend::DebugTransportPage() { return conn ? conn->DebugPageHTML() : std::string(); }

std::map<key::NodePublic, key::DiscoPublic> LocalBackend::DebugPeerDiscoKeys() {
  std::map<key::NodePublic, key::DiscoPublic> out;
  for (const veldcfg::NodeView& p : currentNode()->Peers()) {
    if (const veldcfg::Node* n = p.get()) out[n->Key] = n->DiscoKey;
  }
  return out;
}

platform::Error LocalBackend::DebugRotateDiscoKey() {
  if (!conn) return platform::NewError("no peer transport");
  conn->RotateDiscoKey();
  const key::DiscoPublic k = conn->DiscoPublicKey();
  if (sys.Tun.IsSet() && sys.Tun.Get()) sys.Tun.Get()->SetDiscoKey(k);
  std::shared_ptr<controlclient::Client> client;
  bool want_running = false;
  {
    backendLock lock(mu);
    client = cc;
    const ipn::PrefsView prefs = pm->CurrentPrefs();
    want_running = prefs.valid() && prefs.WantRunning();
  }
  if (client) client->SetDiscoPublicKey(k);
  if (!want_running) return {};
  // The connection restarts with the new key.
  for (const bool on : {false, true}) {
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = on;
    if (auto edited = EditPrefsAs(mp, ipnauth::Unrestricted()); !edited.ok()) return edited.error();
  }
  return {};
}

platform::Result<std::vector<rozivodod::EndpointChange>> LocalBackend::GetPeerEndpointChanges(
    const platform::Context&, const platform::net::Addr& ip) {
  auto [owner, ok] = currentNode()->PeerForIP(ip);
  if (!ok) return platform::NewError("no matching peer");
  if (owner.IsSelf) return platform::Errorf("%v is local Veldrosin IP", ip);
  if (!conn) return platform::NewError("no peer transport");
  auto changes = conn->GetEndpointChanges(owner.Node);
  if (!changes.ok()) return platform::Errorf("getting endpoint changes: %w", changes.error());
  return changes;
}

platform::Error LocalBackend::SetDevStateStore(const std::string& key, const std::string& value) {
  if (!store) return platform::NewError("no state store");
  const platform::Error err = ipn::WriteState(*store, ipn::StateKey(key), value);
  // The value may be a secret: only its length is logged.
  logf("SetDevStateStore(%q, %d bytes) = %v", key, value.size(), err);
  if (err) return err;
  backendLock lock(mu);
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(pm->CurrentPrefs());
  return {};
}

bool LocalBackend::TryFlushLogs() {
  if (logFlushFunc) {
    logFlushFunc();
    return true;
  }
  if (logTapTarget) {
    logTapTarget->StartFlush();
    return true;
  }
  return false;
}

std::function<void()> LocalBackend::RegisterLogTap(platform::Chan<std::string> lines) {
  if (!logTapTarget) return nullptr;
  return logTapTarget->RegisterLogTap(std::move(lines));
}

std::string LocalBackend::OperatorUserName() {
  backendLock lock(mu);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  return prefs.valid() ? prefs.get()->OperatorUser : std::string();
}

std::string LocalBackend::OperatorUserID() {
  const std::string name = OperatorUserName();
  if (name.empty()) return {};
  auto account = winutil::LookupByUsername(name);
  if (!account.ok()) {
    logf("error looking up operator %q uid: %v", name, account.error());
    return {};
  }
  return account->Uid;
}

bool LocalBackend::userspaceMode() const { return sys.IsNetstackRouter() || sys.IsNetstack(); }

platform::Error LocalBackend::CheckIPForwarding() {
  // This platform has no forwarding setting to warn about.
  if (!userspaceMode() && sys.NetMon.IsSet() && sys.NetMon.Get()) (void)sys.NetMon.Get()->InterfaceState();
  return {};
}

platform::Error LocalBackend::CheckUDPGROForwarding() {
  if (!userspaceMode() && sys.Tun.IsSet() && sys.Tun.Get() && sys.Tun.Get()->Name().ok() && sys.NetMon.IsSet() &&
      sys.NetMon.Get()) {
    (void)sys.NetMon.Get()->InterfaceState();
  }
  return {};
}

platform::Error LocalBackend::SetUDPGROForwarding() {
  if (userspaceMode()) return platform::NewError("UDP GRO forwarding cannot be enabled in userspace mode");
  // A local API caller asks for this, on whatever system the embedder built,
  // so none of these stops the process.
  using platform::log::PeerBugError;
  if (!sys.Tun.IsSet() || !sys.Tun.Get()) {
    return PeerBugError(logf, "ipnlocal.udpGRO.noTun", "unable to retrieve tun device configuration");
  }
  if (!sys.Tun.Get()->Name().ok()) {
    return PeerBugError(logf, "ipnlocal.udpGRO.tunName", "unable to determine name of the tun device");
  }
  if (!sys.NetMon.IsSet() || !sys.NetMon.Get()) {
    return PeerBugError(logf, "ipnlocal.udpGRO.noNetMon", "unable to retrieve veldrosin netmon configuration");
  }
  if (!sys.NetMon.Get()->InterfaceState()) {
    return PeerBugError(logf, "ipnlocal.udpGRO.noState", "unable to retrieve machine's network interface state");
  }
  // Nothing further to change on this platform.
  return {};
}

void LocalBackend::setWebClientAtomicBoolLocked(const netmap::NetworkMap& nm) {
  const bool allowed = !nm.AllCaps.Contains(veldcfg::NodeCapability("disable-web-client"));
  // Taken away: the server goes, on a task, since shutting it down takes mu.
  if (webClientAtomicBool.exchange(allowed) && !allowed) {
    taskTracker.Spawn([weak = weak_from_this()] {
      if (auto b = weak.lock()) b->WebClientShutdown();
    });
  }
  // A map may bring the permission or new addresses for the 5252 listeners.
  if (allowed && exposeRemoteWebClientAtomicBool.load() && !sys.IsNetstack()) updateWebClientListenersLocked();
}

}  // namespace vd::ipnlocal
