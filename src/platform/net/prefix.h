// An IP network: an address and a prefix length ("10.0.0.0/8", "fd7a::/48").
// The address is kept as given (not masked: "10.1.2.3/8" stays so; Masked
// clears the host bits) and never has a zone. Compares with ==, hashes with
// std::hash.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::platform::net {

class Prefix {
 public:
  // The zero Prefix: not valid, prints as "invalid Prefix".
  constexpr Prefix() = default;

  const Addr& Address() const { return ip_; }
  // The prefix length; -1 for the invalid Prefix.
  int Bits() const { return static_cast<int>(bits_plus_one_) - 1; }
  bool IsValid() const { return bits_plus_one_ != 0; }
  // A prefix of one address (length equal to the address's bit length).
  bool IsSingleIP() const { return IsValid() && Bits() == ip_.BitLen(); }

  // The same prefix with host bits cleared (the canonical form).
  Prefix Masked() const;
  // Whether ip is inside. An address with a zone, or of the other family
  // (IPv4-mapped IPv6 included), is never inside.
  bool Contains(const Addr& ip) const;
  // Whether the two networks share any address.
  bool Overlaps(const Prefix& o) const;

  // "invalid Prefix" for the zero value.
  std::string String() const;
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  // The inverse of MarshalText: the empty text gives the zero Prefix.
  Error UnmarshalText(std::string_view s);

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  friend Prefix PrefixFrom(Addr ip, int bits);
  Addr ip_;
  uint8_t bits_plus_one_ = 0;
};

// The prefix of ip with the given length, not masked, zone dropped; the
// invalid Prefix when ip is invalid or bits is out of range for its family.
Prefix PrefixFrom(Addr ip, int bits);
// Parses "addr/bits": bits decimal without sign or leading zeros, within the
// family's range; zones refused. Errors read like
// `netip.ParsePrefix("1.2.3.4"): no '/'`.
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);
// The empty text gives the zero Prefix.
Result<Prefix> UnmarshalPrefixText(std::string_view s);

}  // namespace vd::platform::net

template <>
struct std::hash<vd::platform::net::Prefix> {
  size_t operator()(const vd::platform::net::Prefix& p) const noexcept {
    return std::hash<vd::platform::net::Addr>()(p.Address()) ^
           static_cast<size_t>(vd::platform::net::detail::Mix64(static_cast<uint64_t>(p.Bits() + 7)));
  }
};
