// The packet filter's inputs: local and logged networks, the shrunk
// default route, the refusal of rules that admit unsigned nodes.

#include "ipn/ipnlocal/filterbuild.h"

#include <gtest/gtest.h>

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
namespace json = platform::json;

// One source and the given destinations, each open on all ports. The destination list starts from
// an explicit empty list, so a rule without destinations is a case of its own that the tests can
// pass in.
filtertype::Match rule(const char* src, std::initializer_list<const char*> dsts) {
  filtertype::Match m;
  m.Srcs.push_back(MustParsePrefix(src));
  m.Dsts = json::List<filtertype::NetPortRange>::Empty();
  for (const char* d : dsts) m.Dsts.push_back(filtertype::NetPortRange{MustParsePrefix(d), filtertype::kAllPorts});
  return m;
}

TEST(ShrinkDefaultRouteTest, TheMachinesNetworksAndPrivateRangesAreNotTheNodes) {
  prefixtable::IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("192.168.1.0/24"));
  b.AddPrefix(MustParsePrefix("203.0.113.0/24"));
  auto ifroutes = b.Build();
  ASSERT_TRUE(ifroutes.ok());
  auto got = shrinkDefaultRoute(MustParsePrefix("0.0.0.0/0"), *ifroutes,
                                {MustParseAddr("192.168.1.10"), MustParseAddr("203.0.113.5")});
  ASSERT_TRUE(got.ok());
  const struct {
    const char* ip;
    bool local;
  } cases[] = {{"8.8.8.8", true},     {"203.0.113.5", true},  {"203.0.113.6", false},
               {"192.168.1.10", false}, {"10.0.0.1", false}, {"100.64.0.1", false},
               {"224.0.0.1", false},  {"169.254.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(got->Contains(MustParseAddr(c.ip)), c.local) << c.ip;
}

TEST(UnsignedNodeRuleTest, ARuleWithDestinationsOverAnUnsignedPeerIsRefused) {
  peerMap peers;
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(5);
  n.UnsignedPeerAPIOnly = true;
  n.AllowedIPs.push_back(MustParsePrefix("100.64.0.5/32"));
  peers[n.ID] = json::NewView(n);
  const struct {
    const char* name;
    std::vector<filtertype::Match> rules;
    bool refused;
  } cases[] = {
      {"source covers the peer", {rule("100.64.0.0/10", {"100.64.0.1/32"})}, true},
      {"no destinations", {rule("100.64.0.0/10", {})}, false},
      {"another source", {rule("100.64.0.6/32", {"100.64.0.1/32"})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(packetFilterPermitsUnlockedNodes(peers, c.rules), c.refused) << c.name;
  // Without unsigned peers nothing is refused.
  n.UnsignedPeerAPIOnly = false;
  // The entry is replaced by a view made after the flag was cleared, so the result does not depend
  // on whether the earlier view follows changes to n.
  peers[n.ID] = json::NewView(n);
  EXPECT_FALSE(packetFilterPermitsUnlockedNodes(peers, {rule("100.64.0.0/10", {"100.64.0.1/32"})}));
}

// A self node with one address per family, default preferences and one rule. Tests change these
// members before calling Compute, which reads them afresh on each call.
class FilterInputsTest : public ::testing::Test {
 protected:
  FilterInputsTest() {
    veldcfg::Node self;
    self.Addresses.push_back(MustParsePrefix("100.64.0.1/32"));
    self.Addresses.push_back(MustParsePrefix("fd7a:115c:a1e0::1/128"));
    nm.SelfNode = json::NewView(std::move(self));
    prefs = ipn::NewPrefs();
  }
  filterBuild Compute(const ipn::Prefs* p, const netmap::NetworkMap* m, bool permits_unlocked = false) {
    // Stands in for the machine's interfaces: one network and the machine's address on it, or an
    // error when ifroutes_fail is set.
    auto ifroutes = [this]() -> platform::Result<interfaceRouteSet> {
      if (ifroutes_fail) return platform::NewError("no interfaces");
      prefixtable::IPSetBuilder b;
      b.AddPrefix(MustParsePrefix("192.168.1.0/24"));
      return interfaceRouteSet{*b.Build(), {MustParseAddr("192.168.1.10")}};
    };
    return computeFilterInputs(p, m, rules, permits_unlocked, ifroutes,
                               logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); }));
  }

  netmap::NetworkMap nm;
  ipn::Prefs prefs;
  std::vector<filtertype::Match> rules = {rule("100.64.0.2/32", {"100.64.0.1/32"})};
  bool ifroutes_fail = false;
  // Log lines pile up over all Compute calls of a test, so a test that counts them has to do so
  // after a single call.
  std::vector<std::string> lines;
};

TEST_F(FilterInputsTest, AddressesRoutesAndShieldsUp) {
  prefs.AdvertiseRoutes = json::List<Prefix>{MustParsePrefix("10.1.0.0/16"), MustParsePrefix("0.0.0.0/0")};
  const filterBuild fb = Compute(&prefs, &nm);
  EXPECT_TRUE(fb.in.HaveNetmap);
  EXPECT_FALSE(fb.in.ShieldsUp);
  EXPECT_FALSE(fb.rejected);
  EXPECT_EQ(fb.in.FilterMatch.size(), 1u);
  EXPECT_EQ(fb.in.Addrs.size(), 2u);
  const struct {
    const char* ip;
    bool local, logged;
  } cases[] = {
      {"100.64.0.1", true, true},      {"fd7a:115c:a1e0::1", true, true}, {"10.1.2.3", true, true},
      {"8.8.8.8", true, false},        {"192.168.1.20", false, false},   {"100.115.92.1", false, false},
      {"100.64.0.2", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb.in.LocalNets.Contains(MustParseAddr(c.ip)), c.local) << c.ip;
    EXPECT_EQ(fb.in.LogNets.Contains(MustParseAddr(c.ip)), c.logged) << c.ip;
  }

  // Without preferences: shields up. Refused rules leave none.
  EXPECT_TRUE(Compute(nullptr, &nm).in.ShieldsUp);
  const filterBuild refused = Compute(&prefs, &nm, true);
  EXPECT_TRUE(refused.rejected);
  EXPECT_TRUE(refused.in.FilterMatch.empty());
}

TEST_F(FilterInputsTest, FailuresOnlyDropTheirContribution) {
  prefs.AdvertiseRoutes = json::List<Prefix>{MustParsePrefix("0.0.0.0/0")};
  prefs.AppConnector.Advertise = true;
  veldcfg::Node self = nm.SelfNode.get()->Clone();
  // A capability value that does not parse makes the hosted-service step fail, while the node's
  // own addresses must still get in.
  self.CapMap["service-host"] = json::List<json::RawMessage>{json::RawMessage("not json")};
  nm.SelfNode = json::NewView(std::move(self));
  ifroutes_fail = true;
  const filterBuild fb = Compute(&prefs, &nm);
  // Both failures are logged, services before interface routes, and neither ends the computation.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("addServiceIPs: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "getting local interface routes: no interfaces");
  // Without the interface routes the default route cannot be shrunk, so it contributes nothing
  // rather than everything.
  EXPECT_FALSE(fb.in.LocalNets.Contains(MustParseAddr("8.8.8.8")));
  EXPECT_TRUE(fb.in.LocalNets.Contains(MustParseAddr("100.64.0.1")));
  // An advertising app connector makes the unspecified addresses local.
  EXPECT_TRUE(fb.in.LocalNets.Contains(MustParseAddr("0.0.0.0")));
  EXPECT_TRUE(fb.in.LocalNets.Contains(MustParseAddr("::")));
}

TEST_F(FilterInputsTest, EqualInputsFromDistinctMaps) {
  // A copy at another address with the same contents: equality has to come from the values, or
  // each new map would force a rebuild of the filter.
  netmap::NetworkMap other = nm;
  const filterBuild a = Compute(&prefs, &nm);
  std::vector<filtertype::Match> same = {rule("100.64.0.2/32", {"100.64.0.1/32"})};
  rules = same;
  const filterBuild b = Compute(&prefs, &other);
  EXPECT_TRUE(a.in.Equal(b.in));
  rules = {rule("100.64.0.3/32", {"100.64.0.1/32"})};
  EXPECT_FALSE(a.in.Equal(Compute(&prefs, &other).in));
  EXPECT_FALSE(a.in.Equal(Compute(&prefs, nullptr).in));
}

}  // namespace
}  // namespace vd::ipnlocal
