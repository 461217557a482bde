/*
 * Runs hand-built datagrams through packetLooksLike and compares both the kind and the Geneve
 * flag, then checks how epAddr prints, compares and tells direct paths from relayed ones. Three
 * small builders produce the datagrams, so a table row names only the bytes that matter to it.
 */
#include "wgengine/rozivodod/classify.h"

#include <gtest/gtest.h>

#include <vector>

#include "wgengine/rozivodod/epaddr.h"

namespace vd::rozivodod {
namespace {

// total counts the head too: a head of 8 bytes with total 20 gets 12 fill bytes, and a total below
// the head's length would cut it.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> head, size_t total, uint8_t fill = 0x55) {
  std::vector<uint8_t> b(head);
  b.resize(total, fill);
  return b;
}

// Protocol and VNI are written high byte first, so 0x7A12 becomes 7A 12 and the default VNI 5
// becomes 00 00 05. The result is 8 bytes longer than the payload.
std::vector<uint8_t> geneve(uint16_t protocol, std::vector<uint8_t> payload, uint32_t vni = 5) {
  std::vector<uint8_t> b = {0x00, 0x00, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
                            static_cast<uint8_t>(vni >> 16), static_cast<uint8_t>(vni >> 8), static_cast<uint8_t>(vni),
                            0x00};
  // Byte by byte: g++ 12 warns, wrongly, about a range insert after the
  // eight-byte header.
  for (uint8_t x : payload) b.push_back(x);
  return b;
}

// A total of 38 is exactly the 6 magic bytes plus a 32-byte key, the shortest length accepted; 37
// keeps the magic but fails on length alone.
std::vector<uint8_t> disco(size_t total) {
  std::vector<uint8_t> b(kDiscoMagic.begin(), kDiscoMagic.end());
  b.resize(total, 0xAB);
  return b;
}

// Near misses differ from an accepted row in one respect, such as 19 bytes instead of 20 or one
// reserved bit set, so a failure points at one condition. Rejected Geneve rows expect the flag to
// be false as well, because the header then stays part of the packet.
TEST(PacketLooksLike, Table) {
  const PacketClass wg{PacketKind::kWireGuard, false};
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    PacketClass want;
  } cases[] = {
      {"stun binding reply", bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), {PacketKind::kSTUN, false}},
      {"stun error reply is not stun", bytes({0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), wg},
      {"stun 19 bytes", bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 19), wg},
      {"stun top bits set", bytes({0x40, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20), wg},
      {"geneve wireguard vni 5", geneve(kGeneveProtocolWireGuard, bytes({0x01}, 148)), {PacketKind::kWireGuard, true}},
      {"geneve disco with magic", geneve(kGeneveProtocolDisco, disco(38)), {PacketKind::kDisco, true}},
      {"geneve disco 37 bytes", geneve(kGeneveProtocolDisco, disco(37)), wg},
      {"geneve disco without magic", geneve(kGeneveProtocolDisco, bytes({}, 60)), wg},
      {"geneve other protocol", geneve(0x6558, bytes({}, 60)), wg},
      {"geneve reserved bits", [] { auto b = geneve(kGeneveProtocolWireGuard, bytes({}, 32)); b[1] = 0x01; return b; }(), wg},
      {"geneve reserved byte", [] { auto b = geneve(kGeneveProtocolWireGuard, bytes({}, 32)); b[7] = 0x01; return b; }(), wg},
      {"geneve header only", geneve(kGeneveProtocolWireGuard, {}), {PacketKind::kWireGuard, true}},
      {"disco 38 bytes", disco(38), {PacketKind::kDisco, false}},
      {"disco 37 bytes", disco(37), wg},
      {"wireguard initiation", bytes({0x01, 0x00, 0x00, 0x00}, 148), wg},
      {"garbage", bytes({0xff, 0xfe, 0x00}, 3), wg},
      {"empty", {}, wg},
  };
  for (const auto& c : cases) {
    const auto got = packetLooksLike(c.b);
    // The row's name is streamed into the failure text, as the loop would otherwise not show which
    // case failed.
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.geneve, c.want.geneve) << c.name;
  }
}

TEST(EpAddr, TextEqualityAndDirectness) {
  const auto ap = platform::net::MustParseAddrPort("1.2.3.4:567");
  epAddr plain{ap, {}};
  epAddr relay{ap, {}};
  relay.vni.Set(7);
  epAddr vniZero{ap, {}};
  vniZero.vni.Set(0);
  EXPECT_EQ(plain.String(), "1.2.3.4:567");
  EXPECT_EQ(relay.String(), "1.2.3.4:567:vni:7");
  EXPECT_EQ(epAddr({platform::net::MustParseAddrPort("[fe80::1]:9"), {}}).String(), "[fe80::1]:9");
  // A VNI of 0 that is set differs from no VNI.
  EXPECT_FALSE(plain == vniZero);
  EXPECT_TRUE(plain.isDirect());
  EXPECT_FALSE(relay.isDirect());
  EXPECT_FALSE(DERPAddr(3).isDirect());
  EXPECT_TRUE(DERPAddr(3).isDERP());
  // The region number travels in the port of the fixed relay address, so region 3 prints as port
  // 3.
  EXPECT_EQ(DERPAddr(3).String(), "127.3.3.40:3");
  // A default epAddr has no valid address, so it counts as neither relayed nor direct.
  EXPECT_FALSE(epAddr{}.isDirect());
}

}  // namespace
}  // namespace vd::rozivodod
