// The transport with a port mapper on loopback: the hook's constructor makes
// one whose gateway is the NAT-PMP fixture. The transport maps its socket's
// port, lists the mapping as "portmap", reports HavePortMap, follows its
// rebinds, forgets the mapping when the network goes down and releases it
// when it closes; and it offers cloud addresses with its ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "net/portmapper/portmapper.h"
#include "platform/net/dial.h"
#include "util/cloudinfo/cloudinfo.h"
#include "vdtest/metadata/metadata.h"
#include "vdtest/pxpgateway/pxpgateway.h"
#include "vdtest/stunserver/stunserver.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddr;
using veldcfg::Endpoint;
using veldcfg::EndpointType;
using vdtest::PxPGateway;
using vdtest::WaitUntil;

// The gateway of every transport in this binary; the hook is set once per
// process.
PxPGateway& Gateway() {
  static PxPGateway* gw = [] {
    auto* g = new PxPGateway();  // lives as long as the process: the hook outlives every test
    if (Error err = g->Start()) platform::Fatal(err.Message());
    g->SetPCP(false);
    return g;
  }();
  return *gw;
}

class TransportPortMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      portmapper::RegisterKnobs();
      portmapper::RegisterMetrics();
      const uint16_t port = Gateway().Addr().Port();
      portmappertype::MapperFactoryHook().Set(
          [port](logger::Logf logf, std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<netmon::Monitor> mon,
                 std::function<bool()> disableUPnP, std::function<bool()> onlyTCP443) {
            portmapper::Config c;
            c.EventBus = std::move(bus);
            c.Logf = std::move(logf);
            c.NetMon = std::move(mon);
            c.Debug = portmapper::DebugKnobs{.DisableUPnPFunc = std::move(disableUPnP), .DisableAll = std::move(onlyTCP443)};
            c.DisableSocketBinding = true;
            c.TestPxPPort = port;
            auto pm = portmapper::NewClient(std::move(c));
            pm->SetGatewayLookupFunc(
                [] { return std::make_tuple(MustParseAddr("127.0.0.1"), MustParseAddr("127.0.0.1"), true); });
            return std::shared_ptr<portmappertype::Client>(pm);
          });
    });
  }
  void SetUp() override {
    // No port-mapping probe, and endpoint lists without STUN are stored.
    ASSERT_EQ(::setenv("IN_VD_TEST", "true", 1), 0);
    ASSERT_FALSE(stun_.Start());
  }
  void TearDown() override { ASSERT_EQ(::unsetenv("IN_VD_TEST"), 0); }

  // The grant the gateway holds for the transport's socket, or none.
  std::optional<PxPGateway::Grant> GrantFor(uint16_t localPort) {
    for (const auto& g : Gateway().Grants()) {
      if (g.internal.Port() == localPort) return g;
    }
    return std::nullopt;
  }
  // Once this returns, the gateway has read every datagram sent to it
  // before the call (loopback delivers them in order).
  static void SyncGateway() {
    static std::atomic<int> n{0};
    const std::string marker = "sync " + std::to_string(++n);
    const std::vector<uint8_t> bytes(marker.begin(), marker.end());
    auto s = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_FALSE((*s)->WriteTo(bytes, Gateway().Addr()).err);
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& r : Gateway().Requests()) {
        if (r.bytes == bytes) return true;
      }
      return false;
    }));
    (void)(*s)->Close();
  }
  static bool Has(const std::vector<Endpoint>& eps, const Endpoint& e) {
    return std::find(eps.begin(), eps.end(), e) != eps.end();
  }

  vdtest::STUNServer stun_;
};

struct netInfos {
  platform::Mutex mu;
  std::vector<std::shared_ptr<const veldcfg::NetInfo>> got GUARDED_BY(mu);
  NetInfoCallback callback() {
    return [this](std::shared_ptr<const veldcfg::NetInfo> ni) {
      platform::MutexLock l(mu);
      got.push_back(std::move(ni));
    };
  }
  bool anyHavePortMap() {
    platform::MutexLock l(mu);
    return std::any_of(got.begin(), got.end(), [](const auto& ni) { return ni->HavePortMap; });
  }
};

