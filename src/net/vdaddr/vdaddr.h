// The address ranges that belong to the network itself, and the predicates
// and small prefix-list helpers that tell its own addresses from others.
//
// Node addresses are IPv4 in 100.64.0.0/10 (without 100.115.92.0/23) and
// IPv6 in fd7a:115c:a1e0::/48. Via addresses (4via6) map an IPv4 subnet
// behind a numbered site into IPv6: the high 64 bits of
// fd7a:115c:a1e0:b1a::/64, a 32-bit site ID, then the 32-bit IPv4 address;
// a via prefix is the IPv4 prefix's length plus 96.
//
// The range values are parsed once on first use (safe from any thread) and
// then shared; every function is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::vdaddr {

using platform::net::Addr;
using platform::net::Prefix;

// 100.64.0.0/10: the IPv4 range of node addresses.
Prefix CGNATRange();
// 100.115.92.0/23: excluded from node addresses.
Prefix ChromeOSVMRange();
// fd7a:115c:a1e0::/48: the IPv6 range of node addresses.
Prefix VeldrosinULARange();
// 100.100.100.100: the node-local service address (in-node DNS and others).
Addr VeldrosinServiceIP();
// fd7a:115c:a1e0::53.
Addr VeldrosinServiceIPv6();
// fd7a:115c:a1e0:b1a::/64: the via range.
Prefix VeldrosinViaRange();
// fd7a:115c:a1e0:ab12:4843:cd96:6200::/104: IPv6 addresses whose low 24
// bits, after a first byte of 100, form an IPv4 node address.
Prefix Veldrosin4To6Range();
// 0.0.0.0/0 and ::/0, the pair an exit node advertises.
Prefix AllIPv4();
Prefix AllIPv6();
const std::vector<Prefix>& ExitRoutes();

// A node address: IPv4-mapped IPv6 is unmapped first; IPv4 must satisfy
// IsVeldrosinIPv4, anything else must lie in VeldrosinULARange.
bool IsVeldrosinIP(const Addr& ip);
// In CGNATRange and not in ChromeOSVMRange. Does not unmap.
bool IsVeldrosinIPv4(const Addr& ip);
// For an IPv6 address in Veldrosin4To6Range, 100.a.b.c from its last three
// bytes; nullopt for any other address.
std::optional<Addr> Veldrosin6to4(const Addr& ip);

// Whether the prefix's address lies in the via range (its length is not
// examined).
bool IsViaPrefix(const Prefix& p);
// For an address in the via range, the IPv4 address of its low 32 bits;
// any other address unchanged.
Addr UnmapVia(const Addr& ip);
// The via prefix of an IPv4 prefix behind site_id; fails with "want IPv4
// CIDR with a site ID" for a prefix that is not IPv4.
platform::Result<Prefix> MapVia(uint32_t site_id, const Prefix& v4);

// Whether the prefix has length 0.
bool IsExitRoute(const Prefix& p);
// Whether the list holds both 0.0.0.0/0 and ::/0.
bool ContainsExitRoutes(std::span<const Prefix> prefixes);
// Whether any prefix has length 0.
bool ContainsExitRoute(std::span<const Prefix> prefixes);
// The list itself (moved back, the same storage) when it holds no exit
// route; otherwise a new list of the prefixes of length at least 1, in
// order (invalid prefixes are dropped too).
std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> prefixes);

// Sorts by family (invalid, IPv4, IPv6), then length (shorter first), then
// address.
void SortPrefixes(std::span<Prefix> prefixes);

// The first IPv4 and the first IPv6 address among the prefixes' addresses
// that IsVeldrosinIP accepts (either may be the zero Addr); stops reading
// once it has both.
std::pair<Addr, Addr> FirstVeldrosinAddrs(std::span<const Prefix> prefixes);

// Whether any prefix contains ip.
bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& ip);
// A new list of the prefixes for which keep holds, in order.
std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes,
                                       const std::function<bool(const Prefix&)>& keep);

inline bool PrefixIs4(const Prefix& p) { return p.Address().Is4(); }
inline bool PrefixIs6(const Prefix& p) { return p.Address().Is6(); }

}  // namespace vd::vdaddr
