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
// client namespace with the filter InsideNAT.* and removes every namespace
// and process whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

using platform::Second;
using platform::Sprintf;

constexpr const char* kInsideEnv = "VD_ROZIVODOD_NAT_INSIDE";
constexpr const char* kServer = "10.212.0.2";
constexpr const char* kPublic = "10.212.0.1:40000";
constexpr const char* kClient = "10.211.0.2";

class natTopology {
 public:
  natTopology() : prefix_(Sprintf("vdrn%d", getpid())) {}
  ~natTopology() {
    tools_.clear();  // coturn lives in a namespace: stop it first
    for (const std::string& ns : made_) (void)vdtest::RunTool({"ip", "netns", "del", ns});
  }
  std::string NS(const char* n) const { return prefix_ + n; }

  bool Run(const std::vector<std::string>& argv, const std::string& input = "") {
    vdtest::ToolResult r = vdtest::RunTool(argv, input, 20 * Second);
    if (r.exit_code == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "exited " << r.exit_code << ": " << r.out << r.err;
    return false;
  }
  bool Ip(const char* ns, const std::string& batch) { return Run({"ip", "-n", NS(ns), "-batch", "-"}, batch); }

  bool Build() {
    for (const char* n : {"c", "r", "s"}) {
      if (!Run({"ip", "netns", "add", NS(n)})) return false;
      made_.push_back(NS(n));
      if (!Run({"ip", "-n", NS(n), "link", "set", "lo", "up"})) return false;
    }
    if (!Run({"ip", "link", "add", "c0", "netns", NS("c"), "type", "veth", "peer", "name", "r0", "netns", NS("r")}) ||
        !Run({"ip", "link", "add", "wan", "netns", NS("r"), "type", "veth", "peer", "name", "s0", "netns", NS("s")}) ||
        !Ip("c", "addr add 10.211.0.2/24 dev c0\nlink set c0 up\nroute add default via 10.211.0.1\n") ||
        !Ip("r", "addr add 10.211.0.1/24 dev r0\nlink set r0 up\naddr add 10.212.0.1/24 dev wan\nlink set wan up\n") ||
        !Ip("s", "addr add 10.212.0.2/24 dev s0\nlink set s0 up\n") ||
        !Run({"ip", "netns", "exec", NS("r"), "sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !Run({"ip", "netns", "exec", NS("r"), "nft", "-f", "-"},
             "table ip nat {\n"
             "  chain post {\n"
             "    type nat hook postrouting priority 100;\n"
             "    oifname \"wan\" meta l4proto udp masquerade to :40000\n"
             "  }\n"
             "}\n")) {
      return false;
    }
    const std::string conf = dir_.WriteFile("turn.conf", Sprintf("listening-ip=%s\nlistening-port=3478\nstun-only\n"
                                                                 "no-cli\nno-tls\nno-dtls\nno-tcp\nno-stdout-log\n"
                                                                 "simple-log\nlog-file=%s\n",
                                                                 kServer, dir_.Path("turn.log")));
    tools_.push_back(std::make_unique<vdtest::BackgroundTool>(
        std::vector<std::string>{"ip", "netns", "exec", NS("s"), "turnserver", "-c", conf}));
    return true;
  }

  void RunInside() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    vdtest::ToolResult r = vdtest::RunTool(
        {"ip", "netns", "exec", NS("c"), "env", std::string(kInsideEnv) + "=1", self, "--gtest_filter=InsideNAT.*"}, "",
        60 * Second);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "coturn:\n" << dir_.ReadFile("turn.log");
    // The inner test ran rather than skipped.
    EXPECT_NE(r.out.find("[       OK ] InsideNAT.StunEndpointIsTheNATsAddress"), std::string::npos) << r.out;
  }

 private:
  const std::string prefix_;
  vdtest::TempDir dir_{"vd-rozivodod-nat"};
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<vdtest::BackgroundTool>> tools_;
};

TEST(NAT, EndpointsBehindMasquerade) {
  if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  for (const char* tool : {"ip", "nft", "turnserver"}) {
    if (vdtest::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps test)";
  }
  natTopology t;
  ASSERT_TRUE(t.Build());
  t.RunInside();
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

  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "1a";
  node->RegionID = 1;
  node->HostName = "stun.invalid";
  node->IPv4 = kServer;
  node->IPv6 = "none";
  node->STUNPort = 3478;
  node->STUNOnly = true;
  auto reg = std::make_shared<veldcfg::DERPRegion>();
  reg->RegionID = 1;
  reg->RegionCode = "nat";
  reg->Nodes.push_back(node);
  reg->Nodes.SetPresent();
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[1] = reg;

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
  rx.stop();
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd
