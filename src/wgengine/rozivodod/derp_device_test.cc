// Two of our WireGuard devices, each over its own transport, with direct UDP
// switched off (VD_DEBUG_ALWAYS_USE_DERP): the peers come from network maps,
// the devices send through the peers' endpoints, and every packet travels
// through the home region of the test relay.
#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "vdtest/rozivodod/device_node.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wgdevice/device_pair.h"

namespace vd::rozivodod {
namespace {

// A node whose home is region 900 of the relay's map.
struct derpNode : vdtest::DeviceNode {
  derpNode(uint8_t octet, const testderp::Server& relay, std::shared_ptr<const veldcfg::DERPMap> dm)
      : DeviceNode(octet, [&relay](Options& o) {
          o.ExtraRootCAs = relay.RootCAs();
          o.Clock = vdtime::DefaultClock();
        }) {
    c->setDERPMap(std::move(dm), false);
    netcheck::Report home;
    home.PreferredDERP = 900;
    EXPECT_EQ(c->maybeSetNearestDERP(home, true), 900);
  }
  // The other node as the one peer (home region 900, no endpoints), sent to
  // through its endpoint.
  void link(const derpNode& other) {
    ASSERT_TRUE(LinkThroughMap(other.NodeKey(), other.c->DiscoPublicKey(), other.octet, 900));
  }
};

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
    for (const auto& p : sent) ASSERT_EQ(vdtest::NextWritten(*to->tun), p) << a.f.log.all();
  }
  EXPECT_GE(a.c->metrics().in(path::kDERP).packets->Value(), 10);
  EXPECT_EQ(a.c->metrics().in(path::kIPv4).packets->Value(), 0);
  EXPECT_GE(b.c->metrics().in(path::kDERP).packets->Value(), 10);
}

}  // namespace
}  // namespace vd::rozivodod
