// The caching dialer over a scripted dial of literal addresses: retries
// after stale cache entries, the bootstrap step and when it is skipped; and
// the TLS dial over a real loopback server.
#include "net/dnscache/dialer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/memnet/memnet.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/metric/metric.h"

namespace vd::dnscache {
namespace {

using netx::ConnPtr;
using platform::Background;
using platform::net::MustParseAddr;

std::vector<Addr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<Addr> v;
  for (const char* t : texts) v.push_back(MustParseAddr(t));
  return v;
}

class ListForward final : public platform::net::Resolver {
 public:
  Result<std::vector<Addr>> LookupIP(const Context&, std::string_view, std::string_view) override {
    calls++;
    platform::MutexLock lock(mu);
    if (answers.empty()) return platform::NewError("lookup: no such host");
    std::vector<Addr> a = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
  std::atomic<int> calls{0};
  platform::Mutex mu;
  std::vector<std::vector<Addr>> answers GUARDED_BY(mu);  // one per call; the last repeats
};

// Dials succeed for the addresses in `up`; every dial is recorded.
struct FakeNet {
  platform::Mutex mu;
  std::set<std::string> up GUARDED_BY(mu);
  std::vector<std::string> dialed GUARDED_BY(mu);

  netx::DialFunc Func() {
    return [this](const Context&, const std::string&, const std::string& addr) -> Result<ConnPtr> {
      platform::MutexLock lock(mu);
      dialed.push_back(addr);
      if (!up.count(addr)) return platform::NewError("dial tcp " + addr + ": connect: connection refused");
      return memnet::NewConn(addr, 1024).first;
    };
  }
  void SetUp(std::set<std::string> s) {
    platform::MutexLock lock(mu);
    up = std::move(s);
  }
  std::vector<std::string> Dialed() {
    platform::MutexLock lock(mu);
    return std::exchange(dialed, {});
  }
};

struct Fixture {
  std::shared_ptr<ListForward> fwd = std::make_shared<ListForward>();
  std::shared_ptr<Resolver> r = std::make_shared<Resolver>();
  FakeNet net;
  int bootstraps = 0;
  netx::DialFunc dial;
  Fixture() {
    r->Forward = fwd;
    r->Logf = logger::DiscardLogf();
    dial = Dialer(net.Func(), r);
  }
  void WithBootstrap(std::vector<Addr> answer) {
    r->LookupIPFallback = [this, answer](const Context&, const std::string& host) -> Result<std::vector<Addr>> {
      EXPECT_EQ(host, "control.test");
      bootstraps++;
      return answer;
    };
    dial = Dialer(net.Func(), r);
  }
  void Answers(std::vector<std::vector<Addr>> a) {
    platform::MutexLock lock(fwd->mu);
    fwd->answers = std::move(a);
  }
};

TEST(CachingDialer, StaleCachedAddressesAreLookedUpAgain) {
  Fixture f;
  f.Answers({Addrs({"192.0.2.1"}), Addrs({"192.0.2.1", "192.0.2.2"})});
  f.net.SetUp({"192.0.2.1:443"});
  ASSERT_TRUE(f.dial(Background(), "tcp", "control.test:443").ok());
  EXPECT_EQ(f.net.Dialed(), std::vector<std::string>{"192.0.2.1:443"});
  // The cached address stops answering: the entry is expired, looked up
  // again, and the race leaves out the address that just failed.
  f.net.SetUp({"192.0.2.2:443"});
  Result<ConnPtr> c = f.dial(Background(), "tcp", "control.test:443");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(f.net.Dialed(), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:443"}));
  EXPECT_EQ(f.fwd->calls.load(), 2);
}

TEST(CachingDialer, BootstrapAfterBrokenDNSOnly) {
  // DNS answers with an address that never worked (poisoned): bootstrap
  // answers and the dial succeeds through it.
  Fixture f;
  f.Answers({Addrs({"192.0.2.66"})});
  f.WithBootstrap(Addrs({"192.0.2.9"}));
  f.net.SetUp({"192.0.2.9:443"});
  const int64_t before = vdtest::MetricValue("dnscache_derp_fallback_dial_ok");
  Result<ConnPtr> c = f.dial(Background(), "tcp", "control.test:443");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(vdtest::MetricValue("dnscache_derp_fallback_dial_ok"), before + 1);
  EXPECT_EQ(f.net.Dialed(), (std::vector<std::string>{"192.0.2.66:443", "192.0.2.9:443"}));
  EXPECT_EQ(f.bootstraps, 1);

  // An address that connected through this dialer before fails: DNS was
  // right, the server is down; no bootstrap.
  Fixture g;
  g.Answers({Addrs({"192.0.2.1"})});
  g.WithBootstrap(Addrs({"192.0.2.9"}));
  g.net.SetUp({"192.0.2.1:443", "192.0.2.9:443"});
  ASSERT_TRUE(g.dial(Background(), "tcp", "control.test:443").ok());
  g.net.SetUp({"192.0.2.9:443"});
  const int bootstraps_before = g.bootstraps;  // the first dial's resolution did not fail
  c = g.dial(Background(), "tcp", "control.test:443");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "dial tcp 192.0.2.1:443: connect: connection refused");
  EXPECT_EQ(g.bootstraps, bootstraps_before);
}

TEST(CachingDialer, CancelledDialNeitherRetriesNorBootstraps) {
  Fixture f;
  f.Answers({Addrs({"192.0.2.1"})});
  f.WithBootstrap(Addrs({"192.0.2.9"}));
  f.net.SetUp({"192.0.2.1:443"});
  ASSERT_TRUE(f.dial(Background(), "tcp", "control.test:443").ok());
  f.net.SetUp({});
  (void)f.net.Dialed();
  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  Result<ConnPtr> c = f.dial(ctx, "tcp", "control.test:443");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(f.net.Dialed(), std::vector<std::string>{"192.0.2.1:443"});  // the cached address only
  EXPECT_EQ(f.bootstraps, 0);
  EXPECT_EQ(f.fwd->calls.load(), 1);
}

TEST(CachingDialer, PinnedResolverAndPortlessAddresses) {
  Fixture f;
  f.r->SingleHost = "derp.test";
  f.r->SingleHostStaticResult = Addrs({"192.0.2.3"});
  Result<ConnPtr> c = f.dial(Background(), "tcp", "other.test:443");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to resolve \"other.test\": dnscache: unexpected hostname \"other.test\" doesn't match expected "
            "\"derp.test\"");
  f.net.SetUp({"unix-socket"});
  EXPECT_TRUE(f.dial(Background(), "tcp", "unix-socket").ok());  // no port: passed through unchanged
  EXPECT_EQ(f.net.Dialed(), std::vector<std::string>{"unix-socket"});
  f.r->SingleHostStaticResult = Addrs({"192.0.2.1", "192.0.2.2"});  // a race parses the port
  c = f.dial(Background(), "tcp", "derp.test:https");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "invalid port \"https\": invalid syntax");
}

