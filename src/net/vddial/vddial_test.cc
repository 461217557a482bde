// The node dialer on loopback: which path each dial takes, its error texts,
// the tracked system connections and what a network change closes.
#include "net/vddial/vddial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "envknob/envknob.h"
#include "net/memnet/memnet.h"
#include "vdtest/httpserver/live_server.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vddial {
namespace {

using platform::Background;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

// A loopback server that keeps every connection it accepts and tells when
// the client side closed one (a read sees the end).
struct Server {
  std::unique_ptr<platform::net::Listener> l = std::move(*platform::net::Listen("tcp4", "127.0.0.1:0"));
  std::atomic<int> accepted{0}, ended{0};
  std::vector<std::thread> readers;
  std::thread t{[this] {
    while (auto c = l->Accept()) {
      accepted++;
      readers.emplace_back([this, conn = std::shared_ptr<platform::net::Conn>(std::move(*c))] {
        uint8_t b[16];
        while (!conn->Read(b).err) {
        }
        ended++;
      });
    }
  }};
  ~Server() {
    (void)l->Close();
    t.join();
    for (auto& r : readers) r.join();
  }
  std::string Addr() const { return l->Addr().String(); }
};

// A dialer whose system dial is a plain loopback dial, counted.
struct Fixture {
  vdtest::LogLines logs;
  Dialer d{logs.Logf()};
  std::atomic<int> sys_dials{0};
  std::vector<std::string> sys_targets;
  Fixture() {
    d.sysDial = [this](const Context& ctx, const std::string& network, const std::string& addr) {
      sys_dials++;
      return platform::net::Dial(ctx, network, addr);
    };
  }
};

TEST(NodeDialer, NetstackHooks) {
  for (bool udp : {false, true}) {
    Fixture f;
    std::string used;
    f.d.UseNetstackForIP = [](const Addr& a) { return a == MustParseAddr("100.101.102.103"); };
    f.d.NetstackDialTCP = [&](const Context&, const AddrPort& a) -> Result<ConnPtr> {
      used = "tcp " + a.String();
      return memnet::NewConn("x", 16).first;
    };
    f.d.NetstackDialUDP = [&](const Context&, const AddrPort& a) -> Result<ConnPtr> {
      used = "udp " + a.String();
      return memnet::NewConn("x", 16).first;
    };
    ASSERT_TRUE(f.d.UserDial(Background(), udp ? "udp" : "tcp", "100.101.102.103:80").ok());
    EXPECT_EQ(used, udp ? "udp 100.101.102.103:80" : "tcp 100.101.102.103:80");
    f.d.NetstackDialUDP = nullptr;
    auto c = f.d.UserDial(Background(), "tcp", "100.101.102.103:80");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "Dialer not initialized correctly");
  }
}

TEST(NodeDialer, RoutesChooseThePath) {
  Server a, b;  // a on 127.0.0.1; b answers on its own port
  Fixture f;
  // Loopback stands in for the network here: the whole of 127/8 is local to
  // this machine. (The namespace test does the same with 10.0.0.0/8.)
  f.d.SetRoutes({MustParsePrefix("127.0.0.0/8")}, {MustParsePrefix("127.0.0.1/32")});
  EXPECT_EQ(f.logs.Take(), std::vector<std::string>{"vddial: routes now has 2 prefixes"});
  auto local = f.d.UserDial(Background(), "tcp", a.Addr());  // local route: the tracked system dial
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(f.sys_dials.load(), 1);
  const std::string peer_addr = "127.0.0.2:" + std::to_string(MustParseAddrPort(b.Addr()).Port());
  auto peer = f.d.UserDial(Background(), "tcp", peer_addr);  // the veldnet's route: the peer dialer
  EXPECT_EQ(f.sys_dials.load(), 1);
  EXPECT_FALSE(peer.ok());  // b listens on 127.0.0.1 only: refused, but not through SystemDial
  auto plan = f.d.UserDialPlan(Background(), "tcp", peer_addr);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->second);
  EXPECT_FALSE(f.d.UserDialPlan(Background(), "tcp", a.Addr())->second);

  // Without a table both dial plainly.
  f.d.SetRoutes({}, {});
  EXPECT_TRUE(f.logs.Take().empty());
  ASSERT_TRUE(f.d.UserDial(Background(), "tcp", a.Addr()).ok());
  EXPECT_EQ(f.sys_dials.load(), 1);
}

