// The router configuration of a pass and the interface classification it
// shares with the packet filter, over fixed interface lists.

#include "ipn/ipnlocal/routerconfig.h"

#include <gtest/gtest.h>

#include "net/netmon/sys.h"
#include "platform/net/prefix.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

std::vector<Prefix> P(std::initializer_list<const char*> ss) {
  std::vector<Prefix> out;
  for (const char* s : ss) out.push_back(MustParsePrefix(s));
  return out;
}

netmon::sys::OSAddr osAddr(const Prefix& p) {
  netmon::sys::OSAddr a;
  a.kind = netmon::sys::OSAddr::Kind::kIPNet;
  a.ip = p.Address().AsSlice();
  a.mask.assign(a.ip.size(), 0);
  for (int i = 0; i < p.Bits(); i++) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

netmon::Interface iface(std::string name, uint32_t flags, std::vector<uint8_t> hw,
                        std::initializer_list<const char*> prefixes) {
  auto rec = std::make_shared<netmon::sys::IfaceRecord>();
  rec->Name = std::move(name);
  rec->Flags = flags | netmon::sys::kFlagUp;
  rec->HardwareAddr = std::move(hw);
  for (const Prefix& p : P(prefixes)) rec->Addrs.push_back(osAddr(p));
  netmon::Interface i;
  i.Iface = std::move(rec);
  return i;
}

TEST(UnmapIPPrefixTest, KeepsTheLengthOfAMappedAddress) {
  const struct {
    const char* in;
    const char* want;  // empty: the invalid prefix
  } cases[] = {
      {"::ffff:10.1.0.0/16", "10.1.0.0/16"},
      {"::ffff:10.1.2.3/32", "10.1.2.3/32"},
      {"::ffff:10.1.2.0/120", ""},
      {"::ffff:10.1.2.0/33", ""},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::/48"},
  };
  for (const auto& c : cases) {
    const Prefix got = unmapIPPrefix(MustParsePrefix(c.in));
    if (*c.want == 0) {
      EXPECT_FALSE(got.IsValid()) << c.in;
    } else {
      EXPECT_EQ(got, MustParsePrefix(c.want)) << c.in;
    }
  }
  EXPECT_FALSE(unmapIPPrefix(Prefix()).IsValid());
}

TEST(InterfaceClassesTest, LoopbackAndHypervisorAdaptersAreInternal) {
  const std::vector<uint8_t> hyperv6 = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};
  const std::vector<uint8_t> hyperv8 = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03, 0x04, 0x05};
  const std::vector<uint8_t> other = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const netmon::InterfaceList ifs = {
      iface("lo", netmon::sys::kFlagLoopback, {}, {"127.0.0.1/8", "::1/128"}),
      iface("vEthernet", 0, hyperv6, {"172.20.0.1/20"}),
      iface("eth8", 0, hyperv8, {"172.30.0.1/20"}),
      iface("eth0", 0, other, {"192.168.1.10/24", "192.168.0.10/24", "203.0.113.5/32"}),
      // The node's own interface and single addresses count for neither.
      iface("veld0", 0, {}, {"100.64.0.1/10", "fd7a:115c:a1e0::1/48"}),
  };
  auto got = internalAndExternalInterfacesFrom(ifs, "windows");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->internal, P({"127.0.0.0/8", "172.20.0.0/20"}));
  // Adjacent networks merge into one prefix.
  EXPECT_EQ(got->external, P({"172.30.0.0/20", "192.168.0.0/23"}));

  // Elsewhere a hypervisor's adapter is like any other.
  auto linux_like = internalAndExternalInterfacesFrom(ifs, "linux");
  ASSERT_TRUE(linux_like.ok());
  EXPECT_EQ(linux_like->internal, P({"127.0.0.0/8"}));

  auto routes = interfaceRoutesFrom(ifs);
  ASSERT_TRUE(routes.ok());
  EXPECT_TRUE(routes->routes.Contains(MustParseAddr("192.168.1.200")));
  EXPECT_TRUE(routes->routes.Contains(MustParseAddr("127.0.0.1")));
  EXPECT_FALSE(routes->routes.Contains(MustParseAddr("203.0.113.5")));
  EXPECT_FALSE(routes->routes.Contains(MustParseAddr("100.64.0.1")));
  const std::vector<Addr> want_hosts = {MustParseAddr("127.0.0.1"), MustParseAddr("172.20.0.1"),
                                        MustParseAddr("172.30.0.1"), MustParseAddr("192.168.1.10"),
                                        MustParseAddr("192.168.0.10")};
  EXPECT_EQ(routes->hosts, want_hosts);
}

