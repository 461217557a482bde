#include "net/routelimits/routelimits.h"

#include <vector>

#include "net/ipset/ipset.h"
#include "net/vdaddr/vdaddr.h"

namespace vd::routelimits {

namespace {

using platform::net::Addr;
using platform::net::MustParsePrefix;

const ipset::ContainsIPFunc& CloudAddresses() {
  static const ipset::ContainsIPFunc f = ipset::NewContainsIPFunc(std::vector{
      MustParsePrefix("169.254.169.254/32"),  // instance metadata
      MustParsePrefix("fe80::a9fe:a9fe/128"),
      MustParsePrefix("fd00:ec2::/48"),
      MustParsePrefix("fd20:ce::/48"),
      MustParsePrefix("169.254.42.42/32"),
      MustParsePrefix("fd00:42::/48"),
      MustParsePrefix("fd00:a9fe:a9fe::/48"),
      MustParsePrefix("fd00:c1::/48"),
      MustParsePrefix("100.100.100.200/32"),
  });
  return f;
}

const Addr& Broadcast() {
  static const Addr a = Addr::From4({255, 255, 255, 255});
  return a;
}

}  // namespace

bool IsDisallowed(const Addr& a) {
  if (a.IsLoopback() || a.IsMulticast() || a.IsUnspecified()) return true;
  if (a == Broadcast()) return true;
  if (a.IsLinkLocalUnicast()) return true;
  if (a.Is4In6()) return true;
  if (vdaddr::IsVeldrosinIP(a)) return true;
  return CloudAddresses()(a);
}

}  // namespace vd::routelimits
