// The backend with the real control client against the test control
// server: logins with an auth key, through Starting to Running, and a node
// the server has not authorised.

#include <algorithm>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/notify.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"

namespace vd::ipnlocal {
namespace {

using platform::Second;
using vdtest::WaitUntil;

class ControlE2ETest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(control.Start());
    control.AddAuthKey("key-1", control.AddUser("alice"));
    Prepare(node);
    Make();
    b->SetControlClientGenForTest(defaultControlClientGen());
  }
  void TearDown() override {
    BackendTest::TearDown();
    control.Close();
  }
  // A node that dials the server for real and whose fakes take what a
  // login and its maps make them do.
  static void Prepare(FakeNode& n) {
    n.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      n.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) n.conn->Log().Allow(call);
  }

  // Starts a node that has never logged in, with the auth key.
  void StartWithAuthKey() {
    auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
    prefs->ControlURL = control.URL();
    prefs->WantRunning = true;
    ipn::Options opts;
    opts.AuthKey = "key-1";
    opts.UpdatePrefs = prefs;
    ASSERT_FALSE(b->Start(opts));
  }

  void Report(platform::Time as_of, int derps) {
    auto st = std::make_shared<wgengine::Status>();
    st->AsOf = as_of;
    st->DERPs = derps;
    node.engine->DeliverStatus(st);
  }

  testcontrol::Control control;
};

TEST_F(ControlE2ETest, AnAuthKeyLoginGoesThroughStartingToRunningWithAnEngineReportBetween) {
  Watcher w(*b, ipn::NotifyInitialState | ipn::NotifyInitialPrefs);
  StartWithAuthKey();
  EXPECT_EQ(peer->State(), ipn::State::NeedsLogin);
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  ASSERT_EQ(control.Nodes().size(), 1u);

  const platform::Time t = clock->Now();
  Report(t, 0);
  EXPECT_EQ(peer->State(), ipn::State::Starting) << "no live peer or relay yet";
  Report(t.Add(Second), 1);
  EXPECT_EQ(peer->State(), ipn::State::Running);

  // What the watcher saw after the login: Starting, an engine report,
  // Running.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& n : w.Got()) {
      if (n.State == ipn::State::Running) return true;
    }
    return false;
  }));
  std::vector<std::string> seen;
  for (const auto& n : w.Got()) {
    if (n.State && *n.State != ipn::State::NeedsLogin && *n.State != ipn::State::NoState) {
      seen.push_back(ipn::String(*n.State));
    }
    if (n.Engine && !seen.empty() && seen.back() != "Engine") seen.push_back("Engine");
  }
  const std::vector<std::string> want{"Starting", "Engine", "Running"};
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), want);

  // The node key the login made never reached the watcher.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps && !ps->PrivateNodeKey.IsZero());
  const std::string secret = json::Marshal(ps->PrivateNodeKey);
  for (const auto& n : w.Got()) EXPECT_EQ(json::Marshal(n).find(secret), std::string::npos);
  EXPECT_TRUE(control.NodeByKey(ps->PrivateNodeKey.Public()).has_value());
}

TEST_F(ControlE2ETest, ANodeTheServerHasNotAuthorisedNeedsMachineAuth) {
  control.SetAuthorizeNewNodes(false);
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::NeedsMachineAuth; }));

  // Authorising it at the server moves it on.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  control.SetMachineAuthorized(ps->PrivateNodeKey.Public(), true);
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
}

// A node whose map may be cached restarts while the server answers every
// request with "slow down": its watchers hear the cached peers all the
// same.
TEST_F(ControlE2ETest, AfterARestartWatchersHearTheCachedPeersBeforeTheServerAnswers) {
  vdtest::TempDir dir{"e2ecache"};
  b->SetVarRoot(dir.path());
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  const key::NodePublic k = ps->PrivateNodeKey.Public();
  std::optional<veldcfg::Node> self = control.NodeByKey(k);
  ASSERT_TRUE(self);

  // The server lets the node cache its map and tells it of two peers.
  veldcfg::MapResponse resp;
  resp.Node = std::make_shared<veldcfg::Node>(*self);
  resp.Node->CapMap["cache-network-maps"] = {};
  for (int64_t id : {41, 42}) {
    auto p = std::make_shared<veldcfg::Node>();
    p->ID = veldcfg::NodeID(id);
    p->StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
    p->Key = key::NewNode().Public();
    p->User = self->User;
    p->Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.9.%d/32", id)));
    resp.PeersChanged.push_back(std::move(p));
  }
  control.SendToNode(k, resp);
  ASSERT_TRUE(WaitUntil([&] {
    return b->currentNode()->Peers().size() == 2 && log.Has("writing netmap to disk cache");
  }));
  b->Shutdown();

  control.RateLimit("/machine/register", 1000, "3600");
  control.RateLimit("/machine/map", 1000, "3600");
  FakeNode again;
  Prepare(again);
  again.store = node.store;
  again.sys->Set(again.store);
  LogCapture again_log;
  auto made =
      LocalBackend::NewLocalBackend(again_log.Logf(), logid::PublicID(), *again.sys, LoginLocalBackendOSNeutral);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<LocalBackend> restarted = *made;
  restarted->SetVarRoot(dir.path());
  restarted->SetClockForTest(clock);
  {
    Watcher w(*restarted, ipn::NotifyPeerChanges);
    ASSERT_FALSE(restarted->Start({}));
    auto peers_heard = [&] {
      std::vector<std::string> out;
      for (const ipn::Notify& n : w.Got()) {
        for (const auto& p : n.PeersChanged) out.push_back(p->StableID.v);
        if (!out.empty()) break;
      }
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !peers_heard().empty(); }));
    std::vector<std::string> heard = peers_heard();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"n41", "n42"}));
    ASSERT_TRUE(restarted->currentNode()->NetMap());
    EXPECT_TRUE(restarted->currentNode()->NetMap()->Cached);
  }
  restarted->Shutdown();
}

// Control's peer pings run as the backend's own: a "peerapi" ping of an
// address no peer holds is posted back with the backend's error.
TEST_F(ControlE2ETest, ControlsPeerPingsAreTheBackendsPings) {
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  veldcfg::MapResponse resp;
  resp.PingRequest = std::make_shared<veldcfg::PingRequest>();
  resp.PingRequest->URL = control.PingURL("backend", true);
  resp.PingRequest->URLIsNoise = true;
  resp.PingRequest->Types = "peerapi";
  resp.PingRequest->IP = platform::net::MustParseAddr("100.64.99.1");
  control.SendToNode(ps->PrivateNodeKey.Public(), resp);
  ASSERT_TRUE(WaitUntil([&] { return control.PingAnswers("backend").size() == 1; }));
  veldcfg::PingResponse got;
  ASSERT_FALSE(json::Unmarshal(control.PingAnswers("backend")[0].body, got));
  EXPECT_EQ(got.Type, "peerapi");
  EXPECT_EQ(got.IP, "100.64.99.1");
  EXPECT_EQ(got.Err, "no peer found with Veldrosin IP 100.64.99.1");
}

}  // namespace
}  // namespace vd::ipnlocal
