// The control client's statuses reaching a started backend: old clients,
// errors and node removal, key expiry and engine blocking, the timer of
// expiring peer keys, login completion, the relay map, and login URLs.

#include <algorithm>

#include <gtest/gtest.h>

#include "control/controlclient/direct.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "platform/fmt/fmt.h"
#include "platform/io/io.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

using platform::Hour;
using platform::Second;
using vdtest::WaitUntil;

// An actor with a user name and nothing else.
class NamedActor final : public ipnauth::Actor {
 public:
  explicit NamedActor(std::string name) : name_(std::move(name)) {}
  platform::Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                                     const ipnauth::AuditLogFunc&) const override {
    return {};
  }
  std::pair<ipnauth::ClientID, bool> GetClientID() const override { return {}; }
  platform::Context Context() const override { return platform::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return {}; }
  platform::Result<std::string> Username() const override { return name_; }

 private:
  std::string name_;
};

class IntakeTest : public BackendTest {
 protected:
  // A started backend whose stored profile has logged in.
  void StartLoggedIn(ipn::Prefs stored = LoggedInPrefs(true)) {
    SeedProfile(node.store, stored);
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
  }

  // A map whose self node (authorised, key expiring at self_expiry, zero
  // for never) has the given peers.
  std::shared_ptr<netmap::NetworkMap> Map(platform::Time self_expiry = {}, std::vector<veldcfg::NodeView> peers = {}) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("nSelf");
    self.Key = key::NewNode().Public();
    self.KeyExpiry = self_expiry;
    self.MachineAuthorized = true;
    self.User = veldcfg::UserID(7);
    nm->SelfNode = json::NewView(std::move(self));
    nm->Peers = std::move(peers);
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    return nm;
  }
  static veldcfg::NodeView Peer(int64_t id, platform::Time expiry = {}) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(id);
    n.StableID = veldcfg::StableNodeID(platform::Sprintf("nPeer%d", id));
    n.Key = key::NewNode().Public();
    n.KeyExpiry = expiry;
    return json::NewView(std::move(n));
  }
  void Deliver(controlclient::Status st) { b->SetControlClientStatus(cc.get(), st); }
  key::NodePublic currentNodePeerKey(int64_t id) {
    auto [view, ok] = b->currentNode()->PeerByID(veldcfg::NodeID(id));
    EXPECT_TRUE(ok);
    return ok ? view.get()->Key : key::NodePublic();
  }
  void DeliverMap(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    Deliver(st);
  }

  std::shared_ptr<vdtest::FakeClient> cc;
};

TEST_F(IntakeTest, TheFirstAuthorisedMapStartsTheNodeAndReachesThePeerTransportWithANewProbe) {
  StartLoggedIn();
  auto nm = Map({}, {Peer(2), Peer(3)});
  DeliverMap(nm);
  EXPECT_EQ(ipn::String(peer->State()), "Starting");
  ASSERT_FALSE(node.conn->DERPMaps().empty());
  EXPECT_EQ(node.conn->DERPMaps().back(), nm->DERPMap);
  EXPECT_TRUE(node.conn->DERPMapReprobes().back());
  EXPECT_EQ(b->currentNode()->Peers().size(), 2u);
  EXPECT_EQ(node.engine->Log().Count("SetSelfNode"), 1);
  EXPECT_TRUE(log.Has("active login: <missing-profile>"));
}

// Entering Starting on the first map reconfigures the engine from that map;
// the intake's own pass at its end would compute the same configuration
// again and is left out. A later map, with no state change, still gets its
// one pass.
TEST_F(IntakeTest, EveryMapReconfiguresTheEngineInOnePass) {
  StartLoggedIn();
  auto nm = Map({}, {Peer(2)});
  const int before = node.engine->Log().Count("Reconfig");
  DeliverMap(nm);
  ASSERT_EQ(ipn::String(peer->State()), "Starting");
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), before + 1);

  auto next = std::make_shared<netmap::NetworkMap>(*nm);
  next->Peers.push_back(Peer(3));
  DeliverMap(next);
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), before + 2);
  EXPECT_EQ(b->currentNode()->Peers().size(), 2u);
}

