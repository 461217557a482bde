// Relay connections through an HTTP proxy with CONNECT. A test binary of
// its own: the proxy hooks are set once per process, here by the test (in
// the product only proxy support sets them).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "derp/derphttp/derphttp_test_util.h"
#include "feature/hooks.h"
#include "platform/net/dial.h"

namespace vd::derphttp {
namespace {

using namespace testing;  // NOLINT
namespace http = platform::http;

// A CONNECT proxy: answers 407 unless the request carries the expected
// Proxy-Authorization, then tunnels to the requested target (any target
// goes to the relay it fronts).
class Proxy {
 public:
  Proxy(std::string want_auth, std::string relay_addr) : want_auth_(std::move(want_auth)), relay_(std::move(relay_addr)) {
    // Port 0 lets the system pick a free port, which URL() reads back from the listener. The
    // accept thread starts last because it uses ln_.
    ln_ = std::move(*net::Listen("tcp", "127.0.0.1:0"));
    accept_ = std::thread([this] { Accept(); });
  }
  ~Proxy() {
    (void)ln_->Close();
    // Once Accept has returned, conns_ and threads_ stop growing, so the loops below cover every
    // connection and thread.
    accept_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string URL() const { return "http://" + ln_->Addr().String(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Accept() {
    for (;;) {
      Result<std::unique_ptr<net::Conn>> c = ln_->Accept();
      if (!c) return;
      std::shared_ptr<net::Conn> conn = std::move(*c);
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { Serve(conn); });
    }
  }
  void Serve(std::shared_ptr<net::Conn> c) {
    std::string head;
    char b;
    // One byte at a time, so that nothing after the blank line is consumed: the bytes that follow
    // belong to the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos) {
      net::IoResult r = c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&b), 1));
      if (r.err) return;
      head += b;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the authorization check, so refused requests count in Requests() too.
      requests_.push_back(head);
    }
    auto write = [&](const std::string& s) {
      return c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err;
    };
    // The line end is part of the match, so a longer value that merely begins with want_auth_ is
    // refused.
    if (head.find("Proxy-Authorization: " + want_auth_ + "\r\n") == std::string::npos) {
      (void)write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      (void)c->Close();
      return;
    }
    // The relay is dialed before the 200 is written, so that answer means the tunnel has a far
    // end.
    Result<std::unique_ptr<net::Conn>> up = net::Dial(platform::Background(), "tcp", relay_);
    if (!up) return;
    std::shared_ptr<net::Conn> upstream = std::move(*up);
    if (write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // One thread per direction: this one carries relay to client, while the current thread carries
    // client to relay.
    std::thread back([c, upstream] { Copy(*upstream, *c); });
    Copy(*c, *upstream);
    back.join();
  }
  // Bytes are written before the read's error is looked at, since one read may bring both. Closing
  // both ends on the way out unblocks the Copy of the other direction, without which Serve could
  // not join it.
  static void Copy(net::Conn& from, net::Conn& to) {
    uint8_t buf[16384];
    for (;;) {
      net::IoResult r = from.Read(buf);
      if (r.n > 0 && to.Write(std::span<const uint8_t>(buf, r.n)).err) break;
      if (r.err) break;
    }
    (void)to.Close();
    (void)from.Close();
  }

