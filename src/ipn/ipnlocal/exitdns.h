// Peer API addresses and the exit node's DNS: whether the chosen exit node
// answers DNS over HTTPS on its peer API and under which URL, which
// resolvers a WireGuard-only exit node prescribes, and which names this
// node's DNS proxy refuses to answer for its peers. Pure functions over
// data the caller passes in under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/addr.h"
#include "types/netmap/netmap.h"
#include "util/flatmap/flat_map.h"
#include "veldcfg/dns.h"
#include "veldcfg/node.h"

namespace vd::ipnlocal {

// The peers by ID, in one sorted vector (util/flatmap).
using peerMap = flatmap::flatMap<veldcfg::NodeID, veldcfg::NodeView>;

// The peer API ports a node advertises ("peerapi4", "peerapi6" services;
// the last of each kind wins); 0 for a missing one.
std::pair<uint16_t, uint16_t> peerAPIPorts(const veldcfg::Node* n);
// "http://ip:port" (IPv6 in brackets); empty for port 0 or an invalid ip.
std::string peerAPIURL(const platform::net::Addr& ip, uint16_t port);
// A peer's peer API base URL over the family both sides have, IPv4 first;
// empty when there is none.
std::string peerAPIBase(const netmap::NetworkMap* nm, const veldcfg::Node* peer);

// A peer new enough, or advertising "peerapi-dns-proxy", answers DNS.
bool peerCanProxyDNS(const veldcfg::Node& peer);
// The exit node's DNS-over-HTTPS URL; not found for an unknown exit node,
// one that cannot proxy DNS, or one whose peer API cannot be reached.
std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm, const peerMap& peers,
                                                 const veldcfg::StableNodeID& exit_node_id);
// Copies of a WireGuard-only exit node's resolvers; not found without any.
std::pair<veldcfg::ResolverList, bool> wireguardExitNodeDNSResolvers(const peerMap& peers,
                                                                     const veldcfg::StableNodeID& exit_node_id);
// Whether the filtered set lets this node's DNS proxy answer name: ".d"
// refuses every name below d, another entry that exact name; letter case
// counts in neither.
bool exitNodeFilteredSetAllows(const veldcfg::DNSConfig& dns, std::string_view name);

}  // namespace vd::ipnlocal
