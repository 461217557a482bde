// Packets this package builds and rewrites, checked by an independent
// decoder: they are written to a capture file and read back by tshark with
// checksum validation on.
#include <gtest/gtest.h>

#include <sstream>

#include "net/packet/checksum/checksum.h"
#include "net/packet/header.h"
#include "net/packet/packet.h"
#include "net/packet/vdmp.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/pcap.h"
#include "vdtest/tools/tools.h"

namespace vd::packet {
namespace {

using platform::net::MustParseAddr;
using Bytes = std::vector<uint8_t>;

// Network byte order: 5000 (0x1388) is stored as 0x13, 0x88.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// A UDP or TCP packet with correct lengths and checksums.
Bytes Transport(ipproto::Proto proto, const char* src, const char* dst, uint16_t sport, uint16_t dport,
                std::string_view data) {
  const Addr s = MustParseAddr(src), d = MustParseAddr(dst);
  const size_t th = proto == ipproto::TCP ? 20 : 8;
  Bytes seg(th + data.size());
  Put16(seg, 0, sport);
  Put16(seg, 2, dport);
  if (proto == ipproto::TCP) {
    seg[12] = 0x50;
    seg[13] = 0x02;  // SYN
    Put16(seg, 14, 65535);
  } else {
    // UDP's length counts its own header too: 8 + 5 = 13 for "hello".
    Put16(seg, 4, static_cast<uint16_t>(seg.size()));
  }
  std::copy(data.begin(), data.end(), seg.begin() + th);
  // Generate completes the IP header but not the checksum inside seg, which is still zero here, as
  // the sum below needs. The 7 is the identification for IPv4 and the flow label for IPv6.
  Bytes pkt = s.Is4() ? Generate(IP4Header(proto, 7, s, d), seg) : Generate(IP6Header(proto, 7, s, d), seg);
  // The checksum over the pseudo-header and the segment.
  uint32_t sum = 0;
  const size_t ip = s.Is4() ? 20 : 40;
  // In both families the two addresses run up to the end of the fixed header, bytes 12 to 19 or 8
  // to 39, so one loop serves both.
  const size_t a0 = s.Is4() ? 12 : 8;
  for (size_t i = a0; i < ip; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
  sum += uint8_t(proto) + static_cast<uint32_t>(seg.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = Checksum(std::span(pkt).subspan(ip), sum);
  // A UDP checksum that works out to zero is sent as 0xffff, which counts the same in one's
  // complement, because zero would mean that none was sent.
  if (proto == ipproto::UDP && c == 0) c = 0xffff;
  Put16(pkt, ip + (proto == ipproto::TCP ? 16 : 6), c);
  return pkt;
}

// What tshark makes of one packet: the protocol stack and the status of
// each checksum it checked (1 good, 0 bad, 3 not present), "-" when absent.
struct Seen {
  std::string protocols, ip, tcp, udp, icmp, icmpv6;
};

std::vector<Seen> Dissect(const std::vector<Bytes>& packets) {
  vdtest::TempDir dir("vd-packet-pcap");
  const std::string file = dir.WriteFile("packets.pcap", vdtest::RawIPCapture(packets));
  // Columns come out in the order of the -e options, which must match the order of Seen's members.
  // Taking only the first occurrence keeps one value per column, and the separator /t is the tab
  // that the parsing below splits on.
  const vdtest::ToolResult r = vdtest::RunTool(
      {"tshark", "-n", "-r", file, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-o",
       "udp.check_checksum:TRUE", "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f", "-E", "header=n", "-e",
       "frame.protocols", "-e", "ip.checksum.status", "-e", "tcp.checksum.status", "-e", "udp.checksum.status", "-e",
       "icmp.checksum.status", "-e", "icmpv6.checksum.status"});
  // Not an ASSERT, since that needs a function returning void. After a failed run the caller's
  // count check still stops the test if rows are missing.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Seen> seen;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    std::string c;
    while (std::getline(cols, c, '\t')) f.push_back(c.empty() ? "-" : c);
    // getline gives no final empty column when a line ends in a tab, so a packet without an ICMPv6
    // status yields five columns. Without the padding f[5] would read past the end.
    f.resize(6, "-");
    seen.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return seen;
}

TEST(Pcap, BuiltAndRewrittenPacketsPassTshark) {
  if (vdtest::FindTool("tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps installs it)";
  struct Case {
    const char* name;
    Bytes pkt;
    const char* protocols;  // frame.protocols must hold this
    Seen want;              // checksum statuses; protocols unused
  };
  std::vector<Case> cases;

  // Echo request and reply, IPv4 and IPv6 (an odd-length payload).
  ICMP4Header req;
  req.IP4Header = IP4Header(ipproto::ICMPv4, 1, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  req.Type = ICMP4Type::EchoRequest;
  // Identifier 0x1234, sequence 1 and five data bytes; with four bytes of ICMP header the message
  // is 13 bytes, an odd length.
  const uint8_t echo[] = {0x12, 0x34, 0, 1, 'a', 'b', 'c', 'd', 'e'};
  Bytes ping4 = Generate(req, echo);
  Parsed p;
  p.Decode(ping4);
  ICMP4Header rep = p.ICMP4Header();
  rep.ToResponse();
  Bytes pong4 = Generate(rep, p.Payload());
  ICMP6Header req6;
  req6.IP6Header = IP6Header(ipproto::ICMPv6, 3, MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"));
  req6.Type = ICMP6Type::EchoRequest;
  Bytes ping6 = Generate(req6, std::span(echo).first(9));
  p.Decode(ping6);
  ICMP6Header rep6 = p.ICMP6Header();
  rep6.ToResponse();
  const uint8_t five[] = {0x12, 0x34, 0, 1, 'z'};
  Bytes pong6 = Generate(rep6, five);
  // The statuses stand in the order ip, tcp, udp, icmp, icmpv6. The first string stays empty
  // because the protocol stack is compared through the field before it.
  cases.push_back({"icmp echo request", ping4, "ip:icmp:data", {"", "1", "-", "-", "1", "-"}});
  cases.push_back({"icmp echo reply", pong4, "ip:icmp:data", {"", "1", "-", "-", "1", "-"}});
  // IPv6 has no header checksum, so its ip status is absent and only the ICMPv6 one can be good.
  cases.push_back({"icmpv6 echo request", ping6, "ipv6:icmpv6:data", {"", "-", "-", "-", "-", "1"}});
  cases.push_back({"icmpv6 echo reply, 5 bytes", pong6, "ipv6:icmpv6:data", {"", "-", "-", "-", "-", "1"}});

  // Address rewrites.
  Bytes udp4 = Transport(ipproto::UDP, "100.64.0.1", "100.64.0.2", 5000, 9999, "hello");
  // p views udp4, so the rewrite lands in udp4 itself, and p can then take the next packet. The
  // cases copy their bytes, which is why they are added only after the rewrites.
  p.Decode(udp4);
  checksum::UpdateSrcAddr(p, MustParseAddr("10.1.2.3"));
  Bytes udp4z = Transport(ipproto::UDP, "100.64.0.1", "100.64.0.2", 5000, 9999, "hello");
  udp4z[26] = udp4z[27] = 0;  // sent without a checksum
  p.Decode(udp4z);
  checksum::UpdateDstAddr(p, MustParseAddr("10.1.2.3"));
  Bytes tcp4 = Transport(ipproto::TCP, "100.64.0.1", "100.64.0.2", 40000, 22, "");
  p.Decode(tcp4);
  checksum::UpdateDstAddr(p, MustParseAddr("192.168.7.7"));
  Bytes tcp6 = Transport(ipproto::TCP, "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", 40000, 443, "x");
  p.Decode(tcp6);
  checksum::UpdateDstAddr(p, MustParseAddr("fd00:1234::abcd"));
  Bytes udp6 = Transport(ipproto::UDP, "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", 53, 5353, "dns?");
  p.Decode(udp6);
  checksum::UpdateSrcAddr(p, MustParseAddr("fd7a:115c:a1e0::53"));
  Bytes icmp6r = pong6;
  p.Decode(icmp6r);
  checksum::UpdateSrcAddr(p, MustParseAddr("fd00::1"));
  // A control: a corrupted checksum must be seen as bad, or the check is off.
  Bytes bad = udp4;
  // Byte 27 is the low half of the UDP checksum (20 + 6 + 1). The IP header is untouched, so ip
  // stays good while udp must turn bad.
  bad[27] ^= 0x01;
  cases.push_back({"corrupted udp4 (control)", bad, "ip:udp:data", {"", "1", "-", "0", "-", "-"}});
  cases.push_back({"udp4 source rewrite", udp4, "ip:udp:data", {"", "1", "-", "1", "-", "-"}});
  // Status 3 shows that the rewrite left the field at zero; a value written there would be
  // reported as 1 or 0.
  cases.push_back({"udp4 without checksum, rewritten", udp4z, "ip:udp:data", {"", "1", "-", "3", "-", "-"}});
  cases.push_back({"tcp4 destination rewrite", tcp4, "ip:tcp", {"", "1", "1", "-", "-", "-"}});
  cases.push_back({"tcp6 destination rewrite", tcp6, "ipv6:tcp", {"", "-", "1", "-", "-", "-"}});
  cases.push_back({"udp6 source rewrite", udp6, "ipv6:udp", {"", "-", "-", "1", "-", "-"}});
  cases.push_back({"icmpv6 source rewrite", icmp6r, "ipv6:icmpv6:data", {"", "-", "-", "-", "-", "1"}});

  // Every in-band message: the IP header is what tshark can check.
  VeldrosinRejectedHeader rej;
  // The refusal travels against the flow it refuses: its IPSrc is the flow's destination and its
  // IPDst the flow's source.
  rej.IPSrc = MustParseAddr("100.64.0.2");
  rej.IPDst = MustParseAddr("100.64.0.1");
  rej.Src = platform::net::MustParseAddrPort("100.64.0.1:40000");
  rej.Dst = platform::net::MustParseAddrPort("100.64.0.2:22");
  rej.Proto = ipproto::TCP;
  rej.Reason = RejectedDueToACLs;
  Bytes rej27 = Generate(rej, {});
  // The only change between the two packets, so they differ by this flag alone.
  rej.MaybeBroken = true;
  Bytes rej28 = Generate(rej, {});
  // One type byte and eight data bytes, above the 7 that Decode demands of a VDMP message.
  const uint8_t vping[9] = {'p', 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes vping4 = Generate(IP4Header(ipproto::VDMP, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2")), vping);
  p.Decode(vping4);
  VDMPPongReply vpong;
  IP4Header ph = p.IP4Header();
  ph.ToResponse();
  vpong.IPHeader = ph;
  // The result is used at once, so vping has to stay a message that AsVDMPPing accepts.
  vpong.Data = *AsVDMPPing(p);
  vpong.PeerAPIPort = 41641;
  Bytes vpong4 = Generate(vpong, {});
  IP6Header ph6(ipproto::VDMP, 0, MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"));
  ph6.ToResponse();
  // Only the IP header is replaced; the ping data and the port carry over from the IPv4 reply.
  vpong.IPHeader = ph6;
  Bytes vpong6 = Generate(vpong, {});
  std::array<uint8_t, 32> raw{};
  raw[0] = 1;
  Bytes adv4 = VDMPDiscoKeyAdvertisement{MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"),
                                         key::DiscoPublicFromRaw32(raw)}
                   .Marshal();
  Bytes adv6 = VDMPDiscoKeyAdvertisement{MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"),
                                         key::DiscoPublicFromRaw32(raw)}
                   .Marshal();
  // Naming std::pair in the first element settles the type of the list, so the others can be plain
  // braces.
  for (auto [name, pkt] : {std::pair{"refusal 27", rej27}, {"refusal 28", rej28}, {"vdmp ping", vping4},
                           {"vdmp pong", vpong4}, {"disco advertisement", adv4}}) {
    cases.push_back({name, pkt, "ip:data", {"", "1", "-", "-", "-", "-"}});
  }
  // With neither a header checksum nor a known protocol, these two show only that tshark finds an
  // IPv6 header followed by data.
  cases.push_back({"vdmp pong v6", vpong6, "ipv6:data", {"", "-", "-", "-", "-", "-"}});
  cases.push_back({"disco advertisement v6", adv6, "ipv6:data", {"", "-", "-", "-", "-", "-"}});

  std::vector<Bytes> packets;
  // Capture order is case order; the results are matched to the cases by index alone.
  for (const Case& c : cases) packets.push_back(c.pkt);
  const std::vector<Seen> seen = Dissect(packets);
  // Has to stop the test, because with fewer rows seen[i] would read past the end. The message
  // lists the stacks that were read, to show where the rows diverge.
  ASSERT_EQ(seen.size(), cases.size()) << "tshark read a different number of packets:\n" << [&] {
    std::string all;
    for (const Seen& s : seen) all += s.protocols + "\n";
    return all;
  }();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Seen& s = seen[i];
    // Looks for the layers anywhere in the stack, so others may come before or after them, such as
    // data behind "ipv6:tcp".
    EXPECT_NE(s.protocols.find(c.protocols), std::string::npos) << c.name << ": " << s.protocols;
    EXPECT_EQ(s.ip, c.want.ip) << c.name;
    EXPECT_EQ(s.tcp, c.want.tcp) << c.name;
    EXPECT_EQ(s.udp, c.want.udp) << c.name;
    EXPECT_EQ(s.icmp, c.want.icmp) << c.name;
    EXPECT_EQ(s.icmpv6, c.want.icmpv6) << c.name;
  }
}

}  // namespace
}  // namespace vd::packet
