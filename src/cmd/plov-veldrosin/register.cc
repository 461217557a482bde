#include "cmd/plov-veldrosin/register.h"

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "health/health.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/store.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/monitor.h"
#include "net/routecheck/routecheck.h"
#include "vdweb/varz/varz.h"
#include "version/knobs.h"
#include "wgengine/filter/filter.h"

namespace vd::sidecar_main {

void RegisterPackages() {
  // Knobs first: a malformed value stops the process before anything starts.
  envknob::RegisterKnobs();
  version::RegisterKnobs();
  feature::RegisterKnobs();
  netmon::RegisterKnobs();
  filter::RegisterKnobs();
  routecheck::RegisterKnobs();
  netcheck::RegisterKnobs();

  health::Register();
  ipn::RegisterWarnables();

  netmon::RegisterMetrics();
  ipnauth::RegisterMetrics();
  routecheck::RegisterMetrics();
  netcheck::RegisterMetrics();
  varz::Register();
}

}  // namespace vd::sidecar_main
