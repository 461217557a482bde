// Reconfiguration passes of a started backend over the strict fakes: what
// the engine receives for a small network (IPv4 and IPv6 self, a subnet
// router, exit nodes), when nothing is sent, the packet filter it
// installs, and the incremental updates between full maps.

#include <thread>

#include <gtest/gtest.h>

#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using platform::net::Prefix;

// Keeps the order of the literals, which matters because several tests compare the vectors with
// ==.
std::vector<Prefix> P(std::initializer_list<const char*> ss) {
  std::vector<Prefix> out;
  for (const char* s : ss) out.push_back(MustParsePrefix(s));
  return out;
}

// with_exit marks a resolver that stays in use while an exit node is selected. The
// exit-ok.example. route in Map() relies on it.
std::shared_ptr<dnstype::Resolver> R(std::string addr, bool with_exit = false) {
  auto r = std::make_shared<dnstype::Resolver>();
  r->Addr = std::move(addr);
  r->UseWithExitNode = with_exit;
  return r;
}

// Each address goes into both Addresses and AllowedIPs, but routes go into AllowedIPs alone, which
// is what makes them subnet or default routes. The stable ID is "n" plus the number, so peer 5 is
// the "n5" that the exit node cases name.
veldcfg::Node peerNode(int64_t id, std::string name, std::initializer_list<const char*> addrs,
                       std::initializer_list<const char*> routes = {}) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
  n.Name = std::move(name);
  // A fresh key for each call: two maps built by Map() have the same peers under different keys.
  n.Key = key::NewNode().Public();
  n.HomeDERP = 1;
  for (const char* a : addrs) {
    n.Addresses.push_back(MustParsePrefix(a));
    n.AllowedIPs.push_back(MustParsePrefix(a));
  }
  for (const char* r : routes) n.AllowedIPs.push_back(MustParsePrefix(r));
  return n;
}

// A TCP SYN from src to dst:port.
std::vector<uint8_t> tcpSYN(const char* src, const char* dst, uint16_t port) {
  std::vector<uint8_t> b(40, 0);
  // Version 4 and a header of five 32-bit words, 20 bytes. With the 20 bytes of TCP header this
  // gives the total length of 40 written next; its high byte stays zero.
  b[0] = 0x45;
  b[3] = 40;
  // Time to live 64, then protocol number 6, TCP. The checksums are left zero.
  b[8] = 64;
  b[9] = 6;
  const auto s = MustParseAddr(src).As4(), d = MustParseAddr(dst).As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  b[20] = 0x30;  // source port 12345
  b[21] = 0x39;
  // Ports are in network byte order: 22 becomes 0x00 0x16, just as 12345 is 0x30 0x39 above.
  b[22] = static_cast<uint8_t>(port >> 8);
  b[23] = static_cast<uint8_t>(port);
  b[32] = 0x50;  // header length 20
  b[33] = 0x02;  // SYN
  return b;
}

// The packet is taken by value and lives until RunIn returns, so the parsed form may refer to its
// bytes.
filter::Response runIn(const filter::Filter& f, std::vector<uint8_t> pkt) {
  packet::Parsed p;
  p.Decode(pkt);
  return f.RunIn(p, 0);
}

