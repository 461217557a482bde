// The peer transport's own endpoints behind a NAT: the node in a client
// namespace, a router namespace that masquerades with nftables (every UDP
// flow to the public side leaves from port 40000), and Debian's coturn as
// the relay region's STUN server on the public side (root only; skipped
// otherwise).
//
//   client ns  c0 10.211.0.2 --- r0 10.211.0.1  router ns  wan 10.212.0.1 (masquerade)
//                                                     --- s0 10.212.0.2  server ns: coturn
//
// NAT.EndpointsBehindMasquerade builds this, runs this binary inside the
// client namespace for InsideNAT.* and removes every namespace and process
// whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/netns/topology.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

using platform::Second;
using platform::Sprintf;

constexpr const char* kInsideEnv = "VD_ROZIVODOD_NAT_INSIDE";
constexpr const char* kServer = "10.212.0.2";
constexpr const char* kPublic = "10.212.0.1:40000";
constexpr const char* kClient = "10.211.0.2";

TEST(NAT, EndpointsBehindMasquerade) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip", "nft", "turnserver"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdrn");
  ASSERT_TRUE(t.Add({"c", "r", "s"}));
  ASSERT_TRUE(t.Link("c", "c0", "r", "r0"));
  ASSERT_TRUE(t.Link("r", "wan", "s", "s0"));
  ASSERT_TRUE(t.Ip("c", "addr add 10.211.0.2/24 dev c0\nlink set c0 up\nroute add default via 10.211.0.1\n"));
  ASSERT_TRUE(t.Ip("r", "addr add 10.211.0.1/24 dev r0\nlink set r0 up\naddr add 10.212.0.1/24 dev wan\nlink set wan up\n"));
  ASSERT_TRUE(t.Ip("s", "addr add 10.212.0.2/24 dev s0\nlink set s0 up\n"));
  ASSERT_TRUE(t.Exec("r", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(t.Exec("r", {"nft", "-f", "-"},
                     "table ip nat {\n"
                     "  chain post {\n"
                     "    type nat hook postrouting priority 100;\n"
                     "    oifname \"wan\" meta l4proto udp masquerade to :40000\n"
                     "  }\n"
                     "}\n"));
  t.StartStunServer("s", kServer);
  t.RunInside("c", {std::string(kInsideEnv) + "=1"}, "InsideNAT.StunEndpointIsTheNATsAddress");
  if (HasFailure()) ADD_FAILURE() << "coturn:\n" << t.StunServerLog();
}

class InsideNAT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace that NAT.EndpointsBehindMasquerade makes";
  }
};

// coturn reports the NAT's side of the flow: that is the "stun" endpoint;
// the interface address with the socket's own port is a "local" one.
TEST_F(InsideNAT, StunEndpointIsTheNATsAddress) {
  rozivodod::transportFixture f;
  auto o = f.options();
  o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
  o.Clock = vdtime::DefaultClock();   // the probe's time-outs run on real time
  auto c = *rozivodod::NewConn(o);
  rozivodod::bindReceivers rx(*c);

  auto dm = rozivodod::stunOnlyRegion(platform::net::AddrPort(platform::net::MustParseAddr(kServer), 3478));

  const veldcfg::Endpoint stun{platform::net::MustParseAddrPort(kPublic), veldcfg::EndpointType::EndpointSTUN};
  const veldcfg::Endpoint local{
      platform::net::AddrPort(platform::net::MustParseAddr(kClient), c->LocalPort()), veldcfg::EndpointType::EndpointLocal};
  // coturn may start a moment after the namespace: probe until it answers.
  bool found = false;
  for (int attempt = 0; attempt < 10 && !found; ++attempt) {
    c->setDERPMap(nullptr, false);
    c->SetDERPMap(dm);
    found = vdtest::WaitUntil(
        [&] {
          auto eps = c->lastEndpoints();
          return std::find(eps.begin(), eps.end(), stun) != eps.end();
        },
        6 * Second);
  }
  ASSERT_TRUE(found) << f.log.all();
  auto eps = c->lastEndpoints();
  EXPECT_EQ(eps.front(), stun);
  EXPECT_NE(std::find(eps.begin(), eps.end(), local), eps.end());
  EXPECT_EQ(c->LastNetReport()->GlobalV4, stun.Addr);
  EXPECT_FALSE(rx.stop());
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd
