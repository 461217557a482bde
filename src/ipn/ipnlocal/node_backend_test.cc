// The node view's indexes as maps come and go: lookups before any map, the
// self node against the peers, names and addresses, the engine's change
// sets, and clearing the map.

#include "ipn/ipnlocal/node_backend.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

struct PeerSpec {
  int64_t id;
  std::string name;
  std::vector<std::string> addrs;
  key::NodePublic key = key::NewNode().Public();
  key::DiscoPublic disco = key::DiscoPublic();
  veldcfg::CapabilityVersion cap = 0;
};

veldcfg::NodeView MakeNode(const PeerSpec& s) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(s.id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", s.id));
  n.Name = s.name;
  n.Key = s.key;
  n.DiscoKey = s.disco;
  n.Cap = s.cap;
  for (const auto& a : s.addrs) n.Addresses.push_back(MustParsePrefix(a));
  // Reachable through a relay, so that its addresses are its routes.
  n.AllowedIPs = n.Addresses;
  n.HomeDERP = 1;
  return json::NewView(std::move(n));
}

std::shared_ptr<netmap::NetworkMap> MakeMap(const std::vector<PeerSpec>& peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = MakeNode({1, "self.example.veld.net.", {"100.64.0.1/32"}});
  for (const auto& p : peers) nm->Peers.push_back(MakeNode(p));
  nm->UserProfiles[veldcfg::UserID(7)] = json::NewView(veldcfg::UserProfile{});
  return nm;
}

class NodeViewTest : public ::testing::Test {
 protected:
  LogCapture log;
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
};

TEST_F(NodeViewTest, WithoutAMapNothingIsFound) {
  EXPECT_FALSE(nb->Self().valid());
  EXPECT_TRUE(nb->SelfHasCapOr("some-cap", true));
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.1")).second);
  EXPECT_FALSE(nb->NodeByID(veldcfg::NodeID(1)).second);
  EXPECT_FALSE(nb->NodeByName("self").second);
  EXPECT_EQ(nb->NetworkProfile(), ipn::NetworkProfile{});
  EXPECT_EQ(nb->netMapWithPeers(), nullptr);
  EXPECT_TRUE(nb->Peers().empty());
}

TEST_F(NodeViewTest, Lookups) {
  nb->SetNetMap(MakeMap({{3, "Beta.Example.Veld.Net.", {"100.64.0.3/32", "10.0.0.0/24"}},
                         {2, "alpha.example.veld.net", {"100.64.0.2/32", "fd7a::2/128"}},
                         {4, "gamma.other.net.", {"100.64.0.2/32"}}}));
  struct Case {
    std::string what;
    std::pair<veldcfg::NodeID, bool> got;
    std::pair<veldcfg::NodeID, bool> want;
  } cases[] = {
      {"self by address", nb->NodeByAddr(MustParseAddr("100.64.0.1")), {veldcfg::NodeID(1), true}},
      {"an IPv6 address", nb->NodeByAddr(MustParseAddr("fd7a::2")), {veldcfg::NodeID(2), true}},
      // Two peers with one address: the later in the map wins.
      {"a shared address", nb->NodeByAddr(MustParseAddr("100.64.0.2")), {veldcfg::NodeID(4), true}},
      {"a subnet is not an address", nb->NodeByAddr(MustParseAddr("10.0.0.0")), {}},
      {"full name, lower case, no dot", nb->NodeByName("beta.example.veld.net"), {veldcfg::NodeID(3), true}},
      {"short name under the suffix", nb->NodeByName("beta"), {veldcfg::NodeID(3), true}},
      {"names are not normalised", nb->NodeByName("Beta"), {}},
      {"self's short name", nb->NodeByName("self"), {veldcfg::NodeID(1), true}},
      {"no short name outside the suffix", nb->NodeByName("gamma"), {}},
      {"outside the suffix by full name", nb->NodeByName("gamma.other.net"), {veldcfg::NodeID(4), true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.second, c.want.second) << c.what;
    if (c.want.second) {
      EXPECT_EQ(c.got.first, c.want.first) << c.what;
    }
  }

  EXPECT_FALSE(nb->PeerByStableID(veldcfg::StableNodeID("n1")).second);  // never the self node
  EXPECT_EQ(nb->PeerByStableID(veldcfg::StableNodeID("n3")).first.ID(), veldcfg::NodeID(3));
  EXPECT_EQ(nb->NodeByID(veldcfg::NodeID(1)).first.Name(), "self.example.veld.net.");
  EXPECT_FALSE(nb->PeerByID(veldcfg::NodeID(1)).second);
  EXPECT_TRUE(nb->UserByID(veldcfg::UserID(7)).second);
  EXPECT_EQ(nb->peerNodeKeys().size(), 4u);

  std::vector<int64_t> ids;
  for (const auto& p : nb->AppendMatchingPeers({}, [](const veldcfg::NodeView& p) { return p.ID() != veldcfg::NodeID(3); })) {
    ids.push_back(p.ID().v);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4}));
  const auto with_peers = nb->netMapWithPeers();
  ASSERT_NE(with_peers, nullptr);
  ASSERT_EQ(with_peers->Peers.size(), 3u);
  EXPECT_EQ(with_peers->Peers[0].ID(), veldcfg::NodeID(2));
}

