// The node's DNS configuration from the network map: the names the
// in-node resolver answers itself (VeldDNS names of the nodes, the map's
// extra records), the routes of name suffixes to upstream resolvers, the
// default resolvers and search domains, shaped by the chosen exit node.
// Pure functions; the node view runs them under its lock.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ipn/ipnlocal/exitdns.h"
#include "ipn/prefs.h"
#include "net/dns/config.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

// Suffix to resolvers, as the extension host's ExtraDNSRoutes hook gives.
using dnsRoutes = platform::json::Map<std::string, veldcfg::ResolverList>;

// The addresses answered for a node: IPv6 only when self_v6_only; else
// every IPv4 address, and IPv6 ones when the node has no IPv4 address or
// the network asks for AAAA records ("velddns-aaaa").
std::vector<platform::net::Addr> veldDNSAddrs(const std::vector<platform::net::Prefix>& addrs, bool self_v6_only,
                                              bool want_aaaa);
// The self node has IPv6 addresses and no IPv4 one.
bool selfIsIPv6Only(const netmap::NetworkMap& nm);
// Keeps local-answer routes, and of the others only the resolvers used
// with an exit node; a route left without any is dropped.
dnsRoutes useWithExitNodeRoutes(const dnsRoutes& routes);

// The configuration for nm with the view's peers; none without a map.
std::shared_ptr<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const peerMap& peers,
                                                const ipn::Prefs& prefs, bool key_expired, std::string_view goos,
                                                const dnsRoutes* extra_routes, const logger::Logf& logf);

}  // namespace vd::ipnlocal
