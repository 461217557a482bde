// The network probe against real STUN servers: Debian's coturn as three
// relay regions in network namespaces, reached through a router namespace
// that masquerades with nftables, one region behind a link that vde2's
// wirefilter delays (this kernel has no netem).
//
//   client ns  c0 10.201.0.2 --- r0 10.201.0.1  router ns  wan 10.203.0.1 (masquerade)
//                                                   |
//                                       i0 10.203.0.2  internet ns: coturn on
//                                       10.204.1.2 and 10.204.2.2 (on lo), and
//                                       tapi3 10.204.3.1 -- vde_switch -- wirefilter
//                                       (40 ms each way) -- vde_switch -- taps3
//                                       10.204.3.2 in the server ns: coturn
//
// For the UDP-blocked scenarios every server address also holds a test
// relay serving HTTPS, its sockets made in the server's namespace.
//
// Netns.* (root only) builds this, runs this binary inside the client
// namespace with the filter Inside.* and the scenario in VD_NETCHECK_NETNS,
// and removes every namespace and process whatever happens. The Inside tests
// skip unless they run there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/netcheck/netcheck.h"
#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/delaylink/delaylink.h"
#include "vdtest/stunserver/stunserver.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testderp/server.h"
#include "vdtest/tools/tools.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netcheck {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::Sprintf;
using platform::net::MustParseAddrPort;

constexpr const char* kScenarioEnv = "VD_NETCHECK_NETNS";
// The relays' HTTPS ports and their leaf's hash: "port1,port2,port3,hash".
constexpr const char* kRelaysEnv = "VD_NETCHECK_RELAYS";
const char* const kServers[] = {"10.204.1.2", "10.204.2.2", "10.204.3.2"};
constexpr const char* kNATAddr = "10.203.0.1";

// ---- outside: the namespaces, links, NAT and servers ----

class Topology {
 public:
  Topology() : prefix_(Sprintf("vdnc%d", getpid())) {}
  ~Topology() {
    // Processes first (they live in the namespaces), then the namespaces,
    // which takes their links with them.
    tools_.clear();
    link_.reset();
    for (const std::string& ns : made_) (void)vdtest::RunTool({"ip", "netns", "del", ns});
  }

  std::string NS(const char* name) const { return prefix_ + name; }