TEST(NodeDialer, ErrorTexts) {
  Fixture f;
  f.d.SetUserDialResolver([](const Context&, const std::string&, const std::string&, uint16_t) {
    return Result<std::vector<AddrPort>>(std::vector<AddrPort>{});
  });
  auto peer_dial = [&](const std::string& url) {
    auto resp = f.d.PeerAPIHTTPClient().Get(Background(), url);
    return resp.ok() ? std::string("ok") : resp.error().Message();
  };
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {f.d.UserDial(Background(), "tcp", "host:web").error().Message(), "invalid port in address \"host:web\""},
      {f.d.UserDial(Background(), "tcp", "host:70000").error().Message(), "invalid port in address \"host:70000\""},
      {f.d.UserDial(Background(), "tcp", "nas:8080").error().Message(), "DNS lookup returned no results for \"nas\""},
      {f.d.UserDial(Background(), "tcp", "nas").error().Message(), "address nas: missing port in address"},
      {Dialer().SystemDial(Background(), "tcp", "192.0.2.1:443").error().Message(),
       "SystemDial requires a netmon.Monitor; call SetNetMon first"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_NE(peer_dial("http://nas:80/").find("peerAPI dial requires ip:port, not name resolution: "),
            std::string::npos)
      << peer_dial("http://nas:80/");

  // The names hook answers before the user-dial resolver; names are
  // canonical when asked.
  std::string asked;
  f.d.SetResolveVeldDNS([&](const std::string& name, const std::string& network) {
    asked = name + " " + network;
    return std::make_pair(MustParseAddr("100.64.0.9"), name == "nas.veld.test");
  });
  auto plan = f.d.UserDialPlan(Background(), "tcp4", "NAS.Veld.Test.:8080");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->first.String(), "100.64.0.9:8080");
  EXPECT_EQ(asked, "nas.veld.test tcp4");
}

TEST(NodeDialer, PeerAPIClient) {
  vdtest::LiveServer web;
  web.mux.HandleFunc("/", [](platform::http::ResponseWriter& w, platform::http::Request&) { (void)w.Write("hi"); });
  web.Start();
  Fixture f;
  auto resp = f.d.PeerAPIHTTPClient().Get(Background(), web.URL("/"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(*platform::http::ReadAll(*resp->body), "hi");
  EXPECT_EQ(f.sys_dials.load(), 0);
}

TEST(NodeDialer, RaceOfSeveralAddressesIPv6First) {
  Fixture f;
  f.d.SetUserDialResolver([](const Context&, const std::string&, const std::string&, uint16_t port) {
    return Result<std::vector<AddrPort>>(
        std::vector<AddrPort>{AddrPort(MustParseAddr("100.64.0.1"), port), AddrPort(MustParseAddr("fd7a:115c:a1e0::1"), port)});
  });
  platform::Mutex mu;
  std::vector<std::string> tried;
  f.d.UseNetstackForIP = [](const Addr&) { return true; };
  f.d.NetstackDialUDP = [](const Context&, const AddrPort&) -> Result<ConnPtr> { return platform::NewError("unused"); };
  f.d.NetstackDialTCP = [&](const Context&, const AddrPort& a) -> Result<ConnPtr> {
    platform::MutexLock lock(mu);
    tried.push_back(a.String());
    if (a.Address().Is6()) return platform::NewError("v6 unreachable");  // the IPv4 attempt starts at once
    return memnet::NewConn("x", 16).first;
  };
  ASSERT_TRUE(f.d.UserDial(Background(), "tcp", "nas:8080").ok());
  platform::MutexLock lock(mu);
  EXPECT_EQ(tried, (std::vector<std::string>{"[fd7a:115c:a1e0::1]:8080", "100.64.0.1:8080"}));
}

netmon::ChangeDelta Delta(netmon::StatePtr old_state, std::string default_iface) {
  auto s = std::make_shared<netmon::State>();
  s->DefaultRouteInterface = std::move(default_iface);
  s->HaveV4 = true;
  return *netmon::NewChangeDelta(std::move(old_state), s, platform::Duration());
}

TEST(NodeDialer, NetworkChangeClosesTrackedConnections) {
  Server srv;
  Fixture f;
  auto bus = eventbus::New();
  f.d.SetBus(bus);
  auto c1 = f.d.SystemDial(Background(), "tcp", srv.Addr());
  auto c2 = f.d.SystemDial(Background(), "tcp", srv.Addr());
  ASSERT_TRUE(c1.ok() && c2.ok());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return srv.accepted.load() == 2; }));
  auto cli = bus->Client("test");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(*cli);
  const int64_t closes = vdtest::MetricValue("vddial_linkchange_closes");

  netmon::ChangeDelta first = Delta(nullptr, "eth0");  // the initial state closes nothing
  ASSERT_TRUE(first.IsInitialState);
  pub.Publish(first);
  netmon::ChangeDelta same = Delta(first.new_state, "eth0");  // nothing that matters changed
  pub.Publish(same);
  netmon::ChangeDelta moved = Delta(same.new_state, "eth1");
  pub.Publish(moved);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return srv.ended.load() == 2; }));
  // Counted once the change has been handled whole.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return vdtest::MetricValue("vddial_linkchange_closes") == closes + 1; }));
  std::vector<std::string> lines = f.logs.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("vddial: closing system connection 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("->" + srv.Addr() + " due to link change")) << lines[0];
  EXPECT_FALSE((*c1)->Close());  // already forgotten: still success

  // Close ends tracking; later system dials fail; a second Close is a no-op.
  auto c3 = f.d.SystemDial(Background(), "tcp", srv.Addr());
  ASSERT_TRUE(c3.ok());
  EXPECT_FALSE(f.d.Close());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return srv.ended.load() == 3; }));
  auto after = f.d.SystemDial(Background(), "tcp", srv.Addr());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
  EXPECT_FALSE(f.d.Close());
  EXPECT_EQ(vdtest::MetricValue("vddial_linkchange_closes"), closes + 1);
  cli->Close();
  bus->Close();
}