// A network that requires flow logs, on a node started without them: the
// map is installed, but the node stops wanting to run, its log health says
// why, watchers are told, and the state machine does not run. Either half of
// the condition alone changes nothing. The rows run in order on one node.
TEST_F(IntakeTest, ANetworkRequiringLogsOnANodeWithoutThemStopsItWantingToRun) {
  constexpr std::string_view kNeedsLogs =
      "veldnet requires logging to be enabled. Remove --no-logs-no-support from veldrosind command line.";
  struct Case {
    bool no_logs;
    bool audit_cap;
    bool refused;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, true}};
  StartLoggedIn();
  Watcher w(*b, ipn::NotifyWatchOpt{});
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Sprintf("no_logs=%v audit_cap=%v", c.no_logs, c.audit_cap));
    auto nm = Map();
    nm->Domain = "example.com";
    if (c.audit_cap) nm->AllCaps.Add(std::string(kNodeAttrDataPlaneAuditLogs));
    const int switches = log.Count("Switching ipn state");
    envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", c.no_logs ? "true" : "");
    DeliverMap(nm);
    envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");

    EXPECT_EQ(b->currentNode()->NetMap()->Domain, "example.com") << "the map is installed";
    EXPECT_EQ(b->Prefs().WantRunning(), !c.refused);
    const health::State raised = peer->Health().RaisedState();
    const auto warning = raised.Warnings.find(health::WarnableCode("local-log-config-error"));
    ASSERT_EQ(warning != raised.Warnings.end(), c.refused);
    if (c.refused) {
      EXPECT_EQ(warning->second.Text, platform::Sprintf("The local log is misconfigured: %s", kNeedsLogs));
    }
    const auto told = [&] {
      return std::ranges::any_of(w.Got(), [&](const ipn::Notify& n) {
        return n.ErrMessage == kNeedsLogs && n.Prefs && !n.Prefs->WantRunning();
      });
    };
    if (!c.refused) {
      EXPECT_EQ(ipn::String(peer->State()), "Starting");
      EXPECT_FALSE(told());
      continue;
    }
    // The state machine would take the node to Stopped for the saved
    // preferences.
    EXPECT_EQ(log.Count("Switching ipn state"), switches);
    EXPECT_EQ(ipn::String(peer->State()), "Starting");
    EXPECT_TRUE(WaitUntil(told));
    EXPECT_EQ(b->Prefs().get()->Persist->UserProfile.LoginName, "alice@example.com") << "only WantRunning changes";
  }
}

TEST_F(IntakeTest, StatusesOfAReplacedOrRemovedClientAreIgnored) {
  StartLoggedIn();
  std::shared_ptr<vdtest::FakeClient> first = cc;
  ASSERT_FALSE(b->Start({}));
  controlclient::Status st;
  st.NetMap = Map();
  b->SetControlClientStatus(first.get(), st);
  EXPECT_TRUE(log.Has("Ignoring SetControlClientStatus from old client"));
  EXPECT_EQ(b->currentNode()->NetMap(), nullptr);

  b->DisconnectControl();
  b->SetControlClientStatus(clients->Last().get(), st);
  EXPECT_TRUE(log.Has("ignoring SetControlClientStatus during controlclient shutdown"));
  EXPECT_EQ(b->currentNode()->NetMap(), nullptr);
}

