/*
 * Checks the home-relay choice and the history's age limit with fixed times and hand-made
 * latencies, so neither a real clock nor a network is involved. The table test stores a previous
 * report 30 s before the new one, runs the choice on the new one and compares the region picked.
 * The other tests cover a choice without an activity function and reports on both sides of the 305
 * s limit.
 */
#include "net/netcheck/history.h"

#include <gtest/gtest.h>

#include <map>

#include "net/netcheck/derpmap_test.h"

namespace vd::netcheck {
namespace {

using platform::Millisecond;
using platform::Second;
using testing::MakeMap;

const Time kT0 = Time::Date(2026, 1, 1, 12, 0, 0);

// Builds a latency table from pairs of region and milliseconds; Ms({}) stands for a report that
// measured nothing.
RegionLatency Ms(std::initializer_list<std::pair<const DERPRegionID, int>> l) {
  RegionLatency out;
  for (const auto& [id, ms] : l) out[id] = ms * Millisecond;
  return out;
}

// In the case of the best over the history, region 3 counts with min(10, 30) = 10 ms and beats
// region 2's 20 ms. In the case with score 3 the old home's 30 ms becomes 90 ms, so 25 ms is under
// the limit of 60 ms and the gain of 65 ms passes the 10 ms rule.
TEST(HomeRelay, Choice) {
  // Regions 1 to 4 relay; region 9 only answers STUN.
  const veldcfg::DERPMap base = MakeMap({{1, {{"n1"}}}, {2, {{"n2"}}}, {3, {{"n3"}}}, {4, {{"n4"}}},
                                         {9, {{"stun", "", "", "", true}}}});
  struct Case {
    const char* name;
    DERPRegionID old_home;  // the previous report's choice, 30 s earlier
    RegionLatency old_lat;  // the previous report's latencies
    RegionLatency now_lat;  // this report's latencies
    // Region -> seconds since its last frame, at this report.
    std::map<DERPRegionID, int> active_ago;
    // Empty leaves HomeParams unset, a different path from a score of 0.
    std::map<DERPRegionID, double> scores;
    DERPRegionID forced;
    DERPRegionID want;
  } cases[] = {
      {"old 30ms, new 25ms: old stays", 1, Ms({{1, 30}}), Ms({{1, 30}, {2, 25}}), {}, {}, 0, 1},
      {"old 60ms, new 38ms: new taken", 1, Ms({{1, 60}}), Ms({{1, 60}, {2, 38}}), {}, {}, 0, 2},
      {"old 60ms, new 41ms: old stays", 1, Ms({{1, 60}}), Ms({{1, 60}, {2, 41}}), {}, {}, 0, 1},
      {"old 12ms, new 1ms: new taken", 1, Ms({{1, 12}}), Ms({{1, 12}, {2, 1}}), {}, {}, 0, 2},
      {"old 14ms, new 5ms: gain below 10ms", 1, Ms({{1, 14}}), Ms({{1, 14}, {2, 5}}), {}, {}, 0, 1},
      {"old home's past latency counts in the history", 1, Ms({{1, 20}, {2, 80}}), Ms({{1, 30}, {2, 25}}), {}, {}, 0,
       1},
      {"the best over the history wins", 0, Ms({{3, 10}}), Ms({{2, 20}, {3, 30}}), {}, {}, 0, 3},
      {"old home missing, traffic 3s ago: stays", 1, Ms({{1, 30}}), Ms({{2, 50}}), {{1, 3}}, {}, 0, 1},
      {"old home missing, idle for a minute: best taken", 1, Ms({{1, 30}}), Ms({{2, 50}}), {{1, 60}}, {}, 0, 2},
      {"no latency, old home active 90s ago: old home", 1, Ms({{1, 30}}), Ms({}), {{1, 90}}, {}, 0, 1},
      {"no latency, old home active 3min ago: none", 1, Ms({{1, 30}}), Ms({}), {{1, 180}}, {}, 0, 0},
      {"STUN-only region never chosen", 0, Ms({}), Ms({{9, 1}, {2, 50}}), {}, {}, 0, 2},
      {"only a STUN-only region: none", 0, Ms({}), Ms({{9, 1}}), {}, {}, 0, 0},
      {"score 2 doubles the latency", 0, Ms({}), Ms({{2, 30}, {3, 50}}), {}, {{2, 2.0}}, 0, 3},
      {"score 0 changes nothing", 0, Ms({}), Ms({{2, 30}, {3, 50}}), {}, {{2, 0.0}}, 0, 2},
      {"negative score changes nothing", 0, Ms({}), Ms({{2, 30}, {3, 50}}), {}, {{2, -1.0}}, 0, 2},
      {"score applies to the old home's current latency", 1, Ms({{1, 30}}), Ms({{1, 30}, {2, 25}}), {},
       {{1, 3.0}}, 0, 2},
      {"forced without latency or traffic: not taken", 0, Ms({}), Ms({{2, 30}}), {}, {}, 4, 2},
      {"forced with a latency: taken", 0, Ms({}), Ms({{2, 30}, {4, 90}}), {}, {}, 4, 4},
      {"forced with traffic: taken", 0, Ms({}), Ms({{2, 30}}), {{4, 1}}, {}, 4, 4},
      {"forced region not in the map: ignored", 0, Ms({}), Ms({{2, 30}}), {{7, 1}}, {}, 7, 2},
      {"old home no longer in the map: a fresh choice", 7, Ms({{7, 5}}), Ms({{2, 30}}), {{7, 1}}, {}, 0, 2},
  };
  for (const Case& c : cases) {
    // A copy for each case, so scores set for one do not reach the next.
    veldcfg::DERPMap dm = base;
    if (!c.scores.empty()) {
      dm.HomeParams = std::make_shared<veldcfg::DERPHomeParams>();
      for (const auto& [id, s] : c.scores) dm.HomeParams->RegionScore[id] = s;
    }
    reportHistory h;
    auto prev = std::make_shared<Report>();
    prev->RegionLatency = c.old_lat;
    h.addReportAndPruneExpired(kT0, prev);
    // Set after storing, which works because the history holds the same object. The choice
    // function could not produce an old home such as 7, which the map lacks.
    prev->PreferredDERP = c.old_home;

    const Time now = kT0.Add(30 * Second);
    auto activity = [&](DERPRegionID id) {
      auto it = c.active_ago.find(id);
      // The zero time stands for a region without traffic.
      return it == c.active_ago.end() ? Time() : now.Add(-it->second * Second);
    };
    // With the start 5 s back, traffic 3 s ago counts as current, while traffic 60 s ago lies
    // before both the start and the 8 s window.
    HomeChoice choice{.dm = &dm, .forced = c.forced, .last_activity = activity, .start = now.Add(-5 * Second),
                      .now = now};
    auto rep = std::make_shared<Report>();
    rep->RegionLatency = c.now_lat;
    addReportHistoryAndSetPreferredDERP(h, choice, rep);
    EXPECT_EQ(rep->PreferredDERP, c.want) << c.name;
    EXPECT_EQ(h.last(), rep) << c.name;
    EXPECT_EQ(rep->Now, now.UTC()) << c.name;
  }
}

TEST(HomeRelay, NoActivityFunction) {
  // Without GetLastDERPActivity no region counts as active: an old home
  // missing from the report is replaced.
  const veldcfg::DERPMap dm = MakeMap({{1, {{"n1"}}}, {2, {{"n2"}}}});
  reportHistory h;
  auto prev = std::make_shared<Report>();
  prev->RegionLatency = Ms({{1, 30}});
  HomeChoice c{.dm = &dm, .forced = 0, .last_activity = nullptr, .start = kT0, .now = kT0};
  addReportHistoryAndSetPreferredDERP(h, c, prev);
  ASSERT_EQ(prev->PreferredDERP, 1);
  auto rep = std::make_shared<Report>();
  rep->RegionLatency = Ms({{2, 80}});
  c.start = c.now = kT0.Add(Second);
  // Region 2 wins with 80 ms against the old 30 ms: region 1 is not in this report, and the
  // history alone does not make it a candidate.
  addReportHistoryAndSetPreferredDERP(h, c, rep);
  EXPECT_EQ(rep->PreferredDERP, 2);
}

TEST(ReportHistory, KeepsReportsFor305Seconds) {
  reportHistory h;
  auto old = std::make_shared<Report>();
  old->RegionLatency = Ms({{3, 5}});
  h.addReportAndPruneExpired(kT0, old);
  // At 305 s the old report still counts and region 3 shows 5 ms; at 306 s it is gone and region 3
  // shows 50 ms. Each round works on a copy of h, so the first cannot prune for the second.
  for (int after : {305, 306}) {
    reportHistory copy = h;
    auto r = std::make_shared<Report>();
    r->RegionLatency = Ms({{3, 50}, {2, 30}});
    copy.addReportAndPruneExpired(kT0.Add(after * Second), r);
    EXPECT_EQ(copy.size(), after == 305 ? 2u : 1u) << after;
    EXPECT_EQ(copy.RecentRegionLatency(), after == 305 ? Ms({{2, 30}, {3, 5}}) : Ms({{2, 30}, {3, 50}})) << after;
  }
  EXPECT_EQ(reportHistory().RecentRegionLatency(), RegionLatency());
}

}  // namespace
}  // namespace vd::netcheck
