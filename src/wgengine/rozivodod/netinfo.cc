// The network probe's findings: one probe per endpoint update, the address
// families it found usable, and the NetInfo the backend is told (only when
// it changed in more than relay latencies).
#include "platform/fmt/fmt.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

Result<netcheck::ReportPtr> Transport::updateNetInfo(const platform::Context& ctx) {
  // The map is copied under mu_; the probe, which takes seconds, runs
  // without it.
  std::shared_ptr<const veldcfg::DERPMap> dm;
  {
    platform::MutexLock l(mu_);
    dm = derpMap_;
  }
  if (!dm || networkDown()) return netcheck::ReportPtr(std::make_shared<const netcheck::Report>());

  netcheck::GetReportOpts opts;
  if (health_) {
    opts.GetLastDERPActivity = [h = health_](int64_t region) { return h.GetDERPRegionReceivedTime(region); };
  }
  opts.OnlyTCP443 = onlyTCP443_.load();
  auto report = netChecker_->GetReport(ctx, dm, &opts);
  if (!report.ok()) return report.error();
  const netcheck::Report& r = **report;

  lastNetCheckReport_.Store(*report);
  noV4_.store(!r.IPv4);
  noV6_.store(!r.IPv6);
  noV4Send_.store(!r.IPv4CanSend);

  auto ni = std::make_shared<veldcfg::NetInfo>();
  ni->MappingVariesByDestIP = r.MappingVariesByDestIP;
  ni->UPnP = r.UPnP;
  ni->PMP = r.PMP;
  ni->PCP = r.PCP;
  ni->HavePortMap = portMapper_ && portMapper_->HaveMapping();
  for (const auto& [region, d] : r.RegionV4Latency) ni->DERPLatency[platform::Sprintf("%d-v4", region)] = d.Seconds();
  for (const auto& [region, d] : r.RegionV6Latency) ni->DERPLatency[platform::Sprintf("%d-v6", region)] = d.Seconds();
  ni->WorkingIPv6.Set(r.IPv6);
  ni->OSHasIPv6.Set(r.OSHasIPv6);
  ni->WorkingUDP.Set(r.UDP);
  ni->WorkingICMPv4.Set(r.ICMPv4);
  ni->PreferredDERP = maybeSetNearestDERP(r, false);
  callNetInfoCallback(std::move(ni));
  return *report;
}

void Transport::callNetInfoCallback(std::shared_ptr<const veldcfg::NetInfo> ni) {
  platform::MutexLock l(mu_);
  if (netInfoLast_ && ni->BasicallyEqual(*netInfoLast_)) return;
  callNetInfoCallbackLocked(std::move(ni));
}

void Transport::callNetInfoCallbackLocked(std::shared_ptr<const veldcfg::NetInfo> ni) {
  netInfoLast_ = ni;
  if (!netInfoFunc_) return;
  dlogf("[v1] rozivodod: netInfo update: %v", ni->String());
  // The backend's callback takes its own locks: on a task, it never waits
  // for them with mu_ held.
  goTask([f = netInfoFunc_, ni = std::move(ni)] { f(ni); });
}

void Transport::setNetInfoHavePortMap() {
  platform::MutexLock l(mu_);
  if (!netInfoLast_ || netInfoLast_->HavePortMap) return;
  auto ni = std::make_shared<veldcfg::NetInfo>(*netInfoLast_);
  ni->HavePortMap = true;
  callNetInfoCallbackLocked(std::move(ni));
}

void Transport::ResetNetInfoLast() {
  platform::MutexLock l(mu_);
  netInfoLast_.reset();
}

void Transport::SetNetInfoCallback(NetInfoCallback cb) {
  if (!cb) platform::Fatal("nil NetInfoCallback");
  std::shared_ptr<const veldcfg::NetInfo> last;
  {
    platform::MutexLock l(mu_);
    netInfoFunc_ = cb;
    last = netInfoLast_;
  }
  // Called after mu_ is released, like every NetInfo callback.
  if (last) cb(last);
}

}  // namespace vd::rozivodod
