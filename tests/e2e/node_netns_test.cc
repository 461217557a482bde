// The node program with the kernel underneath it (root only; the tests skip
// with a message elsewhere): a node with a real TUN device in a network
// namespace of its own reaching a sidecar, a peer's pings to a host behind a
// subnet router answered by the router's proxy pings, curl through a node's
// TUN interface getting a peer's hello page from its peer API, a peer's TCP
// and UDP to a 4via6 address reaching the IPv4 host behind the router, a
// sidecar's split DNS to unbound on a TUN peer's address, and a node whose
// state directory turns read-only under it in a mount namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "vdtest/netns/topology.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"
#include "tun_node.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the node program logged in to net under wrapper; nullptr (with
// the test failed) when it does not run. Its address goes into *ip.
std::unique_ptr<Process> StartNode(Veldnet& net, const std::string& dir, const std::string& hostname,
                                   std::vector<std::string> wrapper, std::vector<std::string> extra, std::string* ip) {
  std::string ip6;
  return StartNodeProgram(net, dir, hostname, std::move(extra), ip, &ip6, std::move(wrapper));
}

// Sends one command to the node program and waits for its n-th answer line.
std::string Command(Process& node, const std::string& line, int n) {
  EXPECT_FALSE(node.WriteInput(line + "\n"));
  std::string last;
  Poll(
      [&] {
        std::string out = node.Out();
        size_t start = out.find("\n");  // after the running line
        int seen = 0;
        while (start != std::string::npos && start + 1 < out.size()) {
          size_t end = out.find('\n', start + 1);
          if (end == std::string::npos) break;
          last = out.substr(start + 1, end - start - 1);
          ++seen;
          start = end;
        }
        return seen >= n;
      },
      30 * Second);
  return last;
}

bool IsRoot() { return geteuid() == 0; }

// The node with a real TUN device lives with the sidecar in a network
// namespace of the test's own: a thread of this test moves there, and
// everything it starts or dials is inside.
TEST(NodeNetns, TunNodePingsASidecarAndUnservedTCPIsReset) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vde2e%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 81);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-tun");
    Veldnet net(kPrograms, tmp.path());
    ASSERT_FALSE(net.Start());
    Sidecar::Options so;
    so.name = "desk-a";
    auto a = net.StartSidecar(so);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auto login = (*a)->Call("/login", LoginBody(net.auth_key(), "desk-a"));
    ASSERT_TRUE(login.ok()) << login.error().Message();
    ASSERT_TRUE(Flag(*login, "ok")) << platform::json::Marshal(*login);
    const std::string a_ip = Str(*login, "ip");

    const std::string tun = veth + "t";
    std::string ip;
    auto node = StartNode(net, tmp.Path("tun-node"), "tun-node", {}, {"-tun", tun}, &ip);
    ASSERT_TRUE(node);
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"ip", "addr", "add", ip + "/32", "dev", tun},
                                                                 {"ip", "link", "set", tun, "up"},
                                                                 {"ip", "route", "add", "100.64.0.0/10", "dev", tun}}) {
      std::string out;
      ASSERT_EQ(RunToEnd(cmd, &out), 0) << out;
    }
    ASSERT_TRUE((*a)->WaitForStatus([](const Value& st) { return FindPeer(st, "tun-node") != nullptr; }));

    // The kernel's ping goes through the TUN device to the sidecar's stack;
    // the first may be lost while the tunnel's handshake completes.
    std::string out;
    EXPECT_TRUE(Poll([&] { return RunToEnd({"ping", "-c", "1", "-W", "2", a_ip}, &out) == 0; }, 60 * Second)) << out;

    // A TCP connection to a port nobody serves on the sidecar's address is
    // reset by the sidecar's stack, and never reaches the sidecar machine's
    // own loopback port of that number.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof la;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len), 0);

    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cfd, 0);
    timeval tv{10, 0};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in ca{};
    ca.sin_family = AF_INET;
    ca.sin_port = la.sin_port;
    ASSERT_EQ(inet_pton(AF_INET, a_ip.c_str(), &ca.sin_addr), 1);
    const int rc = connect(cfd, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    const int err = errno;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err);
    close(cfd);
    EXPECT_EQ(accept(lfd, nullptr, nullptr), -1) << "the connection was forwarded to 127.0.0.1";
    close(lfd);

    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0) << node->Err();
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The Internet checksum of b.
uint16_t Checksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMPv4 message with its checksum: type, code 0, identifier, sequence,
// payload.
std::vector<uint8_t> ICMP(uint8_t type, uint16_t id, uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m(8 + payload.size());
  m[0] = type;
  m[4] = uint8_t(id >> 8), m[5] = uint8_t(id), m[6] = uint8_t(seq >> 8), m[7] = uint8_t(seq);
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  const uint16_t sum = Checksum(m);
  m[2] = uint8_t(sum >> 8), m[3] = uint8_t(sum);
  return m;
}

