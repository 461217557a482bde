/*
 * Implements IP addresses, address-port pairs and prefixes over one 128-bit value held as two
 * 64-bit words. An IPv4 address is stored in its IPv6-mapped layout and told apart by kind_ (4, 6,
 * or 0 for invalid), so masking and comparing use the same word arithmetic for both families. Text
 * goes through ParseAddr, which ParseAddrPort and ParsePrefix call for their address part before
 * checking the rest. Parsers report bad input as errors, the Must forms pass the message to Fatal,
 * and the Unmarshal forms accept empty text as the invalid value.
 */
#include "platform/net/addr.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/quote/quote.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"

namespace vd::platform::net {

namespace {

// Zones are few (interface names), so each distinct text is stored once for
// the life of the process and an Addr holds a pointer to it: Addr stays
// trivially copyable and == on zones is a pointer comparison.
const std::string* InternZone(std::string_view zone) {
  static std::mutex mu;
  static auto* zones = new std::unordered_set<std::string>();  // never freed
  std::lock_guard<std::mutex> lock(mu);
  // A set's elements keep their address when it rehashes, so pointers handed out earlier stay
  // good. A zone already present yields the stored element.
  return &*zones->emplace(zone).first;
}

constexpr uint64_t kV4MappedHi = 0;
constexpr uint64_t kV4MappedLoPrefix = 0xffffULL << 32;

// The 16-bit group i, from 0 to 7 in written order. Group 5 is in the low word at shift (3 - 1) *
// 16 = 32, where a mapped address has ffff.
uint16_t Group(const Addr& a, int i) {
  uint64_t half = i < 4 ? a.Hi() : a.Lo();
  return static_cast<uint16_t>(half >> ((3 - (i & 3)) * 16));
}

void AppendDecimal(std::string& out, unsigned v) {
  // Digits come out lowest first and are then emitted in reverse. Ten are enough for a 32-bit
  // value, and the do loop makes zero print as "0".
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

void AppendHex16(std::string& out, uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

void AppendV4(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    AppendDecimal(out, (v >> (i * 8)) & 0xff);
    if (i) out += '.';
  }
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}, bool has_at = false) {
  std::string s = "ParseAddr(" + quote::Quote(in) + "): ";
  s += msg;
  if (has_at && !at.empty()) s += " (at " + quote::Quote(at) + ")";
  return NewError(std::move(s));
}

// Parses in[off, end) as four decimal fields into out[0..4).
Error ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Fires on the digit after a lone 0, so "0" passes and "01" does not. With the range check
      // after every digit, val cannot grow past 2559 before it is refused.
      if (digits == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Refuses a dot at the start, at the end or after another dot, so every stored field, the
      // last one included, has had a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i), true);
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i), true);
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  if (Error err = ParseV4Fields(s, 0, s.size(), b.data())) return err;
  return Addr::From4(b);
}

Result<Addr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone starts at the first '%' and is taken as it stands. From here on s excludes it, while
  // in stays whole for the error texts.
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  // The byte offset in ip at which "::" stood, or -1 when there has been none. Bytes are first
  // packed to the left and spread out after the loop.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // off is the index of the digit just read, so this refuses the fifth one and acc stays
      // within 16 bits.
      if (off > 3) return AddrError(in, "each colon-separated field must have at most 4 hex digits", s, true);
    }
    if (off == 0) return AddrError(in, "each colon-separated field must have at least one digit", s, true);
    // The digits just read as hex were the first decimal field. s has not moved past them yet, so
    // the IPv4 parser can read them again.
    if (off < s.size() && s[off] == '.') {
      // Without "::" exactly six groups (12 bytes) must come first. With it fewer may, and the
      // check below only makes sure that four bytes still fit.
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s, true);
      }
      if (i + 4 > 16) {
        return AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s, true);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s, true);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s, true);
    s.remove_prefix(1);
    // A second colon right after the first is the "::". The length check above guarantees that
    // there is a character to look at.
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s, true);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s, true);
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    // Moves the bytes read after "::" to the end and zeros the gap. "1::2" has i = 4 and ellipsis
    // = 2, so n = 12: bytes 2 and 3 go to 14 and 15, and 2 to 13 become zero. The copy runs from
    // the top down because source and target may overlap.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros", s, true);
  }
  return Addr::From16(ip).WithZone(zone);
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.hi_ = kV4MappedHi;
  a.lo_ = kV4MappedLoPrefix | (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  a.kind_ = 4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  // Two big-endian words; the packet path builds one of these per address.
  Addr a;
  uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  // The copied bytes are in network order. A little-endian machine must swap them so that the
  // first byte becomes the most significant one.
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  a.hi_ = hi;
  a.lo_ = lo;
  a.kind_ = 6;
  return a;
}

