// The node's dial path against the real kernel inside network namespaces of
// its own (root only; skipped otherwise):
//  - with the plain-HTTP port of the test control server dropped by
//    nftables, the "https" attempt wins 500 ms after the silent "http" one;
//  - with two veth links, moving the default route binds the sockets opened
//    afterwards to the new default-route interface.
//
// Netns.RunInside makes a namespace for the node (links a0, b0) and one for
// its peer (a1, b1, and a service address on its loopback), runs this binary
// inside the first with the filter Inside.*, and deletes both whatever
// happens.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "control/controlhttp/controlhttp.h"
#include "envknob/envknob.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/tls/testcert.h"
#include "vdtest/metric/metric.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/testcontrol/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd {
namespace {

constexpr const char* kInsideEnv = "VD_CONTROL_NETNS_INSIDE";
constexpr const char* kPeerNsEnv = "VD_CONTROL_NETNS_PEER";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(Netns, RunInside) {
  if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  const std::string ns = platform::Sprintf("vdcn%d", getpid()), peer = platform::Sprintf("vdcnp%d", getpid());
  ASSERT_EQ(Sh("ip netns add " + ns + " && ip netns add " + peer), 0);
  struct Cleanup {
    std::string ns, peer;
    ~Cleanup() { (void)Sh("ip netns del " + ns + " 2>/dev/null; ip netns del " + peer + " 2>/dev/null"); }
  } cleanup{ns, peer};
  const std::string in = "ip netns exec " + ns + " ", at_peer = "ip netns exec " + peer + " ";
  ASSERT_EQ(Sh("ip link add a0 netns " + ns + " type veth peer name a1 netns " + peer + " && " +
               "ip link add b0 netns " + ns + " type veth peer name b1 netns " + peer),
            0);
  ASSERT_EQ(Sh(in + "sh -c 'ip link set lo up && ip addr add 10.71.1.2/24 dev a0 && ip addr add 10.71.2.2/24 dev b0 "
                    "&& ip link set a0 up && ip link set b0 up'"),
            0);
  ASSERT_EQ(Sh(at_peer + "sh -c 'ip link set lo up && ip addr add 10.71.1.1/24 dev a1 && "
                         "ip addr add 10.71.2.1/24 dev b1 && ip addr add 10.71.9.1/32 dev lo && "
                         "ip link set a1 up && ip link set b1 up'"),
            0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(Sh(platform::Sprintf("%s=1 %s=%s %s %s --gtest_filter='Inside.*'", kInsideEnv, kPeerNsEnv, peer, in,
                                 std::string(self))),
            0);
}

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace that Netns.RunInside makes";
  }
};

TEST_F(Inside, HTTPSWinsHalfASecondAfterTheDroppedPlainPort) {
  if (Sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
  testcontrol::Options opts;
  opts.tls_cert = platform::tls::testing::TestCA().Issue({"127.0.0.1"}).cert;
  testcontrol::Server control(opts);
  ASSERT_FALSE(control.Start());
  ASSERT_EQ(Sh("nft add table inet vdtest && nft 'add chain inet vdtest out { type filter hook output priority 0; }' "
               "&& nft add rule inet vdtest out tcp dport " +
               control.HTTPPort() + " drop"),
            0);
  envknob::Setenv("VD_DISABLE_NOISE_PQ_HTTPS", "true");
  controlhttp::Dialer d;
  d.Hostname = "127.0.0.1";
  d.MachineKey = key::NewMachine();
  d.ControlKey = control.ControlKey();
  d.ProtocolVersion = 152;
  d.HTTPPort = control.HTTPPort();
  d.HTTPSPort = control.HTTPSPort();
  d.omitCertErrorLogging = true;
  const int64_t http_wins = vdtest::MetricValue("controlhttp_dial_http");
  const int64_t tls_wins = vdtest::MetricValue("controlhttp_dial_p384_https") + vdtest::MetricValue("controlhttp_dial_classic_https");
  const auto start = std::chrono::steady_clock::now();
  auto c = d.Dial(platform::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  envknob::Setenv("VD_DISABLE_NOISE_PQ_HTTPS", "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(vdtest::MetricValue("controlhttp_dial_http"), http_wins);
  EXPECT_EQ(vdtest::MetricValue("controlhttp_dial_p384_https") + vdtest::MetricValue("controlhttp_dial_classic_https"), tls_wins + 1);
  EXPECT_EQ(control.Handshakes(), 1);
  (void)Sh("nft delete table inet vdtest");
}

// Runs f with this thread in the peer's namespace; sockets made there stay
// there.
template <class F>
void InPeerNamespace(F&& f) {
  std::thread t([&] {
    const std::string path = std::string("/var/run/netns/") + std::getenv(kPeerNsEnv);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    f();
  });
  t.join();
}

int BoundIndex(platform::net::SocketControl& ctl, const std::string& dst) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(ctl("tcp", dst, fd));
  int idx = -1;
  socklen_t len = sizeof idx;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, &len), 0);
  close(fd);
  return idx;
}

TEST_F(Inside, MovingTheDefaultRouteRebindsNewSockets) {
  ASSERT_EQ(Sh("ip route replace default via 10.71.1.1 dev a0"), 0);
  std::unique_ptr<platform::net::Listener> service;
  InPeerNamespace([&] { service = std::move(*platform::net::Listen("tcp4", "10.71.9.1:0")); });
  ASSERT_TRUE(service);
  const std::string target = service->Addr().String();
  std::thread acceptor([&] {
    while (auto c = service->Accept()) {
    }
  });

  auto bus = eventbus::New();
  auto mon = netmon::Monitor::New(bus, logger::DiscardLogf());
  ASSERT_TRUE(mon.ok());
  (*mon)->Start();
  platform::net::SocketControl ctl = netns::control(logger::DiscardLogf(), *mon);
  std::shared_ptr<netns::Dialer> dialer = netns::NewDialer(logger::DiscardLogf(), *mon);
  const int a0 = static_cast<int>(if_nametoindex("a0")), b0 = static_cast<int>(if_nametoindex("b0"));

  auto c = dialer->Dial("tcp", target);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->LocalAddr().IPPort().Address().String(), "10.71.1.2");
  EXPECT_EQ(BoundIndex(ctl, target), a0);

  ASSERT_EQ(Sh("ip route replace default via 10.71.2.1 dev b0"), 0);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return BoundIndex(ctl, target) == b0; }));
  auto c2 = dialer->Dial("tcp", target);
  ASSERT_TRUE(c2.ok()) << c2.error().Message();
  EXPECT_EQ((*c2)->LocalAddr().IPPort().Address().String(), "10.71.2.2");
  // Loopback stays unbound.
  EXPECT_EQ(BoundIndex(ctl, "127.0.0.1:80"), 0);

  (void)service->Close();
  acceptor.join();
  EXPECT_FALSE((*mon)->Close());
  bus->Close();
}

}  // namespace
}  // namespace vd
