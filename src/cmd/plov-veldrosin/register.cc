#include "cmd/plov-veldrosin/register.h"

#include "control/controlclient/registration.h"
#include "control/controlhttp/controlhttp.h"
#include "derp/client.h"
#include "derp/derphttp/client.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/c2n/c2n.h"
#include "feature/exitnodehealth/exitnodehealth.h"
#include "feature/feature.h"
#include "feature/netlog/netlog.h"
#include "feature/oauthkey/oauthkey.h"
#include "feature/portmapper/portmapper.h"
#include "feature/useproxy/useproxy.h"
#include "health/health.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/store.h"
#include "net/dnscache/resolver.h"
#include "net/dns/manager.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "net/portmapper/portmapper.h"
#include "net/routecheck/routecheck.h"
#include "net/tlsdial/tlsdial.h"
#include "net/vddial/vddial.h"
#include "safesocket/safesocket.h"
#include "vdweb/varz/varz.h"
#include "vdweb/vdweb.h"
#include "version/knobs.h"
#include "wgengine/filter/filter.h"

namespace vd::sidecar_main {

void RegisterPackages() {
  // Knobs first: a malformed value stops the process before anything starts.
  envknob::RegisterKnobs();
  version::RegisterKnobs();
  feature::RegisterKnobs();
  netmon::RegisterKnobs();
  netns::Register();
  filter::RegisterKnobs();
  routecheck::RegisterKnobs();
  netcheck::RegisterKnobs();
  portmapper::RegisterKnobs();
  derphttp::RegisterKnobs();
  vdweb::RegisterKnobs();

  // The start time that the daemon socket's client counts its retries from.
  safesocket::Init();

  health::Register();
  ipn::RegisterWarnables();
  tlsdial::Register();
  controlhttp::Register();
  controlclient::Register();

  netmon::RegisterMetrics();
  ipnauth::RegisterMetrics();
  dnscache::Register();
  vddial::Register();
  routecheck::RegisterMetrics();
  netcheck::RegisterMetrics();
  portmapper::RegisterMetrics();
  derp::RegisterMetrics();
  // Features: each fills its hooks unless switched off.
  feature::portmapper::Register();
  feature::c2n::Register();
  netlog::Register();
  useproxy::Register();
  oauthkey::Register();
  feature::acme::Register();
  feature::exitnodehealth::Register();
  // The DNS path's knobs, counters, warnings and its "dnsfwd" page.
  dns::Register();
  varz::Register();
}

}  // namespace vd::sidecar_main
