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
  static const health::Warnable* w = [] {
    auto* w = new health::Warnable();  // lives for the rest of the process
    w->Code = "dns-forward-failing";
    w->Title = "DNS unavailable";
    w->Text = health::StaticMessage(
        "Veldrosin can't reach the configured DNS servers. Internet connectivity may be affected.");
    w->Severity = std::string(health::SeverityMedium);
    w->DependsOn = {health::NetworkStatusWarnable()};
    w->ImpactsConnectivity = true;
    w->TimeToVisible = 15 * platform::Second;
    return health::Register(w);
  }();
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
