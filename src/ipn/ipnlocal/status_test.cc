// The status the backend reports: before any map, with a map and peers,
// merged with the engine's part, and as a watch's initial status.

#include <gtest/gtest.h>

#include "hostinfo/hostinfo.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Helpers build a known backend and map: self belongs to user 7, peers 2 and 3 to user 8. The
// expected values in the tests below follow from these.
class StatusTest : public BackendTest {
 protected:
  void SetUp() override { node.engine->Log().Allow("UpdateStatus"); }

  // A backend over stored preferences that accept no routes and name the
  // exit node exit_node.
  void MakeWith(std::string exit_node) {
    ipn::Prefs p = LoggedInPrefs(false);
    p.RouteAll = false;
    p.ExitNodeID = veldcfg::StableNodeID(std::move(exit_node));
    // Stored before Make, so that the backend already finds these preferences when it is built.
    SeedProfile(node.store, p);
    Make();
  }

  static veldcfg::Node Peer(int64_t id, std::vector<std::string> addrs) {
    veldcfg::Node p;
    p.ID = veldcfg::NodeID(id);
    p.StableID = veldcfg::StableNodeID("nPeer" + std::to_string(id));
    p.Key = key::NewNode().Public();
    p.Name = "peer" + std::to_string(id) + ".example.";
    p.User = veldcfg::UserID{8};
    for (const auto& a : addrs) p.Addresses.push_back(MustParsePrefix(a));
    p.AllowedIPs = p.Addresses;
    return p;
  }

  // Self with capabilities "b" and "a", two single addresses and a range;
  // peer 2 routes a subnet and serves its peer API on IPv4 only; peer 3 is
  // an exit node candidate.
  void InstallMap() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    // Uses the peer helper for its key and addresses; the identity fields are then overwritten.
    // The /24 is there to prove that ranges are not reported as addresses.
    veldcfg::Node self = Peer(1, {"100.64.0.1/32", "100.64.0.0/24", "fd7a:115c:a1e0::1/128"});
    self.StableID = veldcfg::StableNodeID("nSelf");
    self.User = veldcfg::UserID{7};
    self.Name = "self.example.";
    self.CapMap[veldcfg::NodeCapability("b")] = {};
    self.CapMap[veldcfg::NodeCapability("a")] = {};
    // 700 ms past the second, so rounding up and cutting off give different results.
    self.KeyExpiry = platform::Time::FromUnix(1800000000, 700000000);
    nm->SelfNode = json::NewView(std::move(self));
    nm->Domain = "example.veld";
    nm->DNS.Proxied = true;

    veldcfg::Node p2 = Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
    p2.PrimaryRoutes.push_back(MustParsePrefix("10.0.0.0/24"));
    veldcfg::Hostinfo hi;
    hi.Hostname = "two";
    hi.OS = "linux";
    veldcfg::Service api;
    api.Proto = "peerapi4";
    // Only an IPv4 service is listed although the peer has an IPv6 address too, so exactly one URL
    // may appear.
    api.Port = 12345;
    hi.Services.push_back(api);
    p2.Hostinfo = json::NewView(std::move(hi));
    p2.Online = true;
    veldcfg::Node p3 = Peer(3, {"100.64.0.3/32", "0.0.0.0/0", "::/0"});
    nm->Peers = {json::NewView(std::move(p2)), json::NewView(std::move(p3))};
    veldcfg::UserProfile u7, u8;
    u7.ID = veldcfg::UserID{7};
    u7.LoginName = "alice@example.com";
    u8.ID = veldcfg::UserID{8};
    u8.LoginName = "bob@example.com";
    nm->UserProfiles[u7.ID] = json::NewView(std::move(u7));
    nm->UserProfiles[u8.ID] = json::NewView(std::move(u8));
    (void)b->currentNode()->SetNetMap(nm);  // the change sets matter only to the engine
  }

  // Searches by numeric node ID because the status is keyed by public key, and those are generated
  // afresh. Null when no entry matches.
  std::shared_ptr<ipnstate::PeerStatus> PeerStatusOf(const ipnstate::Status& st, int64_t id) {
    for (const auto& [k, ps] : st.Peer) {
      if (ps->NodeID == veldcfg::NodeID(id)) return ps;
    }
    return nullptr;
  }
};

// Without a map the network and exit node parts must stay null, while Self still exists and takes
// its host name from the machine.
TEST_F(StatusTest, BeforeAnyMapOnlyTheBackendsOwnStateIsShown) {
  MakeWith("");
  const ipnstate::Status st = b->Status();
  EXPECT_EQ(st.BackendState, "NoState");
  // Comes from the stored login state, so it is true before anything has been received.
  EXPECT_TRUE(st.HaveNodeKey);
  EXPECT_EQ(st.CurrentVeldnet, nullptr);
  EXPECT_EQ(st.ExitNodeStatus, nullptr);
  EXPECT_TRUE(st.Peer.empty());
  ASSERT_NE(st.Self, nullptr);
  EXPECT_EQ(st.Self->HostName, hostinfo::Hostname());
  EXPECT_EQ(st.Self->OS, "windows");
  EXPECT_FALSE(st.Self->InNetworkMap);
  EXPECT_FALSE(st.Version.empty());
}