  const std::string want_auth_, relay_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// What the hooks answer; the proxy hook is set once for the whole binary.
std::mutex hook_mu;
// Both strings are guarded by hook_mu and read each time a hook runs, so a test steers the next
// dial by changing them.
std::string proxy_url;
std::string auth_value;

// The static's initializer runs once per process, so every test can call this first without
// setting the hooks twice.
void SetHooksOnce() {
  static const bool set = [] {
    feature::HookProxyFromEnvironment().Set([](const http::Request&) -> Result<std::optional<http::URL>> {
      std::lock_guard<std::mutex> l(hook_mu);
      Result<http::URL> u = http::ParseURL(proxy_url);
      if (!u) return u.error();
      return std::optional<http::URL>(*u);
    });
    feature::HookProxyGetAuthHeader().Set([](const http::URL&) -> Result<std::string> {
      std::lock_guard<std::mutex> l(hook_mu);
      return auth_value;
    });
    return true;
  }();
  (void)set;
}

// Goes through three clients: one the proxy accepts, one it refuses, and one whose host name stops
// it before the proxy is dialed.
TEST(ProxyTest, ConnectTunnelsAndRefusalIsReported) {
  SetHooksOnce();
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Proxy proxy("Basic dXNlcjpwYXNz", net::JoinHostPort(relay.Host(), std::to_string(relay.HTTPSPort())));
  {
    std::lock_guard<std::mutex> l(hook_mu);
    proxy_url = proxy.URL();
    auth_value = "Basic dXNlcjpwYXNz";
  }
  Node n = NewNode(relay);
  ASSERT_FALSE(n.client->Connect(platform::Background()));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return HasClient(relay, n.Key()); }));
  const std::string target = "localhost:" + std::to_string(relay.HTTPSPort());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // The whole head is compared, so an added, missing or reordered header fails the test.
  EXPECT_EQ(proxy.Requests()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                     "\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");

  {
    std::lock_guard<std::mutex> l(hook_mu);
    auth_value = "Basic d3Jvbmc6d3Jvbmc=";
  }
  Node refused = NewNode(relay);
  Error err = refused.client->Connect(platform::Background());
  // The tail is ReadResponse's status_text: the code, a space and the reason, here "407" and
  // "Proxy Authentication Required".
  EXPECT_EQ(err.Message(), "derphttp.Client.Connect connect to region 900 (test): invalid response status from HTTP proxy " +
                               proxy.URL() + " on CONNECT to " + target + ": 407 Proxy Authentication Required");

  // A host name that cannot travel in a Host header never reaches the proxy.
  std::shared_ptr<veldcfg::DERPRegion> region = RegionOf(relay, true);
  // Fixed hands out this same region object, so the client sees the changed name.
  region->Nodes[0]->HostName = "relay.test\r\nX-Injected: 1";
  auto bad = Client::NewRegionClient(key::NewNode(), logger::Logf(), Mon(), Fixed(region));
  // The name is printed with %q, which shows its line break as the escapes \r\n instead of
  // breaking the message.
  EXPECT_EQ(bad->Connect(platform::Background()).Message(),
            "derphttp.Client.Connect connect to region 900 (test): derphttp: invalid DERP node hostname "
            "\"relay.test\\r\\nX-Injected: 1\"");
  // The accepted and the refused CONNECT; the bad name added none.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// A refusal names the proxy without its password.
TEST(ProxyTest, ARefusalDoesNotCarryTheProxysPassword) {
  SetHooksOnce();
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  Proxy proxy("Basic dXNlcjpwYXNz", net::JoinHostPort(relay.Host(), std::to_string(relay.HTTPSPort())));
  const std::string hostport = proxy.URL().substr(std::string("http://").size());
  {
    std::lock_guard<std::mutex> l(hook_mu);
    // This password serves only to show up in an unredacted message. The header sent comes from
    // auth_value, whose mismatch brings the 407.
    proxy_url = "http://user:wrong-secret@" + hostport;
    auth_value = "Basic d3Jvbmc6d3Jvbmc=";
  }
  Node refused = NewNode(relay);
  Error err = refused.client->Connect(platform::Background());
  const std::string target = "localhost:" + std::to_string(relay.HTTPSPort());
  // Redaction keeps the user name and puts "xxxxx" in the password's place.
  EXPECT_EQ(err.Message(), "derphttp.Client.Connect connect to region 900 (test): invalid response status from HTTP "
                           "proxy http://user:xxxxx@" + hostport + " on CONNECT to " + target +
                               ": 407 Proxy Authentication Required");
}

}  // namespace
}  // namespace vd::derphttp
