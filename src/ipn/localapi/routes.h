// The route groups of this package.
#pragma once

#include <string>

#include "ipn/localapi/localapi.h"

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
// The key authority's thirteen "vka/" routes (vka_routes.cc).
void registerVKARoutes();
// Adds one route (Register without the core group's registration).
void addRoute(std::string name, LocalAPIHandler fn);

// "serve-config" (serve_config.cc).
void serveServeConfig(Handler& h, http::ResponseWriter& w, http::Request& r);

}  // namespace vd::localapi
