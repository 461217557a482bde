/*
 * Translates between AddrPort and the kernel's socket addresses, with ports swapped between host
 * and network byte order. ToSockAddr fills a zeroed SockAddr and sets its length last, so a length
 * of 0 tells the caller that the address did not fit. FromSockAddr goes the other way and gives an
 * empty AddrPort for what it cannot read.
 */
#include "platform/net/sockaddr.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace vd::platform::net {

SockAddr ToSockAddr(const AddrPort& ap, int family) {
  SockAddr out;
  const Addr& ip = ap.Address();
  if (family == AF_INET) {
    if (!ip.Is4()) return out;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (family == AF_INET6) {
    if (!ip.IsValid()) return out;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.Port());
    auto b = ip.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    if (ip.HasZone()) {
      std::string zone(ip.Zone());
      unsigned idx = if_nametoindex(zone.c_str());
      if (idx == 0) {
        // A numeric zone names the interface index itself.
        char* end = nullptr;
        unsigned long n = std::strtoul(zone.c_str(), &end, 10);
        // Taken only when the whole zone is digits: "7" gives index 7, while "eth9" stops at its
        // first letter and leaves 0.
        if (end && *end == '\0' && !zone.empty()) idx = static_cast<unsigned>(n);
      }
      sin6->sin6_scope_id = idx;
    }
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

AddrPort FromSockAddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return AddrPort();
  // The length is checked before the copy, which would otherwise read past a short sa; copying
  // also avoids relying on its alignment.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof(sin));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(Addr::From4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    Addr ip = Addr::From16(b);
    if (ip.Is4In6()) return AddrPort(ip.Unmap(), ntohs(sin6.sin6_port));
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      if (if_indextoname(sin6.sin6_scope_id, name)) {
        ip = ip.WithZone(name);
      } else {
        ip = ip.WithZone(std::to_string(sin6.sin6_scope_id));
      }
    }
    return AddrPort(ip, ntohs(sin6.sin6_port));
  }
  return AddrPort();
}

}  // namespace vd::platform::net
