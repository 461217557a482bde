// epAddr: where a peer's datagrams come from or go to. An ip:port, plus a
// Geneve VNI on a peer-relay path (the ip:port is then the relay server's
// and the VNI selects the relayed pair). An address whose IP is 127.3.3.40
// is a relay (DERP) path and its port is the region ID; it never has a VNI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/packet/geneve.h"
#include "platform/net/addr_port.h"

namespace vd::rozivodod {

using platform::net::Addr;
using platform::net::AddrPort;

// 127.3.3.40, the address of relay paths.
const Addr& DERPMagicIPAddr();

struct epAddr {
  AddrPort ap;
  packet::VirtualNetworkID vni;

  // Valid, not a relay path, no VNI.
  bool isDirect() const;
  bool isDERP() const { return ap.Address() == DERPMagicIPAddr(); }
  // "ip:port", or "ip:port:vni:N" with a VNI.
  std::string String() const;

  friend bool operator==(const epAddr& a, const epAddr& b) {
    return a.ap == b.ap && a.vni.IsSet() == b.vni.IsSet() && a.vni.Get() == b.vni.Get();
  }
};

// a as log lines print it: "127.3.3.40:N" as "derp-N", else String().
std::string logAddr(const epAddr& a);

// The relay path of region N.
inline epAddr DERPAddr(int64_t region) {
  return epAddr{AddrPort(DERPMagicIPAddr(), static_cast<uint16_t>(region)), {}};
}

}  // namespace vd::rozivodod

template <>
struct std::hash<vd::rozivodod::epAddr> {
  size_t operator()(const vd::rozivodod::epAddr& a) const noexcept {
    size_t h = std::hash<vd::platform::net::AddrPort>()(a.ap);
    if (a.vni.IsSet()) h ^= (static_cast<size_t>(a.vni.Get()) + 1) * 0x9e3779b97f4a7c15ull;
    return h;
  }
};
