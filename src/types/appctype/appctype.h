// The records of app connectors: the route changes a connector reports and
// its learned routes as they are stored and reported, and the node
// capability that configures connectors (a list of veldcfg's
// AppConnectorAttr).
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
