// Port mapping with the kernel underneath (root only; skipped otherwise): the
// node in a client namespace behind a router namespace whose gateway is
// Debian's miniupnpd (UPnP) or the NAT-PMP fixture, and a far side that
// sends to the mapped port.
//
//   client ns  c0 10.55.0.2 --- lan0 10.55.0.1  router ns  wan 203.0.113.1 (masquerade)
//                                                     --- s0 203.0.113.2, .3  far ns
//
// miniupnpd counts the documentation range of its WAN address as reserved
// and refuses to forward ("Port forwarding is impossible") unless its STUN
// check finds no filtering: the far side runs a STUN server on two addresses
// and two ports that answers change requests from the other address and
// port (vdtest::ChangeRequestServer); the same server answers the node's
// own STUN probes. The outer tests build the namespaces and start the
// gateway, then run this binary inside the client namespace for Inside*.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/portmapper/portmapper.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/portmapper.h"
#include "net/stun/stun.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/metric/metric.h"
#include "vdtest/netns/topology.h"
#include "vdtest/pxpgateway/pxpgateway.h"
#include "vdtest/stunserver/change_request.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::Sprintf;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using vdtest::WaitUntil;

constexpr const char* kInsideEnv = "VD_PORTMAP_NETNS_INSIDE";
constexpr const char* kRouterEnv = "VD_PORTMAP_NETNS_ROUTER";
constexpr const char* kFarEnv = "VD_PORTMAP_NETNS_FAR";
constexpr const char* kWAN = "203.0.113.1";
constexpr const char* kFar = "203.0.113.2";
constexpr const char* kFarAlt = "203.0.113.3";
constexpr const char* kNode = "10.55.0.2";

// The namespaces, linked and addressed, with the router masquerading the
// LAN's traffic to the WAN.
bool BuildTopology(vdtest::Topology& t) {
  return t.Add({"c", "r", "s"}) && t.Link("c", "c0", "r", "lan0") && t.Link("r", "wan", "s", "s0") &&
         t.Ip("c", "addr add 10.55.0.2/24 dev c0\nlink set c0 up\nroute add default via 10.55.0.1\n") &&
         t.Ip("r", "addr add 10.55.0.1/24 dev lan0\nlink set lan0 up\naddr add 203.0.113.1/24 dev wan\n"
                   "link set wan up\n") &&
         t.Ip("s", "addr add 203.0.113.2/24 dev s0\naddr add 203.0.113.3/24 dev s0\nlink set s0 up\n") &&
         t.Exec("r", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
         t.Exec("r", {"nft", "-f", "-"},
                "table ip masq {\n"
                "  chain post {\n"
                "    type nat hook postrouting priority 110;\n"
                "    oifname \"wan\" meta l4proto udp masquerade\n"
                "  }\n"
                "}\n");
}

std::vector<std::string> InsideEnv(const vdtest::Topology& t) {
  return {std::string(kInsideEnv) + "=1", std::string(kRouterEnv) + "=" + t.NS("r"),
          std::string(kFarEnv) + "=" + t.NS("s")};
}

// The chains miniupnpd fills, and its configuration: NAT-PMP and PCP off,
// so that the node's mapping is a UPnP one.
const char kMiniupnpdTables[] =
    "table inet filter {\n"
    "  chain forward {\n"
    "    type filter hook forward priority 0; policy accept;\n"
    "    jump miniupnpd\n"
    "  }\n"
    "  chain miniupnpd {\n"
    "  }\n"
    "  chain prerouting {\n"
    "    type nat hook prerouting priority -100; policy accept;\n"
    "    jump prerouting_miniupnpd\n"
    "  }\n"
    "  chain postrouting {\n"
    "    type nat hook postrouting priority 100; policy accept;\n"
    "    jump postrouting_miniupnpd\n"
    "  }\n"
    "  chain prerouting_miniupnpd {\n"
    "  }\n"
    "  chain postrouting_miniupnpd {\n"
    "  }\n"
    "}\n";

std::string MiniupnpdConf() {
  return Sprintf(
      "ext_ifname=wan\nlistening_ip=lan0\nhttp_port=0\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=yes\n"
      "system_uptime=yes\next_perform_stun=yes\next_stun_host=%s\next_stun_port=3478\n"
      "uuid=5f0c9a2e-55aa-4d3b-9e1f-000000000055\n"
      "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
      "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      "allow 1024-65535 10.55.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
      kFar);
}

TEST(PortMapNetns, MiniupnpdGateway) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip", "nft", "miniupnpd"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdpm");
  ASSERT_TRUE(BuildTopology(t));
  vdtest::ChangeRequestServer stun(kFar, kFarAlt);
  ASSERT_FALSE(t.InNamespace("s", [&] { return stun.Start(); }));
  ASSERT_TRUE(t.Exec("r", {"nft", "-f", "-"}, kMiniupnpdTables));
  const std::string conf = t.dir().WriteFile("miniupnpd.conf", MiniupnpdConf());
  t.Background("r", {"miniupnpd", "-d", "-f", conf, "-P", t.dir().Path("miniupnpd.pid")});
  t.RunInside("c", InsideEnv(t), "InsideUPnP.*");
  if (HasFailure()) {
    ADD_FAILURE() << "STUN answers " << stun.Answered() << ", change requests " << stun.ChangeRequests()
                  << "\nrouter rules:\n"
                  << vdtest::RunTool({"ip", "netns", "exec", t.NS("r"), "nft", "list", "ruleset"}).out;
  }
}