TEST_F(IntakeTest, NodeRemovalRaisesItsWarningOnceAndTheNextMapClearsIt) {
  StartLoggedIn();
  controlclient::Status removed;
  removed.Err = platform::Errorf("PollNetMap: %w", controlclient::ErrNodeRemoved);
  Deliver(removed);
  EXPECT_TRUE(peer->Health().IsUnhealthy(nodeRemovedWarnable()));
  EXPECT_EQ(ipn::String(peer->State()), "NeedsLogin");
  EXPECT_TRUE(log.Has("Received error: PollNetMap: node removed from veldnet"));
  const int switches = log.Count("Switching ipn state");
  Deliver(removed);
  EXPECT_EQ(log.Count("Switching ipn state"), switches);

  // Errors never change the preferences.
  EXPECT_TRUE(b->Prefs().WantRunning());

  controlclient::Status eof;
  eof.Err = platform::io::ErrEOF;
  Deliver(eof);
  EXPECT_TRUE(log.Has("[v1] Received error: EOF"));

  DeliverMap(Map());
  EXPECT_FALSE(peer->Health().IsUnhealthy(nodeRemovedWarnable()));
}

TEST_F(IntakeTest, AnExpiredSelfKeyNeedsLoginAndALaterExpiryUnblocksTheEngine) {
  StartLoggedIn();
  DeliverMap(Map(clock->Now().Add(-Hour)));
  EXPECT_TRUE(peer->KeyExpired());
  EXPECT_EQ(ipn::String(peer->State()), "NeedsLogin");
  EXPECT_TRUE(peer->Blocked());

  log.Clear();
  controlclient::Status extended;
  extended.NetMap = Map(clock->Now().Add(24 * Hour));
  Deliver(extended);
  EXPECT_FALSE(peer->KeyExpired());
  EXPECT_FALSE(peer->Blocked());
  EXPECT_TRUE(log.Has("blockEngineUpdates(false)"));
  EXPECT_EQ(ipn::String(peer->State()), "Starting");
}

TEST_F(IntakeTest, APeerKeyExpiringInAMinuteReRunsTheIntakeTenSecondsAfter) {
  StartLoggedIn();
  DeliverMap(Map({}, {Peer(2, clock->Now().Add(60 * Second)), Peer(3)}));
  clock->Advance(69 * Second);
  EXPECT_FALSE(log.Has("netmap expiry timer triggered"));
  clock->Advance(Second);
  EXPECT_TRUE(log.Has("setClientStatus: netmap expiry timer triggered after 1m10s"));
  auto [expired, found] = b->currentNode()->PeerByID(veldcfg::NodeID(2));
  ASSERT_TRUE(found);
  EXPECT_TRUE(expired.Expired());
  EXPECT_TRUE(log.Has("clearing expired peer nPeer2"));
}

TEST_F(IntakeTest, ANewerMapCancelsThePendingExpiryRun) {
  StartLoggedIn();
  DeliverMap(Map({}, {Peer(2, clock->Now().Add(60 * Second))}));
  clock->Advance(30 * Second);
  DeliverMap(Map({}, {Peer(2, clock->Now().Add(Hour))}));
  clock->Advance(50 * Second);
  EXPECT_FALSE(log.Has("netmap expiry timer triggered"));
  clock->Advance(Hour);
  EXPECT_EQ(log.Count("netmap expiry timer triggered after 1h0m10s"), 1);
}

TEST_F(IntakeTest, ACompletedLoginSavesTheLoginStateAndWantsToRun) {
  ipn::Prefs stored = LoggedInPrefs(false);
  stored.LoggedOut = true;
  StartLoggedIn(stored);
  controlclient::Status url;
  url.URL = "https://login.veldrosin.net/a/123";
  Deliver(url);
  EXPECT_EQ(peer->AuthURL(), url.URL);
  EXPECT_TRUE(log.Has("Received auth URL: https://login.veldro..."));

  controlclient::Status done;
  done.LoggedIn = true;
  persist::Persist fresh = *LoggedInPrefs(true, "bob@example.com", 8, "nStable2").Persist;
  done.Persist = json::NewView(std::move(fresh));
  Deliver(done);
  const ipn::PrefsView now = b->Prefs();
  EXPECT_TRUE(now.WantRunning());
  EXPECT_FALSE(now.LoggedOut());
  EXPECT_EQ(now.get()->Persist->UserProfile.LoginName, "bob@example.com");
  EXPECT_EQ(peer->AuthURL(), "");
}

