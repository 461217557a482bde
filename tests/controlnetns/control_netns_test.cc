// The node's dial path against the real kernel inside network namespaces of
// its own (root only; skipped otherwise):
//  - with the plain-HTTP port of the test control server dropped by
//    nftables, the "https" attempt wins 500 ms after the silent "http" one;
//  - with two veth links, the node dialer's routes choose the path, and
//    moving the default route binds the sockets opened afterwards to the new
//    default-route interface and closes the tracked system connections.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "control/controlhttp/controlhttp.h"
#include "envknob/envknob.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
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
  opts.tls_cert = vdtest::TestCA().Issue({"127.0.0.1"}).cert;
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

// A listener in the peer's namespace that counts the connections it accepted
// and those whose other end closed.
struct PeerServer {
  std::unique_ptr<platform::net::Listener> l;
  std::atomic<int> accepted{0}, ended{0};
  std::vector<std::shared_ptr<platform::net::Conn>> conns;  // the accept thread's until it is joined
  std::vector<std::thread> readers;
  std::thread t;
  explicit PeerServer(const std::string& addr) {
    InPeerNamespace([&] { l = std::move(*platform::net::Listen("tcp4", addr)); });
    t = std::thread([this] {
      while (auto c = l->Accept()) {
        accepted++;
        conns.push_back(std::shared_ptr<platform::net::Conn>(std::move(*c)));
        readers.emplace_back([this, conn = conns.back()] {
          uint8_t b[16];
          while (!conn->Read(b).err) {
          }
          ended++;
        });
      }
    });
  }
  ~PeerServer() {
    (void)l->Close();
    t.join();
    for (auto& c : conns) (void)c->Close();  // wakes the readers of connections still open
    for (auto& r : readers) r.join();
  }
  std::string Addr() const { return l->Addr().String(); }
};

struct Logs {
  platform::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  logger::Logf Func() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu);
      lines.emplace_back(l);
    });
  }
  size_t Count(std::string_view part) {
    platform::MutexLock lock(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// The node dialer's routes over two veth links, and what moving the default
// route does: sockets opened afterwards are bound to the new default-route
// interface, and each tracked system TCP connection is closed.
TEST_F(Inside, MovingTheDefaultRouteRebindsSocketsAndClosesSystemConnections) {
  ASSERT_EQ(Sh("ip route replace default via 10.71.1.1 dev a0"), 0);
  ASSERT_EQ(Sh(std::string("ip netns exec ") + std::getenv(kPeerNsEnv) +
               " sh -c 'ip addr add 10.1.2.3/32 dev lo && ip addr add 10.2.0.1/32 dev lo'"),
            0);
  PeerServer service("10.71.9.1:0"), local("10.1.2.3:0"), peer("10.2.0.1:0");

  auto bus = eventbus::New();
  auto mon = netmon::Monitor::New(bus, logger::DiscardLogf());
  ASSERT_TRUE(mon.ok());
  (*mon)->Start();
  platform::net::SocketControl ctl = netns::control(logger::DiscardLogf(), *mon);
  const int a0 = static_cast<int>(if_nametoindex("a0")), b0 = static_cast<int>(if_nametoindex("b0"));
  Logs logs;
  vddial::Dialer d(logs.Func());
  d.SetNetMon(*mon);
  d.SetRoutes({platform::net::MustParsePrefix("10.0.0.0/8")}, {platform::net::MustParsePrefix("10.1.0.0/16")});

  auto sys = d.SystemDial(platform::Background(), "tcp", service.Addr());
  ASSERT_TRUE(sys.ok()) << sys.error().Message();
  EXPECT_EQ((*sys)->LocalAddr().IPPort().Address().String(), "10.71.1.2");
  EXPECT_EQ(BoundIndex(ctl, service.Addr()), a0);
  auto via_os = d.UserDial(platform::Background(), "tcp", local.Addr());  // a local route: the tracked system dial
  ASSERT_TRUE(via_os.ok()) << via_os.error().Message();
  auto via_peer = d.UserDial(platform::Background(), "tcp", peer.Addr());  // the veldnet's route: the peer dialer
  ASSERT_TRUE(via_peer.ok()) << via_peer.error().Message();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return service.accepted + local.accepted + peer.accepted == 3; }));
  const int64_t closes = vdtest::MetricValue("vddial_linkchange_closes");

  ASSERT_EQ(Sh("ip route replace default via 10.71.2.1 dev b0"), 0);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return service.ended == 1 && local.ended == 1; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return vdtest::MetricValue("vddial_linkchange_closes") == closes + 1; }));
  EXPECT_EQ(logs.Count("due to link change"), 2u);
  EXPECT_EQ(logs.Count("vddial: closing system connection 10.71.1.2:"), 2u);
  EXPECT_EQ(peer.ended, 0);  // not a system connection

  ASSERT_TRUE(vdtest::WaitUntil([&] { return BoundIndex(ctl, service.Addr()) == b0; }));
  auto again = d.SystemDial(platform::Background(), "tcp", service.Addr());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->LocalAddr().IPPort().Address().String(), "10.71.2.2");
  EXPECT_EQ(BoundIndex(ctl, "127.0.0.1:80"), 0);  // loopback stays unbound
  EXPECT_EQ(vdtest::MetricValue("vddial_linkchange_closes"), closes + 1);  // once for the change

  EXPECT_FALSE(d.Close());
  EXPECT_FALSE((*mon)->Close());
  bus->Close();
}

}  // namespace
}  // namespace vd