  // Runs a command; records a test failure with its output when it fails.
  bool Run(const std::vector<std::string>& argv, const std::string& input = "") {
    vdtest::ToolResult r = vdtest::RunTool(argv, input, 20 * Second);
    if (r.exit_code == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "exited " << r.exit_code << ": " << r.out << r.err;
    return false;
  }
  bool In(const char* ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
    return Run(argv);
  }
  vdtest::BackgroundTool& Background(const char* ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
    tools_.push_back(std::make_unique<vdtest::BackgroundTool>(argv));
    return *tools_.back();
  }
  // ip commands, one a line, in one namespace.
  bool Ip(const char* ns, const std::string& batch) { return Run({"ip", "-n", NS(ns), "-batch", "-"}, batch); }
  bool Nft(const char* ns, const std::string& rules) { return Run({"ip", "netns", "exec", NS(ns), "nft", "-f", "-"}, rules); }

  bool Build() {
    for (const char* n : {"c", "r", "i", "s3"}) {
      if (!Run({"ip", "netns", "add", NS(n)})) return false;
      made_.push_back(NS(n));
      if (!Run({"ip", "-n", NS(n), "link", "set", "lo", "up"})) return false;
    }
    if (!Run({"ip", "link", "add", "c0", "netns", NS("c"), "type", "veth", "peer", "name", "r0", "netns", NS("r")}) ||
        !Run({"ip", "link", "add", "wan", "netns", NS("r"), "type", "veth", "peer", "name", "i0", "netns", NS("i")}) ||
        !Ip("c", "addr add 10.201.0.2/24 dev c0\nlink set c0 up\nroute add default via 10.201.0.1\n") ||
        !Ip("r", "addr add 10.201.0.1/24 dev r0\nlink set r0 up\naddr add 10.203.0.1/24 dev wan\nlink set wan up\n"
                 "route add 10.204.0.0/16 via 10.203.0.2\n") ||
        !Ip("i", "addr add 10.203.0.2/24 dev i0\nlink set i0 up\naddr add 10.204.1.2/32 dev lo\n"
                 "addr add 10.204.2.2/32 dev lo\n")) {
      return false;
    }
    for (const char* n : {"r", "i"}) {
      if (!In(n, {"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return false;
    }
    // The delayed link: 40 ms each way between i and s3.
    link_ = std::make_unique<vdtest::DelayedLink>();
    if (std::string e = link_->Start(NS("i"), "tapi3", NS("s3"), "taps3", 80 * Millisecond); !e.empty()) {
      ADD_FAILURE() << e;
      return false;
    }
    if (!Ip("i", "addr add 10.204.3.1/24 dev tapi3\nlink set tapi3 up\n") ||
        !Ip("s3", "addr add 10.204.3.2/24 dev taps3\nlink set taps3 up\nroute add default via 10.204.3.1\n")) {
      return false;
    }
    StartCoturn("i", kServers[0], 1);
    StartCoturn("i", kServers[1], 2);
    StartCoturn("s3", kServers[2], 3);
    return true;
  }

  // The router's NAT towards the servers: plain masquerade keeps the
  // client's port where it can, "random" picks one per destination.
  bool SetMasquerade(bool random) {
    return Nft("r", Sprintf("flush ruleset\n"
                            "table ip nat {\n"
                            "  chain post {\n"
                            "    type nat hook postrouting priority 100;\n"
                            "    oifname \"wan\" masquerade%s\n"
                            "  }\n"
                            "}\n",
                            random ? " random" : ""));
  }

  // Starts a test relay on each server address, in that server's
  // namespace, all with one leaf that names the nodes' host names.
  bool StartRelays() {
    const vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"turn1.invalid", "turn2.invalid", "turn3.invalid"});
    const char* const ns[] = {"i", "i", "s3"};
    for (int i = 0; i < 3; ++i) {
      testderp::Options opts;
      opts.host = kServers[i];
      opts.leaf_cert_pem = leaf.cert_pem;
      opts.leaf_key_pem = leaf.key_pem;
      relays_.push_back(std::make_unique<testderp::Server>(opts));
      // A thread that enters the namespace makes the listening sockets
      // there; the connections they accept stay in it.
      Error err = platform::NewError("not started");
      std::thread([&] {
        const int fd = open(("/run/netns/" + NS(ns[i])).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
          err = platform::NewError(Sprintf("entering namespace %s: %s", NS(ns[i]), std::strerror(errno)));
        } else {
          err = relays_.back()->Start();
        }
        if (fd >= 0) close(fd);
      }).join();
      if (err) {
        ADD_FAILURE() << "relay on " << kServers[i] << ": " << err.Message();
        return false;
      }
    }
    relays_env_ = Sprintf("%s=%d,%d,%d,%s", kRelaysEnv, relays_[0]->HTTPSPort(), relays_[1]->HTTPSPort(),
                          relays_[2]->HTTPSPort(), relays_[0]->LeafHash());
    return true;
  }

  // Runs the Inside tests in the client namespace for one scenario; with
  // no_raw, without the right to raw sockets.
  void RunInside(const std::string& scenario, bool no_raw = false) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::vector<std::string> argv = {"ip", "netns", "exec", NS("c")};
    const std::string env = std::string(kScenarioEnv) + "=" + scenario;
    const std::string relays = relays_env_.empty() ? std::string(kRelaysEnv) + "=" : relays_env_;
    if (no_raw) {
      argv.insert(argv.end(), {"capsh", "--drop=cap_net_raw", "--", "-c",
                               Sprintf("exec env %s %s %s --gtest_filter='Inside.*'", env, relays, std::string(self))});
    } else {
      argv.insert(argv.end(), {"env", env, relays, self, "--gtest_filter=Inside.*"});
    }
    vdtest::ToolResult r = vdtest::RunTool(argv, "", 60 * Second);
    EXPECT_EQ(r.exit_code, 0) << scenario << ":\n" << r.out << r.err;
    // The inner run's figures (how long the check took, the public address).
    for (size_t i = 0, j; i < r.out.size(); i = j + 1) {
      j = r.out.find('\n', i);
      if (j == std::string::npos) j = r.out.size();
      if (r.out.compare(i, scenario.size() + 2, scenario + ": ") == 0) std::printf("%s\n", r.out.substr(i, j - i).c_str());
    }
  }

  std::string CoturnLogs() const {
    std::string s;
    for (int i = 1; i <= 3; ++i) s += dir_.ReadFile(Sprintf("turn%d.log", i));
    return s;
  }

 private:
  void StartCoturn(const char* ns, const char* ip, int i) {
    const std::string conf = dir_.WriteFile(Sprintf("turn%d.conf", i),
                                            Sprintf("listening-ip=%s\n"
                                                    "listening-port=3478\n"
                                                    "stun-only\n"
                                                    "no-cli\n"
                                                    "no-tls\n"
                                                    "no-dtls\n"
                                                    "no-tcp\n"
                                                    "no-stdout-log\n"
                                                    "simple-log\n"
                                                    "log-file=%s\n",
                                                    ip, dir_.Path(Sprintf("turn%d.log", i))));
    Background(ns, {"turnserver", "-c", conf});
  }

  const std::string prefix_;
  std::vector<std::unique_ptr<testderp::Server>> relays_;
  std::string relays_env_;
  vdtest::TempDir dir_{"vd-netcheck"};
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<vdtest::BackgroundTool>> tools_;
  std::unique_ptr<vdtest::DelayedLink> link_;
};

bool CanRun(std::string* why) {
  if (std::getenv(kScenarioEnv)) return *why = "already inside the namespace", false;
  if (geteuid() != 0) return *why = "needs root to create network namespaces", false;
  for (const char* tool : {"ip", "nft", "turnserver", "vde_switch", "wirefilter", "capsh"}) {
    if (vdtest::FindTool(tool).empty()) return *why = Sprintf("%s is not installed (scripts/deps test)", tool), false;
  }
  return true;
}

TEST(Netns, CoturnRegionsBehindNAT) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  Topology t;
  ASSERT_TRUE(t.Build());
  ASSERT_TRUE(t.SetMasquerade(false));
  t.RunInside("nat");
  ASSERT_TRUE(t.SetMasquerade(true));
  t.RunInside("nat-random");
  if (HasFailure()) ADD_FAILURE() << "coturn logs:\n" << t.CoturnLogs();
}