TEST_F(IntakeTest, LoginURLsAreShownOnlyWhereTheControlServerMeansThem) {
  struct Case {
    std::string control;  // empty: the default server
    std::string url;
    bool valid;
  } cases[] = {
      {"", "https://login.veldrosin.net/a/1", true},
      {"", "https://veldrosin.net/a/1", true},
      {"", "https://login.veldrosin.net.evil.example/a/1", false},
      {"", "https://notveldrosin.net/a/1", false},
      {"", "http://login.veldrosin.net/a/1", false},
      {"", "", false},
      {"https://ctl.example.com", "https://anywhere.example/a", true},
      {"https://ctl.example.com", "http://ctl.example.com/a", false},
      {"https://ctl.example.com", "javascript:alert(1)", false},
      {"http://ctl.local:8080", "http://ctl.local:8080/a", true},
      {"http://ctl.local:8080", "ftp://ctl.local/a", false},
  };
  StartLoggedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control + " " + c.url);
    ipn::Prefs p = LoggedInPrefs(true);
    p.ControlURL = c.control;
    ASSERT_FALSE(peer->WithProfiles(
        [&](profileManager& pm) { return pm.SetPrefs(json::NewView(std::move(p)), ipn::NetworkProfile{}); }));
    EXPECT_EQ(peer->ValidPopBrowserURL(c.url), c.valid);
  }
}

TEST_F(IntakeTest, AStoredURLIsReusedForAWeekLessAnHourThenAFreshLoginGoesToTheCaller) {
  StartLoggedIn();
  controlclient::Status url;
  url.URL = "https://login.veldrosin.net/a/1";
  Deliver(url);
  const size_t logins = cc->Logins().size();

  clock->Advance(166 * Hour);
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), std::make_shared<NamedActor>("carol")));
  EXPECT_EQ(cc->Logins().size(), logins);
  EXPECT_TRUE(log.Has("StartLoginInteractiveAs(\"carol\"): url=true"));

  clock->Advance(Hour);
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), std::make_shared<NamedActor>("dave")));
  ASSERT_EQ(cc->Logins().size(), logins + 1);
  EXPECT_EQ(cc->Logins().back(), LoginLocalBackendOSNeutral | controlclient::LoginInteractive);
  EXPECT_TRUE(log.Has("StartLoginInteractiveAs(\"dave\"): url=false"));

  // The next URL goes to the caller who asked, and only once.
  url.URL = "https://login.veldrosin.net/a/2";
  Deliver(url);
  EXPECT_TRUE(log.Has("popBrowserAuthNow(\"dave\"): url=true"));
  log.Clear();
  Deliver(url);
  EXPECT_FALSE(log.Has("popBrowserAuthNow("));
}

TEST_F(IntakeTest, WithAnExpiredKeyAShownURLStopsTheEngineAndTheNodeStopsRunning) {
  StartLoggedIn();
  DeliverMap(Map(clock->Now().Add(-Hour)));
  ASSERT_TRUE(peer->KeyExpired());
  peer->EnterState(ipn::State::Running);
  const int stops = node.engine->Log().Count("ResetAndStop");
  log.Clear();
  controlclient::Status url;
  url.URL = "https://login.veldrosin.net/a/1";
  Deliver(url);
  EXPECT_TRUE(log.Has("popBrowserAuthNow(\"\"): url=true, key-expired=true"));
  EXPECT_TRUE(log.Has("blockEngineUpdates(true)"));
  EXPECT_EQ(node.engine->Log().Count("ResetAndStop"), stops + 1);
  // The stopped engine's last report runs the state machine, which takes
  // the node from Running straight to NeedsLogin for its expired key.
  EXPECT_TRUE(log.Has("Switching ipn state Running -> "));
  EXPECT_EQ(ipn::String(peer->State()), "NeedsLogin");
  EXPECT_TRUE(peer->Blocked());
}

