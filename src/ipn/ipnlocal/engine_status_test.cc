// The engine's status reports: their order, the totals, the endpoints that
// reach the control client, and the step from Starting to Running.

#include <gtest/gtest.h>

#include "platform/log/bug.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::Second;

// Without a handshake argument the time is zero, which marks a peer that has traffic counts but is
// not live.
ipnstate::PeerStatusLite Lite(key::NodePublic k, int64_t rx, int64_t tx, platform::Time handshake = {}) {
  ipnstate::PeerStatusLite p;
  p.NodeKey = k;
  p.RxBytes = rx;
  p.TxBytes = tx;
  p.LastHandshake = handshake;
  return p;
}

// All endpoints get the same type, so two lists differ only in addresses and order.
veldcfg::Endpoint Endpoint(const char* addr_port) {
  veldcfg::Endpoint ep;
  ep.Addr = platform::net::MustParseAddrPort(addr_port);
  ep.Type = veldcfg::EndpointType::EndpointLocal;
  return ep;
}

class EngineStatusTest : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    ASSERT_FALSE(b->Start({}));
    // The control client is created by `Start`, so it can be fetched only after that has
    // succeeded.
    cc = clients->Last();
  }
  // The time is always passed in, because it decides whether the backend takes a report or drops
  // it as stale.
  std::shared_ptr<wgengine::Status> Report(platform::Time as_of, std::vector<ipnstate::PeerStatusLite> peers = {},
                                           std::vector<veldcfg::Endpoint> eps = {}, int derps = 0) {
    auto st = std::make_shared<wgengine::Status>();
    st->AsOf = as_of;
    st->Peers = std::move(peers);
    st->LocalAddrs = std::move(eps);
    st->DERPs = derps;
    return st;
  }
  void Deliver(std::shared_ptr<const wgengine::Status> st) { node.engine->DeliverStatus(std::move(st)); }

  std::shared_ptr<vdtest::FakeClient> cc;
};

TEST_F(EngineStatusTest, TotalsCountEveryPeerAndOnlyHandshakenOnesAsLive) {
  const key::NodePublic a = key::NewNode().Public(), live = key::NewNode().Public(), c = key::NewNode().Public();
  const platform::Time t = clock->Now();
  // The totals include peers without a handshake: 1 + 10 + 100 = 111 received and 2 + 20 + 200 =
  // 222 sent. Only the middle peer has one, so the log's traffic list is "10/20".
  Deliver(Report(t, {Lite(a, 1, 2), Lite(live, 10, 20, t.Add(-Second)), Lite(c, 100, 200)}, {}, 2));
  const ipn::EngineStatus es = peer->EngineStatus();
  EXPECT_EQ(es.RBytes, 111);
  EXPECT_EQ(es.WBytes, 222);
  EXPECT_EQ(es.NumLive, 1);
  EXPECT_EQ(es.LiveDERPs, 2);
  ASSERT_EQ(es.LivePeers.size(), 1u);
  EXPECT_TRUE(es.LivePeers.contains(live));
  EXPECT_TRUE(log.Has("[v1] peer keys: " + live.ShortString()));
  EXPECT_TRUE(log.Has(" peers: 10/20"));
}

TEST_F(EngineStatusTest, ANoLivePeerReportLogsNothingAndAnOlderReportIsDropped) {
  const platform::Time t = clock->Now();
  // The peer has traffic but no handshake, so no peer is live and both log lines are left out.
  Deliver(Report(t, {Lite(key::NewNode().Public(), 5, 5)}));
  EXPECT_FALSE(log.Has("peer keys:"));
  EXPECT_FALSE(log.Has(" peers: "));
  // The same time is accepted, an earlier one is not.
  Deliver(Report(t, {}, {}, 3));
  EXPECT_EQ(peer->EngineStatus().LiveDERPs, 3);
  Deliver(Report(t.Add(-Second), {}, {}, 7));
  // The relay count stays at 3, not 7, so the older report was dropped whole.
  EXPECT_EQ(peer->EngineStatus().LiveDERPs, 3);
  // Errors and absent reports leave the totals alone.
  node.engine->StatusCallbackForTest()(nullptr, platform::NewError("engine broke"));
  platform::log::ExpectBugs expect_bugs;  // the engine's bug, driven on purpose
  // The error is empty as well, which gets past the error branch and reaches the check for an
  // absent status.
  node.engine->StatusCallbackForTest()(nullptr, {});
  EXPECT_TRUE(log.Has("wgengine status error: engine broke"));
  EXPECT_TRUE(log.Has("[unexpected] non-error wgengine update with status=nil"));
  EXPECT_EQ(peer->EngineStatus().LiveDERPs, 3);
}

// The lists are compared element by element, so the same two endpoints in another order count as a
// change and are sent again.
TEST_F(EngineStatusTest, OnlyChangedEndpointsReachTheControlClient) {
  const platform::Time t = clock->Now();
  struct Step {
    std::vector<veldcfg::Endpoint> eps;
    bool sent;
  } steps[] = {
      {{Endpoint("192.0.2.1:41641"), Endpoint("198.51.100.2:41641")}, true},
      {{Endpoint("192.0.2.1:41641"), Endpoint("198.51.100.2:41641")}, false},
      {{Endpoint("198.51.100.2:41641"), Endpoint("192.0.2.1:41641")}, true},  // reordered
      {{Endpoint("198.51.100.2:41641")}, true},
  };
  // The start may already have sent endpoints, so the steps measure increases and not totals.
  int sent = cc->Log().Count("UpdateEndpoints");
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Each report is one second later than the last, so none is dropped as stale and only the
    // endpoints decide.
    Deliver(Report(t.Add(i * Second), {}, steps[i].eps));
    const int now = cc->Log().Count("UpdateEndpoints");
    EXPECT_EQ(now - sent, steps[i].sent ? 1 : 0) << "step " << i;
    sent = now;
  }
}

TEST_F(EngineStatusTest, OnlyALivePeerOrRelayMovesStartingToRunning) {
  // These are the calls a new network map causes on the fakes; they are allowed because this test
  // is not about them.
  for (const char* call : {"SetSelfNode", "SyncDevicePeer"}) node.engine->Log().Allow(call);
  for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = key::NewNode().Public();
  self.MachineAuthorized = true;
  nm->SelfNode = json::NewView(std::move(self));
  controlclient::Status st;
  st.NetMap = nm;
  st.LoggedIn = true;
  b->SetControlClientStatus(cc.get(), st);
  // The rest means nothing unless the node is waiting in Starting, so the test stops here
  // otherwise.
  ASSERT_EQ(ipn::String(peer->State()), "Starting");

  const platform::Time t = clock->Now();
  // One byte each way without a handshake does not make the peer live.
  Deliver(Report(t, {Lite(key::NewNode().Public(), 1, 1)}));
  EXPECT_EQ(ipn::String(peer->State()), "Starting");
  // There are no peers at all in this report; a single relay connection is enough.
  Deliver(Report(t.Add(Second), {}, {}, 1));
  EXPECT_EQ(ipn::String(peer->State()), "Running");
  EXPECT_TRUE(log.Has("Switching ipn state Starting -> Running"));
}

}  // namespace
}  // namespace vd::ipnlocal
