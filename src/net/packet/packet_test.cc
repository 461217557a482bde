/*
 * Checks decoding, packet building, the hex dump, the Geneve header and address rewriting on small
 * packets with known bytes. V4 and V6 lay out packets by hand, without Generate, so the decoder is
 * not tested against the builder's own view of the format. The Generate tests then go the other
 * way and feed built packets back through Decode. For rewrites, FillTransportChecksum first makes
 * a packet valid, and TransportSum, which adds up its own pseudo-header, must give zero before and
 * after the change.
 */
#include "net/packet/packet.h"

#include <gtest/gtest.h>

#include "net/packet/checksum/checksum.h"
#include "net/packet/geneve.h"
#include "net/packet/header.h"

namespace vd::packet {
namespace {

using platform::net::MustParseAddr;
using Bytes = std::vector<uint8_t>;

// An IPv4 packet: a header of ihl words with the given protocol and
// fragment field, then n transport bytes (a counting pattern whose byte 12
// is a TCP data offset of 5 words, byte 13 TCP flags SYN), total length as
// declared unless overridden.
Bytes V4(uint8_t proto, int n, uint16_t frag = 0, int ihl = 5, int total = -1) {
  Bytes b(ihl * 4 + n);
  // An ihl of 0 with 8 transport bytes would make only 8 bytes, while the fixed fields below are
  // written up to index 19.
  if (b.size() < 20) b.resize(20);
  b[0] = static_cast<uint8_t>(0x40 | ihl);
  // An overridden total changes only the declared length, never the bytes present: 60 over a
  // 40-byte packet makes it look truncated.
  const int len = total >= 0 ? total : ihl * 4 + n;
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  b[6] = static_cast<uint8_t>(frag >> 8);
  b[7] = static_cast<uint8_t>(frag);
  b[8] = 64;
  b[9] = proto;
  const uint8_t src[4] = {100, 64, 0, 1}, dst[4] = {100, 64, 0, 2};
  std::copy(src, src + 4, b.begin() + 12);
  std::copy(dst, dst + 4, b.begin() + 16);
  // Counting from 1 puts 01 02 03 04 where TCP, UDP and SCTP keep their ports, hence 0x0102 (258)
  // and 0x0304 (772) in the expectations.
  for (int i = 0; i < n; ++i) b[ihl * 4 + i] = static_cast<uint8_t>(i + 1);
  // The bare pattern would put 13 in byte 12, whose high nibble is a data offset of 0 words.
  if (n > 13) {
    b[ihl * 4 + 12] = 0x50;
    b[ihl * 4 + 13] = TCPSyn;
  }
  return b;
}

// An IPv6 packet; with frag >= 0 a fragment header (next header proto,
// offset field frag) comes first.
Bytes V6(uint8_t proto, int n, int frag = -1, int declared_extra = 0) {
  const int ext = frag >= 0 ? 8 : 0;
  Bytes b(40 + ext + n);
  b[0] = 0x60;
  // An extra of 1 declares 61 bytes for a 60-byte packet. An extra of -1 declares 47 for 48, so
  // that after the table test drops the last byte the length test still passes and the fragment
  // header check is what refuses the packet.
  const int plen = ext + n + declared_extra;
  b[4] = static_cast<uint8_t>(plen >> 8);
  b[5] = static_cast<uint8_t>(plen);
  b[6] = frag >= 0 ? 44 : proto;
  b[7] = 64;
  const auto s = MustParseAddr("fd7a:115c:a1e0::1").As16(), d = MustParseAddr("fd7a:115c:a1e0::2").As16();
  std::copy(s.begin(), s.end(), b.begin() + 8);
  std::copy(d.begin(), d.end(), b.begin() + 24);
  if (frag >= 0) {
    b[40] = proto;
    // The offset sits above three low bits, so 10 is stored as 0x0050 with the more-fragments bit
    // clear.
    const uint16_t f = static_cast<uint16_t>(frag << 3);
    b[42] = static_cast<uint8_t>(f >> 8);
    b[43] = static_cast<uint8_t>(f);
  }
  for (int i = 0; i < n; ++i) b[40 + ext + i] = static_cast<uint8_t>(i + 1);
  if (n > 13) {
    b[40 + ext + 12] = 0x50;
    b[40 + ext + 13] = TCPSyn;
  }
  return b;
}

// Holds cases on both sides of a limit, such as UDP with 7 and 8 bytes or fragment offsets 9 and
// 10, so a limit moved by one shows up by name. A refused packet is expected as protocol 0, a
// usable later fragment as 255.
TEST(Decode, Table) {
  struct Case {
    const char* name;
    Bytes b;
    int version;
    int proto;
    // 0 leaves the ports unchecked; any other value also requires the destination port to be
    // 0x0304.
    int src_port = 0;
    int subofs = -1;   // -1: not checked
    int payload = -1;  // payload length, -1: not checked
  } cases[] = {
      {"empty", {}, 0, 0},
      {"19 bytes", Bytes(19, 0x45), 0, 0},
      {"version 5", Bytes(40, 0x50), 0, 0},
      {"IHL 4 is not a usable header", V4(6, 20, 0, 4), 0, 0},
      {"IHL 0", V4(17, 8, 0, 0), 0, 0},
      {"truncated: total length beyond the bytes", V4(6, 20, 0, 5, 60), 4, 0},
      {"total length below the header length", V4(6, 20, 0, 6, 20), 4, 0},
      {"fragment offset 9", V4(6, 20, 9), 4, 0},
      {"fragment offset 10", V4(6, 20, 10), 4, 255},
      {"first fragment keeps its ports", V4(6, 20, 0x2000), 4, 6, 0x0102, 20, 0},
      {"UDP first fragment", V4(17, 12, 0x2000), 4, 17, 0x0102, 20, 4},
      {"VDMP with More-Fragments", V4(99, 9, 0x2000), 4, 0},
      {"VDMP", V4(99, 9), 4, 99, 0, 20, 9},
      {"VDMP 6 bytes", V4(99, 6), 4, 0},
      {"TCP 19 bytes", V4(6, 19), 4, 0},
      {"TCP 20 bytes", V4(6, 20), 4, 6, 0x0102, 20, 0},
      {"TCP with options", V4(6, 24), 4, 6, 0x0102, 20, 4},
      {"UDP 7 bytes", V4(17, 7), 4, 0},
      {"UDP 8 bytes", V4(17, 8), 4, 17, 0x0102, 20, 0},
      {"ICMP 3 bytes", V4(1, 3), 4, 0},
      {"ICMP 4 bytes", V4(1, 4), 4, 1, 0, 20, 0},
      {"IGMP 7 bytes", V4(2, 7), 4, 0},
      {"IGMP 8 bytes", V4(2, 8), 4, 2},
      {"SCTP 11 bytes", V4(132, 11), 4, 0},
      {"SCTP 12 bytes", V4(132, 12), 4, 132, 0x0102},
      {"GRE needs nothing", V4(47, 0), 4, 47},
      {"protocol 255 is never usable", V4(255, 20), 4, 0},
      {"IPv4 options move the transport", V4(17, 8, 0, 6), 4, 17, 0x0102, 24, 0},
      {"IPv6 39 bytes", Bytes(39, 0x60), 0, 0},
      {"IPv6 truncated", V6(6, 20, -1, 1), 6, 0},
      {"IPv6 TCP", V6(6, 20), 6, 6, 0x0102, 40, 0},
      {"IPv6 TCP 19 bytes", V6(6, 19), 6, 0},
      {"IPv6 ICMPv6", V6(58, 4), 6, 58, 0, 40, 0},
      {"IPv6 fragment header, offset 0", V6(17, 8, 0), 6, 17, 0x0102, 48, 0},
      {"IPv6 fragment offset 9", V6(17, 8, 9), 6, 0},
      {"IPv6 fragment offset 10", V6(17, 8, 10), 6, 255},
      {"IPv6 47 bytes with a fragment header", V6(17, 0, 0, -1), 6, 0},
      {"IPv6 VDMP", V6(99, 7), 6, 99, 0, 40, 7},
      {"IPv6 hop-by-hop stays", V6(0, 8), 6, 0},
      {"IPv6 routing header stays", V6(43, 8), 6, 43},
      {"ICMPv4 inside IPv6 has no minimum", V6(1, 0), 6, 1},
  };
  for (Case& c : cases) {
    // The 47-byte case: the fragment header is cut short by one byte.
    if (std::string(c.name).starts_with("IPv6 47")) c.b.pop_back();
    Parsed p;
    // Set beforehand so that the check after Decode proves the record is cleared even for packets
    // that are refused early.
    p.CaptureMeta.DidSNAT = true;
    p.Decode(c.b);
    EXPECT_EQ(p.IPVersion, c.version) << c.name;
    EXPECT_EQ(int(uint8_t(p.IPProto)), c.proto) << c.name;
    EXPECT_FALSE(p.CaptureMeta.DidSNAT) << c.name;
    if (c.src_port) {
      EXPECT_EQ(p.Src.Port(), c.src_port) << c.name;
      EXPECT_EQ(p.Dst.Port(), 0x0304) << c.name;
    }
    if (c.subofs >= 0) {
      EXPECT_EQ(p.TransportOffset(), c.subofs) << c.name;
    }
    if (c.payload >= 0) {
      EXPECT_EQ(int(p.Payload().size()), c.payload) << c.name;
    }
  }
}

TEST(Decode, FieldsAndText) {
  Bytes tcp = V4(6, 20);
  Parsed p;
  p.Decode(tcp);
  EXPECT_EQ(p.TCPFlags, TCPSyn);
  EXPECT_EQ(p.String(), "TCP{100.64.0.1:258 > 100.64.0.2:772}");
  Bytes t6 = V6(17, 8);
  p.Decode(t6);
  EXPECT_EQ(p.String(), "UDP{[fd7a:115c:a1e0::1]:258 > [fd7a:115c:a1e0::2]:772}");
  // The first nibble is 1, so the packet is neither version although it has enough bytes for an
  // IPv4 header.
  Bytes junk(30, 0x10);
  p.Decode(junk);
  EXPECT_EQ(p.String(), "Unknown{???}");
  // A TCP data offset past the declared length leaves no payload.
  tcp[20 + 12] = 0xf0;
  // 0xf0 stands for 15 words, which puts the payload at 20 + 60 = 80 in a packet of 40 bytes. The
  // offset is stored by Decode, so the changed byte counts only after this call.
  p.Decode(tcp);
  EXPECT_TRUE(p.Payload().empty());
}

TEST(Decode, WrongFamilyHeaderStops) {
  Bytes b = V6(6, 20);
  Parsed p;
  p.Decode(b);
  // The death test runs the call in a child process, so this process goes on and can decode the
  // next packet into p.
  EXPECT_DEATH((void)p.IP4Header(), "IP4Header called on non-IPv4 Parsed");
  Bytes b4 = V4(6, 20);
  p.Decode(b4);
  EXPECT_DEATH((void)p.IP6Header(), "IP6Header called on non-IPv6 Parsed");
}

TEST(ICMP, TypeNames) {
  EXPECT_EQ(String(ICMP4Type(12)), "ParamProblem");
  // The enum has a fixed uint8_t base, so a number without a constant is still a valid value and
  // String needs an answer for it.
  EXPECT_EQ(String(ICMP4Type(18)), "Unknown");
  EXPECT_EQ(String(ICMP6Type(2)), "PacketTooBig");
  EXPECT_EQ(String(ICMP6Type(129)), "EchoReply");
  EXPECT_EQ(String(ICMP6Type(5)), "Unknown");
}

// The checksum of a finished packet verifies to zero.
bool ICMP4Verifies(const Bytes& b) { return Checksum(std::span(b).subspan(20)) == 0; }

TEST(Generate, EchoReplies) {
  ICMP4Header req;
  req.IP4Header = IP4Header(ipproto::ICMPv4, 0x1234, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  req.Type = ICMP4Type::EchoRequest;
  // ICMP4Header ends after the checksum, so identifier (7) and sequence (1) are the first four
  // payload bytes. The total is 24 + 6 = 30.
  const uint8_t echo[] = {0, 7, 0, 1, 'h', 'i'};
  Bytes ping = Generate(req, echo);
  ASSERT_EQ(ping.size(), 30u);
  // Summing a block that includes its own correct checksum gives 0. The IPv4 header and the ICMP
  // message each have one, so they are checked apart.
  EXPECT_EQ(Checksum(std::span(ping).first(20)), 0);
  EXPECT_TRUE(ICMP4Verifies(ping));
  Parsed p;
  p.Decode(ping);
  ASSERT_TRUE(p.IsEchoRequest());
  EXPECT_FALSE(p.IsEchoResponse());

  ICMP4Header reply = p.ICMP4Header();
  reply.ToResponse();
  // The 16-bit complement of 0x1234.
  EXPECT_EQ(reply.IP4Header.IPID, 0xedcb);
  // Payload starts four bytes into the ICMP message, so identifier and sequence travel back
  // unchanged with the data, as an echo reply requires.
  Bytes pong = Generate(reply, p.Payload());
  Parsed r;
  r.Decode(pong);
  EXPECT_TRUE(r.IsEchoResponse());
  EXPECT_EQ(r.Src.Address(), MustParseAddr("100.64.0.2"));
  EXPECT_TRUE(ICMP4Verifies(pong));

  // An all-zero echo reply (id 0, sequence 0, no data) still carries a
  // checksum that verifies: the ICMP sum alone is zero, so it is 0xffff.
  ICMP4Header zero;
  zero.IP4Header = IP4Header(ipproto::ICMPv4, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  // Together with type 0 and code 0 this makes the whole ICMP message zero before its checksum is
  // written at bytes 22 and 23.
  const uint8_t none[] = {0, 0, 0, 0};
  Bytes z = Generate(zero, none);
  EXPECT_EQ(z[22], 0xff);
  EXPECT_EQ(z[23], 0xff);
}

TEST(Generate, MarshalErrors) {
  IP4Header h(ipproto::UDP, 0, MustParseAddr("fd7a::1"), MustParseAddr("100.64.0.2"));
  Bytes buf(28);
  EXPECT_EQ(h.Marshal(buf).Message(), "wrong address family for src/dst IP");
  // h still mixes address families, so this error and the next also show that the size is judged
  // before the addresses.
  Bytes small(19);
  EXPECT_EQ(h.Marshal(small).Message(), "buffer too small");
  // One byte over the largest value a 16-bit total length can hold.
  Bytes big(65536);
  EXPECT_EQ(h.Marshal(big).Message(), "packet too large");
  EXPECT_EQ(IP6Header().Marshal(std::span(buf).first(28)).Message(), "buffer too small");
  EXPECT_EQ(ICMP4Header().Marshal(std::span(buf).first(23)).Message(), "buffer too small");
  // Generate swallows the error and leaves the header zero.
  const uint8_t payload[] = {9, 9};
  Bytes g = Generate(h, payload);
  EXPECT_EQ(g, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}));
}

TEST(Generate, IPv6FlowLabelComplement) {
  IP6Header h(ipproto::VDMP, 0, MustParseAddr("fd7a::1"), MustParseAddr("fd7a::2"));
  h.ToResponse();
  // Starting from 0 shows the width of the complement: 20 bits here, 16 bits for the IPv4
  // identification below.
  EXPECT_EQ(h.IPID, 0xfffffu);
  EXPECT_EQ(h.Src, MustParseAddr("fd7a::2"));
  IP4Header h4(ipproto::VDMP, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  h4.ToResponse();
  EXPECT_EQ(h4.IPID, 0xffff);
}

TEST(Hexdump, SeventeenBytes) {
  Bytes b;
  // One byte more than a full row, to get a short second row. Indexes 3 and 4 then become a
  // control byte and a byte above 127, which both print as dots.
  for (int i = 0; i < 17; ++i) b.push_back(static_cast<uint8_t>('A' + i));
  b[3] = 0x01;
  b[4] = 0x80;
  EXPECT_EQ(Hexdump(b),
            "  0000  41 42 43 01 80 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABC..FGHIJKLMNOP\n"
            "  0010  51                                                Q");
  EXPECT_EQ(Hexdump({}), "");
}

TEST(Geneve, EncodeAndErrors) {
  GeneveHeader h;
  h.Version = 1;
  h.Protocol = 0x7a11;
  h.VNI.Set(0x12345678);  // only the low 24 bits count
  h.Control = true;
  uint8_t b[8];
  ASSERT_FALSE(h.Encode(b));
  // Version 1 fills the top two bits (1 << 6 = 0x40) and Control is the top bit of the second
  // byte. The VNI takes bytes 4 to 6, with 0x12 cut off, and the last byte stays zero.
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{0x40, 0x80, 0x7a, 0x11, 0x34, 0x56, 0x78, 0x00}));
  EXPECT_EQ(h.VNI.Get(), 0x345678u);
  EXPECT_EQ(h.Encode(std::span(b).first(7)).Message(), "short buffer");
  // Two bits hold 0 to 3, so 4 is the first version that cannot be written.
  h.Version = 4;
  EXPECT_EQ(h.Encode(b).Message(), "version must be <= 3");
  GeneveHeader unset;
  EXPECT_FALSE(unset.VNI.IsSet());
  // An unset VNI is an error of its own and is not sent as 0.
  EXPECT_EQ(unset.Encode(b).Message(), "VNI is unset");
}

// Sum of a transport segment with its pseudo-header; 0 when it verifies.
uint16_t TransportSum(const Parsed& p) {
  const auto b = p.Buffer();
  const auto t = p.Transport();
  uint32_t sum = 0;
  if (p.IPVersion == 4) {
    for (int i = 12; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
    sum += uint8_t(p.IPProto);
    // The length is taken from the buffer, so the sum is right only for a packet without trailing
    // bytes.
    sum += static_cast<uint32_t>(t.size());
  } else {
    for (int i = 8; i < 40; i += 2) sum += (b[i] << 8) | b[i + 1];
    sum += uint8_t(p.IPProto);
    sum += static_cast<uint32_t>(t.size());
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Continues from the folded pseudo-header sum; Checksum returns the complement, so a correct
  // segment gives 0.
  return Checksum(t, sum);
}

void FillTransportChecksum(Bytes& b, int field) {
  Parsed p;
  p.Decode(b);
  const size_t at = p.TransportOffset() + field;
  // The field must be zero while the sum is taken, or its old bytes would end up in the result.
  // Callers pass its offset in the transport header, 6 for UDP and 16 for TCP.
  b[at] = b[at + 1] = 0;
  p.Decode(b);
  const uint16_t s = TransportSum(p);
  b[at] = static_cast<uint8_t>(s >> 8);
  b[at + 1] = static_cast<uint8_t>(s);
}

TEST(Checksum, Rewrites) {
  // IPv4 UDP source.
  Bytes u = V4(17, 12);
  u[10] = u[11] = 0;
  {
    // V4 leaves the header checksum at zero, so the packet has to be made valid before the rewrite
    // can be judged.
    const uint16_t s = Checksum(std::span(u).first(20));
    u[10] = uint8_t(s >> 8);
    u[11] = uint8_t(s);
  }
  FillTransportChecksum(u, 6);
  Parsed p;
  p.Decode(u);
  ASSERT_EQ(TransportSum(p), 0);
  checksum::UpdateSrcAddr(p, MustParseAddr("10.9.8.7"));
  // p only views u, so the new address must show up in u itself.
  EXPECT_EQ(Bytes(u.begin() + 12, u.begin() + 16), (Bytes{10, 9, 8, 7}));
  EXPECT_TRUE(p.CaptureMeta.DidSNAT);
  EXPECT_EQ(p.CaptureMeta.OriginalSrc.String(), "100.64.0.1:258");
  EXPECT_EQ(p.Src.String(), "10.9.8.7:258");
  EXPECT_EQ(Checksum(std::span(u).first(20)), 0);
  EXPECT_EQ(TransportSum(p), 0);

  // An IPv4 UDP datagram without a checksum keeps none.
  Bytes z = V4(17, 8);
  // In UDP over IPv4 a zero field says that no checksum was sent; any other value there would be
  // verified by the receiver and fail.
  z[20 + 6] = z[20 + 7] = 0;
  p.Decode(z);
  checksum::UpdateDstAddr(p, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(z[26], 0);
  EXPECT_EQ(z[27], 0);
  EXPECT_TRUE(p.CaptureMeta.DidDNAT);

  // IPv6 TCP destination.
  Bytes t = V6(6, 20);
  FillTransportChecksum(t, 16);
  p.Decode(t);
  ASSERT_EQ(TransportSum(p), 0);
  checksum::UpdateDstAddr(p, MustParseAddr("fd7a:115c:a1e0::99"));
  EXPECT_EQ(p.CaptureMeta.OriginalDst.String(), "[fd7a:115c:a1e0::2]:772");
  EXPECT_EQ(p.Dst.String(), "[fd7a:115c:a1e0::99]:772");
  EXPECT_EQ(TransportSum(p), 0);

  // IPv6 ICMPv6 source.
  ICMP6Header echo;
  echo.IP6Header = IP6Header(ipproto::ICMPv6, 0, MustParseAddr("fd7a::1"), MustParseAddr("fd7a::2"));
  echo.Type = ICMP6Type::EchoRequest;
  // Identifier, sequence and one data byte: with the four bytes of ICMPv6 header the message is 9
  // bytes long.
  const uint8_t data[] = {0, 1, 0, 2, 'x'};
  Bytes e = Generate(echo, data);
  p.Decode(e);
  ASSERT_EQ(TransportSum(p), 0);  // odd length padded at the end
  checksum::UpdateSrcAddr(p, MustParseAddr("fd00::5"));
  EXPECT_EQ(TransportSum(p), 0);

  // p still views the IPv6 packet. Four address bytes cannot take the place of sixteen, so a
  // family mismatch must stop the process.
  EXPECT_DEATH(checksum::UpdateSrcAddr(p, MustParseAddr("1.2.3.4")),
               "UpdateSrcAddr: cannot write IPv4 address to v6 packet");
  p.Decode(u);
  EXPECT_DEATH(checksum::UpdateDstAddr(p, MustParseAddr("::1")), "UpdateDstAddr: cannot write IPv6 address to v4 packet");
}

}  // namespace
}  // namespace vd::packet
