// Two of our WireGuard devices, each over its own transport, on loopback:
// handshakes and data travel as direct UDP through the transports' batched
// receive functions and send path, and the transport reads the device's
// peer counters through PeerByKeyFunc.
#include <gtest/gtest.h>

#include "vdtest/wgdevice/device_pair.h"
#include "wgengine/rozivodod/testing.h"
#include "wireguard/device/device.h"
#include "wireguard/device/noise.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddr;

struct wgNode {
  transportFixture f;
  std::shared_ptr<Transport> c;
  std::shared_ptr<vdtest::MemoryTUN> tun = std::make_shared<vdtest::MemoryTUN>();
  std::unique_ptr<device::Device> dev;
  device::NoisePrivateKey sk = device::newPrivateKey();
  device::NoisePublicKey pk = device::publicKey(sk);
  uint8_t octet;

  explicit wgNode(uint8_t octet) : octet(octet) {
    auto o = f.options();
    o.PeerByKeyFunc = [this](const key::NodePublic& k) -> std::optional<wgint::Peer> {
      device::NoisePublicKey npk;
      std::copy(k.Raw32().begin(), k.Raw32().end(), npk.begin());
      auto p = dev->LookupActivePeer(npk);
      if (!p) return std::nullopt;
      return wgint::Peer(std::move(p));
    };
    c = *NewConn(o);
    std::string text = "privkey:";
    for (uint8_t x : sk) text += "0123456789abcdef"[x >> 4], text += "0123456789abcdef"[x & 15];
    key::NodePrivate nk;
    EXPECT_FALSE(nk.UnmarshalText(text));
    EXPECT_FALSE(c->SetPrivateKey(nk));
    dev = device::NewDevice(tun, c->bind(), device::Logger{});
    EXPECT_FALSE(dev->SetPrivateKey(sk));
    EXPECT_FALSE(dev->Up());
  }
  ~wgNode() {
    dev->Close();
    EXPECT_FALSE(c->Close());
  }
  key::NodePublic nodeKey() const { return key::NodePublicFromRaw32(pk); }

  // The other node as this device's one peer, reached at its UDP port.
  void link(const wgNode& other) {
    device::NewPeerConfig cfg;
    cfg.AllowedIPs = {platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, other.octet}), 32)};
    // A peer endpoint sends over the path discovery chooses; until that
    // runs, the reply endpoint of the receive path is the one that sends
    // straight to an address.
    cfg.Endpoint = std::make_shared<lazyEndpoint>(
        c.get(), nullptr, epAddr{AddrPort(MustParseAddr("127.0.0.1"), other.c->LocalPort()), {}});
    const device::NoisePublicKey key = other.pk;
    dev->SetPeerLookupFunc([key, cfg](const device::NoisePublicKey& pk) -> std::optional<device::NewPeerConfig> {
      if (pk != key) return std::nullopt;
      return cfg;
    });
    const uint8_t o = other.octet;
    dev->SetPeerByIPPacketFunc([key, o](const platform::net::Addr&, const platform::net::Addr& dst,
                                        std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
      if (dst.Is4() && dst.As4()[3] == o) return key;
      return std::nullopt;
    });
  }
};

std::vector<uint8_t> nextWritten(vdtest::MemoryTUN& tun) {
  std::optional<std::vector<uint8_t>> p;
  vdtest::WaitUntil([&] { return (p = tun.Written().TryRecv()).has_value(); });
  return p ? *p : std::vector<uint8_t>{};
}

TEST(Devices, ExchangePacketsOverDirectUDP) {
  wgNode a(1), b(2);
  a.link(b);
  b.link(a);
  EXPECT_EQ(a.c->peerByKey(b.nodeKey()), std::nullopt);  // no peer until traffic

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
    for (const auto& p : sent) ASSERT_EQ(nextWritten(*to->tun), p);
  }

  auto viewA = a.c->peerByKey(b.nodeKey());
  auto viewB = b.c->peerByKey(a.nodeKey());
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
