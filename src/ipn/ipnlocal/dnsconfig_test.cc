// The DNS configuration built from a network map, and the exit node's DNS
// decisions it depends on.

#include "ipn/ipnlocal/dnsconfig.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/exitdns.h"

namespace vd::ipnlocal {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
namespace json = platform::json;

// Each call makes a new object, so a test can compare pointers to tell a copied resolver from the
// map's own. with_exit marks the resolver as one that stays in use while an exit node is chosen.
std::shared_ptr<dnstype::Resolver> R(std::string addr, bool with_exit = false) {
  auto r = std::make_shared<dnstype::Resolver>();
  r->Addr = std::move(addr);
  r->UseWithExitNode = with_exit;
  return r;
}

// The stable ID is derived from the number: node 5 becomes "n5", which is the value the tests put
// in prefs.ExitNodeID to choose it. The addresses are prefixes, so an exit node's default routes
// could be listed here just like its own /32.
veldcfg::Node node(int64_t id, std::string name, std::initializer_list<const char*> addrs) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
  n.Name = std::move(name);
  for (const char* a : addrs) n.Addresses.push_back(MustParsePrefix(a));
  return n;
}

// The peer API of a node: both ports advertised.
void withPeerAPI(veldcfg::Node& n, veldcfg::CapabilityVersion cap) {
  veldcfg::Hostinfo hi;
  // The two ports differ so that an expected URL shows which address family was picked: 4444 goes
  // with the IPv4 address, 6666 with the IPv6 one.
  hi.Services.push_back(veldcfg::Service{.Proto = "peerapi4", .Port = 4444, .Description = {}});
  hi.Services.push_back(veldcfg::Service{.Proto = "peerapi6", .Port = 6666, .Description = {}});
  n.Hostinfo = json::NewView(std::move(hi));
  n.Cap = cap;
}

// Keeps the order given, and the vectors are compared element by element, so an expectation also
// fixes the order of the addresses.
std::vector<Addr> A(std::initializer_list<const char*> ss) {
  std::vector<Addr> out;
  for (const char* s : ss) out.push_back(MustParseAddr(s));
  return out;
}

