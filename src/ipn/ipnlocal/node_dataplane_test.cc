// The node view's data-plane operations over a small network: capabilities
// from the installed filter, the WireGuard configuration of a peer, the
// engine's and the dialer's lookups, the resolver's host answers, and
// batches of peer mutations.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/delta.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/context/context.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using platform::net::Prefix;

// Builds a record whose parts follow from the ID: 5 gives the StableID "n5", which tests write out
// by hand. Addresses also go into AllowedIPs, while routes go there alone, so a route never
// becomes an address of the node.
veldcfg::Node node(int64_t id, std::string name, std::initializer_list<const char*> addrs,
                   std::initializer_list<const char*> routes = {}) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
  n.Name = std::move(name);
  // A fresh key on each call: building ID 2 a second time gives the same node identity under
  // another key.
  n.Key = key::NewNode().Public();
  n.Cap = 152;
  n.HomeDERP = 1;  // reachable, so its prefixes count
  for (const char* a : addrs) {
    n.Addresses.push_back(MustParsePrefix(a));
    n.AllowedIPs.push_back(MustParsePrefix(a));
  }
  for (const char* r : routes) n.AllowedIPs.push_back(MustParsePrefix(r));
  return n;
}

// The network the tests share. Positions in peers are not IDs: peers[0] is node 2, peers[1] node 3
// and peers[2] node 4. A test edits these records first and then calls Install, which builds the
// map from them.
class NodeDataPlaneTest : public ::testing::Test {
 protected:
  NodeDataPlaneTest() {
    nb = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
    self = node(1, "self.otter.veld.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
    peers.push_back(node(2, "router.otter.veld.net.", {"100.64.0.2/32"}, {"10.1.0.0/16"}));
    peers.push_back(node(3, "old.otter.veld.net.", {"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}));
    // One below the 152 that node() sets, which is what makes this peer not hybrid capable in the
    // WireGuard test.
    peers[1].Cap = 151;
    peers.push_back(node(4, "unsigned.otter.veld.net.", {"100.64.0.4/32"}));
    peers[2].UnsignedPeerAPIOnly = true;
    // Gives the subdomain test a peer that holds the capability in its own CapMap.
    peers[2].CapMap["dns-subdomain-resolve"] = {};
  }
  void Install() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = json::NewView(self);
    for (const auto& p : peers) nm->Peers.push_back(json::NewView(p));
    // An extra record with an IPv6 value, used by the dialer cases that ask for a name no node
    // has.
    nm->DNS.ExtraRecords = json::List<veldcfg::DNSRecord>{{.Name = "db.example", .Type = "", .Value = "fd7a:115c:a1e0::99"}};
    (void)nb->SetNetMap(nm);  // the view alone: no engine to re-sync
    (void)nb->updateRouteManagerPrefs(veldcfg::StableNodeID(), false, true, false);
  }
  // A filter granting cap to 100.64.0.0/10 towards the self node.
  void GrantCaps(std::initializer_list<const char*> caps) {
    // One match for all the capabilities. The destination is the IPv4 self address alone, so
    // nothing is granted towards fd7a:115c:a1e0::1. A second call builds a whole new filter, so it
    // has to list again whatever should remain.
    filtertype::Match m;
    m.Srcs.push_back(MustParsePrefix("100.64.0.0/10"));
    for (const char* c : caps) {
      m.Caps.push_back(filtertype::CapMatch{.Dst = MustParsePrefix("100.64.0.1/32"), .Cap = c,
                                            .Values = json::List<json::RawMessage>{json::RawMessage("1")}});
    }
    nb->setFilter(filter::Filter::New({m}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
  }

  // Declared before nb, and so destroyed after it: the backend holds a log function taken from
  // this object.
  LogCapture log;
  std::shared_ptr<nodeBackend> nb;
  veldcfg::Node self;
  std::vector<veldcfg::Node> peers;
};

TEST_F(NodeDataPlaneTest, CapabilitiesComeFromTheFilterAndUnsignedNodesKeepOnlyIngress) {
  GrantCaps({"cap/a"});
  // The filter is already in place here, so the empty result comes from the check for a map in
  // PeerCaps.
  EXPECT_TRUE(nb->PeerCaps(MustParseAddr("100.64.0.2")).empty()) << "no map yet";
  Install();
  EXPECT_TRUE(nb->PeerCaps(MustParseAddr("100.64.0.2")).contains("cap/a"));
  // The source's family selects fd7a:115c:a1e0::1 as the destination, which the grant does not
  // name.
  EXPECT_TRUE(nb->PeerCaps(MustParseAddr("fd7a:115c:a1e0::3")).empty()) << "IPv6 source, IPv4 grant";
  EXPECT_TRUE(nb->PeerCapsForIP(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1")).has_value());
  EXPECT_FALSE(nb->PeerCapsForIP(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.9")).has_value());
  EXPECT_FALSE(nb->PeerCapsForService(MustParseAddr("100.64.0.2"), veldcfg::ServiceName("svc:none")).has_value());
  // An unsigned node holds nothing but the ingress capability.
  EXPECT_TRUE(nb->PeerCaps(MustParseAddr("100.64.0.4")).empty());
  // Both capabilities now match node 4's address; the result below has one entry because
  // capsLocked drops cap/a for the unsigned node.
  GrantCaps({"cap/a", "veldrosin.net/cap/ingress"});
  const veldcfg::PeerCapMap got = nb->PeerCaps(MustParseAddr("100.64.0.4"));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("veldrosin.net/cap/ingress"));
  // Subnet sources keep what the filter says.
  EXPECT_TRUE(nb->PeerCaps(MustParseAddr("100.127.0.9")).contains("cap/a"));
}

TEST_F(NodeDataPlaneTest, TheFiltersCapabilityTest) {
  // Set before Install, because the map is built from these records at that point.
  peers[0].CapMap["cap/x"] = {};
  // The unsigned node does hold the capability, so its false result below comes from the mark and
  // not from a missing entry.
  peers[2].CapMap["cap/x"] = {};
  Install();
  const struct {
    const char* src;
    const char* cap;
    bool want;
  } cases[] = {
      {"100.64.0.2", "cap/x", true}, {"100.64.0.2", "cap/y", false}, {"100.64.0.2", "", false},
      {"100.64.0.4", "cap/x", false},  // unsigned
      {"10.1.2.3", "cap/x", false},    // a subnet address behind a peer
  };
  for (const auto& c : cases) EXPECT_EQ(nb->srcHasCap(MustParseAddr(c.src), c.cap), c.want) << c.src << " " << c.cap;
}

TEST_F(NodeDataPlaneTest, PeerWireGuardConfiguration) {
  Install();
  auto [router, ok] = nb->PeerWGConfig(peers[0].Key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(router.AllowedIPs, (std::vector<Prefix>{MustParsePrefix("10.1.0.0/16"), MustParsePrefix("100.64.0.2/32")}));
  EXPECT_TRUE(router.Hybrid);
  auto [old, ok_old] = nb->PeerWGConfig(peers[1].Key);
  ASSERT_TRUE(ok_old);
  EXPECT_FALSE(old.Hybrid) << "capability version 151";
  // The self node is known to the backend but is not a peer, so its key has no configuration, just
  // like the unknown key below.
  EXPECT_FALSE(nb->PeerWGConfig(self.Key).second);
  EXPECT_FALSE(nb->PeerWGConfig(key::NewNode().Public()).second);
  // Without subnet routes the router keeps only its own address.
  (void)nb->updateRouteManagerPrefs(veldcfg::StableNodeID(), false, false, false);
  EXPECT_EQ(nb->PeerWGConfig(peers[0].Key).first.AllowedIPs, (std::vector<Prefix>{MustParsePrefix("100.64.0.2/32")}));
}

TEST_F(NodeDataPlaneTest, LookupsOfTheEngineAndTheDialer) {
  Install();
  // A subnet through the outbound table, an address through the index.
  EXPECT_EQ(nb->lookupPeerByIP(MustParseAddr("10.1.2.3")), (std::pair{peers[0].Key, true}));
  EXPECT_EQ(nb->lookupPeerByIP(MustParseAddr("100.64.0.3")), (std::pair{peers[1].Key, true}));
  // No node has this address, and without an exit node no route covers it.
  EXPECT_FALSE(nb->lookupPeerByIP(MustParseAddr("192.0.2.1")).second);

  auto [me, is_me] = nb->PeerForIP(MustParseAddr("100.64.0.1"));
  ASSERT_TRUE(is_me);
  EXPECT_TRUE(me.IsSelf);
  // A hit in the address index reports the address itself as a /32, whereas the subnet case below
  // reports the prefix that matched.
  EXPECT_EQ(me.Route, MustParsePrefix("100.64.0.1/32"));
  auto [sub, is_sub] = nb->PeerForIP(MustParseAddr("10.1.2.3"));
  ASSERT_TRUE(is_sub);
  EXPECT_FALSE(sub.IsSelf);
  // The table gives only a key; this checks that it was mapped back to node 2's record.
  EXPECT_EQ(sub.Node.get()->ID, veldcfg::NodeID(2));
  EXPECT_EQ(sub.Route, MustParsePrefix("10.1.0.0/16"));

  EXPECT_EQ(nb->lookupPeerWireGuardString(peers[1].Key.WireGuardPeerString()),
            (std::pair{peers[1].Key.ShortString(), true}));
  EXPECT_FALSE(nb->lookupPeerWireGuardString("peer(nope)").second);
  // Only the exact text finds the peer: near misses of its form do not.
  const std::string wg = peers[1].Key.WireGuardPeerString();
  // The cuts below follow the text's layout in bytes: "peer(" fills 0 to 4, four key characters 5
  // to 8, the ellipsis 9 to 11 (three bytes in UTF-8), four more characters 12 to 15, and the
  // closing parenthesis 16.
  std::string other_char = wg;
  // Byte 6 is the second key character. Choosing B when it is already A makes sure that the text
  // differs whatever key was generated.
  other_char[6] = other_char[6] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string text;
    bool found;
  } texts[] = {
      {"exact", wg, true},
      {"another character", other_char, false},
      {"dots for the ellipsis", wg.substr(0, 9) + "..." + wg.substr(12), false},
      {"another opening", "node(" + wg.substr(5), false},
      {"no closing", wg.substr(0, 16) + "]", false},
      {"one character more", wg + ")", false},
      {"empty", "", false},
  };
  // The string lookup and the node lookup must agree on each text, so both are asked.
  for (const auto& t : texts) {
    EXPECT_EQ(nb->lookupPeerWireGuardString(t.text).second, t.found) << t.name;
    EXPECT_EQ(nb->NodeByWireGuardString(t.text).second, t.found) << t.name;
  }

  // Each name is asked with and without a family suffix: node 2 has no IPv6 address and so fails
  // for "tcp6", node 3 has both, and the extra record is IPv6 only and so fails for "udp4".
  const struct {
    const char* name;
    const char* network;
    const char* want;  // empty: not found
  } cases[] = {
      {"router.otter.veld.net", "tcp6", ""},
      {"router.otter.veld.net", "tcp", "100.64.0.2"},
      {"old.otter.veld.net", "tcp6", "fd7a:115c:a1e0::3"},
      {"old.otter.veld.net", "udp4", "100.64.0.3"},
      {"db.example", "udp4", ""},
      {"db.example", "udp", "fd7a:115c:a1e0::99"},
      {"nothing.example", "tcp", ""},
  };
  for (const auto& c : cases) {
    auto [ip, found] = nb->resolveVeldDNS(c.name, c.network);
    if (*c.want == 0) {
      EXPECT_FALSE(found) << c.name << " " << c.network;
    } else {
      // A miss would return a default, invalid address, which equals none of the parsed ones, so
      // comparing the address also catches a name that was not found.
      EXPECT_EQ(ip, MustParseAddr(c.want)) << c.name << " " << c.network;
    }
  }
  // An IPv6-only node answers "tcp" with its IPv6 address.
  peers.push_back(node(5, "six.otter.veld.net.", {"fd7a:115c:a1e0::5/128"}));
  // The added peer is unknown until the map is built and installed again.
  Install();
  EXPECT_EQ(nb->resolveVeldDNS("six.otter.veld.net", "tcp"), (std::pair{MustParseAddr("fd7a:115c:a1e0::5"), true}));
}

TEST_F(NodeDataPlaneTest, TheResolversHostAnswers) {
  Install();
  // Upper case and the trailing dot are removed before the lookup.
  EXPECT_EQ(nb->veldDNSHostAddrs(dnsname::FQDN("ROUTER.otter.veld.net.")),
            (std::pair{std::vector<Addr>{MustParseAddr("100.64.0.2")}, true}));
  EXPECT_FALSE(nb->veldDNSHostAddrs(dnsname::FQDN("router.")).second) << "short names are not answered";
  // The self node answers reverse lookups as well, since it is in the address index with the
  // peers.
  EXPECT_EQ(nb->veldDNSPTR(MustParseAddr("100.64.0.1")), (std::pair{dnsname::FQDN("self.otter.veld.net."), true}));
  EXPECT_FALSE(nb->veldDNSPTR(MustParseAddr("100.64.0.99")).second);
  // The unsigned mark does not matter here: the subdomain check reads only the capability, unlike
  // srcHasCap.
  EXPECT_TRUE(nb->veldDNSSubdomainHost(dnsname::FQDN("unsigned.otter.veld.net.")));
  EXPECT_FALSE(nb->veldDNSSubdomainHost(dnsname::FQDN("router.otter.veld.net.")));
  // For the self node the capability is looked for in AllCaps, which Install leaves unset.
  EXPECT_FALSE(nb->veldDNSSubdomainHost(dnsname::FQDN("self.otter.veld.net.")));
}

TEST_F(NodeDataPlaneTest, DeltasWithoutAMapChangeNothing) {
  // Install is left out on purpose of the case: without a map there is nothing to apply the
  // removal to, and the batch is reported as not handled.
  auto res = nb->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2))});
  EXPECT_FALSE(res.handled);
}

TEST_F(NodeDataPlaneTest, AnUpsertWithANewKeyAndNameReplacesTheOldIndexEntries) {
  Install();
  // A copy keeps ID 2, its addresses and its subnet route. Only key and name change, so a leftover
  // index entry under the old ones would show up below.
  veldcfg::Node renamed = peers[0];
  renamed.Key = key::NewNode().Public();
  renamed.Name = "gateway.otter.veld.net.";
  auto res = nb->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationUpsert>(json::NewView(renamed))});
  ASSERT_TRUE(res.handled);
  EXPECT_FALSE(nb->NodeByKey(peers[0].Key).second);
  EXPECT_EQ(nb->NodeByKey(renamed.Key), (std::pair{veldcfg::NodeID(2), true}));
  EXPECT_FALSE(nb->NodeByName("router.otter.veld.net").second);
  EXPECT_EQ(nb->NodeByName("gateway.otter.veld.net"), (std::pair{veldcfg::NodeID(2), true}));
  // The old key loses its routes, the new key has them.
  ASSERT_TRUE(res.routes.contains(peers[0].Key));
  // A key that has lost its routes is present with an empty list, which differs from a key missing
  // because nothing changed.
  EXPECT_TRUE(res.routes.at(peers[0].Key).empty());
  EXPECT_EQ(res.routes.at(renamed.Key).size(), 2u);
  EXPECT_TRUE(res.disco.empty());
  EXPECT_TRUE(res.hybrid.empty());
  // The outbound table follows as well: the subnet now leads to the new key.
  EXPECT_EQ(nb->lookupPeerByIP(MustParseAddr("10.1.2.3")), (std::pair{renamed.Key, true}));
}

TEST_F(NodeDataPlaneTest, RemovalsLeaveEntriesOthersTookOverAndTheInstalledMapAlone) {
  Install();
  // Peer 5 takes over peer 3's address, then peer 3 leaves.
  veldcfg::Node taker = node(5, "taker.otter.veld.net.", {"100.64.0.3/32"});
  // Node 3 with its key unchanged and its capability version raised from 151 to 152, so the batch
  // should report exactly this key in hybrid.
  veldcfg::Node hybrid_now = peers[1];
  hybrid_now.Cap = 152;
  auto res = nb->UpdateNetmapDelta({
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(hybrid_now)),
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(1)),  // the self node is no peer
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(taker)),
  });
  ASSERT_TRUE(res.handled);
  EXPECT_EQ(res.hybrid, std::set<key::NodePublic>{hybrid_now.Key});
  // The removal of ID 1 names the self node, which is not among the peers, so it removes nothing
  // and the batch is still handled.
  EXPECT_TRUE(res.removed.empty());
  // The patch comes after the removal of the same node and finds no peer to change; it must not
  // bring node 3 back.
  res = nb->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(3)),
                               std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(3), true)});
  EXPECT_EQ(res.removed, std::vector<veldcfg::StableNodeID>{veldcfg::StableNodeID("n3")});
  // Node 3 once held this address too. Its removal may clear only index entries that still point
  // to it, or node 5 would become unreachable by address.
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.3")), (std::pair{veldcfg::NodeID(5), true}));
  EXPECT_FALSE(nb->PeerByID(veldcfg::NodeID(3)).second);
  // Both counts are 3 but for different peers: the installed map still has 2, 3 and 4, while
  // netMapWithPeers shows the live set.
  EXPECT_EQ(nb->NetMap()->Peers.size(), 3u) << "the installed map keeps its peers";
  EXPECT_EQ(nb->netMapWithPeers()->Peers.size(), 3u) << "2, 4 and 5";
}

