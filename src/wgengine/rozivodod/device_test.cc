// Two of our WireGuard devices, each over its own transport, on loopback:
// handshakes and data travel as direct UDP through the transports' batched
// receive functions and send path, and the transport reads the device's
// peer counters through PeerByKeyFunc.
#include <gtest/gtest.h>

#include "vdtest/rozivodod/device_node.h"
#include "vdtest/wgdevice/device_pair.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddr;

// The other node as the device's one peer. A peer endpoint sends over the
// path discovery chooses; until that runs, the reply endpoint of the
// receive path is the one that sends straight to an address.
void link(vdtest::DeviceNode& n, const vdtest::DeviceNode& other) {
  n.SetDevicePeer(other.NodeKey(), other.octet,
                  std::make_shared<lazyEndpoint>(
                      n.c.get(), nullptr, epAddr{AddrPort(MustParseAddr("127.0.0.1"), other.c->LocalPort()), {}}));
}

TEST(Devices, ExchangePacketsOverDirectUDP) {
  vdtest::DeviceNode a(1), b(2);
  link(a, b);
  link(b, a);
  EXPECT_EQ(a.c->peerByKey(b.NodeKey()), std::nullopt);  // no peer until traffic

  // A burst each way, in order, sizes up to a full tunnel packet.
  uint64_t payload = 0;  // each way
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::vector<uint8_t>> sent;
    payload = 0;
    for (int i = 0; i < 40; ++i) {
      sent.push_back(vdtest::IPv4Packet(from->octet, to->octet, i % 2 ? 1400 : 60 + i, static_cast<uint8_t>(i)));
      payload += sent.back().size();
      ASSERT_TRUE(from->tun->Inject(sent.back()));
    }
    for (const auto& p : sent) ASSERT_EQ(vdtest::NextWritten(*to->tun), p);
  }

  auto viewA = a.c->peerByKey(b.NodeKey());
  auto viewB = b.c->peerByKey(a.NodeKey());
  ASSERT_TRUE(viewA && viewB);
  EXPECT_NE(viewA->LastHandshake(), platform::Time());
  // The counters include the messages' framing and the handshake.
  EXPECT_GT(viewA->TxBytes(), payload);
  EXPECT_GT(viewA->RxBytes(), payload);
  EXPECT_GT(viewB->RxBytes(), payload);
  EXPECT_EQ(viewA->HandshakeAttempts(), 0u);  // a completed handshake resets it
  EXPECT_GE(a.c->metrics().in(path::kIPv4).packets->Value(), 40);
}

}  // namespace
}  // namespace vd::rozivodod
