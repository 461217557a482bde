/*
 * Keeps recent reports and picks each new report's home relay from them, with a bias towards the
 * old home. The choice stores the report first, so the smallest latencies it reads back include
 * the new ones. Only regions measured in the new report compete, each with its best recent
 * latency; the steps after that loop may then put back the old home or set the forced region.
 */
#include "net/netcheck/history.h"

namespace vd::netcheck {

using platform::Millisecond;
using platform::Second;

void reportHistory::addReportAndPruneExpired(Time now, std::shared_ptr<Report> r) {
  r->Now = now.UTC();
  prev_[now.UnixNano()] = r;
  last_ = std::move(r);
  const int64_t oldest = now.UnixNano() - kMaxHistoryAge.Nanoseconds();
  // lower_bound keeps a report stored exactly 305 s ago and drops anything older.
  prev_.erase(prev_.begin(), prev_.lower_bound(oldest));
}

netcheck::RegionLatency reportHistory::RecentRegionLatency() const {
  netcheck::RegionLatency out;
  for (const auto& [t, r] : prev_) {
    for (const auto& [id, d] : r->RegionLatency) out.Min(id, d);
  }
  return out;
}

namespace {

double Score(const veldcfg::DERPMap& dm, DERPRegionID id) {
  if (!dm.HomeParams) return 0;
  auto it = dm.HomeParams->RegionScore.find(id);
  return it == dm.HomeParams->RegionScore.end() ? 0 : it->second;
}

// Multiplies by the score, so 30 ms at score 2 competes as 60 ms; zero or a negative score leaves
// the latency as it is.
Duration Scaled(Duration d, double score) {
  if (score <= 0) return d;
  return Duration(static_cast<int64_t>(static_cast<double>(d.Nanoseconds()) * score));
}

const veldcfg::DERPRegion* RegionOf(const veldcfg::DERPMap& dm, DERPRegionID id) {
  auto it = dm.Regions.find(id);
  return it == dm.Regions.end() ? nullptr : it->second.get();
}

}  // namespace

void addReportHistoryAndSetPreferredDERP(reportHistory& h, const HomeChoice& c, std::shared_ptr<Report> r) {
  const veldcfg::DERPMap& dm = *c.dm;
  DERPRegionID old_home = 0;
  // Read before r is stored, because storing makes r itself the last report.
  if (h.last() && RegionOf(dm, h.last()->PreferredDERP)) old_home = h.last()->PreferredDERP;
  Report& rep = *r;
  h.addReportAndPruneExpired(c.now, r);

  netcheck::RegionLatency best_recent = h.RecentRegionLatency();
  for (auto& [id, d] : best_recent) d = Scaled(d, Score(dm, id));

  Duration old_current, best;  // A and B
  rep.PreferredDERP = 0;
  for (const auto& [id, d] : rep.RegionLatency) {
    const veldcfg::DERPRegion* reg = RegionOf(dm, id);
    if (!reg || !veldcfg::CanServeDERP(veldcfg::DERPRegionView(reg))) continue;
    if (id == old_home) old_current = Scaled(d, Score(dm, id));
    const Duration recent = best_recent[id];
    if (rep.PreferredDERP == 0 || recent < best) {
      rep.PreferredDERP = id;
      best = recent;
    }
  }

  auto activity = [&](DERPRegionID id) { return c.last_activity && id != 0 ? c.last_activity(id) : Time(); };
  auto active_now = [&](Time t) { return t.After(c.start) || t.After(c.now.Add(-8 * Second)); };
  const Time old_active = activity(old_home);
  const bool switching = old_home != 0 && rep.PreferredDERP != old_home;
  // An old home missing from this report has old_current zero, so with recent traffic any best
  // above zero fails the two-thirds test and the old home stays; with neither latency nor traffic
  // the switch goes through.
  if (switching && (old_current != Duration() || active_now(old_active))) {
    // A new home must be at most two thirds of the old one's latency and at
    // least 10 ms better.
    if (best > (old_current / 3) * 2 || old_current - best < 10 * Millisecond) rep.PreferredDERP = old_home;
  }
  if (c.forced != 0 && RegionOf(dm, c.forced)) {
    if (rep.RegionLatency.contains(c.forced) || active_now(activity(c.forced))) rep.PreferredDERP = c.forced;
  }
  if (rep.PreferredDERP == 0 && old_active.After(c.now.Add(-2 * platform::Minute))) rep.PreferredDERP = old_home;
}

}  // namespace vd::netcheck
