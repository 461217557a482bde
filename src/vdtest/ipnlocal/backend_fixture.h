// Shared helpers of the backend tests: a node registry with the strict fakes
// of engine and peer transport, a log capture, a backend whose control
// clients are fakes, seeded state stores, and a peer that reaches the
// backend's internals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/controlclient/fake_client.h"
#include "vdtest/engine/fake_engine.h"
#include "vdtest/rozivodod/fake_conn.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ipnlocal {

// What the tests reach inside a backend.
class LocalBackendPeer {
 public:
  explicit LocalBackendPeer(LocalBackend& b) : b_(b) {}

  bool MuHeldByCurrentThread() const { return b_.mu.HeldByCurrentThread(); }
  ipn::State State() {
    backendLock lock(b_.mu);
    return b_.state;
  }
  bool Blocked() {
    backendLock lock(b_.mu);
    return b_.blocked;
  }
  bool KeyExpired() {
    backendLock lock(b_.mu);
    return b_.keyExpired;
  }
  std::string AuthURL() {
    backendLock lock(b_.mu);
    return b_.authURL;
  }
  bool ValidPopBrowserURL(const std::string& url) {
    backendLock lock(b_.mu);
    return b_.validPopBrowserURLLocked(url);
  }
  ipn::EngineStatus EngineStatus() {
    backendLock lock(b_.mu);
    return b_.engineStatus;
  }
  void SetTestRunHasNetwork(bool on) {
    backendLock lock(b_.mu);
    b_.testRunHasNetwork = on;
  }
  void EnterState(ipn::State s) {
    backendLock lock(b_.mu);
    b_.enterStateLocked(s);
  }
  // Runs f with the profile manager, under the backend's lock.
  template <class F>
  auto WithProfiles(F f) {
    backendLock lock(b_.mu);
    return f(*b_.pm);
  }
  // Installs a map in the current node view alone (no reconfiguration).
  void SetNodeNetMap(std::shared_ptr<const netmap::NetworkMap> nm) { b_.currentNode()->SetNetMap(std::move(nm)); }
  // The backend's proxies by backend text.
  serveProxyCache& ServeProxies() { return *b_.serveProxyHandlers; }
  void SetServeConfig(ipn::ServeConfig sc) {
    backendLock lock(b_.mu);
    b_.serveConfig = json::NewView(std::move(sc));
  }
  void SetListeners(std::vector<peerAPIListener> lns) {
    backendLock lock(b_.mu);
    b_.peerAPIListeners.clear();
    for (auto& ln : lns) b_.peerAPIListeners.push_back(std::make_shared<peerAPIListener>(ln));
  }
  void SetEgg(bool on) {
    backendLock lock(b_.mu);
    b_.egg = on;
  }
  void ApplyPrefsToHostinfo(veldcfg::Hostinfo& hi, const ipn::Prefs& p) {
    backendLock lock(b_.mu);
    b_.applyPrefsToHostinfoLocked(hi, ipn::PrefsView(&p));
  }
  std::shared_ptr<veldcfg::Hostinfo> HostInfoWithServices() {
    backendLock lock(b_.mu);
    return b_.hostInfoWithServicesLocked();
  }
  std::string AdvertisedRoutesGauge() { return b_.metrics.advertisedRoutes.String(); }
  void UpdateWarnSync(const ipn::Prefs& p) { b_.updateWarnSync(ipn::PrefsView(&p)); }
  void UpdateNoSNATExitNodeWarning(const ipn::Prefs& p) { b_.updateNoSNATExitNodeWarning(ipn::PrefsView(&p)); }
  bool HasReconnectTimer() {
    backendLock lock(b_.mu);
    return b_.reconnectTimer != nullptr;
  }
  health::Tracker& Health() { return b_.health; }
  void InitPeerAPIListener() { b_.initPeerAPIListener(); }
  void SetSSH(bool on) { b_.sshAtomicBool = on; }
  bool WebClientAllowed() const { return b_.webClientAtomicBool.load(); }
  std::vector<peerAPIListener> PeerAPIListeners() {
    backendLock lock(b_.mu);
    std::vector<peerAPIListener> out;
    for (const auto& ln : b_.peerAPIListeners) out.push_back(*ln);
    return out;
  }
  void ClosePeerAPIListeners() {
    backendLock lock(b_.mu);
    b_.closePeerAPIListenersLocked();
  }
  void SendTo(ipn::Notify n, const notificationTarget& target) { b_.sendTo(std::move(n), target); }
  std::shared_ptr<const veldcfg::ClientVersion> LastClientVersion() {
    backendLock lock(b_.mu);
    return b_.lastClientVersion;
  }
  void PeerSession(const key::NodePublic& k, uint8_t state, bool hybrid) {
    b_.onPeerWireGuardState(k, wgengine::PeerSessionInfo{.State = state, .Hybrid = hybrid});
  }
  size_t Watchers() {
    backendLock lock(b_.mu);
    return b_.notifyWatchers.size();
  }
  // Tasks the backend started that have not ended.
  int64_t RunningTasks() const { return b_.taskTracker.RunningTasks(); }
  void SetPeerWGState(const veldcfg::StableNodeID& id, ipn::PeerState st) {
    backendLock lock(b_.mu);
    b_.peerWGState[id] = std::move(st);
  }