// Holds the inputs of dnsConfigForNetmap as plain members. A test changes nm, peers, prefs or
// key_expired and calls Build again; nothing is reset between two builds in one test, so later
// steps start from what earlier ones left.
class DNSConfigTest : public ::testing::Test {
 protected:
  DNSConfigTest() {
    prefs = ipn::NewPrefs();
    // A self node with both families, then one peer for each address mix: IPv4 only, both, IPv6
    // only. Between them they reach each branch of the address choice.
    SetSelf(node(1, "self.otter.veld.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
    AddPeer(node(2, "peer4.otter.veld.net.", {"100.64.0.2/32"}));
    AddPeer(node(3, "peer46.otter.veld.net.", {"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}));
    AddPeer(node(4, "peer6.otter.veld.net.", {"fd7a:115c:a1e0::4/128"}));
    nm.DNS.Proxied = true;
    nm.DNS.Resolvers = veldcfg::ResolverList{R("8.8.8.8")};
    // The three routes stand for the three outcomes under an exit node that proxies DNS:
    // corp.example. is dropped, exit-ok.example. keeps one resolver of two, and local.example.
    // stays because an empty list means the name is answered here.
    nm.DNS.Routes["corp.example."] = veldcfg::ResolverList{R("10.0.0.53")};
    nm.DNS.Routes["exit-ok.example."] = veldcfg::ResolverList{R("10.0.0.54", true), R("10.0.0.55")};
    nm.DNS.Routes["local.example."] = veldcfg::ResolverList::Empty();
    // Not the same address as the ordinary resolver, so a test can see from DefaultResolvers which
    // of the two lists was used.
    nm.DNS.FallbackResolvers = veldcfg::ResolverList{R("9.9.9.9")};
    // The second entry has an empty label and so is no valid name; it has to be logged and left
    // out while the first one is kept.
    nm.DNS.Domains = json::List<std::string>{"otter.veld.net", "bad..domain"};
  }
  void SetSelf(veldcfg::Node n) { nm.SelfNode = json::NewView(std::move(n)); }
  void AddPeer(veldcfg::Node n) {
    // The ID is read before the node is moved from. In a single assignment the right side is
    // evaluated first, so peers[n.ID] would read a moved-from node. A peer with an ID already
    // present replaces the earlier one.
    const veldcfg::NodeID id = n.ID;
    peers[id] = json::NewView(std::move(n));
  }
  std::shared_ptr<dns::Config> Build(const dnsRoutes* extra = nullptr) {
    // Log output is appended to lines over all builds of a test, so a test that compares the whole
    // vector must build just once.
    return dnsConfigForNetmap(&nm, peers, prefs, key_expired, "windows", extra,
                              logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); }));
  }
  std::vector<Addr> Host(const dns::Config& c, const char* name) {
    auto it = c.Hosts.find(dnsname::FQDN(name));
    return it == c.Hosts.end() ? std::vector<Addr>{MustParseAddr("0.0.0.1")} : it->second.vec();
  }

  netmap::NetworkMap nm;
  peerMap peers;
  ipn::Prefs prefs;
  bool key_expired = false;
  std::vector<std::string> lines;
};

TEST_F(DNSConfigTest, NoMapNoConfigurationAndAnExpiredKeyAnEmptyOne) {
  // No map gives a null pointer, whereas an expired key gives a configuration that exists but
  // equals a default one, even though the map is full of settings.
  EXPECT_EQ(dnsConfigForNetmap(nullptr, peers, prefs, false, "windows", nullptr, logger::DiscardLogf()), nullptr);
  key_expired = true;
  auto c = Build();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Equal(dns::Config()));
}

TEST_F(DNSConfigTest, TheNetworksSettingsWithVeldDNSProxied) {
  auto c = Build();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->AcceptDNS);
  EXPECT_FALSE(c->OnlyIPv6);
  // The self node and peer46 also have IPv6 addresses, but these are left out as long as the
  // network does not ask for AAAA records. peer6 has no IPv4 address, so its IPv6 one is given.
  EXPECT_EQ(Host(*c, "self.otter.veld.net."), A({"100.64.0.1"}));
  EXPECT_EQ(Host(*c, "peer4.otter.veld.net."), A({"100.64.0.2"}));
  EXPECT_EQ(Host(*c, "peer46.otter.veld.net."), A({"100.64.0.3"}));
  EXPECT_EQ(Host(*c, "peer6.otter.veld.net."), A({"fd7a:115c:a1e0::4"}));
  ASSERT_EQ(c->DefaultResolvers.size(), 1u);
  EXPECT_EQ(c->DefaultResolvers[0]->Addr, "8.8.8.8");
  ASSERT_EQ(c->SearchDomains.size(), 1u);
  EXPECT_EQ(c->SearchDomains[0].str(), "otter.veld.net.");
  // Compares the whole log, so any further line written during the build would fail the test too.
  EXPECT_EQ(lines, std::vector<std::string>{"[unexpected] non-FQDN search domain \"bad..domain\""});
  // 66 root zones answered here, plus the map's three routes.
  EXPECT_EQ(c->Routes.size(), 69u);
  EXPECT_TRUE(c->Routes.at(dnsname::FQDN("otter.veld.net.")).empty());
  // A reverse zone: the pointer names of 100.100.x.y lie under it. The empty resolver list marks
  // it as answered by the node itself.
  EXPECT_TRUE(c->Routes.at(dnsname::FQDN("100.100.in-addr.arpa.")).empty());
  EXPECT_EQ(c->Routes.at(dnsname::FQDN("corp.example.")).size(), 1u);
  EXPECT_FALSE(c->VeldDNSHostsUnrouted);
}

TEST_F(DNSConfigTest, AddressSelection) {
  const struct {
    const char* name;
    std::vector<platform::net::Prefix> self;
    bool aaaa;
    bool want_v6_only;
    std::vector<Addr> peer4, peer46, peer6;
  } cases[] = {
      {"dual-stack self", {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")}, false, false,
       A({"100.64.0.2"}), A({"100.64.0.3"}), A({"fd7a:115c:a1e0::4"})},
      {"velddns-aaaa", {MustParsePrefix("100.64.0.1/32")}, true, false, A({"100.64.0.2"}),
       A({"100.64.0.3", "fd7a:115c:a1e0::3"}), A({"fd7a:115c:a1e0::4"})},
      {"IPv6-only self", {MustParsePrefix("fd7a:115c:a1e0::1/128")}, false, true, A({}), A({"fd7a:115c:a1e0::3"}),
       A({"fd7a:115c:a1e0::4"})},
  };
  // The fixture is shared by all rows, so the self node and the capabilities are both set afresh
  // each time. Without clearing AllCaps, "velddns-aaaa" from the second row would still be there
  // in the third.
  for (const auto& c : cases) {
    veldcfg::Node self = node(1, "self.otter.veld.net.", {});
    self.Addresses = json::List<platform::net::Prefix>(c.self);
    SetSelf(std::move(self));
    nm.AllCaps = {};
    if (c.aaaa) nm.AllCaps.Add("velddns-aaaa");
    auto cfg = Build();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->OnlyIPv6, c.want_v6_only) << c.name;
    EXPECT_EQ(Host(*cfg, "peer4.otter.veld.net."), c.peer4) << c.name;
    EXPECT_EQ(Host(*cfg, "peer46.otter.veld.net."), c.peer46) << c.name;
    EXPECT_EQ(Host(*cfg, "peer6.otter.veld.net."), c.peer6) << c.name;
  }
}