// Follows one call through all sources: the map, the preferences that name peer 3, and the tunnel
// state set for peer 2 alone.
TEST_F(StatusTest, TheMapThePrefsAndTheTunnelStateFillSelfAndPeers) {
  MakeWith("nPeer3");
  InstallMap();
  ipn::PeerState udp;
  udp.Protocol = "udp";
  peer->SetPeerWGState(veldcfg::StableNodeID("nPeer2"), udp);
  const ipnstate::Status st = b->Status();

  ASSERT_NE(st.CurrentVeldnet, nullptr);
  EXPECT_EQ(st.CurrentVeldnet->Name, "example.veld");
  EXPECT_TRUE(st.CurrentVeldnet->VeldDNSEnabled);
  const std::vector<platform::net::Addr> singles{MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")};
  EXPECT_EQ(std::vector(st.VeldrosinIPs.begin(), st.VeldrosinIPs.end()), singles);
  ASSERT_NE(st.Self, nullptr);
  EXPECT_EQ(std::vector(st.Self->VeldrosinIPs.begin(), st.Self->VeldrosinIPs.end()), singles);
  EXPECT_TRUE(st.Self->InNetworkMap);
  EXPECT_EQ(st.Self->DNSName, "self.example.");
  // Three entries: the deprecation notice at index 0, then the two capabilities in sorted order.
  ASSERT_EQ(st.Self->Capabilities.size(), 3u);
  EXPECT_EQ(st.Self->Capabilities[1], veldcfg::NodeCapability("a"));
  EXPECT_EQ(st.Self->Capabilities[2], veldcfg::NodeCapability("b"));
  EXPECT_EQ(st.Self->CapMap.size(), 2u);
  ASSERT_TRUE(st.Self->KeyExpiry.has_value());
  EXPECT_EQ(st.Self->KeyExpiry->Unix(), 1800000001) << "rounded to the nearest second";

  int route_warnings = 0;
  // Adds 1 per matching line, so the check fails on a duplicate as well as on a missing warning.
  for (const auto& h : st.Health) route_warnings += h == "Some peers are advertising routes but --accept-routes is false";
  EXPECT_EQ(route_warnings, 1);

  ASSERT_NE(st.ExitNodeStatus, nullptr);
  EXPECT_EQ(st.ExitNodeStatus->ID, veldcfg::StableNodeID("nPeer3"));
  // Peer 3 was built without an Online value, and unknown is shown as offline.
  EXPECT_FALSE(st.ExitNodeStatus->Online);
  // Users 7 and 8: self's profile is added twice, by the self part and by the peer part, yet
  // counts once.
  EXPECT_EQ(st.User.size(), 2u);

  ASSERT_EQ(st.Peer.size(), 2u);
  const auto p2 = PeerStatusOf(st, 2);
  const auto p3 = PeerStatusOf(st, 3);
  ASSERT_TRUE(p2 && p3);
  EXPECT_EQ(p2->HostName, "two");
  EXPECT_EQ(p2->OS, "linux");
  EXPECT_TRUE(p2->Online);
  EXPECT_FALSE(p2->ExitNode);
  EXPECT_TRUE(p3->ExitNode);
  EXPECT_FALSE(p2->ExitNodeOption);
  EXPECT_TRUE(p3->ExitNodeOption);
  EXPECT_EQ(p2->PeerAPIURL.size(), 1u);
  EXPECT_EQ(p2->PeerAPIURL[0], "http://100.64.0.2:12345");
  EXPECT_TRUE(p3->PeerAPIURL.empty());
  EXPECT_EQ(p2->Protocol, "udp");
  // Equal to Protocol because a current protocol takes precedence over the remembered one.
  EXPECT_EQ(p2->LastProtocol, "udp");
  EXPECT_EQ(p3->Protocol, "");
  ASSERT_NE(p2->PrimaryRoutes, nullptr);
  EXPECT_EQ(p3->PrimaryRoutes, nullptr) << "an empty list is left out";
  // The two default routes among peer 3's addresses are not single addresses and drop out.
  EXPECT_EQ(std::vector(p3->VeldrosinIPs.begin(), p3->VeldrosinIPs.end()),
            std::vector{MustParseAddr("100.64.0.3")});

  // Same backend and map, but peers not asked for: user 8 disappears together with the peers.
  const ipnstate::Status without = b->StatusWithoutPeers();
  EXPECT_TRUE(without.Peer.empty());
  EXPECT_EQ(without.User.size(), 1u) << "only the self node's user";
}

// A stale choice must neither produce an exit node status nor mark some other peer as the exit
// node.
TEST_F(StatusTest, AnExitNodeThatNamesNoPeerIsNotShown) {
  MakeWith("nGone");
  InstallMap();
  const ipnstate::Status st = b->Status();
  EXPECT_EQ(st.ExitNodeStatus, nullptr);
  for (const auto& [k, ps] : st.Peer) EXPECT_FALSE(ps->ExitNode) << ps->DNSName;
}

// Both sides describe peer 2 under one key. DNSName is set by both and must end as the backend's;
// RxBytes and CurAddr are set by the engine alone and must survive the merge.
TEST_F(StatusTest, TheBackendsValuesWinOverTheEnginesAndTheEnginesOwnStay) {
  MakeWith("");
  InstallMap();
  // Index 0 is peer 2, by the order in which InstallMap lists the peers.
  const key::NodePublic k2 = b->currentNode()->NetMap()->Peers[0].get()->Key;
  // The fill stands in for the engine's share and is therefore in the builder before the backend
  // adds its own. The key is captured by value, so the callback does not depend on the local.
  node.engine->SetStatusFill([k2](ipnstate::StatusBuilder& sb) {
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->DNSName = "engine-name.";
    ps->RxBytes = 42;
    ps->CurAddr = "192.0.2.1:41641";
    sb.AddPeer(k2, ps);
  });
  const ipnstate::Status st = b->Status();
  const auto p2 = PeerStatusOf(st, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->DNSName, "peer2.example.");
  EXPECT_EQ(p2->RxBytes, 42);
  EXPECT_EQ(p2->CurAddr, "192.0.2.1:41641");
}

}  // namespace
}  // namespace vd::ipnlocal
