// An IP address and a port, as one value ("1.2.3.4:80", "[::1]:80",
// "[fe80::1%eth0]:53"). Compares (by address, then port), hashes and copies
// like Addr.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::platform::net {

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(Addr ip, uint16_t port) : ip_(ip), port_(port) {}

  const Addr& Address() const { return ip_; }
  uint16_t Port() const { return port_; }
  // Valid when the address is (any port, 0 included).
  bool IsValid() const { return ip_.IsValid(); }

  // "invalid AddrPort" for the zero value; IPv6 in square brackets.
  std::string String() const;
  // "" for the zero value, else String().
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  // The inverse of MarshalText: the empty text gives the zero AddrPort.
  Error UnmarshalText(std::string_view s);

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

 private:
  Addr ip_;
  uint16_t port_ = 0;
};

inline AddrPort AddrPortFrom(Addr ip, uint16_t port) { return AddrPort(ip, port); }

// Parses "ip:port": IPv6 must be in square brackets, IPv4 must not; the port is
// decimal 0..65535.
Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);
// The empty text gives the zero AddrPort.
Result<AddrPort> UnmarshalAddrPortText(std::string_view s);

}  // namespace vd::platform::net

template <>
struct std::hash<vd::platform::net::AddrPort> {
  size_t operator()(const vd::platform::net::AddrPort& a) const noexcept {
    return std::hash<vd::platform::net::Addr>()(a.Address()) ^
           static_cast<size_t>(vd::platform::net::detail::Mix64(a.Port() + 1));
  }
};
