// The node view's indexes as maps come and go: lookups before any map, the
// self node against the peers, names and addresses, the engine's change
// sets, and clearing the map.

#include "ipn/ipnlocal/node_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "types/netmap/nodemut.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Describes one node for MakeNode. The tests fill it by position, as in {id, name, addresses, key,
// disco, capability version, relay}, so a new field belongs at the end: one put in the middle
// would shift the values of the longer lists.
struct PeerSpec {
  int64_t id;
  std::string name;
  std::vector<std::string> addrs;
  // The initialiser runs again for each spec that leaves the key out, so two specs of the same ID
  // get different keys and look like a key change. A test that installs a node twice and wants it
  // unchanged has to name the key.
  key::NodePublic key = key::NewNode().Public();
  // The zero disco key stands for a peer that has not announced one; the change set test relies on
  // a move from it to a real key not being reported.
  key::DiscoPublic disco = key::DiscoPublic();
  veldcfg::CapabilityVersion cap = 0;
  // Zero leaves the peer without a home relay, which one case below uses to have a mutation supply
  // the relay later.
  int home_derp = 1;
};

// Turns a spec into an immutable node record. The stable ID follows from the numeric one, so ID 3
// gives "n3", and the name is stored as written, with its capitals and trailing dot, so that
// normalising it is left to the view. Each call makes a new record, even for an equal spec.
veldcfg::NodeView MakeNode(const PeerSpec& s) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(s.id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", s.id));
  n.Name = s.name;
  n.Key = s.key;
  n.DiscoKey = s.disco;
  n.Cap = s.cap;
  for (const auto& a : s.addrs) n.Addresses.push_back(MustParsePrefix(a));
  // Reachable through a relay (by default), so that its addresses are its
  // routes.
  n.AllowedIPs = n.Addresses;
  n.HomeDERP = s.home_derp;
  return json::NewView(std::move(n));
}

// Peers keep the order given, unsorted, which matters where two claim one address and the later
// wins. The default self node is built anew on each call and so has a new key each time; tests
// that compare two views or two maps exactly pass their own self node.
std::shared_ptr<netmap::NetworkMap> MakeMap(const std::vector<PeerSpec>& peers,
                                            const PeerSpec& self = {1, "self.example.veld.net.", {"100.64.0.1/32"}}) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = MakeNode(self);
  for (const auto& p : peers) nm->Peers.push_back(MakeNode(p));
  // One known user, with an empty profile, lets tests tell a profile that is found from one that
  // was cleared.
  nm->UserProfiles[veldcfg::UserID(7)] = json::NewView(veldcfg::UserProfile{});
  return nm;
}

// Gives each test a view that has no map yet and no event bus. The log is declared before the view
// because the view's initialiser uses it, and because members are destroyed in reverse order,
// which keeps the log alive until the fixture has let go of the view.
class NodeViewTest : public ::testing::Test {
 protected:
  LogCapture log;
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
};

