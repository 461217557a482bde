// Resolver: one upstream DNS resolver, as the control plane's DNS
// configuration names it and the in-node resolver forwards to it. Shared
// read-only as ResolverView.
#pragma once

#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"

namespace vd::dnstype {

struct Resolver {
  // Where queries go: an IP address (port 53), an "ip:port", or a URL (text
  // beginning with h or t, such as a DNS-over-HTTPS address).
  std::string Addr;
  // Addresses to use for the host of a URL resolver instead of looking it up.
  platform::json::List<platform::net::Addr> BootstrapResolution;
  // The resolver stays in use while an exit node handles the node's DNS.
  bool UseWithExitNode = false;

  // The address and port when Addr is a plain address (port 53) or an
  // "ip:port"; nullopt when it is empty, a URL, or neither.
  std::optional<platform::net::AddrPort> IPPort() const;

  // Same Addr, the same bootstrap addresses in the same order (an absent
  // list equals an empty one) and the same UseWithExitNode.
  bool Equal(const Resolver& o) const;

  VD_JSON_RECORD(Resolver, (Addr, OmitEmpty), (BootstrapResolution, OmitEmpty), (UseWithExitNode, OmitEmpty))
};

using ResolverView = Resolver::View;

}  // namespace vd::dnstype