  // ---- System policy.
  // Applies the policy to p as a reconciliation does; whether it changed p.
  bool ApplySysPolicy(ipn::Prefs& p) {
    backendLock lock(b_.mu);
    return b_.applySysPolicyLocked(p);
  }
  void SetOverrides(bool always_on, bool exit_node) {
    backendLock lock(b_.mu);
    b_.overrideAlwaysOn = always_on;
    b_.overrideExitNodePolicy = exit_node;
  }
  bool OverrideExitNodePolicy() {
    backendLock lock(b_.mu);
    return b_.overrideExitNodePolicy;
  }
  bool OverrideAlwaysOn() {
    backendLock lock(b_.mu);
    return b_.overrideAlwaysOn;
  }
  void SetLastSuggestedExitNode(veldcfg::StableNodeID id) {
    backendLock lock(b_.mu);
    b_.lastSuggestedExitNode = std::move(id);
  }

  // ---- The data plane.
  // Runs f while the calling thread holds the backend's lock.
  template <class F>
  void WithLock(F f) {
    backendLock lock(b_.mu);
    f();
  }
  bool PendingAuthReconfig() const { return b_.existsPendingAuthReconfig.load(); }
  void SetInterfaces(interfaceClasses classes, interfaceRouteSet routes) {
    backendLock lock(b_.mu);
    b_.interfaceClassifier = [classes] { return platform::Result<interfaceClasses>(classes); };
    b_.interfaceRouteLister = [routes] { return platform::Result<interfaceRouteSet>(routes); };
  }
  void UpdateFilter(const ipn::PrefsView& prefs) {
    backendLock lock(b_.mu);
    b_.updateFilterLocked(prefs);
  }
  void SetAtomicValuesFromPrefs(const ipn::PrefsView& prefs) {
    backendLock lock(b_.mu);
    b_.setAtomicValuesFromPrefsLocked(prefs);
  }
  // Runs the filled serve hook of the intercepted-port computation as the
  // recomputation does: under the lock, with the current preferences.
  std::vector<uint16_t> RunServeHook() {
    backendLock lock(b_.mu);
    return HookServeSetTCPPortsIntercepted().GetOrNil()(b_, b_.pm->CurrentPrefs());
  }

  // ---- The key authority.
  std::shared_ptr<vkaState> VKA() {
    backendLock lock(b_.mu);
    return b_.vka;
  }
  void SetVKA(std::shared_ptr<vkaState> st) {
    backendLock lock(b_.mu);
    b_.vka = std::move(st);
  }
  platform::Error InitVKA() {
    backendLock lock(b_.mu);
    return b_.initVKALocked();
  }
  std::string ChonkPath() {
    backendLock lock(b_.mu);
    return b_.chonkPathLocked();
  }
  void FilterNetmap(netmap::NetworkMap& nm) {
    backendLock lock(b_.mu);
    b_.vkaFilterNetmapLocked(nm);
  }
  std::vector<netmap::NodeMutationPtr> FilterDeltas(std::vector<netmap::NodeMutationPtr> muts) {
    backendLock lock(b_.mu);
    return b_.vkaFilterDeltaMutsLocked(std::move(muts));
  }
  // One synchronisation pass (without mu, as the intake runs it).
  platform::Error VKASync(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs) {
    return b_.vkaSyncIfNeeded(nm, prefs);
  }
  // The exchanges with the control plane.
  platform::Result<veldcfg::VKAInitBeginResponse> VKAInitBegin(const key::NodePublic& nk, const vka::AUM& genesis) {
    return b_.vkaInitBegin(nk, genesis);
  }
  platform::Result<veldcfg::VKAInitFinishResponse> VKAInitFinish(
      const key::NodePublic& nk, const json::Map<veldcfg::NodeID, veldcfg::VKAMarshaledSignature>& sigs,
      const json::Bytes& support_disablement) {
    return b_.vkaInitFinish(nk, sigs, support_disablement);
  }
  platform::Result<veldcfg::VKABootstrapResponse> VKAFetchBootstrap(const key::NodePublic& nk,
                                                                    const vka::AUMHash& head) {
    return b_.vkaFetchBootstrap(nk, head);
  }
  platform::Result<veldcfg::VKASyncOfferResponse> VKASyncOffer(const key::NodePublic& nk,
                                                               const vka::SyncOffer& offer) {
    return b_.vkaDoSyncOffer(nk, offer);
  }
  platform::Result<veldcfg::VKASyncSendResponse> VKASyncSend(const key::NodePublic& nk, const vka::AUMHash& head,
                                                             const std::vector<vka::AUM>& missing, bool interactive) {
    return b_.vkaDoSyncSend(nk, head, missing, interactive);
  }
  platform::Result<veldcfg::VKADisableResponse> VKADisable(const key::NodePublic& nk, const vka::AUMHash& head,
                                                           const json::Bytes& secret) {
    return b_.vkaDoDisablement(nk, head, secret);
  }
  platform::Result<veldcfg::VKASubmitSignatureResponse> VKASign(const key::NodePublic& nk, const json::Bytes& sig) {
    return b_.vkaSubmitSignature(nk, sig);
  }
  platform::Result<veldcfg::VKASignaturesUsingKeyResponse> VKAAffectedSigs(const key::NodePublic& nk,
                                                                           const json::Bytes& key_id) {
    return b_.vkaReadAffectedSigs(nk, key_id);
  }

