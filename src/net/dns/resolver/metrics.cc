#include "net/dns/resolver/metrics.h"

#include "health/debug.h"
#include "health/health.h"
#include "net/dns/resolver/fwdlog.h"

namespace vd::dns::resolver {

Counters& Metrics() {
  static Counters c;
  return c;
}

const Knobs& GetKnobs() {
  static const Knobs k;
  return k;
}

const health::Warnable* DNSForwarderFailing() {
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "dns-forward-failing",
      .Title = "DNS unavailable",
      .Text = health::StaticMessage(
          "Veldrosin can't reach the configured DNS servers. Internet connectivity may be affected."),
      .Severity = std::string(health::SeverityMedium),
      .DependsOn = {health::NetworkStatusWarnable()},
      .ImpactsConnectivity = true,
      .TimeToVisible = 15 * platform::Second,
  });
  return w;
}

void Register() {
  (void)Metrics();
  (void)GetKnobs();
  (void)DNSForwarderFailing();
  static const bool page = [] {
    health::RegisterDebugHandler("dnsfwd", ServeForwardLog);
    return true;
  }();
  (void)page;
}

}  // namespace vd::dns::resolver
