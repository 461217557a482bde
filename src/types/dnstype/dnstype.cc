#include "types/dnstype/dnstype.h"

#include <algorithm>

namespace vd::dnstype {

std::optional<platform::net::AddrPort> Resolver::IPPort() const {
  if (Addr.empty() || Addr[0] == 'h' || Addr[0] == 't') return std::nullopt;
  // With one colon it is an IPv4 address and its port, never a bare address
  // (an IPv6 one has two colons at least): the bare parse, which would fail
  // and build its error, is skipped on the forwarder's usual path.
  if (std::count(Addr.begin(), Addr.end(), ':') != 1) {
    if (platform::Result<platform::net::Addr> ip = platform::net::ParseAddr(Addr); ip.ok()) {
      return platform::net::AddrPort(*ip, 53);
    }
  }
  if (platform::Result<platform::net::AddrPort> ipp = platform::net::ParseAddrPort(Addr); ipp.ok()) return *ipp;
  return std::nullopt;
}

bool Resolver::Equal(const Resolver& o) const {
  return Addr == o.Addr && platform::json::SameElements(BootstrapResolution, o.BootstrapResolution) &&
         UseWithExitNode == o.UseWithExitNode;
}

}  // namespace vd::dnstype