// Tests call StartLoggedIn first, then Map and DeliverMap, and read the outcome from the fake
// engine, dialer and log. The order is fixed because Map() derives its node key from stored_key,
// which StartLoggedIn sets. Changes to the map are made between Map and DeliverMap.
class ReconfigTest : public BackendTest {
 protected:
  // A started backend whose stored profile has logged in with prefs.
  void StartLoggedIn(ipn::Prefs stored) {
    // Persist must be set in the preferences passed in, as it is dereferenced here without a
    // check.
    stored_key = stored.Persist->PrivateNodeKey;
    // The profile is stored before Make() builds the backend, so that it is there to be loaded.
    SeedProfile(node.store, stored);
    Make();
    // The fakes are strict, so calls that accompany a pass but are not the subject of these tests
    // are allowed by name.
    node.engine->Log().Allow("SetSelfNode");
    node.engine->Log().Allow("MarkDevicePeerForHandshake");
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443", "UpsertPeer", "RemovePeer", "UpdateNetmapDelta"}) {
      node.conn->Log().Allow(call);
    }
    peer->SetInterfaces(interfaceClasses{P({"127.0.0.0/8"}), P({"192.168.1.0/24"})},
                        interfaceRouteSet{prefixtable::IPSetOfPrefixes(P({"192.168.1.0/24"})),
                                          {MustParseAddr("192.168.1.10")}});
    // Start returns an error, so false means success. The client is fetched afterwards because
    // Start is what creates it.
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
  }
  void StartLoggedIn() { StartLoggedIn(LoggedInPrefs(true)); }

  // Self with IPv4 and IPv6, a subnet router, a DNS-over-HTTPS exit node
  // and a WireGuard-only exit node.
  std::shared_ptr<netmap::NetworkMap> Map() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self = peerNode(1, "self.otter.veld.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
    // Replaces the "n1" that peerNode derived, so the self node cannot be confused with a numbered
    // peer.
    self.StableID = veldcfg::StableNodeID("nSelf");
    self.MachineAuthorized = true;
    self.User = veldcfg::UserID(7);
    nm->SelfNode = json::NewView(std::move(self));
    // With map_key_matches off, the map names a key unrelated to the stored one. The flag must
    // therefore be changed before Map() is called.
    nm->NodeKey = map_key_matches ? stored_key.Public() : key::NewNode().Public();
    nm->Peers.push_back(json::NewView(peerNode(2, "router.otter.veld.net.", {"100.64.0.2/32"}, {"10.1.0.0/16"})));
    veldcfg::Node doh = peerNode(5, "exit.otter.veld.net.", {"100.64.0.5/32"}, {"0.0.0.0/0", "::/0"});
    doh.Cap = 26;
    veldcfg::Hostinfo hi;
    hi.Services.push_back(veldcfg::Service{.Proto = "peerapi4", .Port = 4444, .Description = {}});
    doh.Hostinfo = json::NewView(std::move(hi));
    nm->Peers.push_back(json::NewView(std::move(doh)));
    veldcfg::Node wg = peerNode(6, "wg.otter.veld.net.", {"100.64.0.6/32"}, {"0.0.0.0/0", "::/0"});
    wg.rare.mut().IsWireGuardOnly = true;
    wg.rare.mut().ExitNodeDNSResolvers = veldcfg::ResolverList{R("192.0.2.53")};
    nm->Peers.push_back(json::NewView(std::move(wg)));
    nm->DNS.Proxied = true;
    nm->DNS.Resolvers = veldcfg::ResolverList{R("8.8.8.8")};
    // This resolver lacks the exit node mark, so its route disappears behind the DNS-over-HTTPS
    // exit node, while the next one stays.
    nm->DNS.Routes["corp.example."] = veldcfg::ResolverList{R("10.0.0.53")};
    nm->DNS.Routes["exit-ok.example."] = veldcfg::ResolverList{R("10.0.0.54", true)};
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    auto rules = std::make_shared<std::vector<filtertype::Match>>();
    filtertype::Match m;
    m.IPProto = filtertype::DefaultProtos();
    m.Srcs.push_back(MustParsePrefix("100.64.0.2/32"));
    m.Dsts.push_back(filtertype::NetPortRange{MustParsePrefix("100.64.0.1/32"), filtertype::PortRange{22, 22}});
    rules->push_back(std::move(m));
    nm->PacketFilter = std::move(rules);
    return nm;
  }
  // Takes the path of a real control status, including the client pointer that identifies the
  // sender.
  void DeliverMap(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(cc.get(), st);
  }
  // The last configuration applied that is not the empty one.
  vdtest::FakeEngine::Applied Last() {
    const auto all = node.engine->Reconfigs();
    EXPECT_FALSE(all.empty());
    // EXPECT_FALSE records the failure but goes on, so back() must still be kept from an empty
    // vector.
    return all.empty() ? vdtest::FakeEngine::Applied{} : all.back();
  }
  // Counts passes by the line logged after Reconfig. Skipped passes and those the engine answered
  // with no changes do not appear in it.
  int Passes() { return log.Count("[v1] authReconfig: ra="); }

  key::NodePrivate stored_key;
  bool map_key_matches = true;
  std::shared_ptr<vdtest::FakeClient> cc;
};

