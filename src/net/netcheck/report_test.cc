#include "net/netcheck/report.h"

#include <gtest/gtest.h>

#include "net/netcheck/builder.h"
#include "net/netcheck/derpmap_test.h"

namespace vd::netcheck {
namespace {

using platform::Millisecond;
using platform::net::MustParseAddrPort;
using testing::MakeMap;

TEST(RegionLatency, Compare) {
  RegionLatency l = {{1, 20 * Millisecond}, {2, 10 * Millisecond}, {3, 10 * Millisecond}};
  struct Case {
    DERPRegionID a, b;
    int want;
  } cases[] = {
      {2, 1, -1}, {1, 2, 1},   // smaller latency first
      {2, 3, -1}, {3, 2, 1},   // equal latency: lower ID first
      {1, 9, -1}, {9, 1, 1},   // a latency before none
      {8, 9, -1}, {9, 8, 1},   // neither: by ID
      {2, 2, 0},  {9, 9, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(l.Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Report, GlobalAddrsAndClone) {
  Report r;
  r.GlobalV4 = MustParseAddrPort("203.0.113.1:1000");
  r.GlobalV4Counters = {{MustParseAddrPort("203.0.113.1:1000"), 1},
                        {MustParseAddrPort("203.0.113.1:2000"), 1},
                        {MustParseAddrPort("203.0.113.1:3000"), 2}};
  r.GlobalV6Counters = {{MustParseAddrPort("[2001:db8::1]:5"), 2}};
  auto [v4, v6] = r.GetGlobalAddrs();
  // The main address first, then those seen more than once; one seen once
  // is left out.
  EXPECT_EQ(v4, (std::vector<AddrPort>{MustParseAddrPort("203.0.113.1:1000"), MustParseAddrPort("203.0.113.1:3000")}));
  EXPECT_EQ(v6, (std::vector<AddrPort>{MustParseAddrPort("[2001:db8::1]:5")}));

  EXPECT_FALSE(r.AnyPortMappingChecked());
  r.PMP.Set(false);
  EXPECT_TRUE(r.AnyPortMappingChecked());

  r.RegionLatency[1] = Millisecond;
  auto c = Clone(std::make_shared<const Report>(r));
  c->RegionLatency[1] = 2 * Millisecond;
  c->GlobalV4Counters.clear();
  EXPECT_EQ(r.RegionLatency[1], Millisecond);
  EXPECT_EQ(r.GlobalV4Counters.size(), 3u);
  EXPECT_EQ(Clone(nullptr), nullptr);
}

TEST(Report, Summary) {
  const veldcfg::DERPMap dm = MakeMap({{1, {{"n1"}}}, {2, {{"n2"}}}, {3, {{"n3"}}}});
  Report full;
  full.UDP = full.IPv4 = full.IPv6 = true;
  full.MappingVariesByDestIP.Set(false);
  full.UPnP.Set(false);
  full.PMP.Set(true);
  full.GlobalV4 = MustParseAddrPort("203.0.113.1:41641");
  full.GlobalV6 = MustParseAddrPort("[2001:db8::1]:41641");
  full.PreferredDERP = 2;
  full.RegionV4Latency = {{1, platform::Duration(23'400'000)}, {2, platform::Duration(1'234'400'000)}};
  full.RegionV6Latency = {{2, 5 * Millisecond}};
  Report none;
  none.OSHasIPv6 = true;
  none.CaptivePortal.Set(false);
  Report odd;
  odd.UDP = true;
  odd.IPv4 = true;
  odd.PCP = opt::Bool("maybe");
  struct Case {
    const Report& r;
    DERPRegionID forced;
    const char* want;
  } cases[] = {
      {full, 0,
       "udp=true v6=true mapvarydest=false portmap=M_ v4a=203.0.113.1:41641 v6a=[2001:db8::1]:41641 derp=2 "
       "derpdist=1v4:23ms,2v4:1.234s,2v6:5ms"},
      {none, 3, "udp=false v4=false icmpv4=false v6=false v6os=true mapvarydest= portmap=? captiveportal=false "
                "force=3 derp=0"},
      {odd, 0, "udp=true v6=false v6os=false mapvarydest= portmap=__x derp=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReportSummary(c.r, dm, c.forced), c.want);
}

TEST(ReportBuilder, AnswersAndStopTimers) {
  const auto v4a = MustParseAddrPort("203.0.113.1:1000");
  const auto v4b = MustParseAddrPort("203.0.113.1:1001");
  const auto v6 = MustParseAddrPort("[2001:db8::7]:1000");
  for (bool incremental : {true, false}) {
    reportBuilder b(incremental, 3);
    EXPECT_EQ(b.addNodeLatency(1, v4a, 20 * Millisecond), std::nullopt);
    EXPECT_EQ(b.report().MappingVariesByDestIP.str(), "");
    EXPECT_EQ(b.addNodeLatency(2, v4a, 35 * Millisecond), std::nullopt);
    EXPECT_EQ(b.report().MappingVariesByDestIP.str(), "false");
    // The third region: stop after the largest latency (twice in a full check).
    EXPECT_EQ(b.addNodeLatency(3, v4b, 80 * Millisecond), incremental ? 80 * Millisecond : 160 * Millisecond);
    EXPECT_EQ(b.report().MappingVariesByDestIP.str(), "true");
    // Another answer while the count stays at three starts another timer.
    EXPECT_EQ(b.addNodeLatency(1, v4a, 10 * Millisecond), incremental ? 80 * Millisecond : 160 * Millisecond);
    EXPECT_EQ(b.report().MappingVariesByDestIP.str(), "true");  // never turned back
    EXPECT_EQ(b.addNodeLatency(2, v6, 5 * Millisecond), incremental ? 80 * Millisecond : 160 * Millisecond);

    const Report& r = b.report();
    EXPECT_TRUE(r.UDP && r.IPv4 && r.IPv6 && r.IPv4CanSend && r.IPv6CanSend);
    EXPECT_EQ(r.GlobalV4, v4a);
    EXPECT_EQ(r.GlobalV6, v6);
    EXPECT_EQ(r.GlobalV4Counters, (std::map<AddrPort, int>{{v4a, 3}, {v4b, 1}}));
    EXPECT_EQ(r.GlobalV6Counters, (std::map<AddrPort, int>{{v6, 1}}));
    EXPECT_EQ(r.RegionLatency, (RegionLatency{{1, 10 * Millisecond}, {2, 5 * Millisecond}, {3, 80 * Millisecond}}));
    EXPECT_EQ(r.RegionV4Latency, (RegionLatency{{1, 10 * Millisecond}, {2, 35 * Millisecond}, {3, 80 * Millisecond}}));
    EXPECT_EQ(r.RegionV6Latency, (RegionLatency{{2, 5 * Millisecond}}));
  }
}

TEST(ReportBuilder, ProbeWouldHelp) {
  reportBuilder b(true, 3);
  const probe p4{Duration(), "n", probeProto::probeIPv4};
  const probe p6{Duration(), "n", probeProto::probeIPv6};
  EXPECT_TRUE(b.probeWouldHelp(p4, 1));  // no latency for the region
  (void)b.addNodeLatency(1, MustParseAddrPort("203.0.113.1:1"), Millisecond);
  EXPECT_TRUE(b.probeWouldHelp(p4, 1));   // the mapping is not known yet
  EXPECT_TRUE(b.probeWouldHelp(p6, 1));   // no IPv6 latency anywhere
  (void)b.addNodeLatency(2, MustParseAddrPort("203.0.113.1:1"), Millisecond);
  EXPECT_FALSE(b.probeWouldHelp(p4, 1));
  (void)b.addNodeLatency(3, MustParseAddrPort("[2001:db8::1]:1"), Millisecond);
  EXPECT_FALSE(b.probeWouldHelp(p6, 1));
  EXPECT_TRUE(b.probeWouldHelp(p6, 4));
}

TEST(NodeAddr, ForProbes) {
  using testing::NodeSpec;
  auto node = [](NodeSpec s) {
    veldcfg::DERPMap dm = MakeMap({{1, {s}}});
    return *dm.Regions[1]->Nodes[0];
  };
  const auto v4 = probeProto::probeIPv4;
  const auto v6 = probeProto::probeIPv6;
  struct Case {
    const char* name;
    veldcfg::DERPNode n;
    int port;
    probeProto proto;
    const char* want;  // "" for none, "lookup" when the host name must be resolved
  } cases[] = {
      {"port 0 is 3478", node({"a", "192.0.2.1"}), 0, v4, "192.0.2.1:3478"},
      {"given port", node({"a", "192.0.2.1"}), 3479, v4, "192.0.2.1:3479"},
      {"negative port", node({"a", "192.0.2.1"}), -1, v4, ""},
      {"port too large", node({"a", "192.0.2.1"}), 65536, v4, ""},
      {"IPv6 literal", node({"a", "", "2001:db8::1"}), 0, v6, "[2001:db8::1]:3478"},
      {"test address wins", node({"a", "192.0.2.1", "", "127.0.0.1"}), 5, v4, "127.0.0.1:5"},
      {"IPv4 test address for an IPv6 probe", node({"a", "", "", "127.0.0.1"}), 0, v6, ""},
      {"bad test address", node({"a", "192.0.2.1", "", "bogus"}), 0, v4, ""},
      {"none", node({"a", "none"}), 0, v4, ""},
      {"IPv6 text for IPv4", node({"a", "2001:db8::1"}), 0, v4, ""},
      {"empty text: resolve", node({"a"}), 0, v4, "lookup"},
      {"HTTPS is no STUN family", node({"a", "192.0.2.1"}), 0, probeProto::probeHTTPS, ""},
  };
  for (const Case& c : cases) {
    nodeAddr a = nodeAddrPortLiteral(c.n, c.port, c.proto);
    const std::string got = a.needs_lookup ? "lookup" : a.addr.IsValid() ? a.addr.String() : "";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vd::netcheck
