// GSOSplit and the checksums. Segment checksums are also verified by an
// independent checker: python3 reads the segments from a pcap file (skipped
// with a message when python3 is missing).
#include "wireguard/tun/offload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/pcap.h"
#include "vdtest/tools/tools.h"
#include "platform/checksum/checksum.h"

namespace vd::tun {
namespace {

using platform::checksum::Checksum;
using platform::checksum::PseudoHeaderChecksum;

// ---- packets ----

std::vector<uint8_t> TCPv4(size_t payload, uint32_t seq, uint16_t ident, uint8_t flags) {
  // 20 bytes of IPv4 header and 20 of TCP header, both without options, then the payload. The
  // vector starts zeroed and neither checksum is filled in, so a segment verifies only if GSOSplit
  // computed both.
  std::vector<uint8_t> p(40 + payload);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(ident >> 8);
  p[5] = static_cast<uint8_t>(ident);
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[] = {192, 168, 7, 1, 192, 168, 7, 2};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  p[20] = 0x30, p[21] = 0x39, p[22] = 0x01, p[23] = 0xbb;
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  p[32] = 0x50;
  p[33] = flags;
  p[34] = 0xff;
  // The pattern makes segment starts tell apart: with 1000 bytes per segment the first payload
  // bytes are 5, 205 and 149, so a segment cut from the wrong place shows up.
  for (size_t i = 0; i < payload; ++i) p[40 + i] = static_cast<uint8_t>(i * 13 + 5);
  return p;
}

std::vector<uint8_t> UDPv6(size_t payload) {
  // 40 bytes of IPv6 header and 8 of UDP header. The UDP length (bytes 44 and 45) and checksum (46
  // and 47) stay zero here; a test that needs them relies on GSOSplit or sets them itself.
  std::vector<uint8_t> p(48 + payload);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((8 + payload) >> 8);
  p[5] = static_cast<uint8_t>(8 + payload);
  p[6] = 17;
  p[7] = 64;
  p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  p[40] = 0x12, p[41] = 0x34, p[42] = 0x00, p[43] = 0x35;
  for (size_t i = 0; i < payload; ++i) p[48 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The high half is widened to unsigned before the shift, since shifting a promoted int by 16 could
// run into its sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// Whether the IPv4 header (if any) and the transport checksum verify.
void ExpectChecksumsVerify(std::span<const uint8_t> seg, int csum_start, uint8_t proto) {
  bool v4 = seg[0] >> 4 == 4;
  if (v4) {
    // Summing a header together with its stored checksum folds to 0xffff exactly when that
    // checksum is right, so nothing has to be zeroed first.
    EXPECT_EQ(Checksum(seg.first(csum_start), 0), 0xffff) << "IPv4 header checksum";
  }
  auto src = v4 ? seg.subspan(12, 4) : seg.subspan(8, 16);
  auto dst = v4 ? seg.subspan(16, 4) : seg.subspan(24, 16);
  // The length comes from the span, not from the header, so a segment recorded with a wrong Size
  // fails the transport check too.
  uint16_t len = static_cast<uint16_t>(seg.size() - csum_start);
  EXPECT_EQ(Checksum(seg.subspan(csum_start), PseudoHeaderChecksum(proto, src, dst, len)), 0xffff)
      << "transport checksum";
}

// FIN is 0x01 and PSH is 0x08. Both mean something only at the end of the stream data, which is
// why a split may leave them on the last segment alone.
constexpr uint8_t kTCPFlagFINPSH = 0x09;
// In field order: 40 header bytes, TCP starting at 20, its checksum 16 bytes further on (byte 36),
// 1000 payload bytes per segment.
const GSOOptions kTCP4 = {GSOType::GSOTCPv4, 40, 20, 16, 1000, false};

TEST(GSOSplit, TCPv4IntoThreeSegments) {
  // Each value is picked for an edge: 2500 bytes leave a short last segment of 500, identification
  // 0xfffe passes through 0xffff to 0, and flags 0x19 are ACK, PSH and FIN together.
  std::vector<uint8_t> in = TCPv4(2500, 0xfffff000, 0xfffe, 0x19);
  std::vector<uint8_t> out(8192);
  ReadPacket packets[8];
  BatchResult r = GSOSplit(in, kTCP4, out, packets, 64);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 3);
  const int sizes[] = {1040, 1040, 540};
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t> seg(out.data() + packets[i].Offset, packets[i].Size);
    EXPECT_EQ(packets[i].Size, sizes[i]);
    // Neighbours share one gap of 64 bytes instead of having one each, so the offsets are 64, 1168
    // and 2272.
    EXPECT_EQ(packets[i].Offset, 64 + i * (40 + 1000 + 64));
    EXPECT_EQ(Get16(seg.data() + 2), sizes[i]) << "total length";
    EXPECT_EQ(Get16(seg.data() + 4), static_cast<uint16_t>(0xfffe + i)) << "identification wraps";
    EXPECT_EQ(Get32(seg.data() + 24), 0xfffff000u + 1000u * i) << "sequence number";
    EXPECT_EQ(seg[33] & kTCPFlagFINPSH, i == 2 ? kTCPFlagFINPSH : 0) << "FIN and PSH only on the last";
    EXPECT_EQ(seg[40], in[40 + 1000 * i]) << "payload";
    ExpectChecksumsVerify(seg, 20, 6);
  }
}

TEST(GSOSplit, TooFewPacketEntries) {
  std::vector<uint8_t> in = TCPv4(2500, 1, 7, 0x19);
  std::vector<uint8_t> out(8192);
  // Three segments are needed but only two can be recorded. The two come back complete along with
  // the error, and as neither is the last of the stream data, neither may carry FIN or PSH.
  ReadPacket packets[2];
  BatchResult r = GSOSplit(in, kTCP4, out, packets, 64);
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(r.err, ErrTooManySegments);
  for (const ReadPacket& p : packets) {
    std::span<const uint8_t> seg(out.data() + p.Offset, p.Size);
    EXPECT_EQ(seg[33] & kTCPFlagFINPSH, 0) << "FIN and PSH cleared on both";
    ExpectChecksumsVerify(seg, 20, 6);
  }
}

TEST(GSOSplit, SequenceNumbersDoNotWrapAt16Bits) {
  GSOOptions o = kTCP4;
  // The largest size the field can hold. The third segment starts 2 × 65535 = 131070 bytes in,
  // which 16-bit arithmetic would cut to 65534.
  o.GSOSize = 65535;
  std::vector<uint8_t> in = TCPv4(2 * 65535 + 10, 100, 1, 0x10);
  // Three strides of header, payload and gap, plus the closing 16 free bytes.
  std::vector<uint8_t> out(3 * (40 + 65535 + 16) + 16);
  ReadPacket packets[3];
  BatchResult r = GSOSplit(in, o, out, packets, 16);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 3);
  EXPECT_EQ(Get32(out.data() + packets[2].Offset + 24), 100u + 131070u);
  // 10 bytes of payload are left after two full segments, plus 40 of headers.
  EXPECT_EQ(packets[2].Size, 50);
}

TEST(GSOSplit, SinglePacket) {
  // A GSONone UDP/IPv6 packet whose checksum field holds only the
  // pseudo-header sum comes out complete; without NeedsCsum it is copied.
  std::vector<uint8_t> in = UDPv6(100);
  // 108 is the UDP header plus the 100 payload bytes, the length the pseudo-header covers. The sum
  // is stored uncomplemented at 40 + 6 = 46, the place the options below point to.
  uint16_t pseudo = PseudoHeaderChecksum(17, std::span(in).subspan(8, 16), std::span(in).subspan(24, 16), 108);
  in[46] = static_cast<uint8_t>(pseudo >> 8);
  in[47] = static_cast<uint8_t>(pseudo);
  GSOOptions o{GSOType::GSONone, 0, 40, 6, 0, true};
  std::vector<uint8_t> out(in.size() + 2 * 16);
  ReadPacket p[1];
  BatchResult r = GSOSplit(in, o, out, p, 16);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(p[0].Offset, 16);
  ExpectChecksumsVerify(std::span<const uint8_t>(out.data() + 16, in.size()), 40, 17);

  o.NeedsCsum = false;
  r = GSOSplit(in, o, out, p, 16);
  ASSERT_EQ(r.n, 1);
  // The whole packet is compared, so the partial sum in bytes 46 and 47 has to come through
  // unchanged.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 16 + static_cast<ptrdiff_t>(in.size())), in);

  // Exactly length + 2 × spacing fits; one byte less does not.
  std::vector<uint8_t> tight(in.size() + 2 * 16 - 1);
  r = GSOSplit(in, o, tight, p, 16);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err, ErrTooManySegments);
}

