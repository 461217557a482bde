#include "veldcfg/filter.h"

#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"

namespace vd::veldcfg {

namespace {

using platform::net::Addr;
using platform::net::Prefix;
using U128 = unsigned __int128;

// The address as a number within its family's bit space.
U128 AddrValue(const Addr& a) {
  if (a.Is4()) return a.Lo() & 0xffffffffu;
  return (static_cast<U128>(a.Hi()) << 64) | a.Lo();
}

Addr AddrFromValue(U128 v, bool v4) {
  if (v4) {
    uint32_t x = static_cast<uint32_t>(v);
    return Addr::From4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return Addr::From16(b);
}

// The fewest prefixes that cover [from, to] exactly (same family, from <= to).
void RangePrefixes(const Addr& from, const Addr& to, json::List<Prefix>& out) {
  const bool v4 = from.Is4();
  const int bitlen = from.BitLen();
  U128 start = AddrValue(from);
  const U128 end = AddrValue(to);
  while (true) {
    // The largest aligned block at start that stays within end.
    int host_bits = 0;
    while (host_bits < bitlen) {
      if (host_bits + 1 == 128) {
        if (start == 0 && end == ~static_cast<U128>(0)) ++host_bits;
        break;
      }
      const U128 size = static_cast<U128>(1) << (host_bits + 1);
      if ((start & (size - 1)) != 0 || start + size - 1 > end) break;
      ++host_bits;
    }
    platform::Result<Prefix> p = AddrFromValue(start, v4).PrefixOf(bitlen - host_bits);
    out.push_back(*p);
    const U128 last = host_bits == 128 ? ~static_cast<U128>(0) : start + ((static_cast<U128>(1) << host_bits) - 1);
    if (last >= end) return;
    start = last + 1;
  }
}

}  // namespace

platform::Result<FilterAddrs> ParseFilterAddrs(std::string_view s, bool is_dst) {
  FilterAddrs out;
  out.prefixes = json::List<Prefix>::Empty();
  if (s == "*") {
    out.prefixes.push_back(platform::net::MustParsePrefix("0.0.0.0/0"));
    out.prefixes.push_back(platform::net::MustParsePrefix("::/0"));
    return out;
  }
  if (s.starts_with("cap:")) {
    if (is_dst) return platform::Errorf("unexpected capability %q in DstPorts", s);
    out.cap = std::string(s.substr(4));
    return out;
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    platform::Result<Addr> from = platform::net::ParseAddr(s.substr(0, dash));
    platform::Result<Addr> to = platform::net::ParseAddr(s.substr(dash + 1));
    if (!from.ok() || !to.ok() || from->Is4() != to->Is4() || !from->Zone().empty() || !to->Zone().empty() ||
        *to < *from) {
      return platform::Errorf("invalid IP range %q", s);
    }
    RangePrefixes(*from, *to, out.prefixes);
    return out;
  }
  if (s.find('/') != std::string_view::npos) {
    platform::Result<Prefix> p = platform::net::ParsePrefix(s);
    if (!p.ok()) return p.error();
    if (p->Masked() != *p) return platform::Errorf("%v contains non-network bits set", *p);
    out.prefixes.push_back(*p);
    return out;
  }
  platform::Result<Addr> a = platform::net::ParseAddr(s);
  if (!a.ok()) return platform::Errorf("invalid IP address %q", s);
  out.prefixes.push_back(*a->PrefixOf(a->BitLen()));
  return out;
}

platform::Error CheckFilterRule(const FilterRule& r) {
  if (!r.SrcBits.empty()) {
    return platform::NewError("unexpected SrcBits; control plane should not send this to this client version");
  }
  for (const std::string& src : r.SrcIPs) {
    auto a = ParseFilterAddrs(src, false);
    if (!a.ok()) return a.error();
  }
  for (const NetPortRange& d : r.DstPorts) {
    if (d.Bits) return platform::NewError("unexpected DstBits; control plane should not send this to this client version");
    auto a = ParseFilterAddrs(d.IP, true);
    if (!a.ok()) return a.error();
  }
  return platform::Error();
}

}  // namespace vd::veldcfg
