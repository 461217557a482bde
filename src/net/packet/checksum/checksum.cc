#include "net/packet/checksum/checksum.h"

#include <array>
#include <cstring>

#include "net/packet/be.h"
#include "platform/error/error.h"

namespace vd::checksum {

namespace {

using platform::net::AddrPort;

using packet::be::Get16;
using packet::be::Put16;

// RFC 1624 equation 3: HC' = ~(~HC + sum of ~m + sum of m'), over the 16-bit
// words of the old and new address. Equal words cancel, so they are skipped.
uint16_t Incremental(uint16_t old_sum, const uint8_t* old_addr, const uint8_t* new_addr, size_t n) {
  uint32_t sum = static_cast<uint16_t>(~old_sum);
  for (size_t i = 0; i < n; i += 2) {
    const uint16_t o = Get16(old_addr + i), w = Get16(new_addr + i);
    if (o == w) continue;
    sum += static_cast<uint16_t>(~o);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void UpdateAt(uint8_t* field, const uint8_t* old_addr, const uint8_t* new_addr, size_t n) {
  Put16(field, Incremental(Get16(field), old_addr, new_addr, n));
}

// UDP carries 0 for "no checksum": a computed 0 is sent as 0xffff, and an
// IPv4 datagram sent without one keeps none.
void UpdateUDP(uint8_t* field, const uint8_t* old_addr, const uint8_t* new_addr, size_t n, bool v4) {
  const uint16_t old_sum = Get16(field);
  if (v4 && old_sum == 0) return;
  const uint16_t s = Incremental(old_sum, old_addr, new_addr, n);
  Put16(field, s == 0 ? 0xffff : s);
}

void Rewrite(packet::Parsed& q, const Addr& a, bool src) {
  const char* what = src ? "UpdateSrcAddr" : "UpdateDstAddr";
  if (!a.IsValid()) platform::Fatal(std::string(what) + ": zero address");
  if (a.Is6() && q.IPVersion != 6) platform::Fatal(std::string(what) + ": cannot write IPv6 address to v4 packet");
  if (a.Is4() && q.IPVersion != 4) platform::Fatal(std::string(what) + ": cannot write IPv4 address to v6 packet");

  AddrPort& ap = src ? q.Src : q.Dst;
  if (src) {
    q.CaptureMeta.DidSNAT = true;
    q.CaptureMeta.OriginalSrc = ap;
  } else {
    q.CaptureMeta.DidDNAT = true;
    q.CaptureMeta.OriginalDst = ap;
  }
  ap = AddrPort(a, ap.Port());

  const std::span<uint8_t> b = q.Buffer();
  const auto t = q.Transport();
  const uint8_t proto = q.IPProto;
  if (q.IPVersion == 4) {
    if (b.size() < 20) return;
    uint8_t* at = b.data() + (src ? 12 : 16);
    uint8_t old_addr[4];
    std::memcpy(old_addr, at, 4);
    const auto na = a.As4();
    std::memcpy(at, na.data(), 4);
    UpdateAt(b.data() + 10, old_addr, na.data(), 4);
    if (proto == ipproto::TCP && t.size() >= 20) {
      UpdateAt(t.data() + 16, old_addr, na.data(), 4);
    } else if (proto == ipproto::UDP && t.size() >= 8) {
      UpdateUDP(t.data() + 6, old_addr, na.data(), 4, true);
    } else if (proto == ipproto::DCCP && t.size() >= 8) {
      UpdateAt(t.data() + 6, old_addr, na.data(), 4);
    }
    // ICMPv4 and SCTP checksums do not cover the addresses; neither does a
    // GRE checksum, so GRE needs nothing beyond the IP header.
    return;
  }
  if (b.size() < 40) return;
  uint8_t* at = b.data() + (src ? 8 : 24);
  uint8_t old_addr[16];
  std::memcpy(old_addr, at, 16);
  const auto na = a.As16();
  std::memcpy(at, na.data(), 16);
  if (proto == ipproto::TCP && t.size() >= 20) {
    UpdateAt(t.data() + 16, old_addr, na.data(), 16);
  } else if (proto == ipproto::UDP && t.size() >= 8) {
    UpdateUDP(t.data() + 6, old_addr, na.data(), 16, false);
  } else if (proto == ipproto::DCCP && t.size() >= 8) {
    UpdateAt(t.data() + 6, old_addr, na.data(), 16);
  } else if (proto == ipproto::ICMPv6 && t.size() >= 8) {
    UpdateAt(t.data() + 2, old_addr, na.data(), 16);
  }
}

}  // namespace

void UpdateSrcAddr(packet::Parsed& q, const Addr& a) { Rewrite(q, a, true); }
void UpdateDstAddr(packet::Parsed& q, const Addr& a) { Rewrite(q, a, false); }

}  // namespace vd::checksum
