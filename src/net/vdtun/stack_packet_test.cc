/*
 * Checks StackGSOToDevice against a table of segmentation options and packets, where a case names
 * either the expected device type and header length or a part of the error text. Checksum offsets,
 * segment size and the checksum flag are compared with the input itself, as the conversion passes
 * them through.
 */
#include "net/vdtun/stack_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::vdtun {
namespace {

// An IPv4 TCP packet with a 20-byte IP header, a TCP header of tcp_words
// 32-bit words and payload bytes of payload.
std::vector<uint8_t> TCP4(int tcp_words, size_t payload) {
  std::vector<uint8_t> p(20 + static_cast<size_t>(tcp_words) * 4 + payload);
  p[0] = 0x45;
  // The data offset sits in the high four bits: 8 words become 0x80, which the conversion reads as
  // a 32-byte header.
  p[20 + 12] = static_cast<uint8_t>(tcp_words << 4);
  return p;
}

TEST(StackGSOToDevice, ConvertsAsTheDeviceNeeds) {
  struct Case {
    std::string name;
    StackGSO in;
    std::vector<uint8_t> pkt;
    tun::GSOType type;
    uint16_t hdr_len;
    std::string err;  // a part of the error; empty: no error
  };
  // The tcp6 packet is filled with 0x50, so its byte 52 says five words and the headers end at 40
  // + 20 = 60. The short packet has 39 bytes, one less than the 20 + 20 needed.
  const std::vector<Case> cases = {
      {"none", {StackGSOType::None, true, 16, 0, 20, 0}, TCP4(5, 100), tun::GSOType::GSONone, 0, ""},
      {"tcp4", {StackGSOType::TCPv4, true, 16, 1000, 20, 0}, TCP4(5, 3000), tun::GSOType::GSOTCPv4, 40, ""},
      {"tcp4 options", {StackGSOType::TCPv4, true, 16, 1000, 20, 0}, TCP4(8, 3000), tun::GSOType::GSOTCPv4, 52, ""},
      {"tcp6", {StackGSOType::TCPv6, true, 16, 1000, 40, 0}, std::vector<uint8_t>(60 + 10, 0x50),
       tun::GSOType::GSOTCPv6, 60, ""},
      {"mss 0 without payload", {StackGSOType::TCPv4, false, 16, 0, 20, 0}, TCP4(5, 0), tun::GSOType::GSONone, 40, ""},
      {"mss 0 with payload", {StackGSOType::TCPv4, false, 16, 0, 20, 0}, TCP4(5, 1), {}, 0, "segment size 0"},
      {"short", {StackGSOType::TCPv4, false, 16, 1000, 20, 0}, std::vector<uint8_t>(39), {}, 0, "shorter"},
      {"generic", {StackGSOType::Generic, false, 16, 1000, 20, 0}, TCP4(5, 10), {}, 0, "unsupported GSO type generic"},
      {"unknown", {static_cast<StackGSOType>(9), false, 0, 0, 20, 0}, TCP4(5, 10), {}, 0, "unknown(9)"},
  };
  for (const Case& c : cases) {
    platform::Result<tun::GSOOptions> r = StackGSOToDevice(c.in, c.pkt);
    // An error case stops after the message check, since r then holds no options to compare.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->GSOType, c.type) << c.name;
    EXPECT_EQ(r->HdrLen, c.hdr_len) << c.name;
    EXPECT_EQ(r->CsumStart, c.in.L3HdrLen) << c.name;
    EXPECT_EQ(r->CsumOffset, c.in.CsumOffset) << c.name;
    EXPECT_EQ(r->GSOSize, c.in.MSS) << c.name;
    EXPECT_EQ(r->NeedsCsum, c.in.NeedsCsum) << c.name;
  }
}

}  // namespace
}  // namespace vd::vdtun
