// The history of recent reports and the home-relay choice made from it. Pure
// logic over the times it is given; the client calls it under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "net/netcheck/report.h"
#include "veldcfg/derpmap.h"

namespace vd::netcheck {

// How long a report stays in the history.
inline constexpr Duration kMaxHistoryAge = 305 * platform::Second;

// Region -> the time of the last frame received from it (zero: none).
using LastDERPActivityFunc = std::function<Time(DERPRegionID)>;

class reportHistory {
 public:
  // Stores r under now (setting r's Now to now in UTC), makes it the last
  // report and drops the reports stored more than 305 s before now.
  void addReportAndPruneExpired(Time now, std::shared_ptr<Report> r);

  // The most recent report, or none.
  const std::shared_ptr<Report>& last() const { return last_; }
  // The smallest latency per region over the history, without scores.
  netcheck::RegionLatency RecentRegionLatency() const;
  size_t size() const { return prev_.size(); }

 private:
  // Keyed by the storing time in Unix nanoseconds.
  std::map<int64_t, std::shared_ptr<Report>> prev_;
  std::shared_ptr<Report> last_;
};

// What the home-relay choice reads besides the history.
struct HomeChoice {
  const veldcfg::DERPMap* dm = nullptr;
  // The region to prefer whenever it is measured or active, 0 = none.
  DERPRegionID forced = 0;
  // Absent: no region counts as active.
  LastDERPActivityFunc last_activity;
  // The check's start and the time the report is stored.
  Time start;
  Time now;
};

// Stores r in h and sets r's PreferredDERP: the region of lowest recent
// (score-adjusted) latency, unless the old home, the previous report's
// choice, is not clearly worse or still carries traffic; a forced region wins
// when measured or active.
void addReportHistoryAndSetPreferredDERP(reportHistory& h, const HomeChoice& c, std::shared_ptr<Report> r);

}  // namespace vd::netcheck
