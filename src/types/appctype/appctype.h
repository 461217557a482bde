// The records of app connectors: the entries of the node capability that
// configures them, the route changes a connector reports, and its learned
// routes as they are stored and reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::appctype {

namespace json = platform::json;

// The node capability that carries a list of AppConnectorAttr.
inline constexpr std::string_view AppConnectorsAttrName = "veldrosin.net/app-connectors";

// One entry of the capability: which domains and fixed routes a set of
// connectors serves.
struct AppConnectorAttr {
  std::string Name;                          // a label
  json::List<std::string> Domains;           // served domains; "*.example.com" is a wildcard
  json::List<platform::net::Prefix> Routes;  // fixed routes
  json::List<std::string> Connectors;        // tags of the connectors, or "*" for all
  std::string Mode;                          // "" or "subnet" select the entry
  VD_JSON_RECORD(AppConnectorAttr, (Name, "name", OmitEmpty), (Domains, "domains", OmitEmpty),
                 (Routes, "routes", OmitEmpty), (Connectors, "connectors", OmitEmpty), (Mode, "mode", OmitEmpty))
};

// A connector's change of routes.
struct RouteUpdate {
  std::vector<platform::net::Prefix> Advertise;
  std::vector<platform::net::Prefix> Unadvertise;
};

// What a connector knows: the routes the configuration gave, each domain's
// learned addresses, and the wildcard suffixes. Each member is left out of
// JSON when empty.
struct RouteInfo {
  json::List<platform::net::Prefix> Control;
  json::Map<std::string, json::List<platform::net::Addr>> Domains;
  json::List<std::string> Wildcards;
  VD_JSON_RECORD(RouteInfo, (Control, OmitEmpty), (Domains, OmitEmpty), (Wildcards, OmitEmpty))
};

}  // namespace vd::appctype