// A length other than 4 or 16 gives the invalid Addr rather than an error, so callers have to
// check the result.
Addr Addr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    for (int i = 0; i < 16; ++i) a[i] = b[i];
    return From16(a);
  }
  return Addr();
}

// Sixteen bytes holding a mapped IPv4 address come back as plain IPv4, unlike from FromSlice.
Addr Addr::FromStdIP(std::span<const uint8_t> b) { return FromSlice(b).Unmap(); }

// The words already have the IPv4 layout, so only the kind changes. The zone goes too, since
// WithZone gives one to IPv6 addresses only.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a = *this;
  a.zone_ = nullptr;
  a.kind_ = 4;
  return a;
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = zone.empty() ? nullptr : InternZone(zone);
  return a;
}

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ((ip.lo_ >> 24) & 0xff) == 127;
  if (ip.Is6()) return ip.hi_ == 0 && ip.lo_ == 1;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    unsigned a = (ip.lo_ >> 24) & 0xff, b = (ip.lo_ >> 16) & 0xff;
    // The mask keeps the second octet's upper four bits, which makes 172.16/12: 172.31 matches (31
    // & 0xf0 is 16) and 172.32 does not.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (ip.Is6()) return ((ip.hi_ >> 56) & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ((ip.lo_ >> 16) & 0xffff) == 0xa9fe;  // 169.254/16
  // Ten bits count (fe80::/10), so febf:: matches and fec0:: does not.
  if (ip.Is6()) return (Group(ip, 0) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ((ip.lo_ >> 8) & 0xffffff) == 0xe00000;  // 224.0.0/24
  // The mask leaves out the flags nibble and compares the scope, so ff12:: matches as well as
  // ff02::.
  if (ip.Is6()) return (Group(ip, 0) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ((ip.lo_ >> 24) & 0xf0) == 0xe0;
  if (ip.Is6()) return (ip.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr ip = Unmap();
  if (ip.Is4() && (ip.lo_ & 0xffffffff) == 0xffffffff) return false;  // limited broadcast
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr a = *this;
  if (Is4()) {
    // Checked before the increment, because a carry out of the low 32 bits would change the mapped
    // prefix above them.
    if ((lo_ & 0xffffffff) == 0xffffffff) return Addr();
    ++a.lo_;
    return a;
  }
  // A low word that wraps to zero carries into the high one. If both end up zero, the address was
  // the last one and there is no next.
  if (++a.lo_ == 0) ++a.hi_;
  if (a.hi_ == 0 && a.lo_ == 0) return Addr();
  return a;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr a = *this;
  if (Is4()) {
    if ((lo_ & 0xffffffff) == 0) return Addr();
    --a.lo_;
    return a;
  }
  if (hi_ == 0 && lo_ == 0) return Addr();
  // Tests the low word's old value: only a zero there borrows from the high word.
  if (a.lo_-- == 0) --a.hi_;
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  // An invalid or ordinary IPv6 address is a caller's mistake here, so check the family first. The
  // cast below drops the mapped prefix.
  if (!Is4() && !Is4In6()) Fatal("As4 called on an address that is not IPv4: " + String());
  uint32_t v = static_cast<uint32_t>(lo_);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// An IPv4 address comes out in its mapped form, ::ffff:a.b.c.d, because that is how the words hold
// it. The zone is not part of the bytes.
std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
    b[i + 8] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
  }
  return b;
}

std::vector<uint8_t> Addr::AsSlice() const {
  if (Is4()) {
    auto b = As4();
    return {b.begin(), b.end()};
  }
  if (Is6()) {
    auto b = As16();
    return {b.begin(), b.end()};
  }
  return {};
}

namespace {
// The top `bits` bits of a 128-bit value set, as (hi, lo).
void Mask6(int bits, uint64_t* hi, uint64_t* lo) {
  *hi = bits <= 0 ? 0 : bits >= 64 ? ~0ULL : ~0ULL << (64 - bits);
  *lo = bits <= 64 ? 0 : bits >= 128 ? ~0ULL : ~0ULL << (128 - bits);
}
}  // namespace

Result<Prefix> Addr::PrefixOf(int bits) const {
  if (bits < 0) return NewError("negative Prefix bits");
  int effective = bits;
  // An invalid address gives an invalid Prefix and no error, so a successful result may still need
  // an IsValid check.
  if (kind_ == 0) return Prefix();
  if (kind_ == 4) {
    if (bits > 32) return NewError("prefix length " + std::to_string(bits) + " too large for IPv4");
    effective += 96;
  } else if (bits > 128) {
    return NewError("prefix length " + std::to_string(bits) + " too large for IPv6");
  }
  uint64_t mh, ml;
  Mask6(effective, &mh, &ml);
  Addr a = *this;
  a.hi_ &= mh;
  a.lo_ &= ml;
  return PrefixFrom(a, bits);
}

std::string Addr::String() const {
  std::string out;
  if (kind_ == 0) return "invalid IP";
  if (kind_ == 4) {
    AppendV4(out, static_cast<uint32_t>(lo_));
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, static_cast<uint32_t>(lo_));
  } else {
    int zero_start = 255, zero_end = 255;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && Group(*this, j) == 0) ++j;
      // Picks the longest run of zero groups, the first one among equals, and leaves a single zero
      // group written out. 2001:db8:0:1:0:0:0:1 becomes "2001:db8:0:1::1". The starting value 255
      // matches no group.
      if (int l = j - i; l >= 2 && l > zero_end - zero_start) {
        zero_start = i;
        zero_end = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        // Jumps to the first group after the run, which is then printed without a colon of its
        // own. A run that reaches the end leaves nothing to print.
        i = zero_end;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      AppendHex16(out, Group(*this, i));
    }
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
  return out;
}

