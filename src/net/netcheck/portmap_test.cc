// The check's port-mapping probe: a real port mapper whose gateway is the
// NAT-PMP/PCP fixture and the UPnP responder on loopback, one STUN region.
#include <gtest/gtest.h>

#include <memory>

#include "net/netcheck/derpmap_test.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/portmapper.h"
#include "platform/fmt/fmt.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/pxpgateway/pxpgateway.h"
#include "vdtest/stunserver/stunserver.h"
#include "vdtest/upnpresponder/upnpresponder.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netcheck {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;

class PortMapProbe : public ::testing::Test {
 public:
  void SetUp() override {
    RegisterMetrics();
    RegisterKnobs();
    portmapper::RegisterKnobs();
    portmapper::RegisterMetrics();
    ASSERT_FALSE(stun_.Start());
    ASSERT_FALSE(gw_.Start());
    upnp_.SetReplies(1);
    ASSERT_FALSE(upnp_.Start());
    dm_ = std::make_shared<veldcfg::DERPMap>(testing::MakeMap(
        {{1, {testing::NodeSpec("n1", "127.0.0.1", "none", "", false, stun_.Addr().Port())}}}));
    peer_ = std::make_unique<vdtest::UDPPeer>(
        [this](std::span<const uint8_t> pkt, const AddrPort& from) { client_.ReceiveSTUNPacket(pkt, from); });
    ASSERT_FALSE(peer_->Start());
    client_.NetMon = netmon::Monitor::NewStatic();
    client_.Logf = log_.Logf();
    client_.SendPacket = peer_->SendFunc();
  }
  void TearDown() override {
    if (pm_) (void)pm_->Close();
    pm_.reset();
    peer_.reset();
    bus_->Close();
  }
  // A port mapper (real clock) whose gateway is the fixtures.
  std::shared_ptr<portmapper::Client> Mapper(portmapper::DebugKnobs d = portmapper::DebugKnobs()) {
    portmapper::Config c;
    c.EventBus = bus_;
    c.Logf = log_.Logf();
    c.NetMon = client_.NetMon;
    c.Debug = std::move(d);
    c.DisableSocketBinding = true;
    c.TestPxPPort = gw_.Addr().Port();
    c.TestUPnPPort = upnp_.SSDPAddr().Port();
    auto pm = portmapper::NewClient(std::move(c));
    pm->SetGatewayLookupFunc(
        [] { return std::make_tuple(MustParseAddr("127.0.0.1"), MustParseAddr("127.0.0.1"), true); });
    return pm;
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  vdtest::STUNServer stun_;
  vdtest::PxPGateway gw_;
  vdtest::UPnPResponder upnp_;
  std::shared_ptr<const veldcfg::DERPMap> dm_;
  vdtest::LogLines log_;
  Client client_;
  std::unique_ptr<vdtest::UDPPeer> peer_;
  std::shared_ptr<portmapper::Client> pm_;
};

TEST_F(PortMapProbe, ServicesOfTheGateway) {
  struct Case {
    const char* name;
    std::function<void(PortMapProbe&)> setup;
    std::string upnp, pmp, pcp;  // the report's fields
    std::string logged;          // empty: no probePortMapServices line
  } cases[] = {
      {"every service", [](PortMapProbe&) {}, "true", "true", "true", ""},
      {"NAT-PMP only",
       [](PortMapProbe& t) {
         t.gw_.SetPCP(false);
         t.upnp_.SetReplies(0);
       },
       "false", "true", "false", ""},
      {"no gateway: not logged",
       [](PortMapProbe& t) {
         t.pm_->SetGatewayLookupFunc([] { return std::make_tuple(Addr(), Addr(), false); });
       },
       "false", "false", "false", ""},
      {"switched off: logged",
       [](PortMapProbe& t) {
         t.pm_ = t.Mapper(portmapper::DebugKnobs{.DisableAll = [] { return true; }});
         t.client_.PortMapper = t.pm_;
       },
       "false", "false", "false", "probePortMapServices: port mapping is disabled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gw_.SetPCP(true);
    upnp_.SetReplies(1);
    pm_ = Mapper();
    client_.PortMapper = pm_;
    tc.setup(*this);
    Client fresh;  // a fresh probe client each time: no history
    fresh.NetMon = client_.NetMon;
    fresh.Logf = client_.Logf;
    fresh.SendPacket = client_.SendPacket;
    fresh.PortMapper = client_.PortMapper;
    auto r = fresh.GetReport(platform::Background(), dm_, nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->UPnP.str(), tc.upnp);
    EXPECT_EQ((*r)->PMP.str(), tc.pmp);
    EXPECT_EQ((*r)->PCP.str(), tc.pcp);
    EXPECT_TRUE((*r)->AnyPortMappingChecked());
    if (tc.logged.empty()) {
      EXPECT_FALSE(log_.Has("probePortMapServices")) << log_.All();
    } else {
      EXPECT_TRUE(log_.Has(tc.logged)) << log_.All();
    }
    (void)log_.Take();
    (void)pm_->Close();
  }
}

TEST_F(PortMapProbe, SkipExternalNetworkStartsNoProbe) {
  pm_ = Mapper();
  client_.PortMapper = pm_;
  client_.SkipExternalNetwork = true;
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->AnyPortMappingChecked());
  EXPECT_TRUE(log_.Has("portmap=?")) << log_.All();
  EXPECT_EQ(upnp_.Searches(), 0);
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(PortMapProbe, WithoutAPortMapper) {
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->AnyPortMappingChecked());
}

}  // namespace
}  // namespace vd::netcheck