// A name two nodes share answers with the later node's addresses (the
// peers in ID order after the self node), a name with an empty label
// stays out, and every other node is in.
TEST_F(DNSConfigTest, SharedNamesKeepTheLaterNode) {
  AddPeer(node(9, "dup.otter.veld.net.", {"100.64.0.9/32"}));
  AddPeer(node(7, "dup.otter.veld.net.", {"100.64.0.7/32"}));
  AddPeer(node(8, "self.otter.veld.net.", {"100.64.0.8/32"}));
  AddPeer(node(10, "a.otter.veld.net.", {"100.64.0.10/32"}));
  AddPeer(node(11, "bad..name.", {"100.64.0.11/32"}));
  auto c = Build();
  ASSERT_TRUE(c);
  EXPECT_EQ(Host(*c, "dup.otter.veld.net."), A({"100.64.0.9"}));
  EXPECT_EQ(Host(*c, "self.otter.veld.net."), A({"100.64.0.8"}));
  EXPECT_EQ(Host(*c, "a.otter.veld.net."), A({"100.64.0.10"}));
  std::vector<std::string> names;
  for (const auto& [name, addrs] : c->Hosts) names.push_back(name.str());
  // Compared in iteration order, which is by name and not by node ID: node 10's "a" comes first.
  // Six names remain from nine nodes, as two are shared and "bad..name." is refused.
  EXPECT_EQ(names, (std::vector<std::string>{"a.otter.veld.net.", "dup.otter.veld.net.", "peer4.otter.veld.net.",
                                             "peer46.otter.veld.net.", "peer6.otter.veld.net.",
                                             "self.otter.veld.net."}));
}

TEST_F(DNSConfigTest, ExtraRecordsAreHostsAndUncoveredOnesGetALocalRoute) {
  // The first three records are taken and the last three are not. An empty type counts as an
  // address record, the type is matched with its case ("a" is refused), and the value alone
  // decides the family: an "A" record may hold an IPv6 address and an "AAAA" one an IPv4 address.
  nm.DNS.ExtraRecords = json::List<veldcfg::DNSRecord>{
      {.Name = "db.otter.veld.net", .Type = "A", .Value = "fd7a:115c:a1e0::99"},
      {.Name = "peer4.otter.veld.net", .Type = "", .Value = "100.64.0.42"},
      {.Name = "wiki.unrouted.example", .Type = "AAAA", .Value = "10.1.2.3"},
      {.Name = "cname.otter.veld.net", .Type = "CNAME", .Value = "10.1.2.4"},
      {.Name = "lower.otter.veld.net", .Type = "a", .Value = "10.1.2.5"},
      {.Name = "bad.otter.veld.net", .Type = "A", .Value = "not-an-ip"},
  };
  auto c = Build();
  ASSERT_TRUE(c);
  EXPECT_EQ(Host(*c, "db.otter.veld.net."), A({"fd7a:115c:a1e0::99"}));
  // A record for a name that a node already has adds to the node's address, after it, where a
  // second node of that name would have replaced it.
  EXPECT_EQ(Host(*c, "peer4.otter.veld.net."), A({"100.64.0.2", "100.64.0.42"}));
  EXPECT_EQ(Host(*c, "wiki.unrouted.example."), A({"10.1.2.3"}));
  EXPECT_FALSE(c->Hosts.contains(dnsname::FQDN("cname.otter.veld.net.")));
  EXPECT_FALSE(c->Hosts.contains(dnsname::FQDN("lower.otter.veld.net.")));
  EXPECT_FALSE(c->Hosts.contains(dnsname::FQDN("bad.otter.veld.net.")));
  // The suffix route covers names below it; the other name is answered here.
  EXPECT_FALSE(c->Routes.contains(dnsname::FQDN("db.otter.veld.net.")));
  ASSERT_TRUE(c->Routes.contains(dnsname::FQDN("wiki.unrouted.example.")));
  EXPECT_TRUE(c->Routes.at(dnsname::FQDN("wiki.unrouted.example.")).empty());

  // Without the network's DNS the hosts stay, nothing else is set.
  prefs.CorpDNS = false;
  auto off = Build();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->AcceptDNS);
  EXPECT_EQ(Host(*off, "wiki.unrouted.example."), A({"10.1.2.3"}));
  EXPECT_EQ(Host(*off, "self.otter.veld.net."), A({"100.64.0.1"}));
  EXPECT_TRUE(off->Routes.empty());
  EXPECT_TRUE(off->SearchDomains.empty());
  EXPECT_TRUE(off->DefaultResolvers.empty());
}

