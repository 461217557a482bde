#include "types/dnstype/dnstype.h"

namespace vd::dnstype {

std::optional<platform::net::AddrPort> Resolver::IPPort() const {
  if (Addr.empty() || Addr[0] == 'h' || Addr[0] == 't') return std::nullopt;
  if (platform::Result<platform::net::Addr> ip = platform::net::ParseAddr(Addr); ip.ok()) {
    return platform::net::AddrPort(*ip, 53);
  }
  if (platform::Result<platform::net::AddrPort> ipp = platform::net::ParseAddrPort(Addr); ipp.ok()) return *ipp;
  return std::nullopt;
}

bool Resolver::Equal(const Resolver& o) const {
  return Addr == o.Addr && platform::json::SameElements(BootstrapResolution, o.BootstrapResolution) &&
         UseWithExitNode == o.UseWithExitNode;
}

}  // namespace vd::dnstype
