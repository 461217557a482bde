// Exit-node suggestions with fixed pickers: which candidates each strategy
// considers, how regions, distances and priorities narrow them, and what
// the steering strategy logs.

#include "ipn/ipnlocal/suggest.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::Millisecond;

// The defaults describe a peer that passes the candidate filter. The tests fill the fields by
// position, so their order matters.
struct Cand {
  int64_t id;
  veldcfg::DERPRegionID home = 0;
  std::optional<veldcfg::Location> loc = std::nullopt;
  bool cap = true;
  bool exit_routes = true;
};

// Builds the peer from its number: id 17 becomes stable ID "n17" and name
// "exit17.example.veld.net.", which the logs shorten to "exit17".
veldcfg::NodeView MakeCand(const Cand& c) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(c.id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", c.id));
  n.Name = platform::Sprintf("exit%d.example.veld.net.", c.id);
  n.HomeDERP = c.home;
  n.Online = true;
  // The remainder keeps the last octet of the address between 0 and 249 for any non-negative id.
  n.AllowedIPs.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.1.%d/32", c.id % 250)));
  if (c.exit_routes) {
    for (const auto& p : vdaddr::ExitRoutes()) n.AllowedIPs.push_back(p);
  }
  if (c.cap) n.CapMap["suggest-exit-node"] = {};
  veldcfg::Hostinfo hi;
  if (c.loc) hi.late.mut().Location = std::make_shared<veldcfg::Location>(*c.loc);
  n.Hostinfo = json::NewView(std::move(hi));
  return json::NewView(std::move(n));
}

veldcfg::Location At(double lat, double lon, int priority = 0) {
  veldcfg::Location l;
  l.Latitude = lat;
  l.Longitude = lon;
  l.Priority = priority;
  return l;
}

// Kilometres east of (0, 0) along the equator, in degrees of longitude.
double EastKm(double km) { return km * 1000 / (std::numbers::pi * 6'371'000 / 180); }

// Holds an input that is ready for the relay strategy; each test changes only what it is about.
// The input points at nm and the pickers capture this, so both refer to the fixture itself.
class SuggestTest : public ::testing::Test {
 protected:
  SuggestTest() {
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("nSelf");
    nm.SelfNode = json::NewView(std::move(self));
    auto dm = std::make_shared<veldcfg::DERPMap>();
    for (int64_t r : {1, 2, 3}) {
      auto region = std::make_shared<veldcfg::DERPRegion>();
      region->RegionID = r;
      dm->Regions[r] = region;  // all at (0, 0)
    }
    nm.DERPMap = dm;
    in.nm = &nm;
    in.preferredDERP = 1;
    in.logf = log.Logf();
    // Fixed pickers: the last region, and the first node (or the previous
    // one), each remembering what it was offered.
    in.pickRegion = [this](const std::vector<veldcfg::DERPRegionID>& regions) {
      offeredRegions = regions;
      return regions.back();
    };
    in.pickNode = [this](const std::vector<veldcfg::NodeView>& nodes, const veldcfg::StableNodeID& prev) {
      offeredNodes.clear();
      for (const auto& n : nodes) offeredNodes.push_back(n.ID().v);
      for (const auto& n : nodes) {
        if (n.StableID() == prev) return n;
      }
      return nodes.front();
    };
  }
  void Peers(const std::vector<Cand>& cands) {
    in.peers.clear();
    for (const Cand& c : cands) in.peers.push_back(MakeCand(c));
  }
  // Returns the stable ID, which is empty when there was no candidate. An error fails the test and
  // gives "<error>", so tests that expect one call the strategies directly.
  std::string Suggest() {
    auto res = suggestExitNode(in);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    return res.ok() ? res->ID.v : "<error>";
  }

  netmap::NetworkMap nm;
  SuggestInput in;
  LogCapture log;
  // These change only when a picker runs. An empty list after a clear therefore shows that the
  // picker was not asked, and a test that relies on this must clear them between calls.
  std::vector<veldcfg::DERPRegionID> offeredRegions;
  std::vector<int64_t> offeredNodes;
};

TEST_F(SuggestTest, TheRegionOfLowerLatencyWinsAndWithoutLatenciesTheRegionPickerDecides) {
  Peers({{10, 2}, {11, 3}});
  // Region 3 is faster, so its node n11 wins without the region picker being consulted.
  in.latencies = {{2, 50 * Millisecond}, {3, 20 * Millisecond}};
  EXPECT_EQ(Suggest(), "n11");
  EXPECT_TRUE(offeredRegions.empty());
  in.latencies = {{2, 10 * Millisecond}, {3, 20 * Millisecond}};
  EXPECT_EQ(Suggest(), "n10");

  in.latencies.clear();
  EXPECT_EQ(Suggest(), "n11");
  // With no latencies the picker is offered both regions in ascending order and takes the last, 3,
  // which is the home of n11.
  EXPECT_EQ(offeredRegions, (std::vector<veldcfg::DERPRegionID>{2, 3}));
  // A zero latency counts as none.
  offeredRegions.clear();
  // Region 2 has a zero latency and region 3 has none, so whichever compares as best gives no
  // result and the picker has to decide.
  in.latencies = {{2, platform::Duration()}};
  EXPECT_EQ(Suggest(), "n11");
  EXPECT_FALSE(offeredRegions.empty());
}