// A raw ICMPv4 socket made inside a namespace (it stays there), with a
// thread that hands every message received to on_message until Close.
class RawICMP {
 public:
  using OnMessage = std::function<void(int fd, const sockaddr_in& from, const std::vector<uint8_t>& icmp)>;
  RawICMP(const std::string& ns, OnMessage on_message) : on_message_(std::move(on_message)) {
    platform::Error err = RunInNamespace(ns, [&] { fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  ~RawICMP() {
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof one), 8);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    close(stop_);
  }
  int fd() const { return fd_; }
  bool SendTo(const std::string& dst, const std::vector<uint8_t>& icmp) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    return sendto(fd_, icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(icmp.size());
  }

 private:
  void Read() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;  // the kernel hands the IP header too
      if (static_cast<size_t>(n) < ihl + 8) continue;
      on_message_(fd_, from, std::vector<uint8_t>(buf.begin() + static_cast<long>(ihl), buf.begin() + n));
    }
  }

  OnMessage on_message_;
  int fd_ = -1;
  int stop_ = -1;
  std::thread reader_;
};

// The host on the router's LAN: the kernel's own echo replies are off, and
// this answers echo requests, at once or, while held, only once released,
// counting them.
class LanHost {
 public:
  explicit LanHost(const std::string& ns)
      : sock_(ns, [this](int fd, const sockaddr_in& from, const std::vector<uint8_t>& m) { OnMessage(fd, from, m); }) {}
  void Hold() {
    std::lock_guard l(mu_);
    held_mode_ = true;
    since_hold_ = 0;
  }
  void Release() {
    std::vector<std::pair<sockaddr_in, std::vector<uint8_t>>> held;
    {
      std::lock_guard l(mu_);
      held_mode_ = false;
      held.swap(held_);
    }
    for (const auto& [to, m] : held) Answer(sock_.fd(), to, m);
  }
  int SinceHold() {
    std::lock_guard l(mu_);
    return since_hold_;
  }

