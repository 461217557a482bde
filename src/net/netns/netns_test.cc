// The socket hook on this machine's own routes (what is bound and what is
// left alone), and the SOCKS5 wrapper against a small proxy on loopback.
#include "net/netns/netns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "envknob/envknob.h"
#include "platform/net/dial.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netns {
namespace {

using platform::Background;

struct Socket {
  int fd;
  explicit Socket(int family) : fd(socket(family, SOCK_STREAM, 0)) {}
  ~Socket() { close(fd); }
  int BoundIndex() const {
    int idx = -1;
    socklen_t len = sizeof idx;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, &len), 0);
    return idx;
  }
};

TEST(Netns, Localhost) {
  for (const char* yes : {"localhost:80", "localhost6", "ip6-loopback:1", "ip6-localhost", "127.0.0.1:443",
                          "127.9.9.9", "[::1]:80", "::1"}) {
    EXPECT_TRUE(isLocalhost(yes)) << yes;
  }
  for (const char* no : {"example.com:80", "192.0.2.1:443", "[2001:db8::1]:443", "", "localhost.example:80"}) {
    EXPECT_FALSE(isLocalhost(no)) << no;
  }
}

TEST(Netns, BindsToTheDefaultRouteInterface) {
  auto mon = netmon::Monitor::NewStatic();
  auto idx4 = mon->WindowsDefaultInterfaceIndex(2);
  ASSERT_TRUE(idx4.ok()) << idx4.error().Message();
  if (*idx4 == 0) GTEST_SKIP() << "this machine has no IPv4 default route";
  platform::net::SocketControl ctl = control(logger::DiscardLogf(), mon);
  struct Case {
    std::string network, address;
    int family;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"tcp", "192.0.2.1:443", AF_INET, true},
      {"udp4", "192.0.2.1:53", AF_INET, true},
      {"tcp6", "192.0.2.1:443", AF_INET, false},  // IPv6 binding only, on an IPv4 socket
      {"tcp", "127.0.0.1:443", AF_INET, false},   // loopback is left alone
      {"tcp", "localhost:443", AF_INET, false},
      {"ip", "192.0.2.1", AF_INET, false},  // not one of the six networks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    Socket s(c.family);
    ASSERT_FALSE(ctl(c.network, c.address, s.fd));
    EXPECT_EQ(s.BoundIndex(), c.bound ? static_cast<int>(*idx4) : 0);
  }

  // With the binding switched off, the sockets that were bound are left
  // alone too, and back on they are bound again.
  envknob::Setenv("VD_NO_BIND_TO_INTERFACE", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE("binding off: " + c.network + " " + c.address);
    Socket s(c.family);
    ASSERT_FALSE(ctl(c.network, c.address, s.fd));
    EXPECT_EQ(s.BoundIndex(), 0);
  }
  envknob::Setenv("VD_NO_BIND_TO_INTERFACE", "");
  Socket again(AF_INET);
  ASSERT_FALSE(ctl("udp4", "192.0.2.1:53", again.fd));
  EXPECT_EQ(again.BoundIndex(), static_cast<int>(*idx4));
}

// A SOCKS5 proxy that checks the credentials, records the requested
// destination, answers success and then echoes.
class FakeSocks {
 public:
  FakeSocks() {
    l_ = std::move(*platform::net::Listen("tcp4", "127.0.0.1:0"));
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        Serve(**c);
      }
    });
  }
  ~FakeSocks() {
    (void)l_->Close();
    t_.join();
  }
  std::string URL(const std::string& userinfo) const {
    return "socks5://" + userinfo + "@" + l_->Addr().String();
  }
  std::string Requested() {
    platform::MutexLock lock(mu_);
    return requested_;
  }

 private:
  void Serve(platform::net::Conn& c) {
    uint8_t b[512];
    auto read = [&](size_t n) { return !platform::io::ReadFull(c, std::span<uint8_t>(b, n)).err; };
    auto write = [&](std::string s) { (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
    if (!read(2) || !read(b[1])) return;
    write(std::string("\x05\x02", 2));
    if (!read(2)) return;
    std::string user(b[1], '\0');
    if (!read(user.size())) return;
    user.assign(reinterpret_cast<char*>(b), user.size());
    if (!read(1)) return;
    std::string pass(b[0], '\0');
    if (!read(pass.size())) return;
    pass.assign(reinterpret_cast<char*>(b), pass.size());
    write(std::string(user == "u s" && pass == "p:w" ? "\x01\x00" : "\x01\x01", 2));
    if (!read(4) || b[3] != 3 || !read(1)) return;
    std::string host(b[0], '\0');
    if (!read(host.size() + 2)) return;
    host.assign(reinterpret_cast<char*>(b), host.size());
    {
      platform::MutexLock lock(mu_);
      requested_ = host + ":" + std::to_string(b[host.size()] << 8 | b[host.size() + 1]);
    }
    write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    auto r = c.Read(std::span<uint8_t>(b, sizeof b));
    if (r.n > 0) write(std::string(reinterpret_cast<char*>(b), r.n));
  }

  std::unique_ptr<platform::net::Listener> l_;
  std::thread t_;
  platform::Mutex mu_;
  std::string requested_ GUARDED_BY(mu_);
};

TEST(Netns, SocksProxyWithNoProxyExceptions) {
  FakeSocks proxy;
  auto direct_server = std::move(*platform::net::Listen("tcp4", "127.0.0.1:0"));
  std::atomic<int> direct_accepts{0};
  std::thread t([&] {
    while (auto c = direct_server->Accept()) direct_accepts++;
  });
  std::shared_ptr<Dialer> d =
      WrapSocks(SystemDialer({}), proxy.URL("u%20s:p%3Aw"), "example.invalid, 127.0.0.1");

  // The named host goes directly.
  auto c = d->DialContext(Background(), "tcp", direct_server->Addr().String());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(proxy.Requested(), "");
  // Every other host through the proxy, by name.
  c = d->DialContext(Background(), "tcp", "control.test:8443");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(proxy.Requested(), "control.test:8443");
  ASSERT_FALSE((*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)).err);
  uint8_t buf[2];
  ASSERT_FALSE(platform::io::ReadFull(**c, buf).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");

  // Wrong credentials fail the dial; settings that are not SOCKS5 change nothing.
  auto bad = WrapSocks(SystemDialer({}), proxy.URL("u:x"), "")->DialContext(Background(), "tcp", "h.test:1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("username/password authentication failed"), std::string::npos);
  auto sys = SystemDialer({});
  EXPECT_EQ(WrapSocks(sys, "http://proxy.test:3128", ""), sys);
  EXPECT_EQ(WrapSocks(sys, "", "x"), sys);

  // The direct dial is accepted on the server's own thread: wait for it
  // before closing the listener.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return direct_accepts.load() >= 1; }));
  (void)direct_server->Close();
  t.join();
  EXPECT_EQ(direct_accepts.load(), 1);
}

}  // namespace
}  // namespace vd::netns