TEST_F(TransportPortMap, MappingIsAnEndpointAndInTheNetInfo) {
  transportFixture f;
  auto o = f.options();
  o.Clock = vdtime::DefaultClock();  // the probe's time-outs run on real time
  auto c = *NewConn(o);
  ASSERT_TRUE(c->PortMapper());
  c->SetDebugLoggingEnabled(true);
  netInfos infos;
  c->SetNetInfoCallback(infos.callback());
  bindReceivers rx(*c);
  c->SetDERPMap(stunOnlyRegion(stun_.Addr()));

  std::optional<PxPGateway::Grant> grant;
  ASSERT_TRUE(WaitUntil([&] { return (grant = GrantFor(c->LocalPort())).has_value(); })) << f.log.all();
  const Endpoint portmap{AddrPort(MustParseAddr("203.0.113.1"), grant->external), EndpointType::EndpointPortmapped};
  ASSERT_TRUE(WaitUntil([&] { return Has(c->lastEndpoints(), portmap); })) << f.log.all();
  EXPECT_EQ(c->lastEndpoints().front(), portmap);
  // The mapping's event asks for the endpoints again.
  ASSERT_TRUE(WaitUntil([&] {
    return f.log.count("starting endpoint update (portmap-changed)") == 1 && !TransportTestPeer::updateActive(*c);
  })) << f.log.all();
  ASSERT_TRUE(WaitUntil([&] { return infos.anyHavePortMap(); })) << f.log.all();
  EXPECT_TRUE(c->PortMapper()->HaveMapping());

  // Down: forgotten, not released (the gateway keeps it until it lapses);
  // so Close has nothing to release either.
  c->SetNetworkUp(false);
  EXPECT_FALSE(c->PortMapper()->HaveMapping());
  EXPECT_FALSE(rx.stop());
  EXPECT_FALSE(c->Close());
  SyncGateway();
  EXPECT_TRUE(GrantFor(grant->internal.Port()).has_value());
}

TEST_F(TransportPortMap, RebindMovesTheMappingAndCloseReleasesIt) {
  transportFixture f;
  auto o = f.options();
  o.Clock = vdtime::DefaultClock();
  auto c = *NewConn(o);
  bindReceivers rx(*c);
  c->ReSTUN("explicit-debug");
  const uint16_t first = c->LocalPort();
  ASSERT_TRUE(WaitUntil([&] { return GrantFor(first).has_value(); })) << f.log.all();
  ASSERT_TRUE(WaitUntil([&] { return c->PortMapper()->HaveMapping(); })) << f.log.all();

  // A new port: the old mapping is released, the next update maps the new
  // one.
  // Asking for the port it has, then for any, binds another one.
  const int deletes = Gateway().Count(PxPGateway::kPMPDelete);
  c->SetPreferredPort(first);
  ASSERT_EQ(c->LocalPort(), first);
  c->SetPreferredPort(0);
  const uint16_t second = c->LocalPort();
  ASSERT_NE(second, first);
  ASSERT_TRUE(WaitUntil([&] { return !GrantFor(first).has_value(); })) << f.log.all();
  EXPECT_EQ(Gateway().Count(PxPGateway::kPMPDelete), deletes + 1);
  c->ReSTUN("explicit-debug");
  ASSERT_TRUE(WaitUntil([&] { return GrantFor(second).has_value(); })) << f.log.all();

  ASSERT_TRUE(WaitUntil([&] { return c->PortMapper()->HaveMapping(); }));
  EXPECT_FALSE(rx.stop());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(WaitUntil([&] { return !GrantFor(second).has_value(); }));
}

TEST_F(TransportPortMap, NoPortMapperWhenSwitchedOff) {
  transportFixture f;
  auto o = f.options();
  o.DisablePortMapper = true;
  auto c = *NewConn(o);
  EXPECT_FALSE(c->PortMapper());
  EXPECT_FALSE(c->NetChecker()->PortMapper);
  EXPECT_FALSE(c->Close());
}

TEST_F(TransportPortMap, CloudAddressesWithTheSocketsPorts) {
  vdtest::MetadataServer md;
  const std::string macs = "/latest/meta-data/network/interfaces/macs/";
  md.Set(macs, 200, "m1");
  md.Set(macs + "m1/public-ipv4s", 200, "198.51.100.77");
  md.Start();
  transportFixture f;
  auto o = f.options();
  o.DisablePortMapper = true;
  o.CloudInfo = std::make_shared<cloudinfo::CloudInfo>(f.log.logf(), "aws", md.Endpoint());
  auto c = *NewConn(o);
  c->ReSTUN("explicit-debug");
  const Endpoint cloud{AddrPort(MustParseAddr("198.51.100.77"), c->LocalPort()), EndpointType::EndpointLocal};
  ASSERT_TRUE(WaitUntil([&] { return Has(c->lastEndpoints(), cloud); })) << f.log.all();
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd::rozivodod