 private:
  void OnMessage(int fd, const sockaddr_in& from, const std::vector<uint8_t>& m) {
    if (m[0] != 8) return;  // echo requests only
    {
      std::lock_guard l(mu_);
      ++since_hold_;
      if (held_mode_) {
        held_.emplace_back(from, m);
        return;
      }
    }
    Answer(fd, from, m);
  }
  static void Answer(int fd, const sockaddr_in& to, const std::vector<uint8_t>& req) {
    const std::vector<uint8_t> reply = ICMP(0, uint16_t(req[4] << 8 | req[5]), uint16_t(req[6] << 8 | req[7]),
                                            std::vector<uint8_t>(req.begin() + 8, req.end()));
    (void)sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::mutex mu_;
  bool held_mode_ = false;
  int since_hold_ = 0;
  std::vector<std::pair<sockaddr_in, std::vector<uint8_t>>> held_;
  RawICMP sock_;  // last: its reader stops before the rest goes
};

// The peer's side: echo requests from the node's address through its TUN
// interface, and the replies that come back, by source and sequence.
class Pinger {
 public:
  static constexpr uint16_t kID = 0x5ab1;
  explicit Pinger(const std::string& ns)
      : sock_(ns, [this](int, const sockaddr_in& from, const std::vector<uint8_t>& m) {
          if (m[0] != 0 || uint16_t(m[4] << 8 | m[5]) != kID) return;
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
          std::lock_guard l(mu_);
          replies_.insert({text, uint16_t(m[6] << 8 | m[7])});
        }) {}
  bool Send(const std::string& dst, uint16_t seq) {
    return sock_.SendTo(dst, ICMP(8, kID, seq, {'s', 'u', 'b', 'n', 'e', 't', uint8_t(seq)}));
  }
  bool Answered(const std::string& from, uint16_t seq) {
    std::lock_guard l(mu_);
    return replies_.contains({from, seq});
  }
  // The sequence numbers answered from `from` within [lo, hi].
  std::set<uint16_t> AnsweredIn(const std::string& from, uint16_t lo, uint16_t hi) {
    std::lock_guard l(mu_);
    std::set<uint16_t> out;
    for (const auto& [src, seq] : replies_) {
      if (src == from && seq >= lo && seq <= hi) out.insert(seq);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, uint16_t>> replies_;
  RawICMP sock_;
};

// A subnet router (the node program without a TUN device, advertising the
// LAN 10.99.0.0/24 it reaches through a veth link) and a peer whose TUN
// interface sits in a namespace of its own. The peer's echo requests to
// the LAN host are answered by the router's proxy pings; of 21 requests at
// once while the host holds its answers, 20 are answered and the last is
// not, and once the pings are done the next request is answered again.
//
//   ns n: control, relay, router, peer node   lan0 10.99.0.1 --- eth0 10.99.0.5  ns lan (the host)
//   ns p: the peer node's TUN interface (its address; 10.99.0.0/24 and the veldnet routed into it)
TEST(NodeNetns, PeerPingsReachAHostBehindASubnetRouter) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_SUBNET_PING_INSIDE", {"ip", "ping", "sysctl"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Topology t("vdsp");
  ASSERT_TRUE(t.Add({"n", "lan", "p"}));
  ASSERT_TRUE(t.Link("n", "lan0", "lan", "eth0"));
  // The nodes wait for a usable network: the LAN link carries the default route.
  ASSERT_TRUE(t.Ip("n", "addr add 10.99.0.1/24 dev lan0\nlink set lan0 up\nroute add default via 10.99.0.5\n"));
  ASSERT_TRUE(t.Ip("lan", "addr add 10.99.0.5/24 dev eth0\nlink set eth0 up\n"));
  ASSERT_TRUE(t.Exec("lan", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  LanHost host(t.NS("lan"));

  platform::Error entered = RunInNamespace(t.NS("n"), [&] {
    TempDir tmp("vd-e2e-subnet");
    Veldnet net(kPrograms, tmp.path());
    ASSERT_FALSE(net.Start());
    std::string router_ip, peer_ip;
    auto router = StartNode(net, tmp.Path("router"), "router", {}, {}, &router_ip);
    ASSERT_TRUE(router);
    ASSERT_EQ(Command(*router, "routes 10.99.0.0/24", 1), "ok");
    const std::string tun = platform::Sprintf("vdsp%dt", getpid() % 100000);
    auto peer = StartNode(net, tmp.Path("peer"), "peer", {}, {"-tun", tun}, &peer_ip);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(t.Run({"ip", "link", "set", tun, "netns", t.NS("p")}));
    ASSERT_TRUE(t.Ip("p", platform::Sprintf("addr add %s/32 dev %s\nlink set %s up\nroute add 10.99.0.0/24 dev %s\n"
                                            "route add 100.64.0.0/10 dev %s\n",
                                            peer_ip, tun, tun, tun, tun)));
    Pinger ping(t.NS("p"));

    // Answered once the router's route has reached the peer (the first
    // requests may also meet the tunnel's handshake).
    uint16_t seq = 0;
    EXPECT_TRUE(Poll(
        [&] {
          ++seq;
          if (!ping.Send("10.99.0.5", seq)) return false;
          return Poll([&] { return ping.Answered("10.99.0.5", seq); }, 2 * Second);
        },
        90 * Second))
        << "router: " << router->Err() << "\npeer: " << peer->Err();

    // 21 requests at once while the host holds its answers, then one to the
    // router's own address: its reply, sent after the router took all 21
    // (a peer's packets reach it in order), says the slots are decided.
    host.Hold();
    for (uint16_t s = 1001; s <= 1021; s++) ASSERT_TRUE(ping.Send("10.99.0.5", s));
    ASSERT_TRUE(ping.Send(router_ip, 2000));
    ASSERT_TRUE(Poll([&] { return ping.Answered(router_ip, 2000); }, 30 * Second)) << router->Err();
    ASSERT_TRUE(Poll([&] { return host.SinceHold() >= 20; }, 30 * Second)) << host.SinceHold();
    EXPECT_EQ(host.SinceHold(), 20);
    host.Release();
    std::set<uint16_t> want;
    for (uint16_t s = 1001; s <= 1020; s++) want.insert(s);
    EXPECT_TRUE(Poll([&] { return ping.AnsweredIn("10.99.0.5", 1001, 1021).size() == 20; }, 30 * Second))
        << router->Err();
    EXPECT_EQ(ping.AnsweredIn("10.99.0.5", 1001, 1021), want);

    // The slots are given back: the next request is answered, and the host
    // has seen one ping more, not the 21st.
    ASSERT_TRUE(ping.Send("10.99.0.5", 1022));
    EXPECT_TRUE(Poll([&] { return ping.Answered("10.99.0.5", 1022); }, 30 * Second)) << router->Err();
    EXPECT_EQ(host.SinceHold(), 21);
    EXPECT_EQ(ping.AnsweredIn("10.99.0.5", 1001, 1021), want);

    peer->Signal(SIGTERM);
    router->Signal(SIGTERM);
    EXPECT_EQ(peer->Wait(), 0) << peer->Err();
    EXPECT_EQ(router->Wait(), 0) << router->Err();
  });
  ASSERT_FALSE(entered) << entered.Message();
}

// Two nodes of one user: "target" without a TUN device (its peer API on its
// own stack) and "curler", whose TUN interface sits in a namespace of its
// own. curl there, through the TUN, reaches the peer API at the address and
// port that target advertises, with HTTP/2 without upgrade and with
// HTTP/1.1 on the same port, and gets target's hello page naming curler,
// its address and that its owner asks.
//
//   ns n: control, relay, target, curler   up0 10.98.0.1 --- eth0 10.98.0.5  ns p
//   ns p: curler's TUN interface (its address; the veldnet routed into it), curl
TEST(NodeNetns, CurlThroughTunGetsAPeersHelloPageOverBothHTTPVersions) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_PEERAPI_CURL_INSIDE", {"ip", "curl"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Topology t("vdpa");
  ASSERT_TRUE(t.Add({"n", "p"}));
  ASSERT_TRUE(t.Link("n", "up0", "p", "eth0"));
  // The nodes wait for a usable network: the link carries the default route.
  ASSERT_TRUE(t.Ip("n", "addr add 10.98.0.1/24 dev up0\nlink set up0 up\nroute add default via 10.98.0.5\n"));
  ASSERT_TRUE(t.Ip("p", "addr add 10.98.0.5/24 dev eth0\nlink set eth0 up\n"));

  platform::Error entered = RunInNamespace(t.NS("n"), [&] {
    TempDir tmp("vd-e2e-peerapi");
    Veldnet net(kPrograms, tmp.path());
    ASSERT_FALSE(net.Start());
    std::string target_ip, curler_ip;
    auto target = StartNode(net, tmp.Path("target"), "target", {}, {}, &target_ip);
    ASSERT_TRUE(target);
    const std::string tun = platform::Sprintf("vdpa%dt", getpid() % 100000);
    auto curler = StartNode(net, tmp.Path("curler"), "curler", {}, {"-tun", tun}, &curler_ip);
    ASSERT_TRUE(curler);
    ASSERT_TRUE(t.Run({"ip", "link", "set", tun, "netns", t.NS("p")}));
    ASSERT_TRUE(t.Ip("p", platform::Sprintf("addr add %s/32 dev %s\nlink set %s up\nroute add 100.64.0.0/10 dev %s\n",
                                            curler_ip, tun, tun, tun)));

    // The URL that curler's netmap holds for target, once target's
    // advertisement has reached it: target's address, a port of its own.
    std::string url;
    int answers = 0;
    ASSERT_TRUE(Poll(
        [&] {
          url = Command(*curler, "peerapi target", ++answers);
          return url.starts_with("ok ");
        },
        90 * Second, std::chrono::milliseconds(100)))
        << url;
    url = url.substr(3);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex("http://([0-9.]+):([0-9]+)"))) << url;
    EXPECT_EQ(m[1].str(), target_ip);
    EXPECT_NE(m[2].str(), "0");

    const std::regex hello("<h1>Hello, [^<]+ \\(" + std::regex_replace(curler_ip, std::regex("\\."), "\\.") +
                           "\\)</h1>\nThis is my Veldrosin device\\. Your device is curler\\.\n"
                           "<p>You are the owner of this node\\.\n");
    struct Case {
      const char* flag;
      const char* version;  // curl's %{http_version}
    };
    for (const Case& c : {Case{"--http2-prior-knowledge", "2"}, Case{"--http1.1", "1.1"}}) {
      SCOPED_TRACE(c.flag);
      // The first attempts may meet the tunnel's handshake.
      std::string out;
      const std::string trailer = platform::Sprintf("\n%s 200", c.version);
      EXPECT_TRUE(Poll(
          [&] {
            return RunToEnd({"ip", "netns", "exec", t.NS("p"), "curl", "-sS", "--max-time", "10", c.flag, "-w",
                             "\n%{http_version} %{http_code}", url + "/"},
                            &out) == 0 &&
                   out.ends_with(trailer);
          },
          90 * Second, std::chrono::milliseconds(200)))
          << out << "\ntarget: " << target->Err() << "\ncurler: " << curler->Err();
      EXPECT_TRUE(std::regex_search(out, hello)) << out;
    }

    curler->Signal(SIGTERM);
    target->Signal(SIGTERM);
    EXPECT_EQ(curler->Wait(), 0) << curler->Err();
    EXPECT_EQ(target->Wait(), 0) << target->Err();
  });
  ASSERT_FALSE(entered) << entered.Message();
}

// A TCP and a UDP echo server on the LAN host: sockets made in the host's
// namespace (where they stay), served by threads of the test.
class EchoHost {
 public:
  EchoHost(const std::string& ns, const char* ip) {
    platform::Error err = RunInNamespace(ns, [&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &a.sin_addr);
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_, 16) != 0) return;
      if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      tcpPort_ = LocalPort(tcp_);
      udpPort_ = LocalPort(udp_);
    });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_NE(tcpPort_, 0) << std::strerror(errno);
    EXPECT_NE(udpPort_, 0) << std::strerror(errno);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (tcpPort_ && udpPort_) server_ = std::thread([this] { Serve(); });
  }
  ~EchoHost() {
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof one), 8);
    if (server_.joinable()) server_.join();
    for (int fd : {tcp_, udp_, stop_}) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t tcp_port() const { return tcpPort_; }
  uint16_t udp_port() const { return udpPort_; }
  // The IPv4 address each TCP connection came from.
  std::vector<std::string> TCPClients() {
    std::lock_guard l(mu_);
    return tcpClients_;
  }

 private:
  static uint16_t LocalPort(int fd) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 ? ntohs(got.sin_port) : 0;
  }
  void Serve() {
    for (;;) {
      pollfd fds[3] = {{stop_, POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = accept4(tcp_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
          {
            std::lock_guard l(mu_);
            tcpClients_.push_back(text);
          }
          // One message each way; the client waits for it.
          timeval tv{5, 0};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[256];
          const ssize_t n = read(c, buf, sizeof buf);
          if (n > 0) (void)!write(c, buf, static_cast<size_t>(n));
          close(c);
        }
      }
      if (fds[2].revents & POLLIN) {
        char buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) (void)sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int tcp_ = -1, udp_ = -1, stop_ = -1;
  uint16_t tcpPort_ = 0, udpPort_ = 0;
  std::thread server_;
  std::mutex mu_;
  std::vector<std::string> tcpClients_;
};

// What a TCP exchange or a UDP datagram to [ip]:port from namespace ns
// brings back within two seconds ("" for nothing; "error: ..." when the
// connection failed).
std::string ExchangeV6(const std::string& ns, bool tcp, const std::string& ip, uint16_t port,
                       const std::string& msg) {
  std::string got;
  platform::Error err = RunInNamespace(ns, [&] {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    const int fd = socket(AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      got = std::string("error: socket: ") + std::strerror(errno);
      return;
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      got = std::string("error: connect: ") + std::strerror(errno);
    } else if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
      got = std::string("error: write: ") + std::strerror(errno);
    } else {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  if (err) return "error: " + err.Message();
  return got;
}

// The router's count of 4via6 flows it refused.
int64_t ViaDropped(Process& router, int* answers) {
  const std::string a = Command(router, "metric netstack_via_host_scoped_dropped", ++*answers);
  return a.starts_with("ok ") ? std::stoll(a.substr(3)) : 0;  // made at the first refusal
}

// A subnet router that publishes the LAN 10.99.0.0/24 as site 7 of the via
// range (fd7a:115c:a1e0:b1a:0:7:a63:0/120), and the link-local range
// 169.254.0.0/16 the same way, and a peer whose TUN interface sits in a
// namespace of its own with its IPv6 address. The peer's TCP and UDP to
// the LAN host's via address reach the host's IPv4 address through the
// router; a flow to the via address of the metadata address 169.254.169.254
// is refused and counted.
//
//   ns n: control, relay, router, peer node   lan0 10.99.0.1 --- eth0 10.99.0.5  ns lan (echo servers)
//   ns p: the peer node's TUN interface (its IPv6 address; the via range routed into it)
TEST(NodeNetns, PeerFlowsToAViaAddressReachTheIPv4HostBehindTheRouter) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_VIA_INSIDE", {"ip"}); !why.empty()) GTEST_SKIP() << why;
  Topology t("vdvia");
  ASSERT_TRUE(t.Add({"n", "lan", "p"}));
  ASSERT_TRUE(t.Link("n", "lan0", "lan", "eth0"));
  ASSERT_TRUE(t.Ip("n", "addr add 10.99.0.1/24 dev lan0\nlink set lan0 up\nroute add default via 10.99.0.5\n"));
  ASSERT_TRUE(t.Ip("lan", "addr add 10.99.0.5/24 dev eth0\nlink set eth0 up\n"));
  EchoHost host(t.NS("lan"), "10.99.0.5");
  ASSERT_NE(host.tcp_port(), 0);
  const std::string served = "fd7a:115c:a1e0:b1a:0:7:a63:5";     // 10.99.0.5
  const std::string refused = "fd7a:115c:a1e0:b1a:0:7:a9fe:a9fe";  // 169.254.169.254

  platform::Error entered = RunInNamespace(t.NS("n"), [&] {
    TempDir tmp("vd-e2e-via");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    std::string router_ip, peer_ip;
    auto router = StartNode(net, tmp.Path("router"), "router", {}, {}, &router_ip);
    ASSERT_TRUE(router);
    int answers = 0;
    ASSERT_EQ(Command(*router, "routes fd7a:115c:a1e0:b1a:0:7:a63:0/120,fd7a:115c:a1e0:b1a:0:7:a9fe:0/112", ++answers),
              "ok");
    const std::string tun = platform::Sprintf("vdvi%dt", getpid() % 100000);
    auto peer = StartNode(net, tmp.Path("peer"), "peer", {}, {"-tun", tun}, &peer_ip);
    ASSERT_TRUE(peer);
    std::smatch m;
    const std::string out = peer->Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("ip6=(fd7a:\\S+)"))) << out;
    const std::string peer_ip6 = m[1];
    ASSERT_TRUE(t.Run({"ip", "link", "set", tun, "netns", t.NS("p")}));
    ASSERT_TRUE(t.Ip("p", platform::Sprintf("link set %s up\naddr add %s/128 dev %s nodad\n"
                                            "route add fd7a:115c:a1e0:b1a::/64 dev %s\n",
                                            tun, peer_ip6, tun, tun)));

    // Answered once the router's routes have reached the peer (the first
    // attempts may also meet the tunnel's handshake).
    std::string last;
    EXPECT_TRUE(Poll(
        [&] { return (last = ExchangeV6(t.NS("p"), true, served, host.tcp_port(), "via tcp")) == "via tcp"; },
        90 * Second))
        << last << "\nrouter: " << router->Err() << "\npeer: " << peer->Err();
    EXPECT_TRUE(Poll(
        [&] { return (last = ExchangeV6(t.NS("p"), false, served, host.udp_port(), "via udp")) == "via udp"; },
        60 * Second))
        << last << "\nrouter: " << router->Err();
    // The host saw the router's own LAN address: the flow left the router
    // as IPv4.
    const auto clients = host.TCPClients();
    ASSERT_FALSE(clients.empty());
    EXPECT_EQ(clients.back(), "10.99.0.1");

    // The refused target: the router declines the connection and counts it,
    // and drops the datagram and counts it too.
    const int64_t before = ViaDropped(*router, &answers);
    const size_t seen = host.TCPClients().size();
    EXPECT_TRUE(ExchangeV6(t.NS("p"), true, refused, host.tcp_port(), "metadata").starts_with("error: connect: "));
    EXPECT_TRUE(Poll([&] { return ViaDropped(*router, &answers) >= before + 1; }, 30 * Second)) << router->Err();
    const int64_t after_tcp = ViaDropped(*router, &answers);
    EXPECT_EQ(ExchangeV6(t.NS("p"), false, refused, host.udp_port(), "metadata"), "");
    EXPECT_TRUE(Poll([&] { return ViaDropped(*router, &answers) >= after_tcp + 1; }, 30 * Second))
        << router->Err();
    EXPECT_EQ(host.TCPClients().size(), seen) << "nothing reached the host";
    EXPECT_NE(router->Err().find("rejecting TCP connection to host-scoped 4via6 target 169.254.169.254:"),
              std::string::npos);

    peer->Signal(SIGTERM);
    router->Signal(SIGTERM);
    EXPECT_EQ(peer->Wait(), 0) << peer->Err();
    EXPECT_EQ(router->Wait(), 0) << router->Err();
  });
  ASSERT_FALSE(entered) << entered.Message();
}

// The prefs of the current profile in a state file, as JSON text.
std::string StoredPrefs(const std::string& state_file) {
  std::map<std::string, std::vector<uint8_t>> entries;
  if (platform::json::Unmarshal(ReadFile(state_file), entries)) return "";
  auto cur = entries.find("_current-profile");
  if (cur == entries.end()) return "";
  auto prefs = entries.find(std::string(cur->second.begin(), cur->second.end()));
  if (prefs == entries.end()) return "";
  return std::string(prefs->second.begin(), prefs->second.end());
}

// The node's state directory made read-only under it (a read-only bind
// mount in the node's own mount namespace): the node keeps running, a change
// is refused with the write's error naming the read-only file system and
// is not put in force, the state file keeps what it had, and once the mount
// is lifted the next change is stored (and only it).
TEST(NodeMount, ReadOnlyStateDirectoryKeepsTheNodeRunning) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp("vd-e2e-ro");
  Veldnet net(kPrograms, tmp.path());
  ASSERT_FALSE(net.Start());
  const std::string dir = tmp.Path("ro-node");
  ASSERT_EQ(RunToEnd({"mkdir", "-p", dir}), 0);
  std::string ip;
  auto node = StartNode(net, dir, "ro-node", {"unshare", "-m", "--propagation", "private"}, {}, &ip);
  ASSERT_TRUE(node);
  const std::string state_file = dir + "/veldrosind.state";
  const std::string before = ReadFile(state_file);
  ASSERT_FALSE(before.empty());
  // Runs argv in the node's mount namespace. nsenter -m alone would also
  // reset the root to the namespace's, which under a chroot is not where the
  // test's folder lives: -r -w keep the node's root and working directory.
  const std::string pid = std::to_string(node->pid());
  std::string out;
  auto in_node_mounts = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", pid, "-m", "-r", "-w"});
    return RunToEnd(std::move(argv), &out);
  };
  ASSERT_EQ(in_node_mounts({"mount", "--bind", dir, dir}), 0) << out;
  ASSERT_EQ(in_node_mounts({"mount", "-o", "remount,bind,ro", dir, dir}), 0) << out;

  const std::string refused = Command(*node, "exit-node " + net.exit_node_ip(), 1);
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_TRUE(std::regex_search(refused, std::regex("[Rr]ead-only file system"))) << refused;
  EXPECT_TRUE(node->WaitForError(std::regex("WriteState\\([^\n]*[Rr]ead-only file system")))
      << "no failed state write in the log: " << node->Err();
  EXPECT_EQ(Command(*node, "state", 2), "ok Running");
  EXPECT_EQ(ReadFile(state_file), before);

  ASSERT_EQ(in_node_mounts({"umount", dir}), 0) << out;
  EXPECT_EQ(Command(*node, "allow-lan on", 3), "ok");
  // This change; the one refused while the directory was read-only (the
  // exit node) was never in force.
  auto prefs = platform::json::Parse(StoredPrefs(state_file));
  ASSERT_TRUE(prefs.ok()) << ReadFile(state_file);
  EXPECT_TRUE(Str(*prefs, "ExitNodeID").empty()) << platform::json::Marshal(*prefs);
  EXPECT_TRUE(Flag(*prefs, "ExitNodeAllowLANAccess")) << platform::json::Marshal(*prefs);
  EXPECT_EQ(Command(*node, "state", 4), "ok Running");
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0) << node->Err();
}