// A short name is what the full name holds before the network's DNS
// suffix, one label or more; the index keeps full names only and a lookup
// puts the suffix back.
TEST_F(NodeViewTest, ShortNamesAreFullNamesLessTheSuffix) {
  // The keys are named so that the self node and peer 5 keep theirs in the second map; what
  // differs there is the self node's name and the absence of peer 6.
  const key::NodePublic k1 = key::NewNode().Public(), k5 = key::NewNode().Public(), k6 = key::NewNode().Public();
  nb->SetNetMap(MakeMap({{5, "db.west.example.veld.net.", {"100.64.0.5/32"}, k5}, {6, "west", {"100.64.0.6/32"}, k6}},
                        {1, "self.example.veld.net.", {"100.64.0.1/32"}, k1}));
  const struct {
    const char* name;
    // An empty pair means ID 0 and false. The whole pair is compared, so a failed lookup must also
    // return a zero ID.
    std::pair<veldcfg::NodeID, bool> want;
  } cases[] = {
      {"db.west", {veldcfg::NodeID(5), true}},
      {"db", {}},
      {"west", {veldcfg::NodeID(6), true}},  // a full name of one label
      {"west.example.veld.net", {}},
      {"db.west.", {}},
      {"example.veld.net", {}},
      {"", {}},
  };
  // With the self node named self.example.veld.net the suffix is example.veld.net. "db.west"
  // becomes db.west.example.veld.net and finds peer 5, while "db" becomes db.example.veld.net,
  // which nobody has. Peer 6's full name is just "west", so asking for it with the suffix added
  // finds nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(nb->NodeByName(c.name), c.want) << '"' << c.name << '"';
  }
  // The suffix follows the self node's name, also when only the self node's
  // entries move.
  nb->SetNetMap(MakeMap({{5, "db.west.example.veld.net.", {"100.64.0.5/32"}, k5}},
                        {1, "self.veld.net.", {"100.64.0.1/32"}, k1}));
  // The suffix is now veld.net, so the short form of the unchanged name grows by one label:
  // "db.west.example" plus veld.net is peer 5's full name, whereas "db.west" would need a node
  // called db.west.veld.net.
  EXPECT_EQ(nb->NodeByName("db.west.example"), std::make_pair(veldcfg::NodeID(5), true));
  EXPECT_FALSE(nb->NodeByName("db.west").second);
}

TEST_F(NodeViewTest, WithoutAMapNothingIsFound) {
  EXPECT_FALSE(nb->Self().valid());
  // The default passed is true because a false answer could not be told apart from a capability
  // that is simply missing.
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
  // The lookups run while the table is being built, so the map has to be installed before it.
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
    // The ID is compared only for lookups that should succeed; for the others this test checks
    // just the flag.
    EXPECT_EQ(c.got.second, c.want.second) << c.what;
    if (c.want.second) {
      EXPECT_EQ(c.got.first, c.want.first) << c.what;
    }
  }

  EXPECT_FALSE(nb->PeerByStableID(veldcfg::StableNodeID("n1")).second);  // never the self node
  EXPECT_EQ(nb->PeerByStableID(veldcfg::StableNodeID("n3")).first.ID(), veldcfg::NodeID(3));
  // NodeByID covers the self node as well as the peers, while PeerByID, asked for the same ID
  // next, must not find it. The name comes back as the map had it, trailing dot included.
  EXPECT_EQ(nb->NodeByID(veldcfg::NodeID(1)).first.Name(), "self.example.veld.net.");
  EXPECT_FALSE(nb->PeerByID(veldcfg::NodeID(1)).second);
  EXPECT_TRUE(nb->UserByID(veldcfg::UserID(7)).second);
  // Three peers and the self node, whose key is indexed too.
  EXPECT_EQ(nb->peerNodeKeys().size(), 4u);

  std::vector<int64_t> ids;
  for (const auto& p : nb->AppendMatchingPeers({}, [](const veldcfg::NodeView& p) { return p.ID() != veldcfg::NodeID(3); })) {
    ids.push_back(p.ID().v);
  }
  // Peer 3 is dropped by the predicate and the rest come in ID order, not in the map's order of 3,
  // 2, 4.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4}));
  const auto with_peers = nb->netMapWithPeers();
  ASSERT_NE(with_peers, nullptr);
  ASSERT_EQ(with_peers->Peers.size(), 3u);
  EXPECT_EQ(with_peers->Peers[0].ID(), veldcfg::NodeID(2));
}