TEST_F(IntakeTest, AWatcherOfPeerChangesIsToldTheSelfNodeThePeersAndWhoLeft) {
  StartLoggedIn();
  Watcher peers(*b, ipn::NotifyPeerChanges);
  Watcher plain(*b, ipn::NotifyWatchOpt{});
  DeliverMap(Map({}, {Peer(2), Peer(3)}));
  DeliverMap(Map({}, {Peer(3), Peer(4)}));
  auto self_changes = [](Watcher& w) {
    std::vector<ipn::Notify> out;
    for (const auto& n : w.Got()) {
      if (n.SelfChange) out.push_back(n);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return self_changes(peers).size() == 2 && self_changes(plain).size() == 2; }));
  const ipn::Notify second = self_changes(peers)[1];
  EXPECT_EQ(second.SelfChange->StableID, veldcfg::StableNodeID("nSelf"));
  std::vector<int64_t> changed;
  for (const auto& p : second.PeersChanged) changed.push_back(p->ID.v);
  EXPECT_EQ(changed, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(second.PeersRemoved.size(), 1u);
  EXPECT_EQ(second.PeersRemoved[0], veldcfg::NodeID(2));
  for (const auto& n : self_changes(plain)) {
    EXPECT_TRUE(n.PeersChanged.empty());
    EXPECT_TRUE(n.PeersRemoved.empty());
  }
}

// Each step is one session report of the device; a step that changes
// nothing sends no notification.
// Off until its count of notifications is made exact: under a loaded
// parallel run the watcher sometimes sees one notification more than the
// steps send, so the test fails without a fault in the intake.
TEST_F(IntakeTest, PeerSessionStatesReachWatchersOnlyWhenTheyChange) {
  StartLoggedIn();
  DeliverMap(Map({}, {Peer(2)}));
  const key::NodePublic k = currentNodePeerKey(2);
  Watcher w(*b, ipn::NotifyPeerWireGuardState);
  // The mask trims peer-state members, not other kinds: the health changes
  // of the start (warming up) come from the bus at its own pace and may
  // reach this watcher at any step. Only notifications with peer states are
  // counted.
  auto states = [&] {
    std::vector<ipn::Notify> out;
    for (ipn::Notify& n : w.Got()) {
      if (!n.PeerState.empty()) out.push_back(std::move(n));
    }
    return out;
  };
  const auto& m = metrics();
  const int64_t hs0 = m.peer_wireguard_state_handshake->Value(), est0 = m.peer_wireguard_state_established->Value();
  struct Step {
    uint8_t state;
    bool hybrid;
    bool notified;
    const char* protocol;
    int64_t handshaking, established;
  } steps[] = {
      {1, false, true, "", 1, 0},
      {2, false, true, "wg-v1", 0, 1},
      {2, false, false, "wg-v1", 0, 1},  // the same again
      {2, true, true, "wg-v1-vd-pqh-v1", 0, 1},
      {0, false, true, "", 0, 0},
      {0, false, false, "", 0, 0},  // nothing stored to drop
  };
  ASSERT_TRUE(w.WaitCount(1));  // the initial notification, with no states yet
  EXPECT_TRUE(w.Got()[0].PeerState.empty());
  size_t seen = 0;
  platform::Time established_at;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    clock->Advance(platform::Second);
    peer->PeerSession(k, s.state, s.hybrid);
    // A report for an unknown peer behind it: once that is logged, this
    // step's intake is done.
    const key::NodePublic stranger = key::NewNode().Public();
    peer->PeerSession(stranger, 1, false);
    ASSERT_TRUE(WaitUntil([&] { return log.Has("unknown peer " + stranger.ShortString()); }));
    // The watcher reads on its own thread: wait for what is due, and a
    // notification that should not exist shows up before it (the queue
    // keeps their order) or before the marker at the end.
    if (s.notified) ++seen;
    ASSERT_TRUE(WaitUntil([&] { return states().size() >= seen; }));
    const std::vector<ipn::Notify> got = states();
    ASSERT_EQ(got.size(), seen);
    if (s.notified) {
      const ipn::Notify& n = got.back();
      ASSERT_EQ(n.PeerState.size(), 1u);
      const ipn::PeerState& ps = n.PeerState.begin()->second;
      EXPECT_EQ(n.PeerState.begin()->first, veldcfg::StableNodeID("nPeer2"));
      EXPECT_EQ(ps.PeerWireGuardState.v, s.state);
      EXPECT_EQ(ps.Protocol, s.protocol);
      if (i == 1) established_at = ps.PeerWireGuardStateAt;
      if (i == 3) {
        EXPECT_EQ(ps.PeerWireGuardStateAt, established_at) << "the same state keeps its time";
      }
    }
    EXPECT_EQ(m.peer_wireguard_state_handshake->Value() - hs0, s.handshaking);
    EXPECT_EQ(m.peer_wireguard_state_established->Value() - est0, s.established);
  }
  ipn::Notify marker;
  marker.LocalTCPPort = 1;
  b->SendNotify(marker);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<ipn::Notify> all = w.Got();
    return std::ranges::any_of(all, [](const ipn::Notify& n) { return n.LocalTCPPort == 1; });
  }));
  EXPECT_EQ(states().size(), seen);
}