TEST(PortMapNetns, NATPMPFixtureGateway) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip", "nft"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdpp");
  ASSERT_TRUE(BuildTopology(t));
  vdtest::ChangeRequestServer stun(kFar, kFarAlt);
  ASSERT_FALSE(t.InNamespace("s", [&] { return stun.Start(); }));
  vdtest::PxPGateway gw("10.55.0.1:5351");
  ASSERT_FALSE(t.InNamespace("r", [&] { return gw.Start(); }));
  gw.SetPublicAddr(MustParseAddr(kWAN));
  gw.SetDNATHooks(vdtest::NFTDNAT(t.NS("r"), "wan"));
  t.RunInside("c", InsideEnv(t), "InsidePMP.*");
  EXPECT_GE(gw.Count(vdtest::PxPGateway::kPMPMap), 1);
  EXPECT_GE(gw.Count(vdtest::PxPGateway::kPMPDelete), 1);
  EXPECT_TRUE(gw.Grants().empty());
}

// ---- inside the client namespace

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespaces that PortMapNetns.* make";
    static std::once_flag once;
    std::call_once(once, [] {
      feature::RegisterKnobs();
      netcheck::RegisterKnobs();
      netcheck::RegisterMetrics();
      portmapper::RegisterKnobs();
      portmapper::RegisterMetrics();
      feature::portmapper::Register();
    });
    router_ = std::getenv(kRouterEnv);
    far_ = std::getenv(kFarEnv);
    bus_ = eventbus::New();
    auto mon = netmon::Monitor::New(bus_, log_.logf());
    ASSERT_TRUE(mon) << mon.error().Message();
    mon_ = *mon;
    sub_ = bus_->Client("test");
    eventbus::SubscribeFunc<portmappertype::Mapping>(*sub_, [this](portmappertype::Mapping m) {
      platform::MutexLock l(mu_);
      events_.push_back(std::move(m));
    });
  }
  void TearDown() override {
    if (sub_) sub_->Close();
    if (mon_) (void)mon_->Close();
    if (bus_) bus_->Close();
  }

  std::vector<portmappertype::Mapping> Events() {
    platform::MutexLock l(mu_);
    return events_;
  }
  // A STUN binding request from the far side's address to dst; its
  // transaction ID.
  stun::TxID SendFromFar(const AddrPort& dst) {
    const stun::TxID tx = platform::crypto::RandomArray<12>();
    const platform::Error err = vdtest::RunInNamespace(far_, [&] {
      auto s = platform::net::ListenPacket("udp4", std::string(kFar) + ":0");
      ASSERT_TRUE(s) << s.error().Message();
      const auto req = stun::Request(tx);
      EXPECT_FALSE((*s)->WriteTo(req, dst).err);
      (void)(*s)->Close();
    });
    EXPECT_FALSE(err) << err.Message();
    return tx;
  }
  // Whether a datagram from the far side to dst comes back refused, as the
  // router answers for a port it forwards nowhere; a listener on the node's
  // own port must not get it meanwhile.
  void ExpectRefused(const AddrPort& dst, uint16_t nodePort) {
    auto listener = platform::net::ListenPacket("udp4", Sprintf("0.0.0.0:%d", nodePort));
    ASSERT_TRUE(listener) << listener.error().Message();
    const platform::Error err = vdtest::RunInNamespace(far_, [&] {
      auto c = platform::net::Dial(platform::Background(), "udp4", dst.String());
      ASSERT_TRUE(c) << c.error().Message();
      const std::string msg = "anyone there?";
      ASSERT_FALSE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).err);
      ASSERT_FALSE((*c)->SetReadDeadline(platform::Time::Now().Add(10 * Second)));
      uint8_t buf[64];
      auto r = (*c)->Read(buf);
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Message().find("connection refused"), std::string::npos) << r.err.Message();
      (void)(*c)->Close();
    });
    EXPECT_FALSE(err) << err.Message();
    ASSERT_FALSE((*listener)->SetReadDeadline(platform::Time::Now()));
    uint8_t buf[64];
    EXPECT_FALSE((*listener)->ReadFrom(buf)) << "the node's port got the datagram";
    (void)(*listener)->Close();
  }
  std::string RouterRules() {
    return vdtest::RunTool({"ip", "netns", "exec", router_, "nft", "list", "ruleset"}).out;
  }

  // The real transport, bound as in the product, with the feature's port
  // mapper; its STUN datagrams are recorded before the probe gets them.
  struct node {
    std::shared_ptr<rozivodod::Transport> c;
    std::unique_ptr<rozivodod::bindReceivers> rx;
    platform::Mutex mu;
    std::vector<std::pair<AddrPort, stun::TxID>> stun GUARDED_BY(mu);
    std::vector<std::shared_ptr<const veldcfg::NetInfo>> infos GUARDED_BY(mu);

    bool heard(const AddrPort& from, const stun::TxID& tx) {
      platform::MutexLock l(mu);
      return std::find(stun.begin(), stun.end(), std::make_pair(from, tx)) != stun.end();
    }
    bool havePortMap() {
      platform::MutexLock l(mu);
      return std::any_of(infos.begin(), infos.end(), [](const auto& ni) { return ni->HavePortMap; });
    }
  };
  std::unique_ptr<node> StartNode() {
    auto n = std::make_unique<node>();
    rozivodod::Options o;
    o.EventBus = bus_;
    o.NetMon = mon_;
    o.Logf = log_.logf();
    auto c = rozivodod::NewConn(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    n->c = *c;
    EXPECT_TRUE(n->c->PortMapper());
    n->c->SetNetInfoCallback([p = n.get()](std::shared_ptr<const veldcfg::NetInfo> ni) {
      platform::MutexLock l(p->mu);
      p->infos.push_back(std::move(ni));
    });
    n->c->setSTUNReceiver([p = n.get(), nc = n->c->NetChecker()](std::span<const uint8_t> b, const AddrPort& src) {
      if (auto req = stun::ParseBindingRequest(b); !req.err) {
        platform::MutexLock l(p->mu);
        p->stun.emplace_back(AddrPort(src.Address().Unmap(), src.Port()), req.tx);
      }
      nc->ReceiveSTUNPacket(b, src);
    });
    n->rx = std::make_unique<rozivodod::bindReceivers>(*n->c);
    n->c->SetDERPMap(rozivodod::stunOnlyRegion(AddrPort(MustParseAddr(kFar), 3478)));
    return n;
  }
  // Asks for the endpoints until a "portmap" one is listed (the gateway may
  // take a moment to come up, and the first creation may run before the
  // probe found it).
  std::optional<veldcfg::Endpoint> WaitForPortmap(rozivodod::Transport& c) {
    std::optional<veldcfg::Endpoint> found;
    for (int attempt = 0; attempt < 15 && !found; ++attempt) {
      if (attempt > 0) c.ReSTUN("explicit-debug");
      (void)WaitUntil(
          [&] {
            for (const auto& e : c.lastEndpoints()) {
              if (e.Type == veldcfg::EndpointType::EndpointPortmapped) found = e;
            }
            return found.has_value();
          },
          2 * Second);
    }
    return found;
  }
  void TransportPublishesItsMapping(const std::string& type) {
    auto n = StartNode();
    ASSERT_TRUE(n);
    auto ep = WaitForPortmap(*n->c);
    ASSERT_TRUE(ep) << log_.all() << RouterRules();
    EXPECT_EQ(ep->Addr.Address(), MustParseAddr(kWAN));
    EXPECT_EQ(n->c->lastEndpoints().front(), *ep);
    ASSERT_TRUE(WaitUntil([&] { return n->havePortMap(); })) << log_.all();
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back().Type, type);
    EXPECT_EQ(Events().back().External, ep->Addr);

    // From the far side to the mapped port: the node's socket gets it.
    const stun::TxID tx = SendFromFar(ep->Addr);
    EXPECT_TRUE(WaitUntil([&] {
      platform::MutexLock l(n->mu);
      for (const auto& [from, id] : n->stun) {
        if (id == tx && from.Address() == MustParseAddr(kFar)) return true;
      }
      return false;
    })) << log_.all() << RouterRules();

    // Closed: the mapping is released, the gateway forwards nothing more
    // once its rule is gone (miniupnpd's rule, or the fixture's DNAT
    // element).
    const uint16_t port = n->c->LocalPort();
    EXPECT_FALSE(n->rx->stop());
    EXPECT_FALSE(n->c->Close());
    EXPECT_TRUE(WaitUntil([&] {
      const std::string rules = RouterRules();
      return rules.find(Sprintf("%s:%d", kNode, port)) == std::string::npos &&
             rules.find(Sprintf("%s . %d", kNode, port)) == std::string::npos;
    })) << RouterRules();
    ExpectRefused(ep->Addr, port);
  }

  rozivodod::testLog log_;
  std::string router_, far_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<netmon::Monitor> mon_;
  std::shared_ptr<eventbus::Client> sub_;
  platform::Mutex mu_;
  std::vector<portmappertype::Mapping> events_ GUARDED_BY(mu_);
};