TEST_F(NodeDataPlaneTest, PatchesChangeACopyOnce) {
  Install();
  // Taken before the batch and read again at the end, to see whether the old record was written
  // to.
  const veldcfg::NodeView before = nb->PeerByID(veldcfg::NodeID(2)).first;
  const platform::Time seen = platform::Time::FromUnix(1700000000);
  // Two patches for one peer must both be kept in the result; the third names node 9, which does
  // not exist, and is passed over without failing the batch.
  auto res = nb->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(2), true),
                                    std::make_shared<netmap::NodeMutationLastSeen>(veldcfg::NodeID(2), seen),
                                    std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(9), 3)});
  ASSERT_TRUE(res.handled);
  // Online state and last-seen time do not affect which prefixes a peer serves.
  EXPECT_TRUE(res.routes.empty());
  const veldcfg::NodeView after = nb->PeerByID(veldcfg::NodeID(2)).first;
  ASSERT_TRUE(after.get()->Online.has_value());
  EXPECT_TRUE(*after.get()->Online);
  EXPECT_EQ(after.get()->LastSeen, seen);
  EXPECT_FALSE(before.get()->Online.has_value()) << "the shared record is not changed in place";
}

// One batch that removes a peer and brings it back under a new name, adds
// peers out of ID order and patches one of them, and removes another: the
// batch's later mutations see its earlier ones, and the peers come out in
// ID order with the new records indexed.
TEST_F(NodeDataPlaneTest, ABatchSeesItsOwnRemovalsAndUpsertsInOrder) {
  Install();
  // The same ID and StableID as the router, but a new name, address and key, and no subnet route.
  veldcfg::Node back = node(2, "back.otter.veld.net.", {"100.64.0.20/32"});
  auto res = nb->UpdateNetmapDelta({
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2)),
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(back)),
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(node(10, "late.otter.veld.net.", {"100.64.0.10/32"}))),
      std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(10), true),
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(node(6, "six.otter.veld.net.", {"100.64.0.6/32"}))),
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(node(5, "five.otter.veld.net.", {"100.64.0.5/32"}))),
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(4)),
      std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(4), true),
  });
  ASSERT_TRUE(res.handled);
  // Node 2 is listed although the batch brings it back, since it was removed on the way. The order
  // is that of the removals.
  EXPECT_EQ(res.removed, (std::vector<veldcfg::StableNodeID>{veldcfg::StableNodeID("n2"), veldcfg::StableNodeID("n4")}));
  const auto with_peers = nb->netMapWithPeers();
  std::vector<int64_t> ids;
  for (const auto& p : with_peers->Peers) ids.push_back(p.ID().v);
  // Nodes 10, 6 and 5 were added in that order, so the ascending list shows that the result is
  // ordered by ID and not by arrival.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 5, 6, 10}));
  EXPECT_EQ(nb->PeerByID(veldcfg::NodeID(2)).first.Name(), "back.otter.veld.net.");
  // NodeByName also finds the short form, so both the old and the new short name have to be kept
  // up to date.
  EXPECT_EQ(nb->NodeByName("back"), (std::pair{veldcfg::NodeID(2), true}));
  EXPECT_FALSE(nb->NodeByName("router").second);
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.20")), (std::pair{veldcfg::NodeID(2), true}));
  // The address from before the removal must be gone, although a node with the same ID exists
  // again.
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.2")).second);
  const auto late = nb->PeerByID(veldcfg::NodeID(10));
  ASSERT_TRUE(late.second);
  ASSERT_TRUE(late.first.get()->Online.has_value()) << "the patch after the upsert in one batch";
  EXPECT_TRUE(*late.first.get()->Online);
  // The online patch that followed node 4's removal has not restored it.
  EXPECT_FALSE(nb->PeerByID(veldcfg::NodeID(4)).second);
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.4")).second);
  EXPECT_EQ(nb->PeerByStableID(veldcfg::StableNodeID("n5")).first.ID(), veldcfg::NodeID(5));
}