TEST(GSOSplit, UDPv6IntoSegments) {
  // 3000 bytes at 1200 each give payloads of 1200, 1200 and 600. With spacing 0 the segments lie
  // back to back.
  std::vector<uint8_t> in = UDPv6(3000);
  GSOOptions o{GSOType::GSOUDPL4, 48, 40, 6, 1200, false};
  std::vector<uint8_t> out(8192);
  ReadPacket packets[4];
  BatchResult r = GSOSplit(in, o, out, packets, 0);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 3);
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t> seg(out.data() + packets[i].Offset, packets[i].Size);
    // There are no extension headers, so the IPv6 payload length and the UDP length are the same
    // number: 1208, 1208, then 608.
    EXPECT_EQ(Get16(seg.data() + 4), packets[i].Size - 40) << "IPv6 payload length";
    EXPECT_EQ(Get16(seg.data() + 44), packets[i].Size - 40) << "UDP length";
    ExpectChecksumsVerify(seg, 40, 17);
  }
}

TEST(GSOSplit, InputInsideTheOutputBuffer) {
  std::vector<uint8_t> in = TCPv4(2500, 5, 9, 0x18);
  std::vector<uint8_t> out(8192);
  // Input and output overlap. Segment 1's payload goes to bytes 1208 to 2207, while segment 2's
  // payload is still waiting at 2104 to 2603, so writing front to back would destroy it. Segment 2
  // also overlaps its own source.
  std::copy(in.begin(), in.end(), out.begin() + 64);  // where a reader would have put it
  ReadPacket packets[4];
  BatchResult r = GSOSplit(std::span<const uint8_t>(out.data() + 64, in.size()), kTCP4, out, packets, 64);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.n, 3);
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t> seg(out.data() + packets[i].Offset, packets[i].Size);
    // Compared with the separate vector, because the copy inside out has been overwritten by now.
    EXPECT_EQ(std::vector<uint8_t>(seg.begin() + 40, seg.end()),
              std::vector<uint8_t>(in.begin() + 40 + 1000 * i, in.begin() + 40 + 1000 * i + (packets[i].Size - 40)));
    ExpectChecksumsVerify(seg, 20, 6);
  }
}