std::strong_ordering Addr::Compare(const Addr& b) const {
  if (auto c = BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = hi_ <=> b.hi_; c != 0) return c;
  if (auto c = lo_ <=> b.lo_; c != 0) return c;
  // Interned zones with different pointers have different texts, so only then are the names
  // compared. This orders by name and not by where the strings are stored.
  if (Is6() && zone_ != b.zone_) return Zone() <=> b.Zone();
  return std::strong_ordering::equal;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return ParseV4(s);
      case ':': return ParseV6(s);
      case '%': return AddrError(s, "missing IPv6 address");
      default: break;
    }
  }
  return AddrError(s, "unable to parse IP");
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) Fatal(r.error().Message());
  return *r;
}

Result<Addr> UnmarshalAddrText(std::string_view s) {
  if (s.empty()) return Addr();
  return ParseAddr(s);
}

Error Addr::UnmarshalText(std::string_view s) {
  Result<Addr> r = UnmarshalAddrText(s);
  // On failure the object keeps its earlier value; the two UnmarshalText methods below do the
  // same.
  if (!r.ok()) return r.error();
  *this = *r;
  return Error();
}

Error Prefix::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = Prefix();
    return Error();
  }
  Result<Prefix> r = ParsePrefix(s);
  if (!r.ok()) return r.error();
  *this = *r;
  return Error();
}

Error AddrPort::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = AddrPort();
    return Error();
  }
  Result<AddrPort> r = ParseAddrPort(s);
  if (!r.ok()) return r.error();
  *this = *r;
  return Error();
}

Addr IPv4Unspecified() { return Addr::From4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return Addr::From16({}); }
Addr IPv6Loopback() { return Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }
Addr IPv6LinkLocalAllNodes() { return Addr::From16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }

