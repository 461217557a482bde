/*
 * Turns the address texts of packet-filter rules into prefixes or a capability name, and checks
 * whole rules by running each source and destination text through that same parser. The check
 * stops at the first error and throws the parsed addresses away.
 */
#include "veldcfg/filter.h"

#include <algorithm>

#include "net/prefixtable/ipset.h"
#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"

namespace vd::veldcfg {

platform::Result<FilterAddrs> ParseFilterAddrs(std::string_view s) {
  using platform::net::Addr;
  using platform::net::Prefix;
  FilterAddrs out;
  // Starts as an empty list, not an absent one, so a "cap:" text gives an empty list.
  out.prefixes = json::List<Prefix>::Empty();
  if (s == "*") {
    out.prefixes.push_back(platform::net::MustParsePrefix("0.0.0.0/0"));
    out.prefixes.push_back(platform::net::MustParsePrefix("::/0"));
    return out;
  }
  if (s.starts_with("cap:")) {
    out.cap = std::string(s.substr(4));
    return out;
  }
  if (s.find('/') != std::string_view::npos) {
    platform::Result<Prefix> p = platform::net::ParsePrefix(s);
    if (!p.ok()) return p.error();
    if (p->Masked() != *p) return platform::Errorf("%v contains non-network bits set", *p);
    out.prefixes.push_back(*p);
    return out;
  }
  // With two or more dashes the text falls through to the address parser and gets its error.
  if (std::count(s.begin(), s.end(), '-') == 1) {
    platform::Result<prefixtable::IPRange> r = prefixtable::ParseIPRange(s);
    if (!r.ok()) return r.error();
    out.prefixes = json::List<Prefix>(r->Prefixes());
    return out;
  }
  platform::Result<Addr> a = platform::net::ParseAddr(s);
  if (!a.ok()) return platform::Errorf("invalid IP address %q", s);
  // The full bit length, 32 or 128, makes a prefix that covers just this address.
  out.prefixes.push_back(*a->PrefixOf(a->BitLen()));
  return out;
}

platform::Error CheckFilterRule(const FilterRule& r) {
  if (!r.SrcBits.empty()) {
    return platform::NewError("unexpected SrcBits; control plane should not send this to this client version");
  }
  // A capability is allowed as a source, so only parse errors count here.
  for (const std::string& src : r.SrcIPs) {
    auto a = ParseFilterAddrs(src);
    if (!a.ok()) return a.error();
  }
  for (const NetPortRange& d : r.DstPorts) {
    // Tests presence, not value: a Bits of 0 is refused too.
    if (d.Bits) return platform::NewError("unexpected DstBits; control plane should not send this to this client version");
    auto a = ParseFilterAddrs(d.IP);
    if (!a.ok()) return a.error();
    if (!a->cap.empty()) return platform::Errorf("unexpected capability %q in DstPorts", a->cap);
  }
  return platform::Error();
}

}  // namespace vd::veldcfg