TEST_F(SuggestTest, ThePreviousSuggestionStaysWhileItIsACandidate) {
  Peers({{10, 2}, {11, 2}, {12, 2}});
  // The real random picker replaces the fixed one. Twenty calls in a row would hardly all give n12
  // by chance if prev were ignored.
  in.pickNode = randomNode;
  in.prev = veldcfg::StableNodeID("n12");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Suggest(), "n12");
  // Gone: some other candidate.
  in.prev = veldcfg::StableNodeID("n99");
  const std::string other = Suggest();
  EXPECT_TRUE(other == "n10" || other == "n11" || other == "n12") << other;
}

// Looks at the list offered to the node picker rather than at the final choice, so it sees the
// narrowing itself. In the last case n10 is measured before n11 shows its home region and n12 is
// skipped after it; neither is offered.
TEST_F(SuggestTest, DistanceAndPriorityNarrowCandidatesWithoutHomeRegions) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    std::vector<int64_t> offered;
  } cases[] = {
      {"50 km farther stays, 140 km farther does not",
       {{10, 0, At(0, EastKm(100))}, {11, 0, At(0, EastKm(150))}, {12, 0, At(0, EastKm(240))}},
       {10, 11}},
      {"priorities 0, 5, 5", {{10, 0, At(0, 1, 0)}, {11, 0, At(0, 1, 5)}, {12, 0, At(0, 1, 5)}}, {11, 12}},
      {"no location anywhere: every candidate", {{10}, {11}}, {10, 11}},
      {"a home region beats every location", {{10, 0, At(0, 0)}, {11, 3}, {12, 0, At(0, 0)}}, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers(c.cands);
    // Cleared for each case, so that a case in which the picker did not run could not pass on the
    // previous case's list.
    offeredNodes.clear();
    Suggest();
    EXPECT_EQ(offeredNodes, c.offered);
  }
}

// The first two cases put the unfit peer first, so that a filter which let it through would make
// the fixed picker choose n10 instead of n11.
TEST_F(SuggestTest, OnlyReachableAllowedPeersWithTheCapabilityAndBothExitRoutesAreCandidates) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    std::string want;
  } cases[] = {
      {"without the capability", {{10, 2, {}, false}, {11, 2}}, "n11"},
      {"without the exit routes", {{10, 2, {}, true, false}, {11, 2}}, "n11"},
      {"no candidate: an empty suggestion", {{10, 2, {}, false}, {11, 2, {}, true, false}}, ""},
      {"a single candidate is taken as it is", {{10, 2}}, "n10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers(c.cands);
    EXPECT_EQ(Suggest(), c.want);
  }
  Peers({{10, 2}, {11, 2}, {12, 2}});
  in.allowed = std::set<veldcfg::StableNodeID>{veldcfg::StableNodeID("n12")};
  EXPECT_EQ(Suggest(), "n12");
  // The restriction to n12 must go before the reachability check, or no peer would pass both
  // filters.
  in.allowed.reset();
  in.reachable = [](const veldcfg::NodeView& n) { return n.ID().v == 11; };
  EXPECT_EQ(Suggest(), "n11");
}

TEST_F(SuggestTest, Refusals) {
  // Two peers are needed: a single candidate would be returned before the preferred region is
  // looked up in the map.
  Peers({{10, 2}, {11, 2}});
  in.preferredDERP = 0;
  EXPECT_EQ(suggestExitNode(in).error(), ErrNoPreferredDERP);
  in.preferredDERP = 9;  // not in the relay map
  EXPECT_EQ(suggestExitNode(in).error(), ErrNoPreferredDERP);
  EXPECT_TRUE(log.Has("netmap: suggested exit node: no preferred DERP, try again later"));
  in.nm = nullptr;
  // Called directly, because suggestExitNode without a map takes the relay strategy and would give
  // the other error.
  EXPECT_EQ(suggestExitNodeUsingTrafficSteering(in).error(), ErrNoNetMap);
}

TEST_F(SuggestTest, TrafficSteeringTakesTheHighestScoreAndLogsTenScores) {
  nm.AllCaps.Add("traffic-steering");
  std::vector<Cand> cands;
  // Twelve candidates, of which only 17 has priority 90 instead of 10. Ten are logged and the
  // remaining two appear as "... +2".
  for (int64_t id = 10; id < 22; ++id) cands.push_back({id, 2, At(0, 0, id == 17 ? 90 : 10)});
  Peers(cands);
  in.preferredDERP = 0;  // not needed by this strategy
  EXPECT_EQ(Suggest(), "n17");
  ASSERT_EQ(log.Count("netmap: traffic steering: exit node scores: "), 1);
  std::string line;
  for (const auto& l : log.Lines()) {
    if (l.find("exit node scores") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find("scores: 90:exit17, 10:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("... +2")) << line;
  int entries = 0;
  // Each logged entry has the form score:label, so counting ":exit" counts the entries.
  for (size_t at = line.find(":exit"); at != std::string::npos; at = line.find(":exit", at + 1)) ++entries;
  EXPECT_EQ(entries, 10);
  EXPECT_TRUE(log.Has("netmap: suggested exit node: exit17 (n17)"));
}

TEST(LongLatDistanceTest, KnownDistances) {
  EXPECT_EQ(longLatDistance(12.5, -3, 12.5, -3), 0);
  // Opposite points on the equator lie half the circumference apart.
  EXPECT_NEAR(longLatDistance(0, 0, 0, 180), std::numbers::pi * 6'371'000, 1e-6);
  EXPECT_NEAR(longLatDistance(0, 0, 0, EastKm(50)), 50'000, 1e-6);
}

}  // namespace
}  // namespace vd::ipnlocal