// The node's own resolver on the service address: the kernel's queries
// (dig, over UDP and over TCP) go through the TUN device into the node's
// stack, which hands them to the node's DNS manager.
TEST(NodeNetns, TheServiceAddressAnswersDNSOverUDPAndTCP) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (FindTool("dig").empty()) GTEST_SKIP() << "dig is not installed (scripts/deps test installs it)";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vddn%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 85);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-servicedns");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    const std::string tun = veth + "t";
    std::string ip, ip6;
    auto node = StartNodeProgram(net, tmp.Path("dns-node"), "dns-node", {"-tun", tun}, &ip, &ip6);
    ASSERT_TRUE(node);
    AddressTun(tun, ip, ip6);
    std::string out;
    ASSERT_EQ(RunToEnd({"ip", "route", "add", "100.100.100.100/32", "dev", tun}, &out), 0) << out;
    for (const char* transport : {"+notcp", "+tcp"}) {
      SCOPED_TRACE(transport);
      // The first query may come before the node has its DNS configuration.
      EXPECT_TRUE(Poll(
          [&] {
            return RunToEnd({FindTool("dig"), "@100.100.100.100", transport, "+short", "+time=2", "+tries=1",
                             "velddns.localhost-veldrosin-daemon.", "A"},
                            &out) == 0 &&
                   out == "100.100.100.100\n";
          },
          60 * Second))
          << out << "\nnode: " << node->Err();
    }
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Split DNS to a resolver on a TUN peer's address: unbound listens on the
// peer's veldnet address inside the peer's namespace, the map routes
// "split.test" there, and a sidecar (userspace networking, no route of the
// machine to that address) resolves a name of it through its stack and
// the tunnel.
//   ns n: the veldnet, the TUN node's program, the sidecar
//   ns p: the TUN interface with the peer's address, unbound on it
TEST(NodeNetns, SplitDNSToAResolverOnATunPeerGoesThroughTheStack) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_SPLIT_DNS_INSIDE", {"ip", "unbound"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Topology t("vdsd");
  ASSERT_TRUE(t.Add({"n", "p"}));
  ASSERT_TRUE(t.Link("n", "up0", "p", "eth0"));
  // The nodes wait for a usable network: the link carries the default route.
  ASSERT_TRUE(t.Ip("n", "addr add 10.97.0.1/24 dev up0\nlink set up0 up\nroute add default via 10.97.0.5\n"));
  ASSERT_TRUE(t.Ip("p", "addr add 10.97.0.5/24 dev eth0\nlink set eth0 up\n"));

  platform::Error entered = RunInNamespace(t.NS("n"), [&] {
    TempDir tmp("vd-e2e-splitdns");
    Veldnet net(kPrograms, tmp.path());
    ASSERT_FALSE(net.Start());
    std::string peer_ip;
    const std::string tun = platform::Sprintf("vdsd%dt", getpid() % 100000);
    auto peer = StartNode(net, tmp.Path("dns-peer"), "dns-peer", {}, {"-tun", tun}, &peer_ip);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(t.Run({"ip", "link", "set", tun, "netns", t.NS("p")}));
    ASSERT_TRUE(t.Ip("p", platform::Sprintf("addr add %s/32 dev %s\nlink set %s up\nroute add 100.64.0.0/10 dev %s\n",
                                            peer_ip, tun, tun, tun)));
    const std::string conf = t.dir().WriteFile(
        "unbound.conf",
        "server:\n  interface: " + peer_ip +
            "\n  port: 53\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
            "  logfile: \"\"\n  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" +
            t.dir().path() +
            "\"\n  access-control: 100.64.0.0/10 allow\n  module-config: \"iterator\"\n"
            "  local-zone: \"split.test.\" static\n"
            "  local-data: \"host.split.test. IN A 198.51.100.9\"\n"
            "remote-control:\n  control-enable: no\n");
    t.Background("p", {FindTool("unbound"), "-d", "-c", conf});

    // The control server comes back with the route to the peer's address.
    net.SetDNSRoute("split.test", peer_ip);
    ASSERT_FALSE(net.RestartControl());
    Sidecar::Options o;
    o.name = "desk-split";
    auto s = net.StartSidecar(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto login = (*s)->Call("/login", LoginBody(net.auth_key(), "desk-split"));
    ASSERT_TRUE(login.ok()) << login.error().Message();
    ASSERT_TRUE((*s)->WaitForStatus([](const Value& st) { return FindPeer(st, "dns-peer") != nullptr; }));

    // The first queries may meet the tunnel's handshake or a resolver still
    // starting.
    std::string got;
    EXPECT_TRUE(Poll(
        [&] {
          auto r = (*s)->Call("/lookup", "{\"host\":\"host.split.test\"}");
          got = r.ok() ? platform::json::Marshal(*r) : r.error().Message();
          return got == "{\"addrs\":[\"198.51.100.9\"],\"ok\":true}";
        },
        90 * Second, std::chrono::milliseconds(200)))
        << got << "\npeer: " << peer->Err();
    // An absolute name the resolver does not know: NXDOMAIN, and no search
    // domain tried after it.
    auto missing = (*s)->Call("/lookup", "{\"host\":\"gone.split.test.\"}");
    ASSERT_TRUE(missing.ok()) << missing.error().Message();
    EXPECT_FALSE(Flag(*missing, "ok")) << platform::json::Marshal(*missing);
    EXPECT_EQ(Str(*missing, "error"), "veldnet DNS 查询 \"gone.split.test.\" 失败：lookup gone.split.test.: no such host")
        << platform::json::Marshal(*missing);

    peer->Signal(SIGTERM);
    EXPECT_EQ(peer->Wait(), 0) << peer->Err();
  });
  ASSERT_FALSE(entered) << entered.Message();
}

}  // namespace
}  // namespace vd::vdtest
