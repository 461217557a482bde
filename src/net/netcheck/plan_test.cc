#include "net/netcheck/plan.h"

#include <gtest/gtest.h>

#include "net/netcheck/derpmap_test.h"
#include "platform/fmt/fmt.h"

namespace vd::netcheck {
namespace {

using platform::Millisecond;
using testing::MakeMap;

// "region-1-v4: 0s n1, 12ms n1\n..." in key order.
std::string Text(const probePlan& plan) {
  std::string s;
  for (const auto& [key, probes] : plan) {
    s += key + ":";
    for (size_t i = 0; i < probes.size(); ++i) {
      s += platform::Sprintf("%s %v %s", i ? "," : "", probes[i].delay, probes[i].node);
      EXPECT_EQ(String(probes[i].proto), key.substr(key.rfind('-') + 1)) << key;
    }
    s += "\n";
  }
  return s;
}

netmon::State Host(bool v4, bool v6) {
  netmon::State s;
  s.HaveV4 = v4;
  s.HaveV6 = v6;
  return s;
}

// Regions 1..8 with one node each ("n1".."n8"); the last report measured
// region r at r × 10 ms, over IPv4 always and over IPv6 when asked.
veldcfg::DERPMap Eight() {
  return MakeMap({{1, {{"n1"}}}, {2, {{"n2"}}}, {3, {{"n3"}}}, {4, {{"n4"}}},
                  {5, {{"n5"}}}, {6, {{"n6"}}}, {7, {{"n7"}}}, {8, {{"n8"}}}});
}
Report Last(bool with_v6, int regions = 8) {
  Report r;
  for (int id = 1; id <= regions; ++id) {
    const auto d = 10 * Millisecond * id;
    r.RegionLatency[id] = d;
    r.RegionV4Latency[id] = d;
    if (with_v6) r.RegionV6Latency[id] = d;
  }
  return r;
}

TEST(ProbePlan, Incremental) {
  const veldcfg::DERPMap eight = Eight();
  veldcfg::DERPMap avoid2 = Eight();
  avoid2.Regions[2]->Avoid = true;
  veldcfg::DERPMap none1 = MakeMap({{1, {{"n1", "none", "", "127.0.0.1"}}}, {2, {{"n2"}}}});
  struct Case {
    const char* name;
    const veldcfg::DERPMap& dm;
    netmon::State host;
    Report last;
    DERPRegionID home;
    std::string want;
  } cases[] = {
      {"no home: the three best regions", eight, Host(true, false), Last(false), 0,
       "region-1-v4: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\n"
       "region-3-v4: 0s n3\n"},
      {"dual host and history: third region one IPv4 probe", eight, Host(true, true), Last(true), 0,
       "region-1-v4: 0s n1, 12ms n1\nregion-1-v6: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\nregion-2-v6: 0s n2, 24ms n2\n"
       "region-3-v4: 0s n3\n"},
      {"home ranked seventh: four tries, 4th to 6th left out, the walk stops after it", eight, Host(true, true),
       Last(true), 7,
       "region-1-v4: 0s n1, 12ms n1\nregion-1-v6: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\nregion-2-v6: 0s n2, 24ms n2\n"
       "region-3-v4: 0s n3\n"
       "region-7-v4: 0s n7, 84ms n7, 268ms n7, 402ms n7\n"
       "region-7-v6: 0s n7, 84ms n7, 268ms n7, 402ms n7\n"},
      {"home first on an IPv4 host: delays 0, b, 2b+100ms, 3b+150ms", eight, Host(true, false), Last(false), 1,
       "region-1-v4: 0s n1, 12ms n1, 124ms n1, 186ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\n"
       "region-3-v4: 0s n3\n"},
      {"no IPv6 history: IPv6 only on the first try of the two best and home", eight, Host(true, true),
       Last(false), 5,
       "region-1-v4: 0s n1, 12ms n1\nregion-1-v6: 0s n1\n"
       "region-2-v4: 0s n2, 24ms n2\nregion-2-v6: 0s n2\n"
       "region-3-v4: 0s n3\n"
       "region-5-v4: 0s n5, 60ms n5, 220ms n5, 330ms n5\nregion-5-v6: 0s n5\n"},
      {"avoided region skipped", avoid2, Host(true, false), Last(false), 0,
       "region-1-v4: 0s n1, 12ms n1\n"
       "region-3-v4: 0s n3, 36ms n3\n"
       "region-4-v4: 0s n4\n"},
      {"avoided region planned as home", avoid2, Host(true, false), Last(false), 2,
       "region-1-v4: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2, 148ms n2, 222ms n2\n"
       "region-3-v4: 0s n3\n"},
      {"no latency for the home: b is 200ms", eight, Host(true, false), Last(false, 3), 8,
       "region-1-v4: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\n"
       "region-3-v4: 0s n3\n"
       "region-8-v4: 0s n8, 200ms n8, 500ms n8, 750ms n8\n"},
      {"IPv4 none never probed over IPv4, even with a test address", none1, Host(true, false), Last(false, 2), 0,
       "region-1-v6: 0s n1, 12ms n1\n"
       "region-2-v4: 0s n2, 24ms n2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(makeProbePlan(c.dm, c.host, &c.last, c.home)), c.want) << c.name;
  }
}

TEST(ProbePlan, Initial) {
  const veldcfg::DERPMap dm = MakeMap({
      {1, {{"a", "192.0.2.1", "none"}, {"b"}}},
      {2, {{"skipped"}}, false, true},  // NoMeasureNoHome
      {3, {}},                          // no nodes
      {4, {{"c", "not-an-address", ""}}, true},  // Avoid: still measured
      {5, {{"d", "", "2001:db8::1"}, {"e", "none", "192.0.2.9"}}},
      {6, {{"lo", "127.0.0.1", ""}}},
  });
  struct Case {
    const char* name;
    netmon::State host;
    std::string want;
  } cases[] = {
      {"dual host", Host(true, true),
       "region-1-v4: 0s a, 100ms b, 200ms a\nregion-1-v6: 100ms b\n"
       "region-4-v6: 0s c, 100ms c, 200ms c\n"
       "region-5-v4: 0s d, 200ms d\nregion-5-v6: 0s d, 200ms d\n"
       "region-6-v4: 0s lo, 100ms lo, 200ms lo\nregion-6-v6: 0s lo, 100ms lo, 200ms lo\n"},
      {"no usable address: only the loopback node", Host(false, false),
       "region-6-v4: 0s lo, 100ms lo, 200ms lo\nregion-6-v6: 0s lo, 100ms lo, 200ms lo\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(makeProbePlanInitial(dm, c.host)), c.want) << c.name;
    // Without a last report, or with one without latencies, the incremental
    // plan is the initial one.
    Report empty;
    empty.RegionV4Latency[1] = 5 * Millisecond;
    EXPECT_EQ(Text(makeProbePlan(dm, c.host, nullptr, 1)), c.want) << c.name;
    EXPECT_EQ(Text(makeProbePlan(dm, c.host, &empty, 1)), c.want) << c.name;
  }
}

TEST(ProbePlan, RegionRankingAndProtoText) {
  veldcfg::DERPMap dm = MakeMap({{1, {{"n1"}}}, {2, {{"n2"}}}, {3, {{"n3"}}, true}, {4, {{"n4"}}, false, true},
                                 {5, {{"n5"}}}, {6, {{"n6"}}}});
  Report last;
  last.RegionLatency = {{1, 30 * Millisecond}, {2, 10 * Millisecond}, {3, 5 * Millisecond}, {5, Duration()}};
  auto ids = [](const std::vector<const veldcfg::DERPRegion*>& rs) {
    std::vector<DERPRegionID> out;
    for (auto* r : rs) out.push_back(r->RegionID);
    return out;
  };
  // Measured regions by latency; a zero latency counts as none.
  EXPECT_EQ(ids(sortRegions(dm, &last, 0)), (std::vector<DERPRegionID>{2, 1, 5, 6}));
  EXPECT_EQ(ids(sortRegions(dm, &last, 3)), (std::vector<DERPRegionID>{3, 2, 1, 5, 6}));
  EXPECT_EQ(String(probeProto::probeHTTPS), "https");
  EXPECT_EQ(String(static_cast<probeProto>(7)), "?");
}

}  // namespace
}  // namespace vd::netcheck
