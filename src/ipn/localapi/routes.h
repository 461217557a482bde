// The route groups of this package.
#pragma once

#include <string>

#include "ipn/localapi/localapi.h"

namespace vd::clientmetric {
class Metric;
}

namespace vd::localapi {

// Registers the core routes; called once, before the first lookup or
// registration of another group.
void registerCoreRoutes();
// The status, the notification stream and interactive login (bus_routes.cc).
void registerBusRoutes();
// One DNS question and the system's DNS settings (dns_routes.cc).
void registerDNSRoutes();
// Login profiles and forgetting the login (profile_routes.cc).
void registerProfileRoutes();
// Who is behind an address, one peer or user, and pings (queries.cc).
void registerQueryRoutes();
// "debug-derp-region": one relay region checked from this machine
// (derp_region.cc).
void registerDERPRegionRoute();
// The dial tunnel, the requests relayed to control and the front-end
// reports (control_routes.cc).
void registerControlRoutes();
// Bug reports, the log stream, task dumps, metrics, profiles and the
// system policy (diag_routes.cc).
void registerDiagRoutes();
// Debug actions and introspection (debug_routes.cc).
void registerDebugRoutes();
// The key authority's thirteen "vka/" routes (vka_routes.cc).
void registerVKARoutes();
// Counted by the diagnostics routes (made with the frame's counters).
extern clientmetric::Metric* const metricDebugMetricRequests;
extern clientmetric::Metric* const metricUserMetricRequests;
extern clientmetric::Metric* const metricBugReportRequests;
// "cert/" and "cert-status/" (cert.cc); the certificate feature's
// registration calls it.
void registerCertRoutes();
// "drive/fileserver-address" and "drive/shares" (drive_routes.cc).
void registerDriveRoutes();
// Adds one route (Register without the core group's registration).
void addRoute(std::string name, LocalAPIHandler fn);
// The body of a request, at most 10 MiB; an unreadable body reads as empty.
std::string readBody(http::Request& r);

// "serve-config" (serve_config.cc).
void serveServeConfig(Handler& h, http::ResponseWriter& w, http::Request& r);

}  // namespace vd::localapi
