/*
 * Builds and checks STUN binding messages at fixed byte offsets. Each parser first applies Is,
 * then checks the message type, then walks the attributes with ForeachAttr, whose visitor picks
 * out the values that matter. Request and ParseBindingRequest mirror each other, as do
 * BindingResponse and ParseResponse, so a change to the layout on one side has to be made on the
 * other as well.
 */
#include "net/stun/stun.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "net/stun/crc32.h"
#include "platform/net/addr.h"

namespace vd::stun {

using platform::NewError;
using platform::net::Addr;

const Error ErrNotSTUN = NewError("response is not a STUN packet");
const Error ErrNotSuccessResponse = NewError("STUN packet is not a response");
const Error ErrMalformedAttrs = NewError("STUN response has malformed attributes");
const Error ErrNotBindingRequest = NewError("STUN request not a binding request");
const Error ErrWrongSoftware = NewError("STUN request came from non-Veldrosin software");
const Error ErrNoFingerprint = NewError("STUN request didn't end in fingerprint");
const Error ErrWrongFingerprint = NewError("STUN request had bogus fingerprint");

namespace {

// The offsets in Request rest on this being 8 bytes long: a multiple of 4, so it needs no padding,
// and the FINGERPRINT attribute starts at 20 + 4 + 8 = 32.
constexpr std::string_view kSoftware = "veldnode";
// The bytes of kMagicCookie in network order, for masking addresses one byte at a time.
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Needs at least 20 bytes, which the callers ensure by applying Is first.
TxID TxOf(std::span<const uint8_t> b) {
  TxID tx;
  std::copy_n(b.begin() + 8, tx.size(), tx.begin());
  return tx;
}

using AttrVisitor = std::function<Error(uint16_t type, std::span<const uint8_t> value)>;

// Walks the attributes of b: type, length L, L value bytes, padding to a
// multiple of 4. An attribute that does not fit ends the walk with
// ErrMalformedAttrs; a visitor error ends it with that error.
Error ForeachAttr(std::span<const uint8_t> b, const AttrVisitor& visit) {
  while (!b.empty()) {
    if (b.size() < 4) return ErrMalformedAttrs;
    const uint16_t type = Get16(b.data());
    const size_t len = Get16(b.data() + 2);
    // Length 5 takes up 8 bytes, and so does length 8. In size_t even 65535 rounds up to 65536
    // without wrapping.
    const size_t padded = (len + 3) & ~size_t{3};
    // The subtraction cannot wrap, since at least 4 bytes are left here. The padding has to be
    // present too, even after the last attribute.
    if (padded > b.size() - 4) return ErrMalformedAttrs;
    if (Error err = visit(type, b.subspan(4, len))) return err;
    b = b.subspan(4 + padded);
  }
  return Error();
}

// Decodes an address attribute value; with tx, the XOR form.
bool DecodeAddr(std::span<const uint8_t> v, const TxID* tx, AddrPort* out) {
  // Value layout: one byte that is not looked at, the family, two bytes of port, then the address.
  if (v.size() < 4) return false;
  size_t n = 0;
  if (v[1] == 0x01) {
    n = 4;
  } else if (v[1] == 0x02) {
    n = 16;
  } else {
    return false;
  }
  if (v.size() < 4 + n) return false;
  uint16_t port = Get16(v.data() + 2);
  std::array<uint8_t, 16> ip{};
  std::copy_n(v.begin() + 4, n, ip.begin());
  if (tx) {
    // The port is masked with the top half of the cookie, 0x2112: 0x3180 on the wire is 0x1092,
    // port 4242.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    for (size_t i = 0; i < 4; ++i) ip[i] ^= kCookie[i];
    // Runs for IPv6 only: address bytes 4 to 15 are masked with the 12 bytes of the transaction
    // ID.
    for (size_t i = 4; i < n; ++i) ip[i] ^= (*tx)[i - 4];
  }
  Addr a = Addr::FromSlice(std::span<const uint8_t>(ip.data(), n));
  *out = AddrPort(a.Unmap(), port);
  return true;
}

}  // namespace

bool Is(std::span<const uint8_t> b) {
  // The size test has to come first, because the other two read the first 8 bytes.
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && Get32(b.data() + 4) == kMagicCookie;
}

RequestBytes Request(const TxID& tx) {
  RequestBytes b{};
  Put16(&b[0], kBindingRequest);
  // 40 - 20 = 20: 12 bytes of SOFTWARE and 8 of FINGERPRINT.
  Put16(&b[2], kRequestSize - kHeaderSize);
  Put32(&b[4], kMagicCookie);
  std::copy(tx.begin(), tx.end(), b.begin() + 8);
  Put16(&b[20], kAttrSoftware);
  Put16(&b[22], static_cast<uint16_t>(kSoftware.size()));
  std::copy(kSoftware.begin(), kSoftware.end(), b.begin() + 24);
  Put16(&b[32], kAttrFingerprint);
  Put16(&b[34], 4);
  // The checksum covers everything before the FINGERPRINT attribute, header length included, so
  // all 32 bytes must be in place by now.
  Put32(&b[36], internal::CRC32(std::span<const uint8_t>(b.data(), 32)) ^ kFingerprintXor);
  return b;
}

BindingRequest ParseBindingRequest(std::span<const uint8_t> b) {
  if (!Is(b)) return {TxID{}, ErrNotSTUN};
  if (Get16(b.data()) != kBindingRequest) return {TxID{}, ErrNotBindingRequest};
  const TxID tx = TxOf(b);
  uint16_t last_type = 0;
  bool software = false;
  uint32_t fingerprint = 0;
  Error err = ForeachAttr(b.subspan(kHeaderSize), [&](uint16_t type, std::span<const uint8_t> v) {
    // After the walk this holds the type of the final attribute, which is how a fingerprint in any
    // other place is noticed.
    last_type = type;
    if (type == kAttrSoftware && v.size() == kSoftware.size() &&
        std::equal(v.begin(), v.end(), kSoftware.begin())) {
      software = true;
    }
    if (type == kAttrFingerprint && v.size() == 4) fingerprint = Get32(v.data());
    return Error();
  });
  if (err) return {TxID{}, err};
  if (!software) return {TxID{}, ErrWrongSoftware};
  if (last_type != kAttrFingerprint) return {TxID{}, ErrNoFingerprint};
  // The walk ended on a FINGERPRINT attribute, so at least 8 bytes follow
  // the header.
  const uint32_t want = internal::CRC32(b.first(b.size() - 8)) ^ kFingerprintXor;
  if (want != fingerprint) return {TxID{}, ErrWrongFingerprint};
  return {tx, Error()};
}

BindingRequest ParseAnyBindingRequest(std::span<const uint8_t> b) {
  if (!Is(b)) return {TxID{}, ErrNotSTUN};
  if (Get16(b.data()) != kBindingRequest) return {TxID{}, ErrNotBindingRequest};
  const size_t len = Get16(b.data() + 2);
  // Is has ensured at least kHeaderSize bytes, so the subtraction cannot wrap.
  if (len % 4 != 0 || len > b.size() - kHeaderSize) return {TxID{}, ErrMalformedAttrs};
  // The walk and the checksum both use msg, not b, so bytes after the declared length do not
  // disturb them.
  const std::span<const uint8_t> msg = b.first(kHeaderSize + len);
  uint16_t last_type = 0;
  bool has_fingerprint = false;
  uint32_t fingerprint = 0;
  Error err = ForeachAttr(msg.subspan(kHeaderSize), [&](uint16_t type, std::span<const uint8_t> v) {
    last_type = type;
    if (type == kAttrFingerprint) {
      if (v.size() != 4) return ErrMalformedAttrs;
      has_fingerprint = true;
      fingerprint = Get32(v.data());
    }
    return Error();
  });
  if (err) return {TxID{}, err};
  if (has_fingerprint) {
    if (last_type != kAttrFingerprint) return {TxID{}, ErrNoFingerprint};
    // The last attribute is the 8-byte FINGERPRINT; it covers what precedes it.
    const uint32_t want = internal::CRC32(msg.first(msg.size() - 8)) ^ kFingerprintXor;
    if (want != fingerprint) return {TxID{}, ErrWrongFingerprint};
  }
  return {TxOf(b), Error()};
}

std::vector<uint8_t> BindingResponse(const TxID& tx, const AddrPort& mapped) {
  // An IPv4-mapped IPv6 address is sent as IPv4, with family 0x01 and an 8-byte value.
  const Addr ip = mapped.Address().Unmap();
  const size_t addr_len = ip.Is4() ? 4 : 16;
  const size_t attr_len = 4 + addr_len;
  std::vector<uint8_t> b(kHeaderSize + 4 + attr_len);
  Put16(&b[0], kBindingSuccess);
  Put16(&b[2], static_cast<uint16_t>(4 + attr_len));
  Put32(&b[4], kMagicCookie);
  std::copy(tx.begin(), tx.end(), b.begin() + 8);
  uint8_t* a = &b[kHeaderSize];
  Put16(a, kAttrXorMappedAddress);
  Put16(a + 2, static_cast<uint16_t>(attr_len));
  a[4] = 0;
  a[5] = ip.Is4() ? 0x01 : 0x02;
  Put16(a + 6, mapped.Port() ^ static_cast<uint16_t>(kMagicCookie >> 16));
  const std::array<uint8_t, 16> raw = ip.As16();  // IPv4 in its last 4 bytes
  const uint8_t* src = raw.data() + (16 - addr_len);
  // An IPv4 address is masked with the cookie alone: C0 00 02 01 goes out as E1 12 A6 43. For IPv6
  // the transaction ID masks the remaining 12 bytes.
  for (size_t i = 0; i < addr_len; ++i) a[8 + i] = src[i] ^ (i < 4 ? kCookie[i] : tx[i - 4]);
  return b;
}

Response ParseResponse(std::span<const uint8_t> b) {
  if (!Is(b)) return {TxID{}, AddrPort(), ErrNotSTUN};
  const TxID tx = TxOf(b);
  if (Get16(b.data()) != kBindingSuccess) return {tx, AddrPort(), ErrNotSuccessResponse};
  const size_t len = Get16(b.data() + 2);
  if (len > b.size() - kHeaderSize) return {tx, AddrPort(), ErrMalformedAttrs};
  // Both forms are gathered before choosing, so the XOR form wins whatever the order of the
  // attributes; a repeated attribute overwrites the earlier one.
  AddrPort xor_addr, plain_addr;
  Error err = ForeachAttr(b.subspan(kHeaderSize, len), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type == kAttrXorMappedAddress || type == kAttrXorMappedAddressOld) {
      if (!DecodeAddr(v, &tx, &xor_addr)) return ErrMalformedAttrs;
    } else if (type == kAttrMappedAddress) {
      if (!DecodeAddr(v, nullptr, &plain_addr)) return ErrMalformedAttrs;
    }
    return Error();
  });
  if (err) return {TxID{}, AddrPort(), err};
  if (xor_addr.IsValid()) return {tx, xor_addr, Error()};
  if (plain_addr.IsValid()) return {tx, plain_addr, Error()};
  // Reached when the attributes are well formed but give no valid address, and also when there are
  // none at all.
  return {tx, AddrPort(), ErrMalformedAttrs};
}

}  // namespace vd::stun