TEST_F(NodeViewTest, TheEnginesChangeSets) {
  // Node keys are what the engine knows peers by, so each is kept by name to look up in the change
  // sets.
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
  // Peer 2 went from no disco key to its first, which is not a change to report. Peer 4 has a new
  // node key, so there is no earlier record under that key to compare with. That leaves peer 3,
  // which went from d1 to d2.
  EXPECT_EQ(changes.disco, std::set<key::NodePublic>{k3});
  // Peer 2's capability version went from 151 to 152 under the same node key. Peer 4 made the same
  // step but under a new key, so it is not listed, and peer 3 was at 152 both times.
  EXPECT_EQ(changes.hybrid, std::set<key::NodePublic>{k2});
  EXPECT_EQ(log.Count("disco key changed from"), 1);
  // A new node key counts as one peer leaving and another arriving: the old key is listed with no
  // prefixes, so that the engine drops its routes, and the new key with the full list.
  ASSERT_TRUE(changes.routes.contains(k4));
  EXPECT_TRUE(changes.routes.at(k4).empty());
  ASSERT_TRUE(changes.routes.contains(k4_new));
  EXPECT_EQ(changes.routes.at(k4_new), std::vector<platform::net::Prefix>{MustParsePrefix("100.64.0.4/32")});
  // A changed disco key or capability version alone must not list a peer here, since its allowed
  // prefixes stayed the same.
  EXPECT_FALSE(changes.routes.contains(k2));
}

TEST_F(NodeViewTest, NoMapAfterAMapEmptiesEveryIndexAndRemovesEveryPeersRoutes) {
  const key::NodePublic k2 = key::NewNode().Public();
  nb->SetNetMap(MakeMap({{2, "a.example.veld.net", {"100.64.0.2/32"}, k2}}));
  // Clearing the map still has to report each former peer with an empty list, or the engine would
  // go on routing to it.
  const auto changes = nb->SetNetMap(nullptr);
  ASSERT_TRUE(changes.routes.contains(k2));
  EXPECT_TRUE(changes.routes.at(k2).empty());
  EXPECT_TRUE(nb->Peers().empty());
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.2")).second);
  EXPECT_FALSE(nb->NodeByKey(k2).second);
  EXPECT_FALSE(nb->NodeByName("a").second);
  EXPECT_FALSE(nb->UserByID(veldcfg::UserID(7)).second);
  // The self node's key has to go as well, not just those of the peers.
  EXPECT_TRUE(nb->peerNodeKeys().empty());
}

// Every answer the view gives about the nodes of the given maps, as text.
std::vector<std::string> Answers(nodeBackend& nb, const std::vector<std::shared_ptr<netmap::NetworkMap>>& maps) {
  // Writes a lookup's result as the ID found, or "-" for none, so that two views can be compared
  // as lists of strings and a mismatch shows which question differed.
  const auto id = [](std::pair<veldcfg::NodeID, bool> r) { return r.second ? std::to_string(r.first.v) : "-"; };
  std::vector<std::string> out;
  for (const auto& nm : maps) {
    // Works on a copy of the peer list, so that adding the self node leaves the caller's map
    // alone.
    std::vector<veldcfg::NodeView> nodes = nm->Peers;
    nodes.push_back(nm->SelfNode);
    for (const veldcfg::NodeView& v : nodes) {
      const veldcfg::Node& n = *v.get();
      const std::string who = platform::Sprintf("node %d: ", n.ID.v);
      for (const auto& pfx : n.Addresses) {
        out.push_back(who + "addr " + pfx.Address().String() + " " + id(nb.NodeByAddr(pfx.Address())));
      }
      out.push_back(who + "key " + id(nb.NodeByKey(n.Key)));
      out.push_back(who + "wg " + id(nb.NodeByWireGuardString(n.Key.WireGuardPeerString())));
      const auto [by_stable, found] = nb.PeerByStableID(n.StableID);
      out.push_back(who + "stable " + (found ? std::to_string(by_stable.ID().v) : "-"));
      // NodeByName matches its argument as given, so the name is first brought to the indexed
      // form: "Beta.Example.Veld.Net." is asked for as "beta.example.veld.net".
      std::string name = platform::strings::Lower(n.Name);
      if (name.ends_with('.')) name.pop_back();
      out.push_back(who + "name " + id(nb.NodeByName(name)));
      // Asks for the first label alone. If the name has no dot, find returns npos and substr keeps
      // the whole name, so the same question is asked twice.
      out.push_back(who + "short " + id(nb.NodeByName(name.substr(0, name.find('.')))));
      const auto [peer, is_peer] = nb.PeerByID(n.ID);
      // Prints the record's address rather than its contents. Two views agree only if both hold
      // the very same record, so a view that kept an equal record from an earlier map is caught.
      out.push_back(who + "record " + (is_peer ? platform::Sprintf("%p", peer.get()) : "-"));
      const auto [wg, configured] = nb.PeerWGConfig(n.Key);
      std::string routes = who + "routes";
      for (const auto& pfx : wg.AllowedIPs) routes += " " + pfx.String();
      out.push_back(routes);
    }
  }
  std::vector<key::NodePublic> keys = nb.peerNodeKeys();
  // peerNodeKeys promises no order, so the keys are sorted before the lists are compared; osRoutes
  // already comes sorted.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) out.push_back("indexed key " + k.ShortString());
  for (const auto& p : nb.osRoutes()) out.push_back("os route " + p.String());
  return out;
}