TEST(Netns, UDPBlocked) {
  std::string why;
  if (!CanRun(&why)) GTEST_SKIP() << why;
  Topology t;
  ASSERT_TRUE(t.Build());
  ASSERT_TRUE(t.SetMasquerade(false));
  // The client's own UDP goes nowhere; TCP and ICMP still do.
  ASSERT_TRUE(t.Nft("c", "table inet block {\n"
                         "  chain out {\n"
                         "    type filter hook output priority 0;\n"
                         "    meta l4proto udp drop\n"
                         "  }\n"
                         "}\n"));
  ASSERT_TRUE(t.StartRelays());
  t.RunInside("udp-blocked");
  t.RunInside("udp-blocked-no-raw", true);
}

// ---- inside the client namespace ----


class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* s = std::getenv(kScenarioEnv);
    if (!s) GTEST_SKIP() << "runs inside the namespaces that the Netns tests make";
    scenario_ = s;
    // OpenSSL registers its exit-time clean-up on first use; started before
    // the task pool is, it runs after the pool's threads have ended, which
    // free their OpenSSL error state on the way out.
    OPENSSL_init_ssl(0, nullptr);
    RegisterMetrics();
    std::vector<int> relay_ports;
    std::string leaf_hash;
    if (const char* relays = std::getenv(kRelaysEnv); relays && *relays) {
      std::string rest = relays;
      for (int i = 0; i < 3; ++i) {
        const size_t comma = rest.find(',');
        ASSERT_NE(comma, std::string::npos) << relays;
        relay_ports.push_back(std::stoi(rest.substr(0, comma)));
        rest = rest.substr(comma + 1);
      }
      leaf_hash = rest;
    }
    auto dm = std::make_shared<veldcfg::DERPMap>();
    for (int i = 0; i < 3; ++i) {
      auto reg = std::make_shared<veldcfg::DERPRegion>();
      reg->RegionID = i + 1;
      reg->RegionCode = Sprintf("coturn%d", i + 1);
      auto node = std::make_shared<veldcfg::DERPNode>();
      node->Name = Sprintf("turn%d", i + 1);
      node->RegionID = i + 1;
      node->HostName = Sprintf("turn%d.invalid", i + 1);
      node->IPv4 = kServers[i];
      node->IPv6 = "none";
      node->STUNPort = 3478;
      if (i < static_cast<int>(relay_ports.size())) {
        node->DERPPort = relay_ports[i];
        node->CertName = "sha256-raw:" + leaf_hash;
      }
      reg->Nodes.push_back(node);
      dm->Regions[i + 1] = reg;
    }
    dm_ = dm;
    peer_ = std::make_unique<vdtest::UDPPeer>(
        [this](std::span<const uint8_t> pkt, const AddrPort& from) { client_.ReceiveSTUNPacket(pkt, from); },
        "0.0.0.0:0");
    ASSERT_FALSE(peer_->Start());
    client_.NetMon = netmon::Monitor::NewStatic();
    client_.Logf = log_.Logf();
    client_.SendPacket = peer_->SendFunc();
  }
  void TearDown() override { peer_.reset(); }

  // Waits until every coturn answers a binding request of its own.
  void WaitForServers() {
    for (const char* ip : kServers) {
      std::atomic<bool> answered{false};
      vdtest::UDPPeer probe([&](std::span<const uint8_t> pkt, const AddrPort&) {
        if (!stun::ParseResponse(pkt).err) answered = true;
      }, "0.0.0.0:0");
      ASSERT_FALSE(probe.Start());
      const auto req = stun::Request(stun::TxID{1});
      const AddrPort to = MustParseAddrPort(Sprintf("%s:3478", ip));
      ASSERT_TRUE(vdtest::WaitUntil(
          [&] {
            (void)probe.Send(req, to).err;  // a lost request is sent again
            return vdtest::WaitUntil([&] { return answered.load(); }, 200 * Millisecond);
          },
          15 * Second))
          << "coturn at " << ip << " never answered";
    }
  }

  std::string scenario_;
  std::shared_ptr<const veldcfg::DERPMap> dm_;
  vdtest::LogLines log_;
  Client client_;
  std::unique_ptr<vdtest::UDPPeer> peer_;
};

