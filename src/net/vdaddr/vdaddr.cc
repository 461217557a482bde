/*
 * Defines the fixed address ranges of the network and answers questions about addresses and routes
 * against them. The ranges are parsed once, on first use, and handed out as copies. MapVia and
 * UnmapVia are a pair: one packs a site ID and an IPv4 prefix into the via range, the other takes
 * the IPv4 address back out. The remaining functions test, filter or order lists of prefixes.
 */
#include "net/vdaddr/vdaddr.h"

#include <algorithm>

namespace vd::vdaddr {
namespace {

using platform::net::MustParsePrefix;

// High 64 bits of the via range: fd7a:115c:a1e0:0b1a.
constexpr uint64_t kViaHigh = 0xfd7a115ca1e00b1aull;

Addr From128(uint64_t hi, uint64_t lo) {
  std::array<uint8_t, 16> b;
  // The most significant byte goes first: i = 0 shifts by 56, so a high half of 0xfd7a115c...
  // starts with 0xfd.
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return Addr::From16(b);
}

}  // namespace

Prefix CGNATRange() {
  static const Prefix p = MustParsePrefix("100.64.0.0/10");
  return p;
}
Prefix ChromeOSVMRange() {
  static const Prefix p = MustParsePrefix("100.115.92.0/23");
  return p;
}
Prefix VeldrosinULARange() {
  static const Prefix p = MustParsePrefix("fd7a:115c:a1e0::/48");
  return p;
}
Addr VeldrosinServiceIP() { return Addr::From4({100, 100, 100, 100}); }
Addr VeldrosinServiceIPv6() {
  static const Addr a = MustParsePrefix("fd7a:115c:a1e0::53/128").Address();
  return a;
}
Prefix VeldrosinViaRange() {
  static const Prefix p = MustParsePrefix("fd7a:115c:a1e0:b1a::/64");
  return p;
}
Prefix Veldrosin4To6Range() {
  static const Prefix p = MustParsePrefix("fd7a:115c:a1e0:ab12:4843:cd96:6200::/104");
  return p;
}
Prefix AllIPv4() {
  static const Prefix p = MustParsePrefix("0.0.0.0/0");
  return p;
}
Prefix AllIPv6() {
  static const Prefix p = MustParsePrefix("::/0");
  return p;
}
const std::vector<Prefix>& ExitRoutes() {
  static const std::vector<Prefix> routes = {AllIPv4(), AllIPv6()};
  return routes;
}

bool IsVeldrosinIP(const Addr& ip) {
  const Addr a = ip.Unmap();
  if (a.Is4()) return IsVeldrosinIPv4(a);
  return VeldrosinULARange().Contains(a);
}

bool IsVeldrosinIPv4(const Addr& ip) { return CGNATRange().Contains(ip) && !ChromeOSVMRange().Contains(ip); }

std::optional<Addr> Veldrosin6to4(const Addr& ip) {
  if (!ip.Is6() || !Veldrosin4To6Range().Contains(ip)) return std::nullopt;
  const std::array<uint8_t, 16> b = ip.As16();
  // The /104 leaves 24 free bits, which become the last three bytes: an address ending in
  // 6258:1234 gives 100.88.18.52.
  return Addr::From4({100, b[13], b[14], b[15]});
}

bool IsViaPrefix(const Prefix& p) { return VeldrosinViaRange().Contains(p.Address()); }

Addr UnmapVia(const Addr& ip) {
  if (!VeldrosinViaRange().Contains(ip)) return ip;
  const std::array<uint8_t, 16> b = ip.As16();
  // The site ID in bytes 8 to 11 is dropped.
  return Addr::From4({b[12], b[13], b[14], b[15]});
}

platform::Result<Prefix> MapVia(uint32_t site_id, const Prefix& v4) {
  if (!v4.Address().Is4()) return platform::NewError("want IPv4 CIDR with a site ID");
  const std::array<uint8_t, 4> b = v4.Address().As4();
  // Each byte is widened before the shift; as an int, a first byte of 128 or more would reach the
  // sign bit and could spoil the site ID above.
  const uint64_t ip4 = uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | b[3];
  return platform::net::PrefixFrom(From128(kViaHigh, uint64_t{site_id} << 32 | ip4), v4.Bits() + 96);
}

bool IsExitRoute(const Prefix& p) { return p.Bits() == 0; }

bool ContainsExitRoutes(std::span<const Prefix> prefixes) {
  bool v4 = false, v6 = false;
  for (const Prefix& p : prefixes) {
    v4 = v4 || p == AllIPv4();
    v6 = v6 || p == AllIPv6();
  }
  return v4 && v6;
}

bool ContainsExitRoute(std::span<const Prefix> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.Bits() == 0; });
}

std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> prefixes) {
  if (!ContainsExitRoute(prefixes)) return prefixes;
  std::vector<Prefix> out;
  out.reserve(prefixes.size());
  for (const Prefix& p : prefixes) {
    if (p.Bits() > 0) out.push_back(p);
  }
  return out;
}

void SortPrefixes(std::span<Prefix> prefixes) {
  std::sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Address().BitLen() != b.Address().BitLen()) return a.Address().BitLen() < b.Address().BitLen();
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Address() < b.Address();
  });
}

// Input order decides which address wins in each family. A family without a match yields a default
// Addr, so callers must test IsValid.
std::pair<Addr, Addr> FirstVeldrosinAddrs(std::span<const Prefix> prefixes) {
  Addr v4, v6;
  for (const Prefix& p : prefixes) {
    const Addr& a = p.Address();
    if (!IsVeldrosinIP(a)) continue;
    if (a.Is4() && !v4.IsValid()) v4 = a;
    if (a.Is6() && !v6.IsValid()) v6 = a;
    if (v4.IsValid() && v6.IsValid()) break;
  }
  return {v4, v6};
}

bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& ip) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(ip); });
}

std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes,
                                       const std::function<bool(const Prefix&)>& keep) {
  std::vector<Prefix> out;
  for (const Prefix& p : prefixes) {
    if (keep(p)) out.push_back(p);
  }
  return out;
}

}  // namespace vd::vdaddr
