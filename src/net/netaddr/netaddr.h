// Conversions of addresses as the operating system reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::netaddr {

using platform::net::Addr;
using platform::net::Prefix;

// The IPv4 address a.b.c.d.
inline Addr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Addr::From4({a, b, c, d}); }

// An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
inline Addr Unmap(Addr a) { return a.Unmap(); }

// The prefix of an interface address (4 or 16 bytes) and its mask (4 or 16
// bytes), or nullopt when either has another length or the mask is not a
// run of ones followed by zeros. A 16-byte IPv4-mapped address becomes IPv4;
// a mask longer than the address (more than 32 ones on IPv4) gives the
// invalid Prefix.
std::optional<Prefix> FromStdIPNet(std::span<const uint8_t> ip, std::span<const uint8_t> mask);

}  // namespace vd::netaddr