 private:
  LocalBackend& b_;
};

// A Logf that keeps every line.
class LogCapture {
 public:
  logger::Logf Logf() {
    return logger::Logf::FromLines([this](std::string_view line) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  // Lines that contain part.
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }
  void Clear() {
    platform::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A node registry over the fakes, with a dialer on a static monitor. The
// state store (in memory unless the test replaces it) is filed when the
// backend is made.
struct FakeNode {
  FakeNode()
      : sys(vdd::NewSystem()),
        engine(std::make_shared<vdtest::FakeEngine>()),
        conn(std::make_shared<vdtest::FakeConn>()),
        store(std::make_shared<store::mem::Store>()),
        dialer(std::make_shared<vddial::Dialer>()) {
    dialer->SetNetMon(netmon::Monitor::NewStatic());
    sys->Set(std::shared_ptr<wgengine::Engine>(engine));
    sys->Set(std::shared_ptr<rozivodod::Conn>(conn));
    sys->Set(dialer);
  }
  // The bus's clients and the bus keep each other alive until it closes;
  // an open bus also keeps the task pool from ending with the process.
  ~FakeNode() {
    if (const auto& bus = sys->Bus.Get()) bus->Close();
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;
  std::unique_ptr<vdd::System> sys;
  std::shared_ptr<vdtest::FakeEngine> engine;
  std::shared_ptr<vdtest::FakeConn> conn;
  std::shared_ptr<ipn::StateStore> store;
  std::shared_ptr<vddial::Dialer> dialer;
};

// Makes n a node that dials for real (a test control server on loopback)
// and whose fakes take what a login and its maps make them do.
inline void PrepareForControl(FakeNode& n) {
  n.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return platform::net::Dial(ctx, network, addr);
  };
  for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
    n.engine->Log().Allow(call);
  }
  for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) n.conn->Log().Allow(call);
}

// Starts b, which has never logged in, wanting to run against the control
// server at control_url with the auth key "key-1".
inline platform::Error StartWithAuthKey(LocalBackend& b, const std::string& control_url) {
  auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
  prefs->ControlURL = control_url;
  prefs->WantRunning = true;
  ipn::Options opts;
  opts.AuthKey = "key-1";
  opts.UpdatePrefs = prefs;
  return b.Start(opts);
}

// A backend over a FakeNode whose control clients are FakeClients, on a
// fake clock.
class BackendTest : public ::testing::Test {
 protected:
  // Builds the backend (the node may be prepared first). An embedded node
  // always handles profiles the OS-neutral way.
  void Make(controlclient::LoginFlags flags = LoginLocalBackendOSNeutral) {
    node.sys->Set(node.store);
    auto made = LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *node.sys, flags);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    b = *made;
    peer = std::make_unique<LocalBackendPeer>(*b);
    clients = std::make_unique<vdtest::FakeClients>([p = peer.get()] { return p->MuHeldByCurrentThread(); });
    b->SetControlClientGenForTest(clients->Gen());
    b->SetClockForTest(clock);
    node.engine->Log().SetForbiddenLock([p = peer.get()] { return p->MuHeldByCurrentThread(); });
  }
  void TearDown() override {
    if (b) b->Shutdown();
  }

  LogCapture log;
  FakeNode node;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<LocalBackend> b;
  std::unique_ptr<LocalBackendPeer> peer;
  std::unique_ptr<vdtest::FakeClients> clients;
};

// Preferences of a node that has logged in: a node key, the stable node ID
// and the user.
inline ipn::Prefs LoggedInPrefs(bool want_running, std::string login = "alice@example.com",
                                int64_t user_id = 7, std::string node_id = "nStable1") {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = want_running;
  p.LoggedOut = false;
  p.Persist = std::make_shared<persist::Persist>();
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->NodeID = veldcfg::StableNodeID(std::move(node_id));
  p.Persist->UserProfile.ID = veldcfg::UserID{user_id};
  p.Persist->UserProfile.LoginName = std::move(login);
  return p;
}

// Stores p as a saved, current profile in store (as an earlier run of the
// node would have left it).
inline void SeedProfile(const std::shared_ptr<ipn::StateStore>& store, const ipn::Prefs& p,
                        const std::string& goos = "") {
  auto pm = profileManager::newProfileManagerWithGOOS(store, logger::DiscardLogf(), health::Tracker(), goos);
  ASSERT_TRUE(pm.ok()) << pm.error().Message();
  ASSERT_FALSE((*pm)->SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{}));
}

}  // namespace vd::ipnlocal