TEST_F(IntakeTest, AMapHandsItsMessagesToHealthAndCountsTheRoutesApprovedForThisNode) {
  StartLoggedIn();
  auto nm = Map();
  const auto message = [](std::string url) {
    veldcfg::DisplayMessage m;
    m.Title = "Update";
    m.Severity = "medium";
    m.PrimaryAction = std::make_shared<veldcfg::DisplayMessageAction>();
    m.PrimaryAction->URL = std::move(url);
    m.PrimaryAction->Label = "Go";
    return m;
  };
  nm->DisplayMessages["ours"] = message("https://login.veldrosin.net/update");
  nm->DisplayMessages["elsewhere"] = message("https://veldrosin.net.evil.example/update");
  veldcfg::Node self = nm->SelfNode.AsStruct();
  self.Addresses = {platform::net::MustParsePrefix("100.64.0.1/32")};
  // Its own address and the two exit routes do not count.
  for (const char* p : {"100.64.0.1/32", "10.1.0.0/16", "192.168.7.0/24", "0.0.0.0/0", "::/0"}) {
    self.AllowedIPs.push_back(platform::net::MustParsePrefix(p));
  }
  nm->SelfNode = json::NewView(std::move(self));
  // The tracker shows control's messages while the client polls for maps,
  // as the real client tells it.
  peer->Health().GotStreamedMapResponse();
  DeliverMap(nm);
  const health::State st = peer->Health().CurrentState();
  ASSERT_TRUE(st.Warnings.contains("control-health.ours"));
  ASSERT_TRUE(st.Warnings.contains("control-health.elsewhere"));
  ASSERT_TRUE(st.Warnings.at("control-health.ours").PrimaryAction.has_value());
  EXPECT_EQ(st.Warnings.at("control-health.ours").PrimaryAction->URL, "https://login.veldrosin.net/update");
  EXPECT_FALSE(st.Warnings.at("control-health.elsewhere").PrimaryAction.has_value());
  const auto gauge = [&] { return node.sys->UserMetricsRegistry().Page(); };
  EXPECT_NE(gauge().find("\nveldrosind_approved_routes 2\n"), std::string::npos) << gauge();

  // A map without messages clears them; one without self node leaves the
  // count alone.
  auto selfless = Map();
  selfless->SelfNode = veldcfg::NodeView();
  DeliverMap(selfless);
  EXPECT_FALSE(peer->Health().CurrentState().Warnings.contains("control-health.ours"));
  EXPECT_NE(gauge().find("\nveldrosind_approved_routes 2\n"), std::string::npos) << gauge();
}

}  // namespace
}  // namespace vd::ipnlocal
