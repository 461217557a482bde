#include "net/routecheck/routecheck.h"

#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::routecheck {

namespace {

const envknob::KnobGetter<opt::Bool>& ForceKnob() {
  static const auto k = envknob::RegisterOptBool("VD_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK");
  return k;
}

}  // namespace

// The debug knob and the counters belong to the reachability probe; only
// the force knob is read here, and the counters stay at zero.
void RegisterKnobs() {
  (void)envknob::RegisterBool("VD_DEBUG_ROUTECHECK");
  (void)ForceKnob();
}

void RegisterMetrics() {
  for (const char* name : {"routecheck_ping", "routecheck_ping_error", "routecheck_ping_reachable",
                           "routecheck_ping_timeout", "routecheck_probe", "routecheck_report",
                           "routecheck_needs_refresh", "routecheck_refresh"}) {
    (void)clientmetric::NewCounter(name);
  }
}

bool IsEnabled(const veldcfg::Node* self) {
  if (auto [v, set] = ForceKnob()().Get(); set) return v;
  return self && self->CapMap.contains(veldcfg::NodeCapability("client-side-reachability")) &&
         self->CapMap.contains(veldcfg::NodeCapability("client-side-reachability-routecheck"));
}

}  // namespace vd::routecheck