TEST(VeldDNSRootDomainsTest, TheSuffixAndEveryReverseZoneOrNothing) {
  netmap::NetworkMap nm;
  EXPECT_TRUE(veldDNSRootDomains(nm).empty());

  veldcfg::Node self;
  self.Name = "me.velvet-otter.veld.net.";
  nm.SelfNode = platform::json::NewView(std::move(self));
  const std::vector<dnsname::FQDN> got = veldDNSRootDomains(nm);
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(got[0].str(), "velvet-otter.veld.net.");
  EXPECT_EQ(got[1].str(), "0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  EXPECT_EQ(got[2].str(), "64.100.in-addr.arpa.");
  EXPECT_EQ(got[65].str(), "127.100.in-addr.arpa.");
}

// A small network: self with IPv4 and IPv6, a peer routing 10.1.0.0/16.
class RouterConfigTest : public ::testing::Test {
 protected:
  RouterConfigTest() {
    wg.Addresses = P({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
    prefs = ipn::NewPrefs();
    in.osRoutes = P({"10.1.0.0/16", "100.64.0.2/32"});
    in.interfaces = [this]() -> platform::Result<interfaceClasses> {
      if (interfaces_fail) return platform::NewError("no interfaces");
      return interfaceClasses{P({"127.0.0.0/8"}), P({"192.168.1.0/24"})};
    };
  }
  router::Config Build(const netmap::NetworkMap* nm = nullptr) {
    return buildRouterConfig(wg, prefs, nm, in, logger::Logf::FromLines([this](std::string_view l) {
                               lines.emplace_back(l);
                             }));
  }

  wgcfg::Config wg;
  ipn::Prefs prefs;
  routerInputs in;
  bool interfaces_fail = false;
  std::vector<std::string> lines;
};

TEST_F(RouterConfigTest, WithoutAnExitNodeTheRouteManagersRoutesAndTheServiceAddresses) {
  prefs.AdvertiseRoutes = platform::json::List<Prefix>(P({"::ffff:10.9.0.0/16", "192.168.5.0/24"}));
  prefs.NoSNAT = true;
  const router::Config rc = Build();
  EXPECT_EQ(rc.LocalAddrs.vec(), wg.Addresses);
  EXPECT_EQ(rc.Routes.vec(), P({"10.1.0.0/16", "100.64.0.2/32", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}));
  EXPECT_TRUE(rc.LocalRoutes.empty());
  EXPECT_EQ(rc.SubnetRoutes.vec(), P({"10.9.0.0/16", "192.168.5.0/24"}));
  EXPECT_FALSE(rc.SNATSubnetRoutes);
  EXPECT_FALSE(rc.RemoveCGNATDropRule);
  EXPECT_EQ(rc.NewMTU, 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RouterConfigTest, AnExitNodeAddsEachMissingDefaultRouteAndTheLocalNetworks) {
  const struct {
    const char* name;
    bool by_ip;
    bool lan_access;
    std::vector<Prefix> os_routes;
    std::vector<Prefix> want_routes;
    std::vector<Prefix> want_local;
  } cases[] = {
      {"lan access off", false, false, P({"10.1.0.0/16"}),
       P({"10.1.0.0/16", "0.0.0.0/0", "::/0", "192.168.1.0/24", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}),
       P({"127.0.0.0/8"})},
      {"lan access on", false, true, P({"10.1.0.0/16"}),
       P({"10.1.0.0/16", "0.0.0.0/0", "::/0", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}),
       P({"127.0.0.0/8", "192.168.1.0/24"})},
      {"chosen by address only", true, true, P({}),
       P({"0.0.0.0/0", "::/0", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}),
       P({"127.0.0.0/8", "192.168.1.0/24"})},
      {"IPv4 default already routed", false, true, P({"0.0.0.0/0"}),
       P({"0.0.0.0/0", "::/0", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}),
       P({"127.0.0.0/8", "192.168.1.0/24"})},
  };
  for (const auto& c : cases) {
    prefs = ipn::NewPrefs();
    if (c.by_ip) {
      prefs.ExitNodeIP = MustParseAddr("100.64.0.9");
    } else {
      prefs.ExitNodeID = veldcfg::StableNodeID("nExit");
    }
    prefs.ExitNodeAllowLANAccess = c.lan_access;
    in.osRoutes = c.os_routes;
    const router::Config rc = Build();
    EXPECT_EQ(rc.Routes.vec(), c.want_routes) << c.name;
    EXPECT_EQ(rc.LocalRoutes.vec(), c.want_local) << c.name;
  }
}

TEST_F(RouterConfigTest, AFailedInterfaceListLeavesTheLocalNetworksOut) {
  prefs.ExitNodeID = veldcfg::StableNodeID("nExit");
  interfaces_fail = true;
  const router::Config rc = Build();
  EXPECT_TRUE(rc.LocalRoutes.empty());
  EXPECT_EQ(rc.Routes.vec(),
            P({"10.1.0.0/16", "100.64.0.2/32", "0.0.0.0/0", "::/0", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("failed to discover interface ips: no interfaces"), std::string::npos);
}

TEST_F(RouterConfigTest, ServiceAddressesFollowTheFamiliesTheNodeHas) {
  netmap::NetworkMap nm;
  veldcfg::Node self;
  veldcfg::ServiceIPMappings services;
  services[veldcfg::ServiceName("svc:web")] =
      platform::json::List<Addr>{MustParseAddr("100.65.0.9"), MustParseAddr("fd7a:115c:a1e0::9")};
  services[veldcfg::ServiceName("svc:db")] = platform::json::List<Addr>{MustParseAddr("100.65.0.3")};
  self.CapMap[veldcfg::NodeCapability("service-host")] =
      platform::json::List<platform::json::RawMessage>{platform::json::RawMessage(platform::json::Marshal(services))};
  nm.SelfNode = platform::json::NewView(std::move(self));
  nm.AllCaps.Add("disable-linux-cgnat-drop-rule");

  wg.Addresses = P({"100.64.0.1/32"});
  const router::Config rc = Build(&nm);
  EXPECT_EQ(rc.ServiceAddrs.vec(), P({"100.65.0.3/32", "100.65.0.9/32"}));
  EXPECT_EQ(rc.Routes.vec(), P({"10.1.0.0/16", "100.64.0.2/32", "100.100.100.100/32", "100.65.0.3/32", "100.65.0.9/32"}));
  EXPECT_TRUE(rc.RemoveCGNATDropRule);
}

TEST_F(RouterConfigTest, StatefulFilteringOnlyWhenExplicitlyNotSwitchedOff) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {{"", false}, {"true", false}, {"false", true}};
  for (const auto& c : cases) {
    prefs.NoStatefulFiltering = opt::Bool(c.value);
    EXPECT_EQ(Build().StatefulFiltering, c.want) << c.value;
  }
}

}  // namespace
}  // namespace vd::ipnlocal
