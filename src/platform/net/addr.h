// IP addresses as small values.
//
// Addr is an IPv4 address, an IPv6 address (optionally with a zone, such as
// "fe80::1%eth0"), or the zero (invalid) Addr. An IPv4 address and the same
// address mapped into IPv6 ("::ffff:1.2.3.4") are different values: Unmap turns
// the second into the first. Addr is trivially copyable (zones are interned once
// per process and never freed), compares with ==, orders with <=> (invalid, then
// IPv4, then IPv6; by bytes, then by zone text) and hashes with std::hash, so it
// is a good map key. Every member is safe to call from any thread.
//
// Text forms: "1.2.3.4", "::ffff:1.2.3.4", "fe80::1%eth0", IPv6 compressed as
// RFC 5952 says (longest run of two or more zero groups becomes "::", the first
// such run on a tie, lower-case hex without leading zeros).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::net {

class Prefix;

class Addr {
 public:
  // The zero Addr: not valid, prints as "invalid IP".
  constexpr Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);
  // 4 bytes give IPv4, 16 bytes IPv6 (a mapped address stays mapped); any other
  // length gives the invalid Addr.
  static Addr FromSlice(std::span<const uint8_t> b);
  // Like FromSlice, but a 16-byte IPv4-mapped address becomes plain IPv4, as
  // addresses taken from the operating system's 16-byte forms should.
  static Addr FromStdIP(std::span<const uint8_t> b);

  bool IsValid() const { return kind_ != 0; }
  // 0 for the invalid Addr, 32 for IPv4, 128 for IPv6.
  int BitLen() const { return kind_ == 4 ? 32 : kind_ == 6 ? 128 : 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // The IPv4 address inside an IPv4-mapped IPv6 address (zone dropped);
  // every other Addr unchanged.
  Addr Unmap() const;

  // The zone ("" when none; IPv4 never has one).
  std::string_view Zone() const { return zone_ ? std::string_view(*zone_) : std::string_view(); }
  bool HasZone() const { return zone_ != nullptr; }
  // The same IPv6 address with the zone replaced ("" removes it). IPv4 and
  // invalid addresses are returned unchanged.
  Addr WithZone(std::string_view zone) const;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;
  // 0.0.0.0 or :: (without zone).
  bool IsUnspecified() const;

  // The next and previous address (zone kept); the invalid Addr past the end
  // of the family's range or for the invalid Addr.
  Addr Next() const;
  Addr Prev() const;

  // The address bytes. As4 requires Is4() or Is4In6() (a programming error
  // otherwise: Fatal). As16 gives the IPv4-mapped form for IPv4 and zeros for
  // the invalid Addr. AsSlice gives 4, 16 or 0 bytes.
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const;
  std::vector<uint8_t> AsSlice() const;

  // The prefix of the given length holding this address, host bits cleared and
  // zone dropped. Fails for a negative or too-long length; the invalid Addr
  // gives the invalid Prefix.
  Result<Prefix> PrefixOf(int bits) const;

  // "invalid IP" for the zero Addr.
  std::string String() const;
  // The text form for encoders: "" for the zero Addr, else String().
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  // The inverse of MarshalText: the empty text gives the zero Addr. On error
  // the value is unchanged.
  Error UnmarshalText(std::string_view s);

  // The high and low 64 bits of the 16-byte form (IPv4 is held mapped).
  uint64_t Hi() const { return hi_; }
  uint64_t Lo() const { return lo_; }

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.kind_ == b.kind_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) { return a.Compare(b); }
  std::strong_ordering Compare(const Addr& b) const;

 private:
  friend class Prefix;
  friend struct std::hash<Addr>;
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  const std::string* zone_ = nullptr;  // interned; nullptr = no zone
  uint8_t kind_ = 0;                   // 0 invalid, 4 or 6
};

// Parses an address: dotted IPv4 (four decimal fields, no leading zeros) or
// IPv6 with optional "::", trailing dotted IPv4 and "%zone". Errors read like
// `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);
// ParseAddr for constants written in the program; Fatal on bad input.
Addr MustParseAddr(std::string_view s);
// The empty text gives the zero Addr (the inverse of MarshalText).
Result<Addr> UnmarshalAddrText(std::string_view s);

Addr IPv4Unspecified();
Addr IPv6Unspecified();
Addr IPv6Loopback();
Addr IPv6LinkLocalAllNodes();

}  // namespace vd::platform::net

namespace vd::platform::net::detail {
inline uint64_t Mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}
}  // namespace vd::platform::net::detail

template <>
struct std::hash<vd::platform::net::Addr> {
  size_t operator()(const vd::platform::net::Addr& a) const noexcept {
    using vd::platform::net::detail::Mix64;
    return static_cast<size_t>(Mix64(a.hi_ ^ Mix64(a.lo_ + a.kind_)) ^
                               reinterpret_cast<uintptr_t>(a.zone_));
  }
};