TEST(GSOSplit, Refusals) {
  std::vector<uint8_t> v4 = TCPv4(2500, 1, 1, 0);
  std::vector<uint8_t> v6 = UDPv6(3000);
  std::vector<uint8_t> out(8192);
  ReadPacket packets[4];
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    GSOOptions o;
    int spacing;
    std::string error;
  };
  // Only the version nibble changes; the low nibble still says a 20-byte header.
  std::vector<uint8_t> v5 = v4;
  v5[0] = 0x55;
  // Most cases break one rule against an otherwise fitting set of options. Twice 4097 is 8194,
  // just over the 8192 bytes of out. The 30-byte and 38-byte packets are all zeros, yet the length
  // errors are expected, so lengths are checked before the IP version. The cut headers leave 10
  // bytes for TCP's 20 and 4 for UDP's 8.
  std::vector<Case> cases = {
      {"negative spacing", v4, kTCP4, -1, "spacing must be nonnegative"},
      {"zero size", v4, {GSOType::GSOTCPv4, 40, 20, 16, 0, false}, 0, "invalid GSOType (GSOTCPv4) with zero GSOSize"},
      {"spacing over half", v4, kTCP4, 4097, "too many segments"},
      {"checksum past the end", std::vector<uint8_t>(30), kTCP4, 0, "end of checksum offset (37) exceeds packet length (30)"},
      {"short of the header", std::vector<uint8_t>(38), kTCP4, 0, "length of packet (38) < GSO HdrLen (40)"},
      {"TCPv6 on IPv4", v4, {GSOType::GSOTCPv6, 40, 20, 16, 1000, false}, 0, "ip header version: 4, GSO type: GSOTCPv6"},
      {"TCPv4 on IPv6", v6, {GSOType::GSOTCPv4, 60, 40, 16, 1000, false}, 0, "ip header version: 6, GSO type: GSOTCPv4"},
      {"version 5", v5, kTCP4, 0, "invalid ip header version: 5"},
      {"header before checksum start", v4, {GSOType::GSOTCPv4, 18, 20, 6, 1000, false}, 0, "GSO HdrLen (18) < GSO CsumStart (20)"},
      {"TCP header cut", v4, {GSOType::GSOTCPv4, 30, 20, 6, 1000, false}, 0,
       "TCP header at offset 20 exceeds GSO header length 30"},
      {"UDP header cut", v6, {GSOType::GSOUDPL4, 44, 40, 6, 1000, false}, 0,
       "UDP header at offset 40 exceeds GSO header length 44"},
      {"IPv4 header cut", v4, {GSOType::GSOUDPL4, 16, 10, 2, 1000, false}, 0, "IPv4 header exceeds GSO header length 16"},
  };
  for (const Case& c : cases) {
    BatchResult r = GSOSplit(c.in, c.o, out, packets, c.spacing);
    EXPECT_EQ(r.n, 0) << c.name;
    EXPECT_EQ(r.err.Message(), c.error) << c.name;
  }
  // With no entry to record even one segment, the valid packet gives the same error as a buffer
  // without room.
  EXPECT_TRUE(platform::Is(GSOSplit(v4, kTCP4, out, std::span<ReadPacket>(), 0).err, ErrTooManySegments));
}