TEST_F(NodeDataPlaneTest, WhichDeltasMoveTheExitNodeOrItsSuggestion) {
  // Offers both default routes, IPv4 and IPv6, and is online in the installed map.
  veldcfg::Node exit = node(5, "exit.otter.veld.net.", {"100.64.0.5/32"}, {"0.0.0.0/0", "::/0"});
  exit.Online = true;
  peers.push_back(exit);
  // Has the IPv4 default route only, which is not enough to resolve an exit node but does count
  // for the suggestion below.
  veldcfg::Node half = node(6, "half.otter.veld.net.", {"100.64.0.6/32"}, {"0.0.0.0/0"});
  peers.push_back(half);
  Install();
  using Muts = std::vector<netmap::NodeMutationPtr>;
  auto online = [](int64_t id, bool on) { return std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(id), on); };
  auto upsert = [](veldcfg::Node n) { return std::make_shared<netmap::NodeMutationUpsert>(json::NewView(std::move(n))); };
  auto home = [](int64_t id) { return std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(id), 3); };
  ipn::Prefs none = ipn::NewPrefs();
  ipn::Prefs on_exit = none;  // automatic, currently on node 5
  on_exit.AutoExitNode = "any";
  on_exit.ExitNodeID = veldcfg::StableNodeID("n5");
  ipn::Prefs wanting = on_exit;  // automatic, its node is gone
  wanting.ExitNodeID = veldcfg::StableNodeID("n99");
  // An exit node chosen by an address that no node of this network holds, so an upsert could be
  // the one that supplies it.
  ipn::Prefs by_ip = none;
  by_ip.ExitNodeIP = MustParseAddr("100.64.0.77");
  veldcfg::Node exit_off = exit;
  exit_off.Online = false;
  veldcfg::Node other = node(7, "other.otter.veld.net.", {"100.64.0.7/32"});
  struct Case {
    const char* name;
    // A reference, so the preferences above must outlive the table.
    const ipn::Prefs& p;
    Muts muts;
    // Passed separately from the mutations, as removals are reported by StableID once a batch has
    // been applied; here the lists are written by hand.
    std::vector<veldcfg::StableNodeID> removed;
    bool want;
  } cases[] = {
      {"no exit node wanted", none, {online(5, false), upsert(exit)}, {veldcfg::StableNodeID("n5")}, false},
      {"the automatic choice removed", on_exit, {}, {veldcfg::StableNodeID("n5")}, true},
      {"the chosen node goes offline", on_exit, {online(5, false)}, {}, true},
      {"another node goes offline", on_exit, {online(2, false)}, {}, false},
      {"an exit node comes online while none is there", wanting, {online(5, true)}, {}, true},
      {"a node with one default route comes online", wanting, {online(6, true)}, {}, false},
      {"the chosen node upserted offline", on_exit, {upsert(exit_off)}, {}, true},
      {"the chosen node upserted unchanged", on_exit, {upsert(exit)}, {}, false},
      {"any upsert with a choice by address", by_ip, {upsert(other)}, {}, true},
      {"patches that never count", on_exit, {home(5)}, {}, false},
  };
  for (const Case& c : cases) {
    // The mutations are only examined, not applied to nb, so each case starts from the installed
    // state with node 5 online. That is why upserting node 5 unchanged asks for nothing while
    // upserting it offline does.
    EXPECT_EQ(exitNodeDeltaNeedsResolve(c.muts, c.removed, c.p, *nb), c.want) << c.name;
  }

  // The suggestion: the last suggested node, or a home or online move of a
  // node with a default route; unknown nodes are skipped.
  const veldcfg::StableNodeID last("n2");
  // One default route is enough here, while the same node coming online did not call for resolving
  // the exit node above.
  EXPECT_TRUE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{home(6)}, *nb, {}));
  EXPECT_TRUE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{online(5, false)}, *nb, {}));
  EXPECT_TRUE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{home(2)}, *nb, last));
  // The same move of node 2 as in the check before, but without it being the last suggestion:
  // having no default route, it no longer counts.
  EXPECT_FALSE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{home(2)}, *nb, {}));
  // An upsert does not count here, even for a node with both default routes.
  EXPECT_FALSE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{upsert(exit)}, *nb, {}));
  EXPECT_FALSE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(Muts{home(42)}, *nb, last));
}

}  // namespace
}  // namespace vd::ipnlocal