TEST_F(NodeViewTest, TheEnginesChangeSets) {
  const key::NodePublic k2 = key::NewNode().Public(), k3 = key::NewNode().Public(), k4 = key::NewNode().Public();
  const key::NodePublic k4_new = key::NewNode().Public();
  const key::DiscoPublic d1 = key::NewDisco().Public(), d2 = key::NewDisco().Public();
  nb->SetNetMap(MakeMap({{2, "a", {"100.64.0.2/32"}, k2, key::DiscoPublic(), 151},
                         {3, "b", {"100.64.0.3/32"}, k3, d1, 152},
                         {4, "c", {"100.64.0.4/32"}, k4, d1, 151}}));
  // 2: a first disco key and a new capability version; 3: a new disco key;
  // 4: a new node key.
  const auto changes = nb->SetNetMap(MakeMap({{2, "a", {"100.64.0.2/32"}, k2, d1, 152},
                                              {3, "b", {"100.64.0.3/32"}, k3, d2, 152},
                                              {4, "c", {"100.64.0.4/32"}, k4_new, d1, 152}}));
  EXPECT_EQ(changes.disco, std::set<key::NodePublic>{k3});
  EXPECT_EQ(changes.hybrid, std::set<key::NodePublic>{k2});
  EXPECT_EQ(log.Count("disco key changed from"), 1);
  ASSERT_TRUE(changes.routes.contains(k4));
  EXPECT_TRUE(changes.routes.at(k4).empty());
  ASSERT_TRUE(changes.routes.contains(k4_new));
  EXPECT_EQ(changes.routes.at(k4_new), std::vector<platform::net::Prefix>{MustParsePrefix("100.64.0.4/32")});
  EXPECT_FALSE(changes.routes.contains(k2));
}

TEST_F(NodeViewTest, NoMapAfterAMapEmptiesEveryIndexAndRemovesEveryPeersRoutes) {
  const key::NodePublic k2 = key::NewNode().Public();
  nb->SetNetMap(MakeMap({{2, "a.example.veld.net", {"100.64.0.2/32"}, k2}}));
  const auto changes = nb->SetNetMap(nullptr);
  ASSERT_TRUE(changes.routes.contains(k2));
  EXPECT_TRUE(changes.routes.at(k2).empty());
  EXPECT_TRUE(nb->Peers().empty());
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.2")).second);
  EXPECT_FALSE(nb->NodeByKey(k2).second);
  EXPECT_FALSE(nb->NodeByName("a").second);
  EXPECT_FALSE(nb->UserByID(veldcfg::UserID(7)).second);
  EXPECT_TRUE(nb->peerNodeKeys().empty());
}

}  // namespace
}  // namespace vd::ipnlocal
