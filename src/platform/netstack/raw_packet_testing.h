// What the stack's tests share: raw packets, built and read the way a peer's
// stack would (IPv4 and IPv6 packets with TCP segments and UDP datagrams and
// their checksums, and what a packet the stack sent says), and a wait for
// the core thread's queued work.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/netstack/netstack.h"

namespace vd::platform::netstack::rawpkt {

using net::Addr;
using net::AddrPort;
using net::MustParseAddr;
using net::MustParseAddrPort;

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// Raw packets, built and read the way a peer's stack would.

inline uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  return s;
}
inline uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// An IP packet of proto from src to dst around transport (whose checksum
// field at csum_at is filled in).
inline std::vector<uint8_t> IPPacket(const Addr& src, const Addr& dst, uint8_t proto, std::vector<uint8_t> transport,
                              size_t csum_at, bool with_pseudo_header = true) {
  std::vector<uint8_t> pkt;
  uint32_t pseudo = 0;
  auto s = src.AsSlice(), d = dst.AsSlice();
  pseudo = Sum(s.data(), s.size(), pseudo);
  pseudo = Sum(d.data(), d.size(), pseudo);
  pseudo += proto + static_cast<uint32_t>(transport.size());
  if (!with_pseudo_header) pseudo = 0;
  Put16(&transport[csum_at], Fold(Sum(transport.data(), transport.size(), pseudo)));
  if (src.Is4()) {
    pkt.resize(20);
    pkt[0] = 0x45;
    Put16(&pkt[2], static_cast<uint16_t>(20 + transport.size()));
    pkt[8] = 64;
    pkt[9] = proto;
    std::memcpy(&pkt[12], s.data(), 4);
    std::memcpy(&pkt[16], d.data(), 4);
    Put16(&pkt[10], Fold(Sum(pkt.data(), 20)));
  } else {
    pkt.resize(40);
    pkt[0] = 0x60;
    Put16(&pkt[4], static_cast<uint16_t>(transport.size()));
    pkt[6] = proto;
    pkt[7] = 64;
    std::memcpy(&pkt[8], s.data(), 16);
    std::memcpy(&pkt[24], d.data(), 16);
  }
  pkt.insert(pkt.end(), transport.begin(), transport.end());
  return pkt;
}

inline std::vector<uint8_t> TCPSegment(const AddrPort& src, const AddrPort& dst, uint32_t seq, uint32_t ack, uint8_t flags,
                                std::span<const uint8_t> payload = {}) {
  bool syn = flags & kSYN;
  std::vector<uint8_t> t(syn ? 28 : 20);
  Put16(&t[0], src.Port());
  Put16(&t[2], dst.Port());
  Put32(&t[4], seq);
  Put32(&t[8], ack);
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  Put16(&t[14], 65535);
  if (syn) {  // MSS 1200, window scale 7
    t[20] = 2;
    t[21] = 4;
    Put16(&t[22], 1200);
    t[24] = 1;
    t[25] = 3;
    t[26] = 3;
    t[27] = 7;
  }
  t.insert(t.end(), payload.begin(), payload.end());
  return IPPacket(src.Address(), dst.Address(), 6, std::move(t), 16);
}

inline std::vector<uint8_t> UDPDatagram(const AddrPort& src, const AddrPort& dst, std::string_view payload) {
  std::vector<uint8_t> u(8);
  Put16(&u[0], src.Port());
  Put16(&u[2], dst.Port());
  Put16(&u[4], static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return IPPacket(src.Address(), dst.Address(), 17, std::move(u), 6);
}

// Whether the IPv4 header checksum and the TCP, UDP or ICMP checksum of a
// packet the stack sent verify, summed by the plain reference above. A
// fragment has only its header checked.
inline bool ChecksumsVerify(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  size_t l3 = 0;
  uint8_t proto = 0;
  uint32_t pseudo = 0;
  if ((p[0] >> 4) == 4) {
    l3 = (p[0] & 0x0f) * 4u;
    if (p.size() < 20 || l3 < 20 || l3 > p.size() || Fold(Sum(p.data(), l3)) != 0) return false;
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return true;
    proto = p[9];
    pseudo = Sum(p.data() + 12, 8, proto + static_cast<uint32_t>(p.size() - l3));
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    l3 = 40;
    proto = p[6];
    pseudo = Sum(p.data() + 8, 32, proto + static_cast<uint32_t>(p.size() - l3));
  } else {
    return false;
  }
  const uint8_t* t = p.data() + l3;
  const size_t n = p.size() - l3;
  switch (proto) {
    case 6:
    case 58:
      return Fold(Sum(t, n, pseudo)) == 0;
    case 17:
      if (n >= 8 && Get16(t + 6) == 0 && (p[0] >> 4) == 4) return true;  // sent without a checksum
      return Fold(Sum(t, n, pseudo)) == 0;
    case 1:
      return Fold(Sum(t, n)) == 0;
    default:
      return true;
  }
}

// What a packet the stack sent says.
struct Seen {
  uint8_t proto = 0;
  AddrPort src, dst;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  std::vector<uint8_t> options, payload;
  bool checksums_ok = false;  // as ChecksumsVerify finds
};

inline Seen Read(std::span<const uint8_t> p) {
  Seen s;
  size_t off;
  Addr src, dst;
  if ((p[0] >> 4) == 4) {
    off = (p[0] & 0xf) * 4u;
    s.proto = p[9];
    src = Addr::FromSlice(p.subspan(12, 4));
    dst = Addr::FromSlice(p.subspan(16, 4));
  } else {
    off = 40;
    s.proto = p[6];
    src = Addr::FromSlice(p.subspan(8, 16));
    dst = Addr::FromSlice(p.subspan(24, 16));
  }
  auto t = p.subspan(off);
  s.checksums_ok = ChecksumsVerify(p);
  if (s.proto == 6) {
    s.src = AddrPort(src, Get16(&t[0]));
    s.dst = AddrPort(dst, Get16(&t[2]));
    s.seq = Get32(&t[4]);
    s.ack = Get32(&t[8]);
    s.flags = t[13];
    size_t hl = (t[12] >> 4) * 4u;
    s.options.assign(t.begin() + 20, t.begin() + hl);
    s.payload.assign(t.begin() + hl, t.end());
  } else if (s.proto == 17) {
    s.src = AddrPort(src, Get16(&t[0]));
    s.dst = AddrPort(dst, Get16(&t[2]));
    s.payload.assign(t.begin() + 8, t.end());
  } else {
    s.src = AddrPort(src, 0);
    s.dst = AddrPort(dst, 0);
    s.payload.assign(t.begin(), t.end());
  }
  return s;
}

inline bool HasOption(const Seen& s, uint8_t kind) {
  for (size_t i = 0; i < s.options.size();) {
    if (s.options[i] == 0) break;
    if (s.options[i] == 1) {
      i++;
      continue;
    }
    if (s.options[i] == kind) return true;
    if (i + 1 >= s.options.size() || s.options[i + 1] < 2) break;
    i += s.options[i + 1];
  }
  return false;
}

// Everything queued for the core thread before this call has run when it
// returns: the core thread runs its work in order.
inline void Settle() { (void)CountEngineObjects(); }

}  // namespace vd::platform::netstack::rawpkt