TEST_F(DNSConfigTest, VeldDNSOffLeavesTheHostsUnrouted) {
  nm.DNS.Proxied = false;
  auto c = Build();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->VeldDNSHostsUnrouted);
  EXPECT_FALSE(c->Routes.contains(dnsname::FQDN("otter.veld.net.")));
  // Just the map's own routes are left: of the 69 in the proxied case, the 66 root zones are gone.
  EXPECT_EQ(c->Routes.size(), 3u);
}

TEST_F(DNSConfigTest, TheExitNodeShapesTheResolvers) {
  // The two /0 prefixes are the default routes an exit node offers. They stand beside its own
  // address and must not end up in the resolver URL.
  veldcfg::Node doh = node(5, "exit.otter.veld.net.", {"100.64.0.5/32", "0.0.0.0/0", "::/0"});
  // Version 26 is enough by itself for the peer to count as a DNS proxy; the table in
  // WhichPeersCanProxyDNS shows that 25 also needs an advertised service.
  withPeerAPI(doh, 26);
  AddPeer(std::move(doh));
  veldcfg::Node wg = node(6, "wg.otter.veld.net.", {"100.64.0.6/32"});
  wg.rare.mut().IsWireGuardOnly = true;
  wg.rare.mut().ExitNodeDNSResolvers = veldcfg::ResolverList{R("192.0.2.53")};
  AddPeer(std::move(wg));
  // Has neither host information nor a capability version, so it cannot proxy DNS, and it is not
  // WireGuard-only either. It serves for the last step.
  AddPeer(node(7, "old.otter.veld.net.", {"100.64.0.7/32"}));

  // An exit node answering DNS over HTTPS: its URL is the default resolver
  // and routes keep only what is used with an exit node.
  prefs.ExitNodeID = veldcfg::StableNodeID("n5");
  dnsRoutes extra = dnsRoutes::Empty();
  // The key has no trailing dot, yet the route is looked up below as "ext.example.", so the hook's
  // suffixes are brought to the qualified form.
  extra["ext.example"] = veldcfg::ResolverList{R("10.9.9.9")};
  auto c = Build(&extra);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->DefaultResolvers.size(), 1u);
  // Both sides have IPv4 here, so the URL joins the peer's IPv4 address with the port from
  // "peerapi4".
  EXPECT_EQ(c->DefaultResolvers[0]->Addr, "http://100.64.0.5:4444/dns-query");
  EXPECT_FALSE(c->Routes.contains(dnsname::FQDN("corp.example.")));
  EXPECT_FALSE(c->Routes.contains(dnsname::FQDN("ext.example.")));
  ASSERT_EQ(c->Routes.at(dnsname::FQDN("exit-ok.example.")).size(), 1u);
  EXPECT_EQ(c->Routes.at(dnsname::FQDN("exit-ok.example."))[0]->Addr, "10.0.0.54");
  EXPECT_TRUE(c->Routes.at(dnsname::FQDN("local.example.")).empty());

  // A resolver marked for exit-node use is the default instead of the URL.
  nm.DNS.Resolvers = veldcfg::ResolverList{R("8.8.8.8"), R("1.1.1.1", true)};
  c = Build();
  ASSERT_EQ(c->DefaultResolvers.size(), 1u);
  EXPECT_EQ(c->DefaultResolvers[0]->Addr, "1.1.1.1");

  // A WireGuard-only exit node prescribes its resolvers (copies).
  nm.DNS.Resolvers = veldcfg::ResolverList::Empty();
  prefs.ExitNodeID = veldcfg::StableNodeID("n6");
  // The extra route is passed again to show that this kind of exit node does not filter routes:
  // corp.example. and ext.example. both stay although neither resolver is marked for use with an
  // exit node.
  c = Build(&extra);
  ASSERT_EQ(c->DefaultResolvers.size(), 1u);
  EXPECT_EQ(c->DefaultResolvers[0]->Addr, "192.0.2.53");
  // Compares pointers, not contents: the configuration must hold its own resolver object and not
  // share the one inside the peer's view.
  EXPECT_NE(c->DefaultResolvers[0], peers.at(veldcfg::NodeID(6)).get()->rare->ExitNodeDNSResolvers[0]);
  EXPECT_EQ(c->Routes.at(dnsname::FQDN("corp.example.")).size(), 1u);
  EXPECT_EQ(c->Routes.at(dnsname::FQDN("ext.example.")).size(), 1u);

  // An exit node that cannot proxy DNS and no other resolver: the fallback.
  prefs.ExitNodeID = veldcfg::StableNodeID("n7");
  // Resolvers is still the empty list from the step before, which is what lets FallbackResolvers
  // through.
  c = Build();
  ASSERT_EQ(c->DefaultResolvers.size(), 1u);
  EXPECT_EQ(c->DefaultResolvers[0]->Addr, "9.9.9.9");
}