TEST(GSOType, Text) {
  EXPECT_EQ(String(GSOType::GSONone), "GSONone");
  EXPECT_EQ(String(GSOType::GSOUDPL4), "GSOUDPL4");
  EXPECT_EQ(String(static_cast<GSOType>(9)), "unknown");
}

// The segments go into a pcap file of raw IP packets, and python3 checks
// every IPv4 header, TCP and UDP checksum with its own arithmetic.
TEST(GSOSplit, ChecksumsVerifiedByAnIndependentChecker) {
  if (vdtest::FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> out(1 << 17);
  ReadPacket packets[64];
  // A fixed seed, so a failing round comes back when the same build runs again.
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    size_t payload = 1600 + rng() % 9000;  // always more than one segment
    bool tcp = round % 2 == 0;
    std::vector<uint8_t> in = tcp ? TCPv4(payload, static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng()), 0x19)
                                  : UDPv6(payload);
    GSOOptions o = tcp ? kTCP4 : GSOOptions{GSOType::GSOUDPL4, 48, 40, 6, 0, false};
    // Sizes run from 200 to 1499, below the smallest payload of 1600. The largest payload, 10599,
    // at size 200 makes 53 segments, which fits the 64 entries.
    o.GSOSize = static_cast<uint16_t>(200 + rng() % 1300);
    BatchResult r = GSOSplit(in, o, out, packets, 16);
    ASSERT_FALSE(r.err) << r.err.Message();
    for (int i = 0; i < r.n; ++i) {
      // Copied out, since the next round writes over the same buffer.
      segments.emplace_back(out.begin() + packets[i].Offset, out.begin() + packets[i].Offset + packets[i].Size);
    }
  }
  // The script skips the 24-byte pcap file header, then walks records of a 16-byte header and a
  // packet. Its pseudo-header packs protocol and length as two 16-bit words for both IP versions;
  // the real layouts differ only in zero bytes and word order, which do not change a one's
  // complement sum. It also compares the IP length fields with the actual sizes.
  const char* script = R"(
import struct, sys
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return s
data = open(sys.argv[1], 'rb').read()
pos, n, bad = 24, 0, 0
while pos < len(data):
    _, _, incl, _ = struct.unpack('<IIII', data[pos:pos+16]); pos += 16
    p = data[pos:pos+incl]; pos += incl; n += 1
    if p[0] >> 4 == 4:
        ihl = (p[0] & 15) * 4
        if csum(p[:ihl]) != 0xffff: bad += 1
        proto, src, dst, l4 = p[9], p[12:16], p[16:20], p[ihl:]
        if struct.unpack('!H', p[2:4])[0] != len(p): bad += 1
    else:
        proto, src, dst, l4 = p[6], p[8:24], p[24:40], p[40:]
        if struct.unpack('!H', p[4:6])[0] != len(l4): bad += 1
    pseudo = src + dst + struct.pack('!HH', proto, len(l4))
    if csum(pseudo + l4) != 0xffff: bad += 1
print(n, bad)
)";
  vdtest::TempDir dir("vd-gso");
  const vdtest::ToolResult r = vdtest::RunTool(
      {"python3", dir.WriteFile("check.py", script), dir.WriteFile("segments.pcap", vdtest::RawIPCapture(segments))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Starting values that fail the checks below, in case the output cannot be parsed.
  size_t n = 0, bad = 1;
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%zu %zu", &n, &bad), 2) << r.out;
  // Guards against a checker that stopped early and so found nothing bad.
  EXPECT_EQ(n, segments.size());
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace vd::tun
