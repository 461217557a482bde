/*
 * Answers whether an address, or any address of a prefix, is refused as a route target. The rules
 * exist twice: IsDisallowed tests one address by category, and DisallowedSet holds the same ranges
 * for overlap questions. A range added to one must be added to the other, or the two answers drift
 * apart.
 */
#include "net/routelimits/routelimits.h"

#include <vector>

#include "net/ipset/ipset.h"
#include "net/prefixtable/ipset.h"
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

// The same categories as IsDisallowed tests, as prefixes.
const prefixtable::IPSet& DisallowedSet() {
  static const prefixtable::IPSet set = [] {
    prefixtable::IPSetBuilder b;
    for (const char* p : {"127.0.0.0/8", "::1/128", "224.0.0.0/4", "ff00::/8", "0.0.0.0/32", "::/128",
                          "255.255.255.255/32", "169.254.0.0/16", "fe80::/10", "::ffff:0:0/96",
                          "169.254.169.254/32", "fe80::a9fe:a9fe/128", "fd00:ec2::/48", "fd20:ce::/48",
                          "169.254.42.42/32", "fd00:42::/48", "fd00:a9fe:a9fe::/48", "fd00:c1::/48",
                          "100.100.100.200/32"}) {
      b.AddPrefix(MustParsePrefix(p));
    }
    b.AddPrefix(vdaddr::CGNATRange());
    b.RemovePrefix(vdaddr::ChromeOSVMRange());
    b.AddPrefix(vdaddr::VeldrosinULARange());
    auto built = b.Build();
    // A set that cannot be built ends the program rather than leaving routes unchecked.
    if (!built.ok()) platform::Fatal("routelimits: " + built.error().Message());
    return *std::move(built);
  }();
  return set;
}

bool OverlapsDisallowed(const platform::net::Prefix& p) { return DisallowedSet().OverlapsPrefix(p); }

}  // namespace vd::routelimits