// A view that has taken in one map after another answers exactly as a
// fresh view given only the last: whether only the changed nodes' entries
// moved or, where two nodes claim one entry, everything was rebuilt.
TEST_F(NodeViewTest, AViewTakingInANewMapAnswersAsAFreshViewOfIt) {
  std::vector<key::NodePublic> k;
  for (int i = 0; i < 8; ++i) k.push_back(key::NewNode().Public());
  const std::vector<PeerSpec> base = {{2, "a.example.veld.net.", {"100.64.0.2/32", "fd7a::2/128"}, k[2]},
                                      {3, "b.example.veld.net.", {"100.64.0.3/32"}, k[3]},
                                      {4, "c.other.net.", {"100.64.0.4/32", "10.4.0.0/16"}, k[4]}};
  // Each call edits its own copy of the base list, so the cases do not affect one another.
  const auto edit = [&](const std::function<void(std::vector<PeerSpec>&)>& f) {
    std::vector<PeerSpec> peers = base;
    f(peers);
    return peers;
  };
  // The key is fixed so that the self node stays the same node across both maps, except where a
  // case replaces it.
  const PeerSpec self{1, "self.example.veld.net.", {"100.64.0.1/32"}, k[1]};
  using Delta = std::vector<netmap::NodeMutationPtr>;
  struct Case {
    const char* what;
    std::vector<PeerSpec> first;
    Delta delta;  // applied between the two maps
    std::vector<PeerSpec> second;
    PeerSpec second_self;
  } cases[] = {
      {"the same nodes in new records", base, {}, base, self},
      {"a new key", base, {}, edit([&](auto& p) { p[1].key = k[5]; }), self},
      {"two peers swap addresses", base, {},
       edit([&](auto& p) { std::swap(p[0].addrs[0], p[1].addrs[0]); }), self},
      {"a peer leaves and a new one takes its address and name", base, {},
       edit([&](auto& p) { p[1] = {5, "b.example.veld.net.", {"100.64.0.3/32"}, k[5]}; }), self},
      {"a new name, the old one taken by another", base, {},
       edit([&](auto& p) { p[0].name = "z.example.veld.net."; p[1].name = "a.example.veld.net."; }), self},
      {"a shared address goes away", edit([&](auto& p) { p[2].addrs[0] = "100.64.0.3/32"; }), {}, base, self},
      {"a shared address appears", base, {}, edit([&](auto& p) { p[2].addrs[0] = "100.64.0.3/32"; }), self},
      {"a short name that is another's full name", base, {}, edit([&](auto& p) { p[2].name = "a"; }), self},
      {"a new DNS suffix", base, {}, base, {1, "self.new.veld.net.", {"100.64.0.1/32"}, k[1]}},
      {"the self node under a new ID, its old one a peer's", base, {},
       edit([&](auto& p) { p.push_back({1, "old-self.example.veld.net.", {"100.64.0.9/32"}, k[6]}); }),
       {7, "self.example.veld.net.", {"100.64.0.1/32"}, k[1]}},
      {"a peer joins in front of the others", edit([&](auto& p) { p.erase(p.begin()); }), {}, base, self},
      {"the first peer leaves", base, {}, edit([&](auto& p) { p.erase(p.begin()); }), self},
      {"a peer joins in front and takes the address of one that leaves", edit([&](auto& p) { p.erase(p.begin()); }),
       {}, edit([&](auto& p) { p[0].addrs = {"100.64.0.3/32"}; p.erase(p.begin() + 1); }), self},
      {"a peer of ID 0 and two of one ID", base, {},
       edit([&](auto& p) {
         // An ID of 0 and a repeated ID 3 break the rule that lets a view update its indexes in
         // place, so this map needs the full rebuild. The new peers bring other clashes with them:
         // the first also claims peer 2's address.
         p.push_back({0, "zero.example.veld.net.", {"100.64.0.2/32"}, k[6]});
         p.push_back({3, "b2.example.veld.net.", {"100.64.0.7/32"}, k[7]});
       }),
       self},
      {"a delta peer that shared an address, gone in the map", base,
       {std::make_shared<netmap::NodeMutationUpsert>(MakeNode({6, "d.example.veld.net.", {"100.64.0.2/32"}, k[6]}))},
       base, self},
      {"a peer a delta made reachable, the same in the map",
       edit([&](auto& p) { p[1].home_derp = 0; }),
       {std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(3), 1)}, base, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both maps get newly built records, even when their specs are equal, so the first case
    // already requires the updated view to move to the second map's records.
    const auto first = MakeMap(c.first, self), second = MakeMap(c.second, c.second_self);
    // Each case starts with a view of its own, because state left by an earlier case could hide or
    // cause a difference.
    auto updated = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
    (void)updated->SetNetMap(first);
    if (!c.delta.empty()) {
      ASSERT_TRUE(updated->UpdateNetmapDelta(c.delta).handled);
    }
    (void)updated->SetNetMap(second);
    auto fresh = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
    (void)fresh->SetNetMap(second);
    EXPECT_EQ(Answers(*updated, {first, second}), Answers(*fresh, {first, second}));
  }
}

