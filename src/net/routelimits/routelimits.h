// Addresses that must never be reached through a peer's route.
#pragma once

#include "net/prefixtable/ipset.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::routelimits {

// True for loopback, multicast and unspecified addresses, 255.255.255.255,
// link-local unicast, IPv4-mapped IPv6, the network's own node addresses,
// and the metadata and service addresses of cloud providers. Safe from any
// thread.
bool IsDisallowed(const platform::net::Addr& a);

// Whether p holds any address that IsDisallowed refuses: a route that would
// carry such an address towards a peer. Safe from any thread.
bool OverlapsDisallowed(const platform::net::Prefix& p);

// Every address IsDisallowed refuses, as one set (made at the first call,
// read-only afterwards).
const prefixtable::IPSet& DisallowedSet();

}  // namespace vd::routelimits