// A system connection whose Close waits until the test lets it go.
class SlowClose final : public platform::net::Conn {
 public:
  SlowClose(std::unique_ptr<platform::net::Conn> c, std::atomic<bool>* closing, std::atomic<bool>* release)
      : c_(std::move(c)), closing_(closing), release_(release) {}
  platform::io::IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  platform::io::IoResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override {
    *closing_ = true;
    EXPECT_TRUE(vdtest::WaitUntil([&] { return release_->load(); }));
    return c_->Close();
  }
  Error SetReadDeadline(platform::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(platform::Time t) override { return c_->SetWriteDeadline(t); }
  platform::net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  platform::net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<platform::net::Conn> c_;
  std::atomic<bool>* closing_;
  std::atomic<bool>* release_;
};

// A closed system connection is closed when Close returns: nothing written
// after it goes out. The dialer's Close closes its connections without
// holding its lock, so a slow one holds no other caller up.
TEST(NodeDialer, ClosesAreDoneAndOutsideTheLock) {
  Server srv;
  {
    Fixture f;
    auto c = f.d.SystemDial(Background(), "tcp", srv.Addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_FALSE((*c)->Close());
    const std::string data = "late";
    EXPECT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())).err);
  }
  Fixture f;
  std::atomic<bool> closing{false}, release{false};
  f.d.sysDial = [&](const Context& ctx, const std::string& network, const std::string& addr) -> Result<ConnPtr> {
    auto c = platform::net::Dial(ctx, network, addr);
    if (!c) return c.error();
    return ConnPtr(std::make_unique<SlowClose>(std::move(*c), &closing, &release));
  };
  auto c = f.d.SystemDial(Background(), "tcp", srv.Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::thread closer([&] { EXPECT_FALSE(f.d.Close()); });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return closing.load(); }));
  std::atomic<bool> probed{false};
  std::thread prober([&] {
    f.d.ProbeLocks();
    probed = true;
  });
  EXPECT_TRUE(vdtest::WaitUntil([&] { return probed.load(); }));
  release = true;
  prober.join();
  closer.join();
}

TEST(NodeDialerDeathTest, SecondBus) {
  Dialer d;
  auto a = eventbus::New(), b = eventbus::New();
  d.SetBus(a);
  d.SetBus(a);  // the same bus again: nothing
  EXPECT_DEATH(d.SetBus(b), "different eventbus has already been set");
  (void)d.Close();
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace vd::vddial