TEST_F(Inside, ThroughNAT) {
  if (scenario_ != "nat" && scenario_ != "nat-random") GTEST_SKIP() << "scenario " << scenario_;
  WaitForServers();
  const auto start = std::chrono::steady_clock::now();
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r) << r.error().Message();
  const Report& rep = **r;
  EXPECT_TRUE(rep.UDP) << log_.All();
  EXPECT_TRUE(rep.IPv4);
  // The public address is the NAT's.
  EXPECT_EQ(rep.GlobalV4.Address().String(), kNATAddr) << rep.GlobalV4.String();
  EXPECT_EQ(rep.MappingVariesByDestIP.str(), scenario_ == "nat" ? "false" : "true");
  ASSERT_EQ(rep.RegionLatency.size(), 3u) << log_.All();
  // The delayed region is the slowest and never home. wirefilter holds each
  // way for about 40 ms; its timer can fall a little short of that.
  EXPECT_GE(rep.RegionLatency.at(3), 70 * Millisecond);
  EXPECT_GT(rep.RegionLatency.at(3), rep.RegionLatency.at(1));
  EXPECT_GT(rep.RegionLatency.at(3), rep.RegionLatency.at(2));
  EXPECT_NE(rep.PreferredDERP, 3);
  EXPECT_NE(rep.PreferredDERP, 0);
  // Once all three answered the check ended, far from the 3 s STUN wait.
  EXPECT_LT(ms, 1500) << "the check took " << ms << " ms";
  std::printf("%s: check took %.1f ms, public %s, region 3 at %s\n", scenario_.c_str(), ms,
              rep.GlobalV4.String().c_str(), rep.RegionLatency.at(3).String().c_str());
}

TEST_F(Inside, UDPBlocked) {
  if (scenario_ != "udp-blocked" && scenario_ != "udp-blocked-no-raw") GTEST_SKIP() << "scenario " << scenario_;
  const bool raw = scenario_ == "udp-blocked";
  const int64_t measured = vdtest::MetricValue("netcheck_https_measure");
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  const Report& rep = **r;
  EXPECT_FALSE(rep.UDP);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_TRUE(rep.RegionV4Latency.empty());
  EXPECT_TRUE(log_.Has("netcheck: UDP is blocked, trying HTTPS")) << log_.All();
  EXPECT_TRUE(log_.Has("UDP is blocked, trying ICMP")) << log_.All();
  // Every region's relay answered its HTTPS request, the delayed one
  // after at least one round trip over the delayed link.
  EXPECT_EQ(vdtest::MetricValue("netcheck_https_measure"), measured + 3);
  EXPECT_FALSE(log_.Has("measuring HTTPS latency of")) << log_.All();
  ASSERT_EQ(rep.RegionLatency.size(), 3u) << log_.All();
  EXPECT_GE(rep.RegionLatency.at(3), 70 * Millisecond);  // about 2 x 40 ms, see above
  EXPECT_NE(rep.PreferredDERP, 3);
  if (raw) {
    // The first node of every region answers the echo.
    EXPECT_TRUE(rep.ICMPv4) << log_.All();
    EXPECT_TRUE(log_.Has("[v1] ICMP latency of coturn3 (3): ")) << log_.All();
  } else {
    EXPECT_FALSE(rep.ICMPv4);
    EXPECT_FALSE(log_.Has("ICMP latency of")) << log_.All();
  }
  std::printf("%s: region latencies %s %s %s\n", scenario_.c_str(), rep.RegionLatency.at(1).String().c_str(),
              rep.RegionLatency.at(2).String().c_str(), rep.RegionLatency.at(3).String().c_str());
}

}  // namespace
}  // namespace vd::netcheck
