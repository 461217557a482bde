#include "net/routemanager/routemanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/vdaddr/vdaddr.h"

namespace vd::routemanager {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

key::NodePublic KeyOf(int64_t id, uint8_t salt = 0) {
  std::array<uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(id >> (8 * i));
  b[31] = salt + 1;
  return key::NodePublicFromRaw32(b);
}

// A reachable peer with the given own addresses and advertised routes.
veldcfg::Node Peer(int64_t id, std::vector<const char*> addrs, std::vector<const char*> routes = {}) {
  veldcfg::Node n;
  n.ID = NodeID(id);
  n.Key = KeyOf(id);
  n.HomeDERP = 1;
  for (const char* a : addrs) {
    n.Addresses.push_back(MustParsePrefix(a));
    n.AllowedIPs.push_back(MustParsePrefix(a));
  }
  for (const char* r : routes) n.AllowedIPs.push_back(MustParsePrefix(r));
  return n;
}

std::vector<std::string> Texts(std::vector<Prefix> ps) {
  vdaddr::SortPrefixes(ps);
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// The peer (by the first 8 key bytes) the outbound table names for exactly p; 0 for none.
int64_t OutboundFor(const RouteManager& m, const char* p) {
  const PeerRoutePtr* r = m.Outbound()->Get(MustParsePrefix(p));
  if (!r) return 0;
  int64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= int64_t((*r)->Key.Raw32()[i]) << (8 * i);
  return id;
}

PeersWithRouteChanges Apply(RouteManager& m, std::vector<veldcfg::Node> nodes, std::optional<Prefs> prefs = {}) {
  Mutation mu = m.Begin();
  for (const auto& n : nodes) mu.UpsertPeer(n);
  if (prefs) mu.SetPrefs(*prefs);
  return mu.Commit();
}

// A record keeps its masquerade addresses apart, made only when one is
// set: copies carry them, equality compares what they are (not where they
// are kept), and a record without them reads both as invalid.
TEST(PeerRoute, MasqueradeAddressesAreKeptApartOnlyWhenSet) {
  const Addr m4 = MustParseAddr("10.9.9.9"), m6 = MustParseAddr("fd00::9");
  const PeerRoute plain(KeyOf(1), false, {}, {});
  EXPECT_FALSE(plain.MasqAddr4().IsValid());
  EXPECT_FALSE(plain.MasqAddr6().IsValid());
  EXPECT_FALSE(plain.HasDataPlaneAttrs());
  EXPECT_TRUE(PeerRoute(KeyOf(1), true, {}, {}).HasDataPlaneAttrs());

  struct Case {
    const char* name;
    Addr v4, v6;
  };
  for (const Case& c : {Case{"IPv4 only", m4, {}}, Case{"IPv6 only", {}, m6}, Case{"both", m4, m6}}) {
    SCOPED_TRACE(c.name);
    const PeerRoute r(KeyOf(2), false, c.v4, c.v6);
    EXPECT_EQ(r.MasqAddr4(), c.v4);
    EXPECT_EQ(r.MasqAddr6(), c.v6);
    EXPECT_TRUE(r.HasDataPlaneAttrs());
    PeerRoute copy = r;
    EXPECT_EQ(copy, r);
    EXPECT_EQ(copy.MasqAddr4(), c.v4);
    EXPECT_EQ(copy.MasqAddr6(), c.v6);
    EXPECT_EQ(PeerRoute(KeyOf(2), false, c.v4, c.v6), r) << "equal addresses kept in two places";
    EXPECT_NE(PeerRoute(KeyOf(2), false, {}, {}), r);
    copy = plain;
    EXPECT_EQ(copy, plain);
    EXPECT_FALSE(copy.MasqAddr4().IsValid());
    EXPECT_EQ(r.MasqAddr4(), c.v4) << "the assigned-over copy shared the original's addresses";
  }
  EXPECT_NE(PeerRoute(KeyOf(2), false, m4, {}), PeerRoute(KeyOf(2), false, {}, m4));
}

// The jailed mark lives in the same apart block: a jailed record reads as
// jailed with or without masquerade addresses, a copy keeps the mark, and
// the mark alone tells two records apart.
TEST(PeerRoute, JailedMarkIsKeptApartWithTheAddresses) {
  const Addr m4 = MustParseAddr("10.9.9.9");
  struct Case {
    const char* name;
    bool jailed;
    Addr v4;
  };
  for (const Case& c : {Case{"plain", false, {}}, Case{"jailed", true, {}}, Case{"masquerade only", false, m4},
                        Case{"jailed with masquerade", true, m4}}) {
    SCOPED_TRACE(c.name);
    const PeerRoute r(KeyOf(3), c.jailed, c.v4, {});
    EXPECT_EQ(r.Jailed(), c.jailed);
    EXPECT_EQ(r.MasqAddr4(), c.v4);
    EXPECT_EQ(r.HasDataPlaneAttrs(), c.jailed || c.v4.IsValid());
    const PeerRoute copy = r;
    EXPECT_EQ(copy.Jailed(), c.jailed);
    EXPECT_EQ(copy, r);
    EXPECT_NE(PeerRoute(KeyOf(3), !c.jailed, c.v4, {}), r);
  }
}

TEST(RouteManager, Choices) {
  struct Case {
    const char* name;
    std::vector<veldcfg::Node> nodes;
    Prefs prefs;
    std::vector<std::pair<const char*, int64_t>> outbound;  // prefix -> chosen peer (0: none)
    std::vector<std::string> os;
    std::vector<std::pair<int64_t, std::vector<std::string>>> allowed;
  } cases[] = {
      {"lowest NodeID wins a shared route",
       {Peer(9, {"100.64.0.9/32"}, {"10.0.0.0/24"}), Peer(4, {"100.64.0.4/32"}, {"10.0.0.0/24"})},
       {NodeID(), false, true},
       {{"10.0.0.0/24", 4}, {"100.64.0.9/32", 9}},
       {"10.0.0.0/24", "100.64.0.4/32", "100.64.0.9/32"},
       {{9, {"10.0.0.0/24", "100.64.0.9/32"}}, {4, {"10.0.0.0/24", "100.64.0.4/32"}}}},
      {"without RouteAll subnet routes appear nowhere",
       {Peer(9, {"100.64.0.9/32"}, {"10.0.0.0/24"})},
       {},
       {{"10.0.0.0/24", 0}, {"100.64.0.9/32", 9}},
       {"100.64.0.9/32"},
       {{9, {"100.64.0.9/32"}}}},
      {"exit node by ID",
       {Peer(7, {"100.64.0.7/32"}, {"0.0.0.0/0", "::/0"}), Peer(8, {"100.64.0.8/32"}, {"0.0.0.0/0", "::/0"})},
       {NodeID(7), true, false},
       {{"0.0.0.0/0", 7}, {"::/0", 7}},
       {"0.0.0.0/0", "100.64.0.7/32", "100.64.0.8/32", "::/0"},
       {{7, {"0.0.0.0/0", "100.64.0.7/32", "::/0"}}, {8, {"100.64.0.8/32"}}}},
      {"exit node by address or unknown ID",
       {Peer(7, {"100.64.0.7/32"}, {"0.0.0.0/0", "::/0"})},
       {NodeID(), true, true},
       {{"0.0.0.0/0", 0}, {"::/0", 0}},
       {"0.0.0.0/0", "100.64.0.7/32", "::/0"},
       {{7, {"100.64.0.7/32"}}}},
      {"ULA node addresses give the /48 only",
       {Peer(3, {"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}), Peer(5, {"fd7a:115c:a1e0::5/128"})},
       {},
       {{"fd7a:115c:a1e0::3/128", 3}, {"fd7a:115c:a1e0::5/128", 5}},
       {"100.64.0.3/32", "fd7a:115c:a1e0::/48"},
       {{3, {"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}}}},
      {"a prefix with host bits is skipped",
       {Peer(2, {"100.64.0.2/32"}, {"10.0.0.1/24"})},
       {NodeID(), false, true},
       {{"10.0.0.0/24", 0}},
       {"100.64.0.2/32"},
       {{2, {"100.64.0.2/32"}}}},
  };
  for (Case& c : cases) {
    std::vector<std::string> logged;
    RouteManager m(logger::Logf::FromLines([&](std::string_view l) { logged.emplace_back(l); }));
    Apply(m, c.nodes, c.prefs);
    for (const auto& [p, id] : c.outbound) EXPECT_EQ(OutboundFor(m, p), id) << c.name << " " << p;
    EXPECT_EQ(Texts(m.OSRoutes()->Prefixes()), c.os) << c.name;
    for (const auto& [id, want] : c.allowed) {
      auto [got, found] = m.PeerAllowedIPs(NodeID(id));
      EXPECT_EQ(Texts(got), want) << c.name << " peer " << id;
      EXPECT_EQ(found, !want.empty()) << c.name;
    }
    if (std::string(c.name).starts_with("a prefix with host bits")) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "routemanager: prefix 10.0.0.1/24 from " + KeyOf(2).ShortString() +
                               " has non-address bits set; expected 10.0.0.0/24; skipping");
    }
  }
}

// Three peers share a route. As they leave in turn (the first to have
// claimed it, then the lowest of the others, then the last) the route goes
// to the lowest of those left, and with the last one it is gone from both
// tables while their own addresses stay as they were.
TEST(RouteManager, ASharedRouteFollowsItsRemainingContributors) {
  RouteManager m(logger::DiscardLogf());
  Apply(m,
        {Peer(5, {"100.64.0.5/32"}, {"10.0.0.0/24"}), Peer(3, {"100.64.0.3/32"}, {"10.0.0.0/24"}),
         Peer(8, {"100.64.0.8/32"}, {"10.0.0.0/24"})},
        Prefs{NodeID(), false, true});
  EXPECT_EQ(OutboundFor(m, "10.0.0.0/24"), 3);
  struct Step {
    int64_t leaves;
    int64_t then;
  } steps[] = {{5, 3}, {3, 8}, {8, 0}};
  for (const Step& s : steps) {
    Mutation mu = m.Begin();
    mu.RemovePeer(NodeID(s.leaves));
    const PeersWithRouteChanges changes = mu.Commit();
    EXPECT_TRUE(changes.contains(KeyOf(s.leaves))) << s.leaves;
    EXPECT_EQ(OutboundFor(m, "10.0.0.0/24"), s.then) << s.leaves;
    const std::vector<std::string> os = Texts(m.OSRoutes()->Prefixes());
    EXPECT_EQ(std::count(os.begin(), os.end(), "10.0.0.0/24"), s.then != 0 ? 1 : 0) << s.leaves;
  }
  EXPECT_EQ(OutboundFor(m, "100.64.0.5/32"), 0);
  EXPECT_TRUE(Texts(m.OSRoutes()->Prefixes()).empty());
}

// A peer's prefixes as the manager keeps them, on each side of what it
// holds in place (an IPv4 and an IPv6 host address): every prefix reads
// back, and when a peer leaves (the last peer's record moving into its
// place) or changes, every prefix it had leaves the tables with it.
TEST(RouteManager, EveryPeersPrefixesReadBackAndLeaveWithIt) {
  struct Case {
    int64_t id;
    std::vector<const char*> addrs, routes;
  };
  const std::vector<Case> cases = {
      {1, {"100.64.0.1/32"}, {}},
      {2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}, {}},
      {3, {"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}, {"10.3.0.0/16"}},
      {4, {"fd7a:115c:a1e0::4/128"}, {"2001:db8:4::/48", "2001:db8:44::/47", "fd00:4::/64"}},
      {5, {}, {"10.5.0.0/24"}},
      {6, {"100.64.0.6/32"}, {"192.168.6.0/23", "fd00:6::/64", "10.6.6.6/32"}},
  };
  std::vector<veldcfg::Node> nodes;
  for (const Case& c : cases) nodes.push_back(Peer(c.id, c.addrs, c.routes));
  const Prefs route_all{NodeID(), false, true};
  RouteManager m(logger::DiscardLogf());
  Apply(m, nodes, route_all);
  auto want = [](const Case& c) {
    std::vector<Prefix> ps;
    for (const char* a : c.addrs) ps.push_back(MustParsePrefix(a));
    for (const char* r : c.routes) ps.push_back(MustParsePrefix(r));
    return Texts(ps);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Texts(m.PeerAllowedIPs(NodeID(c.id)).first), want(c));
  }
  // Peer 1 leaves (peer 6 takes its place in the store) and peer 3 keeps
  // only its own addresses.
  Apply(m, {Peer(3, cases[2].addrs)}, route_all);
  {
    Mutation mu = m.Begin();
    mu.RemovePeer(NodeID(1));
    mu.Commit();
  }
  EXPECT_FALSE(m.PeerAllowedIPs(NodeID(1)).second);
  EXPECT_EQ(OutboundFor(m, "100.64.0.1/32"), 0);
  EXPECT_EQ(OutboundFor(m, "10.3.0.0/16"), 0);
  EXPECT_EQ(Texts(m.PeerAllowedIPs(NodeID(3)).first), want(Case{3, cases[2].addrs, {}}));
  for (const Case& c : {cases[1], cases[3], cases[4], cases[5]}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Texts(m.PeerAllowedIPs(NodeID(c.id)).first), want(c));
    for (const char* r : c.routes) EXPECT_EQ(OutboundFor(m, r), c.id) << r;
  }
  // The rest leave: no prefix of theirs stays behind.
  {
    Mutation mu = m.Begin();
    for (int64_t id : {2, 3, 4, 5, 6}) mu.RemovePeer(NodeID(id));
    mu.Commit();
  }
  EXPECT_TRUE(Texts(m.OSRoutes()->Prefixes()).empty());
  for (const Case& c : cases) {
    for (const char* r : c.routes) EXPECT_EQ(OutboundFor(m, r), 0) << r;
    for (const char* a : c.addrs) EXPECT_EQ(OutboundFor(m, a), 0) << a;
  }
}

TEST(RouteManager, UnreachableNodesContributeNothing) {
  veldcfg::Node expired = Peer(1, {"100.64.0.1/32"});
  expired.Expired = true;
  veldcfg::Node silent = Peer(2, {"100.64.0.2/32"});
  silent.HomeDERP = 0;  // no disco key, no home relay, not WireGuard-only
  veldcfg::Node wg_only = silent;
  wg_only.ID = NodeID(3);
  wg_only.Key = KeyOf(3);
  wg_only.rare.mut().IsWireGuardOnly = true;
  wg_only.AllowedIPs = {MustParsePrefix("100.64.0.3/32")};
  RouteManager m;
  Apply(m, {expired, silent, wg_only});
  EXPECT_EQ(Texts(m.OSRoutes()->Prefixes()), std::vector<std::string>{"100.64.0.3/32"});
  EXPECT_FALSE(m.PeerAllowedIPs(NodeID(1)).second);
  EXPECT_FALSE(m.PeerAllowedIPs(NodeID(2)).second);
}

TEST(RouteManager, ResultsOfKeyChangesRemovalsAndMasquerade) {
  RouteManager m;
  auto r = Apply(m, {Peer(1, {"100.64.0.1/32"}), Peer(2, {"100.64.0.2/32"})});
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(Texts(r.at(KeyOf(1))), std::vector<std::string>{"100.64.0.1/32"});

  // Upserting unchanged peers changes and republishes nothing.
  auto before = m.Outbound();
  EXPECT_TRUE(Apply(m, {Peer(1, {"100.64.0.1/32"})}).empty());
  EXPECT_EQ(m.Outbound(), before);

  // A new key: the old one loses everything, the new one gets the list.
  veldcfg::Node rekeyed = Peer(1, {"100.64.0.1/32"});
  rekeyed.Key = KeyOf(1, 7);
  r = Apply(m, {rekeyed});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.at(KeyOf(1)).empty());
  EXPECT_EQ(Texts(r.at(KeyOf(1, 7))), std::vector<std::string>{"100.64.0.1/32"});

  // Only the masquerade address changes: a new record for every prefix of
  // the peer, a new table, and no allowed-IP change.
  veldcfg::Node masq = Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  Apply(m, {masq});
  const PeerRoutePtr old_route = *m.Outbound()->Get(MustParsePrefix("100.64.0.2/32"));
  EXPECT_FALSE(m.HasDataPlaneAttrs());
  masq.rare.mut().SelfNodeV4MasqAddrForThisPeer = MustParseAddr("10.9.9.9");
  before = m.Outbound();
  r = Apply(m, {masq});
  EXPECT_TRUE(r.empty());
  EXPECT_NE(m.Outbound(), before);
  const PeerRoutePtr new_route = *m.Outbound()->Get(MustParsePrefix("100.64.0.2/32"));
  EXPECT_NE(new_route, old_route);
  EXPECT_EQ(new_route, *m.Outbound()->Get(MustParsePrefix("fd7a:115c:a1e0::2/128")));
  EXPECT_EQ(new_route->MasqAddr4(), MustParseAddr("10.9.9.9"));
  EXPECT_TRUE(m.HasDataPlaneAttrs());
  // The snapshot taken before still shows the old record.
  EXPECT_EQ(*before->Get(MustParsePrefix("100.64.0.2/32")), old_route);

  // Removal: the old key maps to an empty list; attributes go with it.
  Mutation mu = m.Begin();
  mu.RemovePeer(NodeID(2));
  r = mu.Commit();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.at(KeyOf(2)).empty());
  EXPECT_FALSE(m.HasDataPlaneAttrs());
  EXPECT_EQ(Texts(m.OSRoutes()->Prefixes()), std::vector<std::string>{"100.64.0.1/32"});
}

TEST(RouteManager, ULAAndExtras) {
  RouteManager m;
  Apply(m, {Peer(3, {"fd7a:115c:a1e0::3/128"})});
  EXPECT_TRUE(m.OSRoutes()->Has(MustParsePrefix("fd7a:115c:a1e0::/48")));
  Mutation mu = m.Begin();
  mu.RemovePeer(NodeID(3));
  mu.Commit();
  EXPECT_TRUE(m.OSRoutes()->Empty());

  // Extras: none for a peer without own address or route; extras set
  // before a peer arrives apply once it does; they never want an OS route.
  mu = m.Begin();
  mu.SetExtraAllowedIPs({{NodeID(4), {MustParsePrefix("192.168.4.0/24")}},
                         {NodeID(5), {MustParsePrefix("192.168.5.0/24")}}});
  EXPECT_TRUE(mu.Commit().empty());
  veldcfg::Node bare = Peer(5, {});
  auto r = Apply(m, {Peer(4, {"100.64.0.4/32"}), bare});
  EXPECT_EQ(Texts(r.at(KeyOf(4))), (std::vector<std::string>{"192.168.4.0/24", "100.64.0.4/32"}));
  EXPECT_FALSE(m.PeerAllowedIPs(NodeID(5)).second);
  EXPECT_EQ(OutboundFor(m, "192.168.4.0/24"), 4);
  EXPECT_FALSE(m.OSRoutes()->Has(MustParsePrefix("192.168.4.0/24")));
  // Replacing all extras drops the missing ones.
  mu = m.Begin();
  mu.SetExtraAllowedIPs({});
  r = mu.Commit();
  EXPECT_EQ(Texts(r.at(KeyOf(4))), std::vector<std::string>{"100.64.0.4/32"});
  EXPECT_EQ(OutboundFor(m, "192.168.4.0/24"), 0);
}

std::vector<veldcfg::Node> CGNATPeers(int n) {
  std::vector<veldcfg::Node> out;
  for (int i = 1; i <= n; ++i) {
    veldcfg::Node p;
    p.ID = NodeID(i);
    p.Key = KeyOf(i);
    p.HomeDERP = 1;
    const Prefix a = *Addr::From4({100, 64, uint8_t(i >> 8), uint8_t(i)}).PrefixOf(32);
    p.Addresses = {a};
    p.AllowedIPs = {a};
    out.push_back(std::move(p));
  }
  return out;
}

TEST(RouteManager, CGNATHostRoutesCollapse) {
  RouteManager m;
  Apply(m, CGNATPeers(10000));
  auto os = m.OSRoutes();
  EXPECT_EQ(os->Size(), 10000u);
  EXPECT_FALSE(os->Has(vdaddr::CGNATRange()));
  Apply(m, {CGNATPeers(10001).back()});
  EXPECT_EQ(m.OSRoutes()->Size(), 1u);
  EXPECT_TRUE(m.OSRoutes()->Has(vdaddr::CGNATRange()));
  EXPECT_EQ(os->Size(), 10000u);  // the snapshot held before is unchanged
  Mutation mu = m.Begin();
  mu.RemovePeer(NodeID(10001));
  mu.Commit();
  EXPECT_EQ(m.OSRoutes()->Size(), 10000u);
  EXPECT_TRUE(m.OSRoutes()->Has(MustParsePrefix("100.64.0.1/32")));
  EXPECT_EQ(OutboundFor(m, "100.64.39.16/32"), 10000);

  // With OneCGNAT: one peer keeps its /32, two give the /10.
  RouteManager one;
  mu = one.Begin();
  mu.SetVeldnetConfig({false, true});
  mu.Commit();
  Apply(one, {CGNATPeers(1)});
  EXPECT_EQ(Texts(one.OSRoutes()->Prefixes()), std::vector<std::string>{"100.64.0.1/32"});
  Apply(one, {CGNATPeers(2)});
  EXPECT_EQ(Texts(one.OSRoutes()->Prefixes()), std::vector<std::string>{"100.64.0.0/10"});
}

TEST(RouteManager, PrefsRebuildMatchesIncrementalState) {
  // The same peers reached incrementally and by a rebuild give the same
  // snapshots.
  auto nodes = std::vector<veldcfg::Node>{Peer(1, {"100.64.0.1/32"}, {"10.1.0.0/16", "0.0.0.0/0", "::/0"}),
                                          Peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}, {"10.1.0.0/16"})};
  RouteManager inc;
  Apply(inc, {}, Prefs{NodeID(1), true, true});
  Apply(inc, nodes);
  RouteManager rebuilt;
  Apply(rebuilt, nodes, Prefs{NodeID(1), true, true});
  EXPECT_EQ(Texts(inc.OSRoutes()->Prefixes()), Texts(rebuilt.OSRoutes()->Prefixes()));
  EXPECT_EQ(Texts(inc.Outbound()->Prefixes()), Texts(rebuilt.Outbound()->Prefixes()));
  EXPECT_EQ(OutboundFor(inc, "0.0.0.0/0"), 1);
  // Clearing RouteAll reports both peers' smaller lists.
  auto r = Apply(inc, {}, Prefs{NodeID(1), true, false});
  EXPECT_EQ(Texts(r.at(KeyOf(2))), (std::vector<std::string>{"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}));
  EXPECT_EQ(OutboundFor(inc, "10.1.0.0/16"), 0);
}

// A change of preferences or settings looks again only at what it can
// change (advertised routes, exit routes, the CGNAT threshold; every peer
// for DisableIPv4). After each step the tables, every peer's allowed
// prefixes and the reported changes are those of a manager given the same
// peers under the step's settings from the start.
TEST(RouteManager, SettingChangesMatchAFreshBuild) {
  const std::vector<veldcfg::Node> peers = {
      Peer(1, {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, {"10.1.0.0/16", "0.0.0.0/0", "::/0"}),
      Peer(2, {"100.64.0.2/32"}, {"10.1.0.0/16", "10.2.0.0/16"}),
      Peer(3, {"100.64.0.3/32"}),
      Peer(4, {"100.64.0.4/32"}, {"0.0.0.0/0"}),
  };
  const char* probes[] = {"100.64.0.1/32", "100.64.0.2/32", "100.64.0.3/32", "100.64.0.4/32",
                          "fd7a:115c:a1e0::1/128", "10.1.0.0/16", "10.2.0.0/16", "0.0.0.0/0", "::/0"};
  // Prefs{exit node ID, exit node selected, route all}, VeldnetConfig{DisableIPv4, OneCGNAT}.
  const struct {
    Prefs prefs;
    VeldnetConfig cfg;
  } steps[] = {
      {{NodeID(), false, false}, {false, false}},
      {{NodeID(), false, true}, {false, false}},
      {{NodeID(1), true, true}, {false, false}},
      {{NodeID(4), true, false}, {false, false}},
      {{NodeID(), true, false}, {false, true}},
      {{NodeID(), false, true}, {false, true}},
      {{NodeID(), false, true}, {true, false}},
      {{NodeID(1), false, true}, {false, false}},
      {{NodeID(), false, false}, {false, false}},
  };
  RouteManager live;
  Apply(live, peers);
  std::map<int64_t, std::vector<std::string>> was;
  for (const auto& p : peers) was[p.ID.v] = Texts(live.PeerAllowedIPs(p.ID).first);
  for (size_t i = 0; i < std::size(steps); ++i) {
    Mutation mu = live.Begin();
    mu.SetPrefs(steps[i].prefs);
    mu.SetVeldnetConfig(steps[i].cfg);
    const PeersWithRouteChanges changes = mu.Commit();
    RouteManager fresh;
    Mutation f = fresh.Begin();
    f.SetPrefs(steps[i].prefs);
    f.SetVeldnetConfig(steps[i].cfg);
    for (const auto& p : peers) f.UpsertPeer(p);
    f.Commit();
    for (const char* probe : probes) EXPECT_EQ(OutboundFor(live, probe), OutboundFor(fresh, probe)) << i << probe;
    EXPECT_EQ(Texts(live.OSRoutes()->Prefixes()), Texts(fresh.OSRoutes()->Prefixes())) << "step " << i;
    for (const auto& p : peers) {
      const std::vector<std::string> now = Texts(live.PeerAllowedIPs(p.ID).first);
      EXPECT_EQ(now, Texts(fresh.PeerAllowedIPs(p.ID).first)) << "step " << i << " peer " << p.ID.v;
      auto it = changes.find(p.Key);
      if (now == was[p.ID.v]) {
        EXPECT_TRUE(it == changes.end()) << "step " << i << " reports peer " << p.ID.v;
      } else if (it == changes.end()) {
        ADD_FAILURE() << "step " << i << " does not report peer " << p.ID.v;
      } else {
        EXPECT_EQ(Texts(it->second), now) << "step " << i << " peer " << p.ID.v;
      }
      was[p.ID.v] = now;
    }
  }
}

// Peers join, change and leave in random commits, sharing routes from a
// small pool: prefixes gain and lose contributors and leave the manager's
// tables in every order. After each commit the outbound table, the OS
// routes and every peer's allowed prefixes are those of a manager given
// the surviving peers in one commit.
TEST(RouteManager, RandomCommitsMatchAFreshBuild) {
  std::vector<std::string> pool;
  for (int i = 0; i < 24; ++i) pool.push_back("10." + std::to_string(i) + ".0.0/16");
  for (int i = 0; i < 8; ++i) pool.push_back("fd00:" + std::to_string(i) + "::/32");
  const Prefs prefs{NodeID(), false, true};
  std::mt19937 rng(11);
  std::map<int64_t, veldcfg::Node> alive;
  RouteManager live;
  Apply(live, {}, prefs);
  for (int round = 0; round < 60; ++round) {
    Mutation mu = live.Begin();
    for (int op = 0; op < 8; ++op) {
      const int64_t id = 1 + static_cast<int64_t>(rng() % 40);
      if (rng() % 3 == 0) {
        mu.RemovePeer(NodeID(id));
        alive.erase(id);
        continue;
      }
      const std::string self = "100.64.1." + std::to_string(id) + "/32";
      veldcfg::Node n = Peer(id, {self.c_str()});
      for (const std::string& r : pool) {
        if (rng() % 8 == 0) n.AllowedIPs.push_back(MustParsePrefix(r));
      }
      mu.UpsertPeer(n);
      alive[id] = n;
    }
    mu.Commit();
    RouteManager fresh;
    Mutation f = fresh.Begin();
    f.SetPrefs(prefs);
    for (const auto& [id, n] : alive) f.UpsertPeer(n);
    f.Commit();
    ASSERT_EQ(Texts(live.Outbound()->Prefixes()), Texts(fresh.Outbound()->Prefixes())) << "round " << round;
    ASSERT_EQ(Texts(live.OSRoutes()->Prefixes()), Texts(fresh.OSRoutes()->Prefixes())) << "round " << round;
    for (const std::string& r : pool) {
      ASSERT_EQ(OutboundFor(live, r.c_str()), OutboundFor(fresh, r.c_str())) << "round " << round << " " << r;
    }
    for (int64_t id = 1; id <= 40; ++id) {
      ASSERT_EQ(Texts(live.PeerAllowedIPs(NodeID(id)).first), Texts(fresh.PeerAllowedIPs(NodeID(id)).first))
          << "round " << round << " peer " << id;
    }
  }
}

// With one CGNAT route from two hosts on, random commits of a few peers
// cross the host-route threshold both ways, from an empty host list and
// from a kept one, with hosts joining, leaving and moving to another
// address in the same commit: the OS routes are those of a fresh build.
TEST(RouteManager, CGNATThresholdCrossingsMatchAFreshBuild) {
  const VeldnetConfig cfg{false, true};
  std::mt19937 rng(5);
  std::map<int64_t, veldcfg::Node> alive;
  RouteManager live;
  Mutation mu = live.Begin();
  mu.SetVeldnetConfig(cfg);
  mu.Commit();
  for (int round = 0; round < 200; ++round) {
    mu = live.Begin();
    const int ops = 1 + static_cast<int>(rng() % 3);
    for (int op = 0; op < ops; ++op) {
      const int64_t id = 1 + static_cast<int64_t>(rng() % 4);
      if (rng() % 2 == 0) {
        mu.RemovePeer(NodeID(id));
        alive.erase(id);
        continue;
      }
      const std::string self = "100.64." + std::to_string(rng() % 2) + "." + std::to_string(id) + "/32";
      veldcfg::Node n = Peer(id, {self.c_str()});
      mu.UpsertPeer(n);
      alive[id] = n;
    }
    mu.Commit();
    RouteManager fresh;
    Mutation f = fresh.Begin();
    f.SetVeldnetConfig(cfg);
    for (const auto& [id, n] : alive) f.UpsertPeer(n);
    f.Commit();
    ASSERT_EQ(Texts(live.OSRoutes()->Prefixes()), Texts(fresh.OSRoutes()->Prefixes())) << "round " << round;
  }
}

// A caller may skip the upsert of a record with the same route inputs: it
// would change nothing. Every other edit here changes what the manager
// publishes.
TEST(RouteManager, SameRouteInputsMeansAnUpsertChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(veldcfg::Node&)> edit;
    bool same;
  } cases[] = {
      {"new endpoints",
       [](veldcfg::Node& n) { n.Endpoints.push_back(platform::net::MustParseAddrPort("192.0.2.1:41641")); }, true},
      {"online, named", [](veldcfg::Node& n) { n.Online = true, n.Name = "b.example."; }, true},
      {"another home relay", [](veldcfg::Node& n) { n.HomeDERP = 2; }, true},
      {"no longer reachable", [](veldcfg::Node& n) { n.HomeDERP = 0; }, false},
      {"expired", [](veldcfg::Node& n) { n.Expired = true; }, false},
      {"a new key", [](veldcfg::Node& n) { n.Key = KeyOf(1, 3); }, false},
      {"a new route", [](veldcfg::Node& n) { n.AllowedIPs.push_back(MustParsePrefix("10.1.0.0/16")); }, false},
      {"a new address",
       [](veldcfg::Node& n) { n.Addresses[0] = n.AllowedIPs[0] = MustParsePrefix("100.64.0.9/32"); }, false},
      {"jailed", [](veldcfg::Node& n) { n.rare.mut().IsJailed = true; }, false},
      {"masqueraded",
       [](veldcfg::Node& n) { n.rare.mut().SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd00::9"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const veldcfg::Node base = Peer(1, {"100.64.0.1/32"});
    veldcfg::Node edited = base;
    c.edit(edited);
    EXPECT_EQ(SameRouteInputs(base, edited), c.same);
    RouteManager m;
    Apply(m, {base}, Prefs{NodeID(), false, true});  // advertised routes count
    const auto before = m.Outbound();
    const bool changed = !Apply(m, {edited}).empty() || m.Outbound() != before;
    EXPECT_EQ(changed, !c.same);
  }
}

TEST(RouteManager, MisuseStops) {
  RouteManager m;
  Mutation a = m.Begin();
  a.Commit();
  EXPECT_DEATH(a.Commit(), "routemanager: use of finished Mutation");
  EXPECT_DEATH(a.UpsertPeer(Peer(1, {})), "routemanager: use of finished Mutation");
  Mutation b = m.Begin();
  Mutation c = m.Begin();
  c.Commit();
  EXPECT_DEATH(b.Commit(), "routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
}

}  // namespace
}  // namespace vd::routemanager