TEST_F(ReconfigTest, APassHandsOverKeyAddressesAndTheThreeConfigurations) {
  StartLoggedIn();
  DeliverMap(Map());
  const auto applied = Last();
  EXPECT_TRUE(applied.wg.PrivateKey.Equal(stored_key));
  EXPECT_EQ(applied.wg.Addresses, P({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));

  router::Config want;
  want.LocalAddrs = json::List<Prefix>(P({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
  // Default routes are an exit node's: without one they are not used.
  want.Routes = json::List<Prefix>(
      P({"10.1.0.0/16", "100.64.0.2/32", "100.64.0.5/32", "100.64.0.6/32", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}));
  // Without an exit node nothing is kept on the local interfaces, although the fixture does supply
  // a LAN.
  want.LocalRoutes = json::List<Prefix>::Empty();
  want.SubnetRoutes = json::List<Prefix>::Empty();
  want.ServiceAddrs = json::List<Prefix>::Empty();
  want.SNATSubnetRoutes = true;
  want.NetfilterMode = preftype::NetfilterMode::NetfilterOn;
  EXPECT_TRUE(applied.rt.Equal(want)) << json::Marshal(applied.rt);

  EXPECT_TRUE(applied.dn.AcceptDNS);
  ASSERT_EQ(applied.dn.DefaultResolvers.size(), 1u);
  EXPECT_EQ(applied.dn.DefaultResolvers[0]->Addr, "8.8.8.8");
  EXPECT_EQ(applied.dn.Hosts.at(dnsname::FQDN("router.otter.veld.net.")).vec(),
            std::vector<Addr>{MustParseAddr("100.64.0.2")});
  // at() throws if the route is missing, which fails the test as surely as a wrong size.
  EXPECT_EQ(applied.dn.Routes.at(dnsname::FQDN("corp.example.")).size(), 1u);
  EXPECT_EQ(node.dialer->ExitDNSDoH(), "");
  // 0x02 is the subnet route flag that RouteAll sets, and a null error prints as <nil>.
  EXPECT_TRUE(log.Has("[v1] authReconfig: ra=true dns=true 0x02: <nil>"));

  // The engine's answer to the same inputs ends the pass unlogged.
  const size_t applied_count = node.engine->Reconfigs().size();
  const int passes = Passes();
  // Nothing has changed since the map was delivered, so this pass must end at the engine's
  // no-changes answer.
  b->authReconfig();
  EXPECT_EQ(node.engine->Reconfigs().size(), applied_count);
  EXPECT_EQ(Passes(), passes);
}

// One exit node choice with what it should lead to. The resolver and the dialer have separate
// expectations because a WireGuard-only exit node supplies a resolver but no URL for the dialer.
struct ExitCase {
  const char* name;
  const char* exit_id;
  bool lan_access;
  const char* want_default;
  const char* want_dialer;
  bool want_corp_route;
  std::vector<Prefix> want_local_routes;
};

class ExitNodeTest : public ReconfigTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitNodeTest, ResolversDialerAndRoutes) {
  const ExitCase& c = GetParam();
  ipn::Prefs prefs = LoggedInPrefs(true);
  // Set in the stored preferences, so the exit node is already selected when the first map
  // arrives.
  prefs.ExitNodeID = veldcfg::StableNodeID(c.exit_id);
  prefs.ExitNodeAllowLANAccess = c.lan_access;
  StartLoggedIn(prefs);
  // Held in a variable so that it can still be changed below. There exit_id is compared as a
  // std::string, since == on two char pointers would compare addresses.
  auto nm = Map();
  // The network's own resolvers would come before a WireGuard-only exit
  // node's.
  if (c.exit_id == std::string("n6")) nm->DNS.Resolvers = veldcfg::ResolverList::Empty();
  DeliverMap(nm);
  const auto applied = Last();
  ASSERT_EQ(applied.dn.DefaultResolvers.size(), 1u);
  EXPECT_EQ(applied.dn.DefaultResolvers[0]->Addr, c.want_default);
  EXPECT_EQ(node.dialer->ExitDNSDoH(), c.want_dialer);
  // The corp.example. route survives only the WireGuard-only case; exit-ok.example. must survive
  // all of them.
  EXPECT_EQ(applied.dn.Routes.contains(dnsname::FQDN("corp.example.")), c.want_corp_route);
  EXPECT_TRUE(applied.dn.Routes.contains(dnsname::FQDN("exit-ok.example.")));
  EXPECT_EQ(applied.rt.LocalRoutes.vec(), c.want_local_routes);
  const std::vector<Prefix> routes = applied.rt.Routes.vec();
  EXPECT_NE(std::find(routes.begin(), routes.end(), MustParsePrefix("0.0.0.0/0")), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), MustParsePrefix("::/0")), routes.end());
  EXPECT_EQ(std::find(routes.begin(), routes.end(), MustParsePrefix("192.168.1.0/24")) != routes.end(),
            !c.lan_access);
  // The chosen exit node's key carries the default routes.
  const veldcfg::NodeView exit = b->currentNode()->PeerByStableID(veldcfg::StableNodeID(c.exit_id)).first;
  ASSERT_TRUE(exit.valid());
  // The allowed prefixes of a peer are not part of the applied configuration, so they are read
  // from the node backend by key.
  const auto [cfg, ok] = b->currentNode()->PeerWGConfig(exit.get()->Key);
  ASSERT_TRUE(ok);
  EXPECT_NE(std::find(cfg.AllowedIPs.begin(), cfg.AllowedIPs.end(), MustParsePrefix("0.0.0.0/0")),
            cfg.AllowedIPs.end());
}

INSTANTIATE_TEST_SUITE_P(
    Golden, ExitNodeTest,
    ::testing::Values(ExitCase{"DNSOverHTTPS", "n5", false, "http://100.64.0.5:4444/dns-query",
                               "http://100.64.0.5:4444/dns-query", false, P({"127.0.0.0/8"})},
                      ExitCase{"WireGuardOnly", "n6", false, "192.0.2.53", "", true, P({"127.0.0.0/8"})},
                      ExitCase{"LANAccess", "n5", true, "http://100.64.0.5:4444/dns-query",
                               "http://100.64.0.5:4444/dns-query", false, P({"127.0.0.0/8", "192.168.1.0/24"})}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(ReconfigTest, ControlCanAskForOneRouteForTheWholeNodeRange) {
  StartLoggedIn();
  DeliverMap(Map());
  // An unset knob is not logged, so this also shows that the default was taken.
  EXPECT_FALSE(log.Has("shouldUseOneCGNATRoute"));
  std::vector<Prefix> routes = Last().rt.Routes.vec();
  EXPECT_EQ(std::find(routes.begin(), routes.end(), MustParsePrefix("100.64.0.0/10")), routes.end());

  ASSERT_TRUE(node.sys->ControlKnobs());
  // Storing the knob starts no pass by itself, hence the explicit authReconfig.
  node.sys->ControlKnobs()->OneCGNAT.Store(opt::Bool("true"));
  b->authReconfig();
  EXPECT_TRUE(log.Has("[v1] shouldUseOneCGNATRoute: explicit=true"));
  routes = Last().rt.Routes.vec();
  EXPECT_NE(std::find(routes.begin(), routes.end(), MustParsePrefix("100.64.0.0/10")), routes.end());
  // The wide route replaces the routes for single peers rather than joining them.
  EXPECT_EQ(std::find(routes.begin(), routes.end(), MustParsePrefix("100.64.0.2/32")), routes.end());
}

TEST_F(ReconfigTest, AKeyThatIsNotTheMapsNodeKeyGoesOutZero) {
  // Must come before Map(), which reads the flag.
  map_key_matches = false;
  StartLoggedIn();
  DeliverMap(Map());
  EXPECT_TRUE(Last().wg.PrivateKey.IsZero());
  // Only the key depends on the match; the rest of the configuration still goes out.
  EXPECT_FALSE(Last().wg.Addresses.empty());
}

TEST_F(ReconfigTest, WithoutWantRunningTheEngineGetsNothing) {
  StartLoggedIn(LoggedInPrefs(false));
  DeliverMap(Map());
  // The engine may have been given empty configurations, so the test checks that each one is empty
  // rather than that there are none.
  for (const auto& a : node.engine->Reconfigs()) EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(log.Has("[v1] authReconfig: skipping because !WantRunning."));
  EXPECT_EQ(Passes(), 0);
}

TEST_F(ReconfigTest, TwoRequestsWhileTheLockIsHeldGiveOneMorePass) {
  StartLoggedIn();
  DeliverMap(Map());
  // The call log also counts Reconfig calls answered with no changes, unlike Reconfigs(), so it
  // can show a pass over unchanged state.
  const int reconfigs = node.engine->Log().Count("Reconfig");
  std::thread first, second;
  // Holding the lock stops the first thread after it has raised the pending flag. Waiting for that
  // flag makes sure the second request finds a pass already queued.
  peer->WithLock([&] {
    first = std::thread([this] { b->authReconfig(); });
    ASSERT_TRUE(vdtest::WaitUntil([&] { return peer->PendingAuthReconfig(); }));
    second = std::thread([this] { b->authReconfig(); });
    // The second request joins the waiting one and returns at once.
    second.join();
  });
  // Joined only after WithLock has released mu, which the first thread needs to finish.
  first.join();
  EXPECT_FALSE(peer->PendingAuthReconfig());
  // Two requests, one further call: the second was served by the first one's pass.
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), reconfigs + 1);
}

TEST_F(ReconfigTest, TheFilterDropsAllWithoutAMapAndRebuildsOnlyOnChange) {
  StartLoggedIn();
  // Asks for a filter before a map has been delivered, which takes the branch that drops
  // everything.
  peer->UpdateFilter(b->Prefs());
  const auto none = node.engine->GetFilter();
  ASSERT_TRUE(none);
  // The same object, not merely an equal filter, is installed for jailed peers.
  EXPECT_EQ(node.engine->GetJailedFilter(), none);
  EXPECT_EQ(runIn(*none, tcpSYN("100.64.0.2", "100.64.0.1", 22)), filter::Response::Drop);
  EXPECT_TRUE(log.Has("[v1] netmap packet filter: (not ready yet)"));

  DeliverMap(Map());
  DeliverMap(Map());  // a new map with the same rules, addresses and routes
  // The second map has new peer keys, but these are not among the filter's inputs, so the inputs
  // compare equal and the filter is built once.
  EXPECT_EQ(log.Count("[v1] netmap packet filter: 1 filters"), 1);
  const auto f = node.engine->GetFilter();
  // The node backend and the engine must hold the same filter object.
  EXPECT_EQ(b->currentNode()->filter(), f);
  EXPECT_EQ(runIn(*f, tcpSYN("100.64.0.2", "100.64.0.1", 22)), filter::Response::Accept);
  EXPECT_EQ(runIn(*f, tcpSYN("100.64.0.2", "100.64.0.1", 23)), filter::Response::Drop);
  EXPECT_EQ(runIn(*f, tcpSYN("100.64.0.5", "100.64.0.1", 22)), filter::Response::Drop);
  // The jailed filter is shielded although the main one admits port 22.
  EXPECT_TRUE(node.engine->GetJailedFilter()->ShieldsUp());

  // Without preferences the node is shielded.
  peer->UpdateFilter(ipn::PrefsView());
  EXPECT_TRUE(node.engine->GetFilter()->ShieldsUp());
  EXPECT_TRUE(log.Has("[v1] netmap packet filter: (shields up)"));
}

TEST_F(ReconfigTest, RulesThatAdmitAnUnsignedNodeAreRefused) {
  StartLoggedIn();
  auto nm = Map();
  veldcfg::Node unsigned_peer = peerNode(7, "unsigned.otter.veld.net.", {"100.64.0.7/32"});
  unsigned_peer.UnsignedPeerAPIOnly = true;
  nm->Peers.push_back(json::NewView(std::move(unsigned_peer)));
  // A copy of the list, so the original port 22 rule is kept beside the wide one and its fate can
  // be checked.
  auto rules = std::make_shared<std::vector<filtertype::Match>>(*nm->PacketFilter);
  filtertype::Match wide;
  wide.IPProto = filtertype::DefaultProtos();
  wide.Srcs.push_back(MustParsePrefix("100.64.0.0/10"));
  wide.Dsts.push_back(filtertype::NetPortRange{MustParsePrefix("100.64.0.1/32"), filtertype::kAllPorts});
  rules->push_back(wide);
  nm->PacketFilter = rules;
  DeliverMap(nm);
  EXPECT_TRUE(peer->Health().IsUnhealthy(invalidPacketFilterWarnable()));
  // The whole list is refused, not just the wide rule: zero filters remain and even the port 22
  // packet is dropped.
  EXPECT_TRUE(log.Has("[v1] netmap packet filter: 0 filters"));
  EXPECT_EQ(runIn(*node.engine->GetFilter(), tcpSYN("100.64.0.2", "100.64.0.1", 22)), filter::Response::Drop);

  // The same rule without destinations passes, and the warning goes.
  rules->back().Dsts = json::List<filtertype::NetPortRange>::Empty();
  EXPECT_TRUE(b->UpdatePacketFilter(nullptr, rules));
  EXPECT_FALSE(peer->Health().IsUnhealthy(invalidPacketFilterWarnable()));
  // The original rule takes effect again, since the refusal had not altered the list.
  EXPECT_EQ(runIn(*node.engine->GetFilter(), tcpSYN("100.64.0.2", "100.64.0.1", 22)), filter::Response::Accept);
}

TEST_F(ReconfigTest, DeltasReconfigureOnlyWhenPeersComeOrGo) {
  StartLoggedIn();
  // Without a map nothing is handled.
  veldcfg::UserProfile bob;
  bob.ID = veldcfg::UserID(9);
  bob.LoginName = "bob@example.com";
  const std::map<veldcfg::UserID, veldcfg::UserProfileView> profiles = {{bob.ID, json::NewView(bob)}};
  // False tells the caller that the update was not handled. An empty set of profiles succeeds even
  // without a map, as there is nothing to apply.
  EXPECT_FALSE(b->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2))}));
  EXPECT_FALSE(b->UpdatePacketFilter(nullptr, std::make_shared<std::vector<filtertype::Match>>()));
  EXPECT_FALSE(b->UpdateUserProfiles(profiles));
  EXPECT_TRUE(b->UpdateUserProfiles({}));
  DeliverMap(Map());
  EXPECT_TRUE(b->UpdateUserProfiles(profiles));
  EXPECT_EQ(b->currentNode()->UserByID(bob.ID).first.LoginName(), "bob@example.com");
  // Baselines taken after the map, so the checks below count only what the deltas cause.
  const int reconfigs = node.engine->Log().Count("Reconfig");
  const int peer_routes = node.engine->Log().Count("SetPeerRoutes");

  // Patches of endpoints and home relay: the peer transport hears, the
  // engine's configuration stays.
  ASSERT_TRUE(b->UpdateNetmapDelta(
      {std::make_shared<netmap::NodeMutationEndpoints>(
           veldcfg::NodeID(2), json::List<platform::net::AddrPort>{platform::net::AddrPortFrom(MustParseAddr("192.0.2.7"), 41641)}),
       std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(2), 4)}));
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), reconfigs);
  // The peer routes are handed over again even though no pass runs.
  EXPECT_EQ(node.engine->Log().Count("SetPeerRoutes"), peer_routes + 1);
  EXPECT_EQ(node.conn->Log().Count("UpdateNetmapDelta"), 1);
  // peerNode had set the home relay to 1; the patch must be visible in the current node as well as
  // in the transport.
  EXPECT_EQ(b->currentNode()->PeerByID(veldcfg::NodeID(2)).first.get()->HomeDERP, 4);

  // A new peer and a removed one: one pass, whose routes follow.
  const veldcfg::Node added = peerNode(8, "new.otter.veld.net.", {"100.64.0.8/32"}, {"10.8.0.0/16"});
  // The removal and the addition travel in one delta, and the count shows that they share one
  // Reconfig.
  ASSERT_TRUE(b->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2)),
                                    std::make_shared<netmap::NodeMutationUpsert>(json::NewView(added))}));
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), reconfigs + 1);
  const std::vector<Prefix> routes = Last().rt.Routes.vec();
  EXPECT_NE(std::find(routes.begin(), routes.end(), MustParsePrefix("10.8.0.0/16")), routes.end());
  EXPECT_EQ(std::find(routes.begin(), routes.end(), MustParsePrefix("10.1.0.0/16")), routes.end());
  const auto synced = node.engine->SyncedPeers();
  // The new peer's key must have gone through SyncDevicePeer.
  EXPECT_NE(std::find(synced.begin(), synced.end(), added.Key), synced.end());

  // A filter alone rebuilds the filter and nothing else.
  auto rules = std::make_shared<std::vector<filtertype::Match>>();
  filtertype::Match m;
  m.IPProto = filtertype::DefaultProtos();
  m.Srcs.push_back(MustParsePrefix("100.64.0.8/32"));
  m.Dsts.push_back(filtertype::NetPortRange{MustParsePrefix("100.64.0.1/32"), filtertype::kAllPorts});
  rules->push_back(m);
  ASSERT_TRUE(b->UpdatePacketFilter(nullptr, rules));
  // Still one more than the baseline, the call made for the peer change above.
  EXPECT_EQ(node.engine->Log().Count("Reconfig"), reconfigs + 1);
  EXPECT_EQ(runIn(*node.engine->GetFilter(), tcpSYN("100.64.0.8", "100.64.0.1", 80)), filter::Response::Accept);
  EXPECT_EQ(runIn(*node.engine->GetFilter(), tcpSYN("100.64.0.2", "100.64.0.1", 22)), filter::Response::Drop);
}

