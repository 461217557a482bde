// Conversions between AddrPort and the system's socket addresses.
#pragma once

#include <sys/socket.h>

#include "platform/net/addr_port.h"

namespace vd::platform::net {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// ap as a socket address of the given family: AF_INET needs an IPv4 address;
// AF_INET6 takes IPv6 or IPv4 (mapped), the zone becoming the scope id. Fails
// (len 0) when ap does not fit the family.
SockAddr ToSockAddr(const AddrPort& ap, int family);
// The address in sa, IPv4-mapped IPv6 turned into IPv4 and the scope id into
// a zone (the interface's name when it has one); invalid for other families.
AddrPort FromSockAddr(const sockaddr* sa, socklen_t len);

}  // namespace vd::platform::net
