// Two of our WireGuard devices, each over its own transport, with direct UDP
// switched off (VD_DEBUG_ALWAYS_USE_DERP): the peers come from network maps,
// the devices send through the peers' endpoints, and every packet travels
// through the home region of the test relay.
#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wgdevice/device_pair.h"
#include "wgengine/rozivodod/testing.h"
#include "wireguard/device/device.h"
#include "wireguard/device/noise.h"

namespace vd::rozivodod {
namespace {

struct derpNode {
  transportFixture f;
  std::shared_ptr<Transport> c;
  std::shared_ptr<vdtest::MemoryTUN> tun = std::make_shared<vdtest::MemoryTUN>();
  std::unique_ptr<device::Device> dev;
  device::NoisePrivateKey sk = device::newPrivateKey();
  device::NoisePublicKey pk = device::publicKey(sk);
  uint8_t octet;

  derpNode(uint8_t octet, const testderp::Server& relay, std::shared_ptr<const veldcfg::DERPMap> dm) : octet(octet) {
    auto o = f.options();
    o.ExtraRootCAs = relay.RootCAs();
    o.Clock = vdtime::DefaultClock();
    c = *NewConn(o);
    std::string text = "privkey:";
    for (uint8_t x : sk) text += "0123456789abcdef"[x >> 4], text += "0123456789abcdef"[x & 15];
    key::NodePrivate nk;
    EXPECT_FALSE(nk.UnmarshalText(text));
    EXPECT_FALSE(c->SetPrivateKey(nk));
    c->setDERPMap(std::move(dm), false);
    netcheck::Report home;
    home.PreferredDERP = 900;
    EXPECT_EQ(c->maybeSetNearestDERP(home, true), 900);
    dev = device::NewDevice(tun, c->bind(), device::Logger{});
    EXPECT_FALSE(dev->SetPrivateKey(sk));
    EXPECT_FALSE(dev->Up());
  }
  ~derpNode() {
    dev->Close();
    EXPECT_FALSE(c->Close());
  }
  key::NodePublic nodeKey() const { return key::NodePublicFromRaw32(pk); }

  // The other node as this transport's one peer (home region 900, no
  // endpoints) and this device's one peer, sent to through its endpoint.
  void link(const derpNode& other) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(other.octet);
    n.Key = other.nodeKey();
    n.DiscoKey = other.c->DiscoPublicKey();
    n.HomeDERP = 900;
    n.Addresses = {platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, other.octet}), 32)};
    c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(std::move(n))}, false);
    endpointPtr ep;
    {
      platform::MutexLock l(c->mu());
      ep = c->peerMapLocked().endpointForNodeKey(other.nodeKey());
    }
    ASSERT_TRUE(ep);
    device::NewPeerConfig cfg;
    cfg.AllowedIPs = {platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, other.octet}), 32)};
    cfg.Endpoint = ep;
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

TEST(DERPDevices, ExchangePacketsThroughTheHomeRegion) {
  envknob::Setenv("VD_DEBUG_ALWAYS_USE_DERP", "true");
  struct restore {
    ~restore() { envknob::Setenv("VD_DEBUG_ALWAYS_USE_DERP", ""); }
  } restoreKnob;
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<const veldcfg::DERPMap>(relay.DERPMap(900));
  derpNode a(1, relay, dm), b(2, relay, dm);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  a.link(b);
  b.link(a);

  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 10; ++i) {
      sent.push_back(vdtest::IPv4Packet(from->octet, to->octet, 60 + i * 100, static_cast<uint8_t>(i)));
      ASSERT_TRUE(from->tun->Inject(sent.back()));
    }
    for (const auto& p : sent) ASSERT_EQ(nextWritten(*to->tun), p) << a.f.log.all();
  }
  EXPECT_GE(a.c->metrics().in(path::kDERP).packets->Value(), 10);
  EXPECT_EQ(a.c->metrics().in(path::kIPv4).packets->Value(), 0);
  EXPECT_GE(b.c->metrics().in(path::kDERP).packets->Value(), 10);
}

}  // namespace
}  // namespace vd::rozivodod