TEST_F(ReconfigTest, ThePacketPathsPreferenceValues) {
  StartLoggedIn();
  ipn::Prefs p = LoggedInPrefs(true);
  p.RunSSH = true;
  p.RunWebClient = true;
  // A /120 leaves the last 8 bits free, so the address ending in :101 falls inside the prefix
  // ending in :100. The self address used below lies outside it.
  p.AdvertiseRoutes = json::List<Prefix>(P({"fd7a:115c:a1e0:b1a:0:7:a01:100/120"}));
  peer->SetAtomicValuesFromPrefs(ipn::PrefsView(&p));
  EXPECT_TRUE(b->ShouldRunSSH());
  EXPECT_TRUE(b->ShouldInterceptTCPPort(22));
  EXPECT_TRUE(b->ShouldInterceptTCPPort(5252));
  // Shows that interception is limited to particular ports even with both servers enabled.
  EXPECT_FALSE(b->ShouldInterceptTCPPort(80));
  EXPECT_TRUE(b->ShouldHandleViaIP(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:101")));
  EXPECT_FALSE(b->ShouldHandleViaIP(MustParseAddr("fd7a:115c:a1e0::1")));

  // An invalid view switches the values off again instead of keeping the last ones.
  peer->SetAtomicValuesFromPrefs(ipn::PrefsView());
  EXPECT_FALSE(b->ShouldRunSSH());
  EXPECT_FALSE(b->ShouldInterceptTCPPort(22));
  EXPECT_FALSE(b->ShouldHandleViaIP(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:101")));
}

TEST_F(ReconfigTest, ARepeatedPushTokenSendsNothing) {
  StartLoggedIn();
  // Start may already have sent host information, so the count is taken relative to this point.
  const size_t sent = cc->Hostinfos().size();
  b->SetPushDeviceToken("token-1");
  EXPECT_EQ(cc->Hostinfos().size(), sent + 1);
  EXPECT_EQ(cc->Hostinfos().back().PushDeviceToken, "token-1");
  b->SetPushDeviceToken("token-1");
  // The same token again leaves the count at one above the baseline.
  EXPECT_EQ(cc->Hostinfos().size(), sent + 1);
}

TEST_F(ReconfigTest, ExitNodeOffersAndTheDNSProxysNames) {
  ipn::Prefs p = LoggedInPrefs(true);
  // One default route is not an offer: both the IPv4 and the IPv6 one are needed, as the edit
  // below shows.
  p.AdvertiseRoutes = json::List<Prefix>(P({"0.0.0.0/0"}));
  StartLoggedIn(p);
  EXPECT_FALSE(b->OfferingExitNode());
  EXPECT_FALSE(b->allowExitNodeDNSProxyToServeName("example.com")) << "no map refuses every name";
  ipn::MaskedPrefs mp;
  mp.Prefs = LoggedInPrefs(true);
  mp.Prefs.AdvertiseRoutes = json::List<Prefix>(P({"0.0.0.0/0", "::/0"}));
  // Marks AdvertiseRoutes as the field to edit.
  mp.AdvertiseRoutesSet = true;
  ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  EXPECT_TRUE(b->OfferingExitNode());
  auto nm = Map();
  // The leading dot makes this entry a suffix. DB.Internal.Example is refused under it, which also
  // shows that case does not matter.
  nm->DNS.ExitNodeFilteredSet = json::List<std::string>{".internal.example"};
  DeliverMap(nm);
  EXPECT_TRUE(b->allowExitNodeDNSProxyToServeName("example.com"));
  EXPECT_FALSE(b->allowExitNodeDNSProxyToServeName("DB.Internal.Example"));
}

TEST_F(ReconfigTest, AForcedMapUpdateAppliesTheMapAgainWithANewDiscovery) {
  StartLoggedIn();
  // Without a map the engine only hears that there is no self node.
  const int selves = node.engine->Log().Count("SetSelfNode");
  b->DebugForceNetmapUpdate();
  EXPECT_EQ(node.engine->Log().Count("SetSelfNode"), selves + 1);
  EXPECT_EQ(node.conn->Log().Count("SetDERPMap"), 0);

  DeliverMap(Map());
  const int maps = node.conn->Log().Count("setNetworkMapInternal");
  // Baseline for the relay maps sent, since delivering the map may have sent one as well.
  const size_t relay_maps = node.conn->DERPMapReprobes().size();
  b->DebugForceNetmapUpdate();
  const std::vector<bool> reprobes = node.conn->DERPMapReprobes();
  ASSERT_EQ(reprobes.size(), relay_maps + 1);
  // The flag on the latest relay map asks for a new discovery, even though the map itself is
  // unchanged.
  EXPECT_TRUE(reprobes.back());
  EXPECT_EQ(node.conn->Log().Count("setNetworkMapInternal"), maps + 1);
  // The forced update must leave the same map in place, not clear it.
  EXPECT_EQ(b->currentNode()->NetMap()->SelfNode.get()->StableID, veldcfg::StableNodeID("nSelf"));
}

}  // namespace
}  // namespace vd::ipnlocal
