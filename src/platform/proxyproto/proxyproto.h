// PROXY protocol headers, as a proxy sends them ahead of the bytes it
// forwards so that the server behind it learns the original client: version 1
// is a text line ("PROXY TCP4 1.2.3.4 5.6.7.8 4000 80\r\n"), version 2 a
// packed binary header (signature, version and command PROXY, family and
// TCP, length, the addresses, then the ports, in network order).
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/net/addr_port.h"

namespace vd::platform::proxyproto {

// The header for a TCP connection from source to destination. The family
// is the source's after IPv4-mapped IPv6 is turned into IPv4; the
// destination is taken in that family (an IPv4 destination in an IPv6
// header is written mapped). A version other than 1 and 2, an invalid
// address, or an IPv6 destination in an IPv4 header fails.
Result<std::string> FormatTCP(int version, const net::AddrPort& source, const net::AddrPort& destination);

}  // namespace vd::platform::proxyproto