TEST(TLSDialer, HandshakeWithTheHostAsServerName) {
  vdtest::TestCA ca;
  vdtest::Issued cert = ca.Issue({"localhost"});
  auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  platform::tls::Config scfg;
  scfg.certificates = {cert.cert};
  std::thread srv([&] {
    for (int i = 0; i < 2; i++) {
      auto c = (*l)->Accept();
      if (!c) return;
      auto tc = platform::tls::Server(std::move(*c), scfg);
      (void)tc->Handshake();  // the client reports the outcome
    }
  });
  const std::string port = std::to_string((*l)->Addr().IPPort().Port());
  platform::tls::Config cfg;
  cfg.root_cas = ca.Pool();
  netx::DialFunc to_server = [port](const Context& ctx, const std::string& network, const std::string&) {
    return platform::net::Dial(ctx, network, "127.0.0.1:" + port);
  };
  Result<ConnPtr> c = TLSDialer(to_server, cfg)(Background(), "tcp", "localhost:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  c = TLSDialer(to_server, platform::tls::Config())(Background(), "tcp", "localhost:" + port);
  ASSERT_FALSE(c.ok());  // the machine's roots do not know the test authority
  EXPECT_TRUE(platform::Is(c.error(), platform::tls::ErrCertificateRefused)) << c.error().Message();
  (void)(*l)->Close();
  srv.join();
}

}  // namespace
}  // namespace vd::dnscache
