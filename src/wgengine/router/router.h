// The router configuration the backend hands to the engine with each
// reconfiguration: the node's own addresses, the prefixes reached through
// the network and those that stay local, and the settings of the (here
// inactive) operating-system router. A plain value. Router is what applies
// it; this node always runs with the one that changes nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/error/error.h"
#include "platform/net/prefix.h"
#include "types/logger/logger.h"
#include "types/preftype/preftype.h"

namespace vd::router {

struct Config {
  platform::json::List<platform::net::Prefix> LocalAddrs;
  // Prefixes reached through the network.
  platform::json::List<platform::net::Prefix> Routes;
  // Prefixes that stay local although inside Routes.
  platform::json::List<platform::net::Prefix> LocalRoutes;
  int NewMTU = 0;
  platform::json::List<platform::net::Prefix> SubnetRoutes;
  platform::json::List<platform::net::Prefix> ServiceAddrs;
  bool SNATSubnetRoutes = false;
  bool StatefulFiltering = false;
  preftype::NetfilterMode NetfilterMode = preftype::NetfilterMode::NetfilterOff;
  std::string NetfilterKind;
  bool RemoveCGNATDropRule = false;

  // Deep equality of every member; an absent list and an empty one differ.
  bool Equal(const Config& o) const { return *this == o; }

  VD_JSON_RECORD(Config, (LocalAddrs), (Routes), (LocalRoutes), (NewMTU), (SubnetRoutes), (ServiceAddrs),
                 (SNATSubnetRoutes), (StatefulFiltering), (NetfilterMode), (NetfilterKind), (RemoveCGNATDropRule))
};

// Two absent configurations are equal, one absent one is not.
inline bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

// Applies router configurations to the operating system.
class Router {
 public:
  virtual ~Router() = default;
  virtual platform::Error Close() = 0;
  // None clears every setting.
  virtual platform::Error Set(const Config* cfg) = 0;
  virtual platform::Error Up() = 0;
};

// The router that changes nothing: each call logs that it is not
// implemented and succeeds.
std::shared_ptr<Router> NewFake(logger::Logf logf);

}  // namespace vd::router