// ---- AddrPort

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  std::string out;
  if (ip_.Is4()) {
    out = ip_.String();
  } else {
    out = "[" + ip_.String() + "]";
  }
  out += ':';
  AppendDecimal(out, port_);
  return out;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon separates the port, since an IPv6 address has colons of its own. "::1:80"
  // splits into "::1" and "80" and is then refused for its missing brackets.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return NewError("not an ip:port");
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  if (ip.empty()) return NewError("no IP");
  if (port.empty()) return NewError("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return NewError("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  // As strconv.ParseUint(port, 10, 16): decimal digits only, any number of
  // leading zeros, at most 65535.
  uint32_t p = 0;
  bool port_ok = true;
  for (char c : port) {
    if (c < '0' || c > '9') {
      port_ok = false;
      break;
    }
    p = p * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so p is at most 65535 before the next multiplication and a long
    // run of digits cannot overflow it.
    if (p > 65535) {
      port_ok = false;
      break;
    }
  }
  if (!port_ok || p > 65535) {
    return NewError("invalid port " + quote::Quote(port) + " parsing " + quote::Quote(s));
  }
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  if (v6 && addr->Is4()) {
    return NewError("invalid ip:port " + quote::Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && addr->Is6()) {
    return NewError("invalid ip:port " + quote::Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*addr, static_cast<uint16_t>(p));
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) Fatal(r.error().Message());
  return *r;
}

Result<AddrPort> UnmarshalAddrPortText(std::string_view s) {
  if (s.empty()) return AddrPort();
  return ParseAddrPort(s);
}

// ---- Prefix

Prefix PrefixFrom(Addr ip, int bits) {
  Prefix p;
  p.ip_ = ip.WithZone("");
  // Stored plus one, so /0 is kept as 1 and /128 as 129, which still fits in a byte. A length
  // outside the family's range leaves the field unset.
  if (ip.IsValid() && bits >= 0 && bits <= ip.BitLen()) p.bits_plus_one_ = static_cast<uint8_t>(bits + 1);
  return p;
}

Prefix Prefix::Masked() const {
  auto r = ip_.PrefixOf(Bits());
  return r ? *r : Prefix();
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || ip.HasZone()) return false;
  if (ip_.BitLen() != ip.BitLen()) return false;
  int bits = ip.Is4() ? Bits() + 96 : Bits();
  uint64_t mh, ml;
  Mask6(bits, &mh, &ml);
  return ((ip.Hi() ^ ip_.Hi()) & mh) == 0 && ((ip.Lo() ^ ip_.Lo()) & ml) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (ip_.Is4() != o.ip_.Is4()) return false;
  int min_bits = std::min(Bits(), o.Bits());
  if (min_bits == 0) return true;
  auto a = ip_.PrefixOf(min_bits), b = o.ip_.PrefixOf(min_bits);
  if (!a || !b) return false;
  return a->Address() == b->Address();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = ip_.String();
  out += '/';
  AppendDecimal(out, static_cast<unsigned>(Bits()));
  return out;
}

namespace {
Error PrefixError(std::string_view in, std::string_view msg) {
  return NewError("netip.ParsePrefix(" + quote::Quote(in) + "): " + std::string(msg));
}
}  // namespace

Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(s, "no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return PrefixError(s, ip.error().Message());
  // PrefixFrom would drop the zone silently, so it is refused here.
  if (ip->HasZone()) return PrefixError(s, "IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(slash + 1);
  auto bad_bits = [&] { return PrefixError(s, "bad bits after slash: " + quote::Quote(bits_text)); };
  if (bits_text.empty()) return bad_bits();
  // Refuses signs and leading zeros such as "+8" and "08", while a lone "0" is allowed.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return bad_bits();
  int64_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad_bits();
    if (bits > (INT64_MAX - (c - '0')) / 10) return bad_bits();  // strconv.Atoi's range error
    bits = bits * 10 + (c - '0');
  }
  // Compared while still 64 bits wide, so the narrowing below cannot turn a huge length into a
  // valid one.
  if (bits > ip->BitLen()) return PrefixError(s, "prefix length out of range");
  return PrefixFrom(*ip, static_cast<int>(bits));
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) Fatal(r.error().Message());
  return *r;
}

Result<Prefix> UnmarshalPrefixText(std::string_view s) {
  if (s.empty()) return Prefix();
  return ParsePrefix(s);
}

}  // namespace vd::platform::net
