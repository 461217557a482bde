// The router configuration of a reconfiguration pass, and the helpers that
// classify the machine's own interface addresses (shared with the packet
// filter's local networks) and list the zones the in-node resolver answers
// itself. Pure functions over their inputs: the interface list and the
// route manager's routes are handed in, so that tests give fixed ones.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "ipn/prefs.h"
#include "net/netmon/interfaces.h"
#include "net/prefixtable/ipset.h"
#include "platform/error/error.h"
#include "platform/net/prefix.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/config.h"

namespace vd::ipnlocal {

using platform::net::Addr;
using platform::net::Prefix;

// The operating system the data plane is configured for.
inline constexpr std::string_view kDataPlaneGOOS = "windows";

// p with its address unmapped and its length kept; the invalid prefix when
// the length does not fit the unmapped address (a former mapped address
// with 33 to 128 bits) or the address is invalid.
Prefix unmapIPPrefix(const Prefix& p);

// The machine's networks outside the veldnet: internal ones (loopback, and
// on "windows" the hypervisor's virtual adapters) and the others, each
// merged as an address set. Node addresses and single-address prefixes are
// skipped.
struct interfaceClasses {
  std::vector<Prefix> internal;
  std::vector<Prefix> external;
};
platform::Result<interfaceClasses> internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs,
                                                                     std::string_view goos);
platform::Result<interfaceClasses> internalAndExternalInterfaces();

// The machine's networks as one set, and its own addresses on them (walk
// order, duplicates kept); node addresses and single-address prefixes are
// skipped.
struct interfaceRouteSet {
  prefixtable::IPSet routes;
  std::vector<Addr> hosts;
};
platform::Result<interfaceRouteSet> interfaceRoutesFrom(const netmon::InterfaceList& ifs);
platform::Result<interfaceRouteSet> interfaceRoutes();

// The zones the in-node resolver answers itself when the network's DNS is
// proxied: the VeldDNS suffix, the node IPv6 range's reverse zone and the
// 64 reverse zones of 100.64.0.0/10. None without a suffix.
std::vector<dnsname::FQDN> veldDNSRootDomains(const netmap::NetworkMap& nm);

// What a router configuration is built from besides preferences and map.
struct routerInputs {
  // The route manager's operating-system routes, sorted.
  std::vector<Prefix> osRoutes;
  // Classifies the machine's interfaces; asked only with an exit node.
  std::function<platform::Result<interfaceClasses>()> interfaces = internalAndExternalInterfaces;
  // The extension host's extra routes.
  std::vector<Prefix> extraRoutes;
};

// The router configuration for wg, prefs and the network map (null: none).
router::Config buildRouterConfig(const wgcfg::Config& wg, const ipn::Prefs& prefs, const netmap::NetworkMap* nm,
                                 const routerInputs& in, const logger::Logf& logf);

}  // namespace vd::ipnlocal
