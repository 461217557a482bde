/*
 * Builds small IP packets with correct checksums, damages some of them and compares the verdict of
 * RXChecksumOffload with the expected one. Build computes its checksums with Sum and Fold, so the
 * expected values do not come from the code under test. Each case starts from a whole packet, and
 * its spoil step changes only the bytes that matter before the packet is decoded.
 */
#include "wgengine/netstack/gro/gro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/addr.h"

namespace vd::gro {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;

// Adds big-endian 16-bit words of [from, to) to s, so a sum can continue an earlier one. An odd
// last byte counts as the high half of a word: a final 0x64 adds 0x6400.
uint32_t Sum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t s = 0) {
  for (size_t i = from; i + 1 < to; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if ((to - from) & 1) s += static_cast<uint32_t>(b[to - 1] << 8);
  return s;
}
// Carries are added back until none is left, since one pass can carry again: 0x1ffff gives
// 0x10000, then 1, and the result is 0xfffe.
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IP packet of proto carrying an 8-byte UDP header or 20-byte TCP header
// and a payload, with correct checksums; hop_by_hop puts an IPv6
// hop-by-hop header in front of the transport.
std::vector<uint8_t> Build(const Addr& src, const Addr& dst, uint8_t proto, bool hop_by_hop = false) {
  std::vector<uint8_t> t(proto == 6 ? 20 : 8, 0);
  t[0] = 0x13, t[1] = 0x88, t[2] = 0, t[3] = 53;
  if (proto == 6) t[12] = 5 << 4;
  // Seven bytes make the transport length odd (15 for UDP, 27 for TCP), so the padding of the last
  // byte is covered too.
  for (char c : std::string("payload")) t.push_back(static_cast<uint8_t>(c));
  if (proto == 17) t[4] = 0, t[5] = static_cast<uint8_t>(t.size());
  const size_t csum_at = proto == 6 ? 16 : 6;
  std::vector<uint8_t> pkt;
  auto s = src.AsSlice(), d = dst.AsSlice();
  std::vector<uint8_t> ph(s.begin(), s.end());
  ph.insert(ph.end(), d.begin(), d.end());
  // The length is the transport's alone, without any hop-by-hop header. The checksum field in t
  // must still be zero here.
  uint32_t pseudo = Sum(ph, 0, ph.size()) + proto + static_cast<uint32_t>(t.size());
  uint16_t c = Fold(Sum(t, 0, t.size(), pseudo));
  t[csum_at] = static_cast<uint8_t>(c >> 8), t[csum_at + 1] = static_cast<uint8_t>(c);
  if (src.Is4()) {
    pkt = {0x45, 0, 0, static_cast<uint8_t>(20 + t.size()), 0, 0, 0, 0, 64, proto, 0, 0};
    pkt.insert(pkt.end(), s.begin(), s.end());
    pkt.insert(pkt.end(), d.begin(), d.end());
    uint16_t hc = Fold(Sum(pkt, 0, 20));
    pkt[10] = static_cast<uint8_t>(hc >> 8), pkt[11] = static_cast<uint8_t>(hc);
  } else {
    size_t ext = hop_by_hop ? 8 : 0;
    // With the extra header, the next-header byte is 0 (hop-by-hop) and proto moves into that
    // header; the payload length counts both.
    pkt = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(t.size() + ext), hop_by_hop ? uint8_t{0} : proto, 64};
    pkt.insert(pkt.end(), s.begin(), s.end());
    pkt.insert(pkt.end(), d.begin(), d.end());
    // Length 0 means 8 bytes in all: two fixed ones, then a padding option of type 1 with 4 bytes
    // of data.
    if (hop_by_hop) pkt.insert(pkt.end(), {proto, 0, 1, 4, 0, 0, 0, 0});
  }
  pkt.insert(pkt.end(), t.begin(), t.end());
  return pkt;
}

TEST(RXChecksumOffload, Cases) {
  const Addr a4 = MustParseAddr("100.64.0.2"), b4 = MustParseAddr("100.64.0.1");
  const Addr a6 = MustParseAddr("fd7a:115c:a1e0::2"), b6 = MustParseAddr("fd7a:115c:a1e0::1");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    std::function<void(std::vector<uint8_t>&)> spoil;
    bool pass;
  };
  auto none = [](std::vector<uint8_t>&) {};
  // Offsets are into the whole packet: the UDP checksum sits at 20 + 6 = 26, and 0x4f claims a
  // 60-byte header in a packet cut to 40.
  const Case cases[] = {
      {"IPv4 TCP", Build(a4, b4, 6), none, true},
      {"IPv4 UDP", Build(a4, b4, 17), none, true},
      {"IPv6 TCP", Build(a6, b6, 6), none, true},
      {"IPv4 bad header checksum", Build(a4, b4, 6), [](auto& p) { p[10] ^= 1; }, false},
      {"IPv4 bad TCP checksum", Build(a4, b4, 6), [](auto& p) { p.back() ^= 1; }, false},
      {"IPv4 bad UDP checksum", Build(a4, b4, 17), [](auto& p) { p.back() ^= 1; }, false},
      {"IPv6 bad UDP checksum", Build(a6, b6, 17), [](auto& p) { p.back() ^= 1; }, false},
      {"IPv4 UDP without a checksum", Build(a4, b4, 17), [](auto& p) { p[26] = p[27] = 0; }, true},
      {"IPv4 more fragments, transport not checked", Build(a4, b4, 17),
       [](auto& p) {
         p.back() ^= 1;
         p[6] |= 0x20;
         // The flag changed the header, so its checksum is redone; otherwise the packet would fail
         // there and not show that the transport is skipped.
         p[10] = p[11] = 0;
         uint16_t hc = Fold(Sum(p, 0, 20));
         p[10] = static_cast<uint8_t>(hc >> 8), p[11] = static_cast<uint8_t>(hc);
       },
       true},
      {"IPv6 hop-by-hop before UDP", Build(a6, b6, 17, true), none, true},
      {"IPv6 hop-by-hop before a bad UDP checksum", Build(a6, b6, 17, true), [](auto& p) { p.back() ^= 1; }, false},
      {"IPv4 too short", {0x45, 0, 0, 20}, none, false},
      {"IPv4 header longer than the packet", Build(a4, b4, 6), [](auto& p) { p[0] = 0x4f; p.resize(40); }, false},
      {"IPv6 too short", std::vector<uint8_t>(30, 0x60), none, false},
      {"not IP", {0x10, 1, 2, 3}, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pkt = c.pkt;
    c.spoil(pkt);
    packet::Parsed p;
    p.Decode(pkt);
    EXPECT_EQ(RXChecksumOffload(p), c.pass);
  }
  // Behind the hop-by-hop header, the packet is relabelled as UDP.
  auto pkt = Build(a6, b6, 17, true);
  packet::Parsed p;
  p.Decode(pkt);
  ASSERT_TRUE(RXChecksumOffload(p));
  EXPECT_EQ(p.IPProto, ipproto::UDP);
}

}  // namespace
}  // namespace vd::gro
