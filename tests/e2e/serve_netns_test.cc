// Serving on a node with a real TUN device (root only; the tests skip with a
// message elsewhere): a served port gets a host listener on each of the
// node's addresses, IPv4 and IPv6, whose connections reach the port's
// forward; binding before the addresses exist is retried quietly; a port
// that is no longer served loses both listeners; a node without a TUN
// device opens none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"
#include "tun_node.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

// A listening socket on loopback that echoes every connection's bytes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "echo server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down by the destructor
        char buf[256];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
          if (write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        close(c);
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Target() const { return platform::Sprintf("127.0.0.1:%d", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Connects to ip:port through the kernel, sends a line and reads it back;
// the errno of a failed connect, or 0.
int EchoThrough(const std::string& ip, int port, std::string* got) {
  const auto addr = platform::net::ParseAddr(ip);
  if (!addr.ok()) return EINVAL;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};  // bounds a hung forward
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  const std::string line = "through the host listener\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write";
  got->clear();
  char buf[256];
  while (got->size() < line.size()) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// Whether the namespace has a listening TCP socket on port (any address).
bool KernelListens(int port) {
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        return true;
      }
    }
  }
  return false;
}

TEST(ServeNetns, TunNodeListensOnItsAddressesForServedPorts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vdsv%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 82);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-serve");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    const std::string tun = veth + "t";
    std::string ip, ip6;
    auto node = StartNodeProgram(net, tmp.Path("tun-node"), "tun-node", {"-tun", tun}, &ip, &ip6);
    ASSERT_TRUE(node);
    ASSERT_NE(ip6, "-");
    EchoServer echo;
    // Port 0 is never served, so any free port of the namespace will do:
    // that of a socket bound and closed at once.
    const int port = [] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t len = sizeof a;
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      close(fd);
      return static_cast<int>(ntohs(a.sin_port));
    }();
    const std::string v4_ap = platform::Sprintf("%s:%d", ip, port);
    const std::string v6_ap = platform::Sprintf("[%s]:%d", ip6, port);

    // The TUN device has no address yet: both binds fail and are retried
    // with the back-off's own lines only.
    ASSERT_EQ(NodeCommand(*node, platform::Sprintf("serve-tcp %d=%s", port, echo.Target()), 0), "ok");
    EXPECT_TRUE(Poll([&] { return CountIn(node->Err(), "serve-listener: [v1] backoff:") >= 4; }, 60 * Second))
        << node->Err();
    EXPECT_EQ(CountIn(node->Err(), "localListener failed to listen"), 0) << node->Err();
    EXPECT_FALSE(KernelListens(port));

    AddressTun(tun, ip, ip6);
    EXPECT_TRUE(Poll(
        [&] {
          const std::string log = node->Err();
          return CountIn(log, "listening on " + v4_ap) == 1 && CountIn(log, "listening on " + v6_ap) == 1;
        },
        90 * Second))
        << node->Err();
    // The host's stack delivers a connection to the node's own address to
    // the listener, which hands it to the port's forward.
    for (const std::string& a : {ip, ip6}) {
      std::string got;
      EXPECT_EQ(EchoThrough(a, port, &got), 0) << a;
      EXPECT_EQ(got, "through the host listener\n") << a;
    }

    // A configuration without the port closes both listeners at once.
    ASSERT_EQ(NodeCommand(*node, "serve-tcp", 1), "ok");
    EXPECT_TRUE(Poll(
        [&] {
          const std::string log = node->Err();
          return CountIn(log, "closing listener " + v4_ap) == 1 && CountIn(log, "closing listener " + v6_ap) == 1;
        },
        30 * Second))
        << node->Err();
    for (const std::string& a : {ip, ip6}) {
      std::string got;
      EXPECT_EQ(EchoThrough(a, port, &got), ECONNREFUSED) << a;
    }
    EXPECT_FALSE(KernelListens(port));

    // Serving it again opens both anew; shut-down closes them and waits for
    // their tasks, and the node ends cleanly.
    ASSERT_EQ(NodeCommand(*node, platform::Sprintf("serve-tcp %d=%s", port, echo.Target()), 2), "ok");
    EXPECT_TRUE(Poll([&] { return CountIn(node->Err(), "listening on " + v4_ap) == 2; }, 90 * Second))
        << node->Err();
    EXPECT_TRUE(Poll([&] { return CountIn(node->Err(), "listening on " + v6_ap) == 2; }, 90 * Second))
        << node->Err();
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(60 * Second), 0) << node->Err();
    EXPECT_EQ(CountIn(node->Err(), "localListener accept error"), 0) << node->Err();
    EXPECT_FALSE(KernelListens(port));

    // A node without a TUN device serves through its userspace stack alone
    // and opens no host listener.
    std::string sip, sip6;
    auto plain = StartNodeProgram(net, tmp.Path("plain-node"), "plain-node", {}, &sip, &sip6);
    ASSERT_TRUE(plain);
    ASSERT_EQ(NodeCommand(*plain, platform::Sprintf("serve-tcp %d=%s", port, echo.Target()), 0), "ok");
    EXPECT_EQ(CountIn(plain->Err(), "listening on"), 0) << plain->Err();
    EXPECT_EQ(CountIn(plain->Err(), "serve-listener"), 0) << plain->Err();
    EXPECT_FALSE(KernelListens(port));
    plain->Signal(SIGTERM);
    EXPECT_EQ(plain->Wait(60 * Second), 0) << plain->Err();
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace vd::vdtest
