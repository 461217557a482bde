// Debian's wireguard-go as a WireGuard-only peer of one of our devices, in
// two namespaces joined by a veth link with IPv4 and IPv6 addresses (root
// only; skipped otherwise):
//
//   us ns  pu 10.97.0.1, fd97::1 --- pw 10.97.0.2, fd97::2  wg ns: wireguard-go
//   tunnel 10.0.0.1                                          tunnel 10.0.0.2
//
// The peer's network-map record lists both of its link addresses. An
// nftables rule in our namespace drops ICMP echo requests to IPv6, so of
// the first ping pass only the IPv4 candidate answers. Our device
// handshakes with the peer and pings its tunnel address through whichever
// candidate the first choice took; once the trust in that address lapses,
// the next send goes to IPv4. Our node runs as a copy of this binary inside
// its namespace, so that every socket it opens is there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/netns/topology.h"
#include "vdtest/rozivodod/device_node.h"
#include "vdtest/wait/wait_until.h"
#include "vdtest/wggo/wggo.h"

namespace vd {
namespace {

using platform::Second;
using platform::Sprintf;
using platform::net::AddrPort;
using platform::net::MustParseAddrPort;

// The peer's namespace, set for the copy inside ours.
constexpr const char* kInsideEnv = "VD_ROZIVODOD_WGONLY_INSIDE";

constexpr const char* kDropICMPv6Echo =
    "table inet vdwgonly {\n"
    "  chain out {\n"
    "    type filter hook output priority 0;\n"
    "    icmpv6 type echo-request drop\n"
    "  }\n"
    "}\n";

TEST(WireGuardOnlyPeer, WireGuardGoOverIPv4AndIPv6) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip", "nft", "wireguard-go", "wg"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdwo");
  ASSERT_TRUE(t.Add({"us", "wg"}));
  ASSERT_TRUE(t.Link("us", "pu", "wg", "pw"));
  ASSERT_TRUE(t.Ip("us", "addr add 10.97.0.1/24 dev pu\naddr add fd97::1/64 dev pu nodad\nlink set pu up\n"));
  ASSERT_TRUE(t.Ip("wg", "addr add 10.97.0.2/24 dev pw\naddr add fd97::2/64 dev pw nodad\nlink set pw up\n"));
  ASSERT_TRUE(t.Exec("us", {"nft", "-f", "-"}, kDropICMPv6Echo));
  t.RunInside("us", {Sprintf("%s=%s", kInsideEnv, t.NS("wg"))}, "InsideWireGuardOnlyPeer.Node");
}

// --- our node, inside its namespace ---

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from 10.0.0.<from> to 10.0.0.<to>.
std::vector<uint8_t> echoRequest(uint8_t from, uint8_t to, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  p[12] = 10, p[15] = from;
  p[16] = 10, p[19] = to;
  const uint16_t ipSum = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipSum >> 8), p[11] = static_cast<uint8_t>(ipSum);
  p[20] = 8;  // echo request
  p[24] = 0x12, p[25] = 0x34;
  p[26] = static_cast<uint8_t>(seq >> 8), p[27] = static_cast<uint8_t>(seq);
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  const uint16_t icmpSum = checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(icmpSum >> 8), p[23] = static_cast<uint8_t>(icmpSum);
  return p;
}

// Pings the peer's tunnel address through our device; true when its echo
// reply with seq came back.
bool pingThroughTunnel(vdtest::DeviceNode& n, uint16_t seq) {
  EXPECT_TRUE(n.tun->Inject(echoRequest(n.octet, 2, seq)));
  // Anything else the device delivers (none is expected) is skipped.
  for (int i = 0; i < 8; ++i) {
    const std::vector<uint8_t> r = vdtest::NextWritten(*n.tun);
    if (r.empty()) return false;
    if (r.size() >= 28 && r[9] == 1 && r[15] == 2 && r[20] == 0 && (r[26] << 8 | r[27]) == seq) return true;
  }
  return false;
}

TEST(InsideWireGuardOnlyPeer, Node) {
  const char* wgNS = std::getenv(kInsideEnv);
  if (!wgNS) GTEST_SKIP() << "run by WireGuardOnlyPeer.WireGuardGoOverIPv4AndIPv6 inside its namespace";
  // Trust and ping passes run on the fixture's fake clock; the device's
  // handshakes and the echoes on real time.
  vdtest::DeviceNode n(1, [](rozivodod::Options& o) {
    o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
  });
  vdtest::WireGuardGoPeer wg(wgNS, Sprintf("vdwo%d", static_cast<int>(getpid())));
  std::array<uint8_t, 32> ours{};
  std::copy(n.pk.begin(), n.pk.end(), ours.begin());
  ASSERT_EQ(wg.Start("10.0.0.2/24", ours, "10.0.0.1/32"), "");

  const AddrPort v4 = MustParseAddrPort(Sprintf("10.97.0.2:%d", wg.ListenPort()));
  const AddrPort v6 = MustParseAddrPort(Sprintf("[fd97::2]:%d", wg.ListenPort()));
  const key::NodePublic peerKey = key::NodePublicFromRaw32(wg.PublicKey());
  veldcfg::Node peer;
  peer.ID = veldcfg::NodeID(2);
  peer.Key = peerKey;
  peer.rare.mut().IsWireGuardOnly = true;
  peer.Endpoints = {v4, v6};
  peer.Addresses = {platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, 2}), 32)};
  n.c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(std::move(peer))}, false);
  rozivodod::endpointPtr ep;
  {
    platform::MutexLock l(n.c->mu());
    ep = n.c->peerMapLocked().endpointForNodeKey(peerKey);
  }
  ASSERT_TRUE(ep) << "the map made no endpoint for the WireGuard-only peer";
  n.SetDevicePeer(peerKey, 2, ep);

  // The handshake and a ping, through the first (random) choice.
  ASSERT_TRUE(pingThroughTunnel(n, 1)) << "no echo reply through the tunnel\n" << wg.Output();
  const auto view = n.c->peerByKey(peerKey);
  ASSERT_TRUE(view.has_value());
  EXPECT_NE(view->LastHandshake(), platform::Time());
  const AddrPort first = ep->bestAddr().addr.ap;
  EXPECT_TRUE(first == v4 || first == v6) << first.String();

  // The first send started a ping pass; only the IPv4 echo is answered.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return !ep->candidates().at(v4).recentPongs.empty(); }))
      << "the IPv4 candidate's echo got no answer";
  // The IPv6 echo ends at its 5 s deadline, unanswered.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.log.count("sendWireGuardOnlyPingLocked: ") > 0; }, 30 * Second))
      << n.f.log.all();
  const auto cands = ep->candidates();
  EXPECT_FALSE(cands.at(v6).lastPing.IsZero()) << "the IPv6 candidate was echoed too";
  EXPECT_TRUE(cands.at(v6).recentPongs.empty()) << "its echo request was dropped";

  // The trust in the chosen (or last received-from) address lapses; the
  // next send goes to IPv4.
  n.f.clock->Advance(6 * Second);
  const int64_t v6Before = n.c->metrics().out(rozivodod::path::kIPv6).packets->Value();
  ASSERT_TRUE(pingThroughTunnel(n, 2));
  EXPECT_EQ(ep->bestAddr().addr.ap, v4);
  EXPECT_EQ(n.c->metrics().out(rozivodod::path::kIPv6).packets->Value(), v6Before) << "nothing went to IPv6";
  EXPECT_GT(n.c->metrics().out(rozivodod::path::kIPv4).packets->Value(), 0);
}

}  // namespace
}  // namespace vd
