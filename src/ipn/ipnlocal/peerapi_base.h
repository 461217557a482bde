// Where a peer's peer API answers: the ports it advertises in its host
// record and the base URL this node reaches it at.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/net/addr.h"
#include "types/netmap/netmap.h"
#include "veldcfg/node.h"

namespace vd::ipnlocal {

// The peer API ports a node advertises ("peerapi4", "peerapi6" services of
// its host record); 0 where it advertises none.
std::pair<uint16_t, uint16_t> peerAPIPorts(const veldcfg::NodeView& peer);

// "http://" and the address with its port (IPv6 in brackets).
std::string peerAPIURL(const platform::net::Addr& ip, uint16_t port);

// The base URL of peer's peer API as seen from the self node of nm: over
// IPv4 when both sides have it, else over IPv6; empty when the map, the peer
// or its host record is missing or no family fits.
std::string peerAPIBase(const netmap::NetworkMap* nm, const veldcfg::NodeView& peer);

}  // namespace vd::ipnlocal