class InsideUPnP : public Inside {};
class InsidePMP : public Inside {};

// The port mapper alone against miniupnpd, on a fake clock that starts now:
// discovery, a mapping (a DNAT rule at the router), its renewal asking the
// same device for the same port, and its delete.
TEST_F(InsideUPnP, DiscoveryAddRenewalDelete) {
  auto clock = std::make_shared<vdtest::FakeClock>(platform::Time::Now());
  portmapper::Config cfg;
  cfg.EventBus = bus_;
  cfg.Logf = log_.logf();
  cfg.NetMon = mon_;
  cfg.Clock = vdtime::DefaultClock(clock);
  auto pm = portmapper::NewClient(std::move(cfg));
  auto sock = platform::net::ListenPacket("udp4", "0.0.0.0:0");
  ASSERT_TRUE(sock) << sock.error().Message();
  const uint16_t localPort = (*sock)->LocalAddr().IPPort().Port();
  pm->SetLocalPort(localPort);

  // A probe that ends with its 250 ms wait (once miniupnpd has answered,
  // or after a while when it is not up yet).
  auto probe = [&] {
    const int64_t ok = vdtest::MetricValue("portmap_upnp_ok");
    std::pair<portmappertype::ProbeResult, platform::Error> res;
    std::thread t([&] { res = pm->Probe(platform::Background()); });
    (void)WaitUntil([&] { return vdtest::MetricValue("portmap_upnp_ok") > ok; }, 2 * Second);
    (void)WaitUntil([&] { return clock->PendingTimers() > 0; });
    clock->Advance(250 * Millisecond);
    t.join();
    return res;
  };
  bool found = false;
  for (int i = 0; i < 15 && !found; ++i) found = probe().first.UPnP;
  ASSERT_TRUE(found) << log_.all();

  // Added: the probe just now heard no NAT-PMP or PCP, so UPnP is asked at
  // once.
  EXPECT_FALSE(pm->GetCachedMappingOrStartCreatingOne().second);
  ASSERT_TRUE(WaitUntil([&] { return pm->HaveMapping(); })) << log_.all();
  const AddrPort ext = pm->GetCachedMappingOrStartCreatingOne().first;
  EXPECT_EQ(ext.Address(), MustParseAddr(kWAN));
  EXPECT_NE(RouterRules().find(Sprintf("dport %d", ext.Port())), std::string::npos) << RouterRules();
  EXPECT_NE(RouterRules().find(Sprintf("%s:%d", kNode, localPort)), std::string::npos) << RouterRules();
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 1; }));
  EXPECT_EQ(Events()[0].Type, "upnp");

  // The far side reaches the mapped socket.
  const stun::TxID tx = SendFromFar(ext);
  ASSERT_FALSE((*sock)->SetReadDeadline(platform::Time::Now().Add(10 * Second)));
  uint8_t buf[128];
  auto got = (*sock)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message() << RouterRules();
  EXPECT_EQ(got->addr.Address().Unmap(), MustParseAddr(kFar));
  EXPECT_FALSE(stun::ParseBindingRequest(std::span(buf, got->n)).err);
  EXPECT_EQ(stun::ParseBindingRequest(std::span(buf, got->n)).tx, tx);

  // Due for renewal: still served; a fresh probe, then the renewal asks the
  // device it has (no new description) for the same port.
  clock->Advance(3601 * Second);
  ASSERT_TRUE(probe().first.UPnP) << log_.all();
  EXPECT_EQ(pm->GetCachedMappingOrStartCreatingOne(), std::make_pair(ext, true));
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; })) << log_.all();
  EXPECT_EQ(Events()[1].External, ext);
  EXPECT_EQ(Events()[1].GoodUntil, clock->Now().Add(7200 * Second));

  // Deleted at Close: the rule is gone.
  EXPECT_FALSE(pm->Close());
  EXPECT_EQ(RouterRules().find(Sprintf("dport %d", ext.Port())), std::string::npos) << RouterRules();
  (void)(*sock)->Close();
}

TEST_F(InsideUPnP, TransportPublishesItsMappingAsPortmap) { TransportPublishesItsMapping("upnp"); }

TEST_F(InsidePMP, TransportPublishesItsMappingAsPortmap) { TransportPublishesItsMapping("pmp"); }

}  // namespace
}  // namespace vd