TEST(UseWithExitNodeRoutesTest, KeepsLocalRoutesAndExitResolversOnly) {
  // A nil map stays nil and does not turn into an empty one.
  EXPECT_TRUE(useWithExitNodeRoutes(dnsRoutes()).IsNil());
  dnsRoutes in = dnsRoutes::Empty();
  in["local."] = veldcfg::ResolverList::Empty();
  // The two marked resolvers keep their order, while the unmarked first one goes. "gone." then has
  // no resolver left and is dropped whole: kept with an empty list, it would read as a name
  // answered here.
  in["mixed."] = veldcfg::ResolverList{R("1.1.1.1"), R("2.2.2.2", true), R("3.3.3.3", true)};
  in["gone."] = veldcfg::ResolverList{R("4.4.4.4")};
  const dnsRoutes out = useWithExitNodeRoutes(in);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.at("local.").empty());
  ASSERT_EQ(out.at("mixed.").size(), 2u);
  EXPECT_EQ(out.at("mixed.")[0]->Addr, "2.2.2.2");
  EXPECT_EQ(out.at("mixed.")[1]->Addr, "3.3.3.3");
}

TEST(ExitDNSTest, WhichPeersCanProxyDNS) {
  const struct {
    const char* name;
    veldcfg::CapabilityVersion cap;
    bool service;
    uint16_t port;
    bool want;
  } cases[] = {
      {"version 25, no service", 25, false, 0, false},
      {"version 25, service", 25, true, 53, true},
      {"version 25, service without port", 25, true, 0, false},
      {"version 26", 26, false, 0, true},
  };
  // Below version 26 the peer must advertise "peerapi-dns-proxy" with a port other than 0; from 26
  // the service is not looked for.
  for (const auto& c : cases) {
    veldcfg::Node n;
    n.Cap = c.cap;
    veldcfg::Hostinfo hi;
    if (c.service) hi.Services.push_back(veldcfg::Service{.Proto = "peerapi-dns-proxy", .Port = c.port, .Description = {}});
    n.Hostinfo = json::NewView(std::move(hi));
    EXPECT_EQ(peerCanProxyDNS(n), c.want) << c.name;
  }
  // Hostinfo was never set here, which differs from the table's empty Hostinfo; the check has to
  // cope with both.
  veldcfg::Node no_hostinfo;
  no_hostinfo.Cap = 25;
  EXPECT_FALSE(peerCanProxyDNS(no_hostinfo));
}

