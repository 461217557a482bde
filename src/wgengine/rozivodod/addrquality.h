// addrQuality: one path to a peer with what is known of it, and betterAddr,
// the fixed rule by which one path replaces another as a peer's best path.
#pragma once

#include <string>

#include "platform/time/time.h"
#include "types/key/disco.h"
#include "wgengine/rozivodod/epaddr.h"

namespace vd::rozivodod {

// The largest IP packet, in bytes on the wire, a path is known to carry.
using WireMTU = int;

struct addrQuality {
  epAddr addr;
  // The peer-relay server's disco key on a relay path; zero otherwise.
  key::DiscoPublic relayServerDisco;
  platform::Duration latency;
  WireMTU wireMTU = 0;

  // "path@latency+mtu".
  std::string String() const;
};

// Whether a is a better path than b. A direct path beats a peer-relay path
// whatever the latencies; otherwise latency points (how much faster, in
// percent) plus bonuses for loopback (50), link-local (30), private (20)
// and IPv6 (10) decide, and a must win by more than 1 point to replace an
// otherwise equal path. The same path is better only with a larger MTU.
bool betterAddr(const addrQuality& a, const addrQuality& b);

}  // namespace vd::rozivodod
