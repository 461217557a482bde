// The route groups of this package.
#pragma once

#include <string>

#include "ipn/localapi/localapi.h"

namespace vd::localapi {

// Registers the core routes; called once, before the first lookup or
// registration of another group.
void registerCoreRoutes();
// Adds one route (Register without the core group's registration).
void addRoute(std::string name, LocalAPIHandler fn);

// "serve-config" (serve_config.cc).
void serveServeConfig(Handler& h, http::ResponseWriter& w, http::Request& r);

}  // namespace vd::localapi