// A batch whose peers join and leave moves the others' places in the view:
// its answers after the batch are those of a fresh view given the peers it
// then holds.
TEST_F(NodeViewTest, ABatchOfJoinsAndLeavesAnswersAsAFreshViewOfItsPeers) {
  std::vector<key::NodePublic> k;
  for (int i = 0; i < 10; ++i) k.push_back(key::NewNode().Public());
  const PeerSpec self{1, "self.example.veld.net.", {"100.64.0.1/32"}, k[1]};
  // The IDs start at 3 so that a peer with ID 2 can join in front. The indexes store places, 1
  // plus the offset in the sorted peers, so its arrival moves peer 3 from place 1 to 2, and the
  // entries of all three must follow.
  const auto first = MakeMap({{3, "b.example.veld.net.", {"100.64.0.3/32"}, k[3]},
                              {4, "c.example.veld.net.", {"100.64.0.4/32", "fd7a::4/128"}, k[4]},
                              {5, "d.example.veld.net.", {"100.64.0.5/32"}, k[5]}},
                             self);
  // The return type is spelled out so that upserts and removals convert to the same pointer type
  // and can share one list.
  const auto upsert = [](const PeerSpec& s) -> netmap::NodeMutationPtr {
    return std::make_shared<netmap::NodeMutationUpsert>(MakeNode(s));
  };
  const auto remove = [](int64_t id) -> netmap::NodeMutationPtr {
    return std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(id));
  };
  struct Case {
    const char* what;
    std::vector<netmap::NodeMutationPtr> delta;
  } cases[] = {
      {"a peer joins in front", {upsert({2, "a.example.veld.net.", {"100.64.0.2/32"}, k[2]})}},
      {"the first peer leaves", {remove(3)}},
      {"one joins in front and takes the address of one that leaves after it",
       {upsert({2, "a.example.veld.net.", {"100.64.0.4/32"}, k[2]}), remove(4)}},
      {"a newcomer upserted twice and removed, another at the end",
       {upsert({2, "a.example.veld.net.", {"100.64.0.2/32"}, k[2]}),
        upsert({2, "a2.example.veld.net.", {"100.64.0.22/32"}, k[6]}), remove(2),
        upsert({9, "z.example.veld.net.", {"100.64.0.9/32"}, k[7]})}},
      {"a leaver's key, name and address taken by a newcomer in front",
       {remove(5), upsert({2, "d.example.veld.net.", {"100.64.0.5/32"}, k[5]})}},
      {"a peer leaves and comes back with a new key", {remove(4), upsert({4, "c.example.veld.net.", {"100.64.0.4/32"}, k[8]})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto updated = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
    (void)updated->SetNetMap(first);
    ASSERT_TRUE(updated->UpdateNetmapDelta(c.delta).handled);
    // The installed map does not change with a batch, so the resulting peers are read through
    // netMapWithPeers. It returns a map here because one was installed above. The copy carries the
    // same records, which the comparison of record addresses depends on.
    const auto after = std::make_shared<netmap::NetworkMap>(*updated->netMapWithPeers());
    auto fresh = nodeBackend::newNodeBackend(platform::Background(), log.Logf(), nullptr);
    (void)fresh->SetNetMap(after);
    // The batch's own nodes are asked about too, those it removed included.
    auto asked = std::make_shared<netmap::NetworkMap>(*after);
    // The extra nodes go into a separate copy, since adding them to the map given to the fresh
    // view would bring removed peers back. Removals carry just an ID; the node they name is
    // already in the first map or in an earlier upsert.
    for (const auto& m : c.delta) {
      if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) asked->Peers.push_back(up->Node);
    }
    EXPECT_EQ(Answers(*updated, {first, asked}), Answers(*fresh, {first, asked}));
  }
}

