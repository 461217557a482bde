/*
 * Checks the messages against hand-written bytes and by round trip: a message is built with
 * Generate or Marshal, decoded into a Parsed and handed to its recogniser, and its fields must
 * come back equal. Other cases cover buffers one byte too small, missing addresses, shortened
 * payloads and fragments. Where a test shortens a packet it also edits the IPv4 length byte by
 * hand, since nothing recomputes it.
 */
#include "net/packet/vdmp.h"

#include <gtest/gtest.h>

namespace vd::packet {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using Bytes = std::vector<uint8_t>;

VeldrosinRejectedHeader Refusal() {
  VeldrosinRejectedHeader h;
  h.IPSrc = MustParseAddr("100.64.0.2");
  h.IPDst = MustParseAddr("100.64.0.1");
  h.Src = MustParseAddrPort("100.64.0.1:40000");
  h.Dst = MustParseAddrPort("100.64.0.2:22");
  h.Proto = ipproto::TCP;
  h.Reason = RejectedDueToACLs;
  return h;
}

TEST(VDMP, RefusalGoldenBytes) {
  VeldrosinRejectedHeader h = Refusal();
  ASSERT_EQ(h.Len(), 27);
  Bytes b = Generate(h, {});
  // 0x001b is the total length 27, 0x40 the TTL 64 and 0x63 protocol 99; after the addresses,
  // 0x9c40 is port 40000 and 0x0016 port 22.
  const Bytes want = {
      0x45, 0x00, 0x00, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x40, 0x63, 0x00, 0x00, 100, 64, 0, 2, 100, 64, 0, 1,
      '!', 6, 'A', 0x9c, 0x40, 0x00, 0x16,
  };
  Bytes masked = b;
  masked[10] = masked[11] = 0;  // the header checksum is checked below
  EXPECT_EQ(masked, want);
  // Summed with its own checksum field in place, a correct IPv4 header comes to 0.
  EXPECT_EQ(Checksum(std::span(b).first(20)), 0);

  h.MaybeBroken = true;
  ASSERT_EQ(h.Len(), 28);
  Bytes b28 = Generate(h, {});
  ASSERT_EQ(b28.size(), 28u);
  EXPECT_EQ(b28[3], 28);
  EXPECT_EQ(b28[27], 0x01);

  // Recognised back, with and without the flags byte.
  for (const Bytes* pkt : {&b, &b28}) {
    Bytes copy = *pkt;
    Parsed p;
    p.Decode(copy);
    auto r = AsVeldrosinRejectedHeader(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IPSrc, h.IPSrc);
    EXPECT_EQ(r->IPDst, h.IPDst);
    EXPECT_EQ(r->Src, h.Src);
    EXPECT_EQ(r->Dst, h.Dst);
    EXPECT_EQ(r->Proto, ipproto::TCP);
    EXPECT_EQ(r->Reason, RejectedDueToACLs);
    EXPECT_EQ(r->MaybeBroken, pkt == &b28);
  }
  // A flags byte with bit 0 clear is not MaybeBroken.
  b28[27] = 0x02;
  Parsed p;
  // The flags byte lies outside the IPv4 header, so the header checksum still fits.
  p.Decode(b28);
  EXPECT_FALSE(AsVeldrosinRejectedHeader(p)->MaybeBroken);
}

TEST(VDMP, RefusalLengthsTextAndErrors) {
  VeldrosinRejectedHeader h = Refusal();
  EXPECT_EQ(h.String(), "VDMP-reject-flow{TCP 100.64.0.1:40000 > 100.64.0.2:22}: acl");
  // 0x42 is none of the named letters, so the text falls back to hex.
  h.Reason = VeldrosinRejectReason(0x42);
  EXPECT_EQ(h.String(), "VDMP-reject-flow{TCP 100.64.0.1:40000 > 100.64.0.2:22}: 0x42");
  EXPECT_FALSE(VeldrosinRejectReason().String().empty());
  EXPECT_TRUE(VeldrosinRejectReason().IsZero());
  EXPECT_EQ(RejectedDueToUnknownTransitIP.String(), "app-connector-transit-ip-unknown");

  // One byte less than the 27 that an IPv4 refusal needs.
  Bytes small(26);
  EXPECT_EQ(Refusal().Marshal(small).Message(), "buffer too small");
  VeldrosinRejectedHeader v6;
  v6.IPSrc = MustParseAddr("fd7a:115c:a1e0::2");
  v6.IPDst = MustParseAddr("fd7a:115c:a1e0::1");
  v6.Src = MustParseAddrPort("[fd7a:115c:a1e0::1]:1");
  v6.Dst = MustParseAddrPort("[fd7a:115c:a1e0::2]:2");
  EXPECT_EQ(v6.Len(), 47);
  Bytes b6 = Generate(v6, {});
  EXPECT_EQ(b6[0], 0x60);
  EXPECT_EQ(b6[40], '!');
  VeldrosinRejectedHeader none;
  EXPECT_EQ(none.Len(), 7);
  // Seven bytes satisfy Len for a header without addresses, so the call gets as far as the check
  // of Src.
  Bytes seven(7);
  EXPECT_EQ(none.Marshal(seven).Message(), "bogus src IP");
}

TEST(VDMP, PingAndPong) {
  const uint8_t ping_payload[9] = {'p', 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes ping = Generate(IP4Header(ipproto::VDMP, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2")),
                        ping_payload);
  Parsed p;
  p.Decode(ping);
  auto data = AsVDMPPing(p);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The pong: the ping's header turned around, identification complemented.
  VDMPPongReply pong;
  IP4Header h = p.IP4Header();
  h.ToResponse();
  pong.IPHeader = h;
  pong.Data = *data;
  pong.PeerAPIPort = 0x1f90;
  // A 20-byte IPv4 header, then the kind, 8 data bytes and 2 port bytes: 20 + 11 = 31.
  ASSERT_EQ(pong.Len(), 31);
  Bytes pb = Generate(pong, {});
  // The ping went out with identification 0, whose complement is 0xffff.
  EXPECT_EQ(pb[4], 0xff);
  EXPECT_EQ(pb[5], 0xff);
  EXPECT_EQ(Bytes(pb.begin() + 12, pb.begin() + 20), (Bytes{100, 64, 0, 2, 100, 64, 0, 1}));
  EXPECT_EQ(Bytes(pb.begin() + 20, pb.end()), (Bytes{'o', 1, 2, 3, 4, 5, 6, 7, 8, 0x1f, 0x90}));
  Parsed q;
  q.Decode(pb);
  auto r = AsVDMPPong(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, pong.Data);
  EXPECT_EQ(r->PeerAPIPort, 0x1f90);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r->IPHeader));

  // A 9-byte pong has no port.
  pb.resize(29);
  // The length byte has to follow the cut to 20 + 9 = 29. The header checksum is left stale, and
  // the pong is expected to be recognised all the same.
  pb[3] = 29;
  q.Decode(pb);
  ASSERT_TRUE(AsVDMPPong(q));
  EXPECT_EQ(AsVDMPPong(q)->PeerAPIPort, 0);

  // IPv6: the flow label 0 becomes 0xfffff.
  IP6Header h6(ipproto::VDMP, 0, MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"));
  h6.ToResponse();
  VDMPPongReply pong6;
  pong6.IPHeader = h6;
  Bytes p6 = Generate(pong6, {});
  ASSERT_EQ(p6.size(), 51u);
  // The first 4 bits are version 6, the next 8 the traffic class 0 and the last 20 the flow label.
  EXPECT_EQ(Bytes(p6.begin(), p6.begin() + 4), (Bytes{0x60, 0x0f, 0xff, 0xff}));

  Bytes short_buf(30);
  EXPECT_EQ(pong.Marshal(short_buf).Message(), "buffer too small");
  // The IP header's own error comes back unchanged.
  VDMPPongReply bad;
  bad.IPHeader = IP4Header(ipproto::VDMP, 0, MustParseAddr("fd7a::1"), MustParseAddr("100.64.0.1"));
  // Room for 20 + 11 bytes, so the size check passes and the error comes from the IPv4 header,
  // which was given an IPv6 source.
  Bytes b31(31);
  EXPECT_EQ(bad.Marshal(b31).Message(), "wrong address family for src/dst IP");
}

TEST(VDMP, DiscoKeyAdvertisement) {
  std::array<uint8_t, 32> raw;
  // The 32 values, 0xa0 to 0xbf, all differ, so a shifted or repeated byte would show.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0xa0 + i);
  VDMPDiscoKeyAdvertisement a{MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"), key::DiscoPublicFromRaw32(raw)};
  Bytes b = a.Marshal();
  ASSERT_EQ(b.size(), 53u);
  Bytes want_head = {0x45, 0x00, 0x00, 0x35, 0x00, 0x00, 0x00, 0x00, 0x40, 0x63};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), want_head);
  EXPECT_EQ(b[20], 'a');
  EXPECT_EQ(Bytes(b.begin() + 21, b.end()), Bytes(raw.begin(), raw.end()));
  Parsed p;
  p.Decode(b);
  auto r = AsVDMPDiscoAdvertisement(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Key, a.Key);
  EXPECT_EQ(r->Src, a.Src);
  EXPECT_EQ(r->Dst, a.Dst);

  // One byte short: not recognised.
  b.pop_back();
  // A total of 52 leaves 32 payload bytes, one less than the kind byte and the key need.
  b[3] = 52;
  p.Decode(b);
  EXPECT_FALSE(AsVDMPDiscoAdvertisement(p));

  VDMPDiscoKeyAdvertisement a6{MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"), a.Key};
  Bytes b6 = a6.Marshal();
  EXPECT_EQ(b6.size(), 73u);
  // Byte 6 of an IPv6 header is the next-header field, here protocol 99.
  EXPECT_EQ(b6[6], 99);
}

TEST(VDMP, MoreFragmentsIsNoMessage) {
  const uint8_t ping_payload[9] = {'p', 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes ping = Generate(IP4Header(ipproto::VDMP, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2")),
                        ping_payload);
  // 0x20 in byte 6 is the More Fragments bit, with fragment offset 0. The bytes still hold a whole
  // ping and AsVDMPPing tests no protocol, so its refusal has to come from what Decode makes of
  // the packet.
  ping[6] = 0x20;
  Parsed p;
  p.Decode(ping);
  EXPECT_FALSE(AsVDMPPing(p));
  EXPECT_FALSE(AsVDMPPong(p));
  EXPECT_FALSE(AsVeldrosinRejectedHeader(p));
}

}  // namespace
}  // namespace vd::packet