TEST(ExitDNSTest, TheExitNodesURLNeedsAPeerAPIBothSidesReach) {
  netmap::NetworkMap nm;
  nm.SelfNode = json::NewView(node(1, "self.", {"fd7a:115c:a1e0::1/128"}));
  peerMap peers;
  veldcfg::Node exit = node(5, "exit.", {"100.64.0.5/32", "fd7a:115c:a1e0::5/128"});
  withPeerAPI(exit, 26);
  // Passed without a move, because exit is changed and stored again further down.
  peers[exit.ID] = json::NewView(exit);

  // No exit node chosen and a chosen one that is not among the peers give the same result, an
  // empty URL with false.
  EXPECT_EQ(exitNodeCanProxyDNS(&nm, peers, veldcfg::StableNodeID()), (std::pair<std::string, bool>{}));
  EXPECT_EQ(exitNodeCanProxyDNS(&nm, peers, veldcfg::StableNodeID("nUnknown")), (std::pair<std::string, bool>{}));
  // An IPv6-only self reaches the peer's IPv6 peer API.
  EXPECT_EQ(exitNodeCanProxyDNS(&nm, peers, veldcfg::StableNodeID("n5")),
            (std::pair<std::string, bool>{"http://[fd7a:115c:a1e0::5]:6666/dns-query", true}));
  // The base is the same URL without the "/dns-query" path, and an IPv6 address stands in brackets
  // to keep its colons apart from the port.
  EXPECT_EQ(peerAPIBase(&nm, peers.begin()->second.get()), "http://[fd7a:115c:a1e0::5]:6666");
  // Without a family in common there is no URL, and no "/dns-query" alone.
  nm.SelfNode = json::NewView(node(1, "self.", {"100.64.0.1/32"}));
  // An empty Hostinfo advertises no peer API port, so no URL can be formed although both nodes
  // have an IPv4 address. Version 26 does not make up for that.
  exit.Hostinfo = json::NewView(veldcfg::Hostinfo{});
  peers[exit.ID] = json::NewView(exit);
  EXPECT_EQ(exitNodeCanProxyDNS(&nm, peers, veldcfg::StableNodeID("n5")), (std::pair<std::string, bool>{}));

  // A null node reads as port 0 for both families. Port 0 stands for no peer API, and an address
  // that was never set gives no URL even with a good port.
  EXPECT_EQ(peerAPIPorts(nullptr), (std::pair<uint16_t, uint16_t>{0, 0}));
  EXPECT_EQ(peerAPIURL(MustParseAddr("100.64.0.5"), 0), "");
  EXPECT_EQ(peerAPIURL(Addr(), 80), "");
}

TEST(ExitDNSTest, WireGuardOnlyResolvers) {
  peerMap peers;
  veldcfg::Node wg = node(6, "wg.", {"100.64.0.6/32"});
  wg.rare.mut().IsWireGuardOnly = true;
  peers[wg.ID] = json::NewView(wg);
  // Being WireGuard-only is not enough: without resolvers of its own the node prescribes nothing,
  // and the second value is false.
  EXPECT_FALSE(wireguardExitNodeDNSResolvers(peers, veldcfg::StableNodeID("n6")).second);
  wg.rare.mut().ExitNodeDNSResolvers = veldcfg::ResolverList{R("192.0.2.53")};
  wg.rare.mut().ExitNodeDNSResolvers[0]->BootstrapResolution.push_back(MustParseAddr("192.0.2.1"));
  peers[wg.ID] = json::NewView(wg);
  auto [got, ok] = wireguardExitNodeDNSResolvers(peers, veldcfg::StableNodeID("n6"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Addr, "192.0.2.53");
  // The returned resolver carries its bootstrap addresses along, not just Addr.
  EXPECT_EQ(got[0]->BootstrapResolution.size(), 1u);
  EXPECT_FALSE(wireguardExitNodeDNSResolvers(peers, veldcfg::StableNodeID("nUnknown")).second);
  // The resolvers are still set, so this shows that the flag decides and not the presence of a
  // list.
  wg.rare.mut().IsWireGuardOnly = false;
  peers[wg.ID] = json::NewView(wg);
  EXPECT_FALSE(wireguardExitNodeDNSResolvers(peers, veldcfg::StableNodeID("n6")).second);
}

TEST(ExitDNSTest, TheFilteredSetRefusesNamesWhateverTheirCase) {
  veldcfg::DNSConfig dns;
  // An entry with a leading dot refuses names below it but not the name itself: ".Corp.Example"
  // stops a.corp.example and lets corp.example pass. Without the dot just the exact name is
  // refused, so xblocked.example passes. The empty entry refuses nothing.
  dns.ExitNodeFilteredSet = json::List<std::string>{".Corp.Example", "Exact.Example.", "blocked.example", ""};
  // Both sides lose one trailing dot: an entry with or without it refuses
  // the name with or without it.
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"a.corp.example", false},   {"A.B.CORP.EXAMPLE.", false}, {"corp.example", true},
      {"corp.example.", true},     {"exact.example.", false},    {"EXACT.example.", false},
      {"exact.example", false},    {"Blocked.Example.", false},  {"blocked.example", false},
      {"xblocked.example.", true}, {"other.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(exitNodeFilteredSetAllows(dns, c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace vd::ipnlocal