// The disco key a node key had is compared even when the key comes back
// under another node ID.
TEST_F(NodeViewTest, ANodeKeyUnderANewIDIsComparedWithItsOldRecord) {
  const key::NodePublic k2 = key::NewNode().Public();
  const key::DiscoPublic d1 = key::NewDisco().Public(), d2 = key::NewDisco().Public();
  (void)nb->SetNetMap(MakeMap({{2, "a", {"100.64.0.2/32"}, k2, d1, 152}}));
  // The node moves from ID 2 to ID 9 with the same key, so matching records by ID would see a
  // stranger and miss both changes. The capability version falls from 152 to 151 here, which shows
  // that losing the hybrid handshake is reported just as gaining it is.
  const auto changes = nb->SetNetMap(MakeMap({{9, "a", {"100.64.0.2/32"}, k2, d2, 151}}));
  EXPECT_EQ(changes.disco, std::set<key::NodePublic>{k2});
  EXPECT_EQ(changes.hybrid, std::set<key::NodePublic>{k2});
}

TEST_F(NodeViewTest, LastProtocolsAreKeptForIndexedNodesOnly) {
  const key::NodePublic k2 = key::NewNode().Public(), k3 = key::NewNode().Public();
  const key::NodePublic stranger = key::NewNode().Public();
  (void)nb->SetNetMap(MakeMap({{2, "a", {"100.64.0.2/32"}, k2}, {3, "b", {"100.64.0.3/32"}, k3}}));
  nb->SetPeerLastProtocol(k2, "wg-v1");
  nb->SetPeerLastProtocol(k3, "wg-v1-vd-pqh-v1");
  // The key is in no map, so the value is dropped and the read below gives an empty string.
  // Without this the table could grow with keys that no map would ever clear.
  nb->SetPeerLastProtocol(stranger, "wg-v1");
  EXPECT_EQ(nb->PeerLastProtocol(stranger), "");
  // A new map keeps the protocols of the peers still in it.
  (void)nb->SetNetMap(MakeMap({{3, "b", {"100.64.0.3/32"}, k3}}));
  // Peer 2's key left the index with the new map and its protocol went with it; peer 3's survives
  // although its record was replaced, since the table goes by node key.
  EXPECT_EQ(nb->PeerLastProtocol(k2), "");
  EXPECT_EQ(nb->PeerLastProtocol(k3), "wg-v1-vd-pqh-v1");
}

}  // namespace
}  // namespace vd::ipnlocal
