// Addresses that must never be reached through a peer's route.
#pragma once

#include "platform/net/addr.h"

namespace vd::routelimits {

// True for loopback, multicast and unspecified addresses, 255.255.255.255,
// link-local unicast, IPv4-mapped IPv6, the network's own node addresses,
// and the metadata and service addresses of cloud providers. Safe from any
// thread.
bool IsDisallowed(const platform::net::Addr& a);

}  // namespace vd::routelimits
