// "debug-derp-region" over a LocalAPINode: the caller checks and the region
// lookup without a network, a clean region against the test relay, and a
// STUN-only node against Debian's STUN server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/stun/stun.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "types/netmap/netmap.h"
#include "platform/io/io.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testderp/server.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"
#include "veldcfg/derpmap.h"

namespace vd::localapi {
namespace {

using ipnstate::DebugDERPRegionReport;
using platform::Error;
using platform::Sprintf;
using Strings = platform::json::List<std::string>;

void SetDERPMap(vdtest::LocalAPINode& n, std::shared_ptr<veldcfg::DERPMap> dm) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->DERPMap = std::move(dm);
  (void)n.backend->currentNode()->SetNetMap(nm);
}

std::shared_ptr<veldcfg::DERPRegion> Region(int64_t id, std::string code, bool avoid = false) {
  auto r = std::make_shared<veldcfg::DERPRegion>();
  r->RegionID = id;
  r->RegionCode = std::move(code);
  r->RegionName = "region " + std::to_string(id);
  r->Avoid = avoid;
  return r;
}

// A node for checks that reach servers on loopback: its sockets are not
// bound to the default route's interface (which on Linux would take even
// loopback datagrams out of it), and a check that outlasts the lock
// watchdog's 5 s lets its probe reach the fakes.
void ForLoopbackServers(vdtest::LocalAPINode& n) {
  ::setenv("VD_NO_BIND_TO_INTERFACE", "true", 1);
  n.node.engine->Log().Allow("ProbeLocks");
  n.node.conn->Log().Allow("ProbeLocks");
}

vdtest::Reply Post(vdtest::LocalAPINode& n, const std::string& region) {
  return n.Do("POST", "/localapi/v0/debug-derp-region?region=" + region);
}

DebugDERPRegionReport Decode(const vdtest::Reply& r) {
  DebugDERPRegionReport st;
  EXPECT_FALSE(platform::json::Unmarshal(r.body, st)) << r.body;
  return st;
}

TEST(DERPRegionTest, CallerChecksAndTheRegionLookup) {
  vdtest::LocalAPINode n;
  {
    n.handler.PermitWrite = false;
    vdtest::Reply r = Post(n, "1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "debug access denied\n");
    n.handler.PermitWrite = true;
    r = n.Do("GET", "/localapi/v0/debug-derp-region?region=1");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "POST required\n");
  }
  {
    // Before the first network map: the report with its one error, as one
    // JSON object with nothing after it.
    vdtest::Reply r = Post(n, "1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"j({"Info":null,"Warnings":null,"Errors":["no DERP map (not connected?)"]})j");
  }

  const std::string single =
      "Having only a single DERP region (i.e. removing the default Veldrosin-provided regions) is a single point of "
      "failure and could hamper connectivity";
  auto three = std::make_shared<veldcfg::DERPMap>();
  for (auto r : {Region(1, "2"), Region(2, "1", true), Region(3, "nyc")}) three->Regions[r->RegionID] = r;
  auto one = std::make_shared<veldcfg::DERPMap>();
  one->Regions[7] = Region(7, "solo");
  struct Case {
    const char* name;
    std::shared_ptr<veldcfg::DERPMap> map;
    std::string region;
    Strings info, warnings, errors;
  };
  const Case cases[] = {
      {"a digit is a region ID even when a code is that digit", three, "1", {"Region 1 == \"2\""}, {},
       {"Region has no nodes defined"}},
      {"an ID whose region is avoided", three, "2", {"Region 2 == \"1\""}, {"Region is marked with Avoid bit"},
       {"Region has no nodes defined"}},
      {"a code", three, "nyc", {"Region 3 == \"nyc\""}, {}, {"Region has no nodes defined"}},
      {"neither", three, "sfo", {}, {}, {"no such region \"sfo\" in DERP map"}},
      {"an ID of no region", three, "9", {}, {}, {"no such region \"9\" in DERP map"}},
      {"a single region is always warned about", one, "solo", {"Region 7 == \"solo\""}, {single},
       {"Region has no nodes defined"}},
  };
  for (const Case& c : cases) {
    SetDERPMap(n, c.map);
    vdtest::Reply r = Post(n, c.region);
    ASSERT_EQ(r.status, 200) << c.name;
    DebugDERPRegionReport st = Decode(r);
    EXPECT_EQ(st.Info, c.info) << c.name << ": " << r.body;
    EXPECT_EQ(st.Warnings, c.warnings) << c.name << ": " << r.body;
    EXPECT_EQ(st.Errors, c.errors) << c.name << ": " << r.body;
  }
}

// Lines of the report that begin with prefix.
int CountPrefix(const Strings& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

// The test relay on both loopback addresses, with STUN: every check passes.
TEST(DERPRegionTest, ACleanRegion) {
  testderp::Options o;
  o.host = "::";
  o.stun = true;
  testderp::Server relay(o);
  ASSERT_FALSE(relay.Start());
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "1a";
  node->RegionID = 1;
  node->HostName = "localhost";
  node->IPv4 = "127.0.0.1";
  node->IPv6 = "::1";
  node->DERPPort = relay.HTTPSPort();
  node->STUNPort = relay.STUNPort();
  node->CertName = "sha256-raw:" + relay.LeafHash();
  auto region = Region(1, "test");
  region->Nodes.push_back(node);
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[1] = region;

  vdtest::LocalAPINode n;
  ForLoopbackServers(n);
  SetDERPMap(n, dm);
  vdtest::Reply r = Post(n, "test");
  ASSERT_EQ(r.status, 200);
  DebugDERPRegionReport st = Decode(r);
  EXPECT_TRUE(st.Errors.empty()) << r.body;
  ASSERT_GE(st.Info.size(), 4u) << r.body;
  EXPECT_EQ(st.Info[0], "Region 1 == \"test\"");
  EXPECT_EQ(st.Info[1], "Node \"localhost\" has working IPv4 and IPv6 connectivity");
  EXPECT_EQ(st.Info[2], "Successfully established a DERP connection with node \"localhost\"");
  EXPECT_TRUE(st.Info[3].starts_with("Node \"localhost\" returned IPv4 STUN response: 127.0.0.1:")) << st.Info[3];
  // The single region's warning; the captive-portal probe of port 80 on
  // this machine may warn too, and nothing else may.
  ASSERT_FALSE(st.Warnings.empty());
  EXPECT_EQ(CountPrefix(st.Warnings, "Having only a single DERP region"), 1);
  EXPECT_EQ(CountPrefix(st.Warnings, "Having only a single DERP region") +
                CountPrefix(st.Warnings, "Error making request to the captive portal check \"http://localhost/"),
            static_cast<int>(st.Warnings.size()))
      << r.body;
}

// A relay that answers over IPv6 alone: the IPv6-only warning, and the
// DERP attempts and the STUN check still run.
TEST(DERPRegionTest, ARelayReachedOverIPv6Only) {
  // The relay's HTTPS port on the IPv4 loopback refuses every connection:
  // held by the test, not merely free, so that no listener of another test
  // process can be given it and answer the dial meant to fail.
  vdtest::RefusingTCPPort v4_port;
  testderp::Options o;
  o.host = "::1";
  o.https_port = v4_port.Port();
  testderp::Server relay(o);
  if (Error err = relay.Start()) GTEST_SKIP() << "no IPv6 loopback: " << err.Message();
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "6a";
  node->RegionID = 6;
  node->HostName = "localhost";
  node->IPv4 = "127.0.0.1";
  node->IPv6 = "::1";
  node->DERPPort = relay.HTTPSPort();
  node->CertName = "sha256-raw:" + relay.LeafHash();
  // A UDP port held by the test, where nobody answers STUN.
  auto silent = platform::net::ListenConfig{}.ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  node->STUNPort = (*silent)->LocalAddr().IPPort().Port();
  auto region = Region(6, "v6");
  region->Nodes.push_back(node);
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[6] = region;
  dm->Regions[7] = Region(7, "other");

  vdtest::LocalAPINode n;
  ForLoopbackServers(n);
  SetDERPMap(n, dm);
  vdtest::Reply r = Post(n, "v6");
  ASSERT_EQ(r.status, 200);
  DebugDERPRegionReport st = Decode(r);
  const std::string v4 = "127.0.0.1:" + std::to_string(relay.HTTPSPort());
  EXPECT_EQ(CountPrefix(st.Errors, "Error connecting to node \"localhost\" @ \"" + v4 + "\" over IPv4: "), 1)
      << r.body;
  EXPECT_EQ(CountPrefix(st.Warnings, "Node \"localhost\" only has IPv6 connectivity, not IPv4"), 1) << r.body;
  EXPECT_EQ(CountPrefix(st.Info, "Successfully established a DERP connection with node \"localhost\""), 1)
      << r.body;
  // The STUN check ran, and nothing answered it.
  EXPECT_EQ(CountPrefix(st.Warnings, "Node \"localhost\" did not return a IPv4 STUN response"), 1) << r.body;
}

// A TCP balancer on a loopback port that hands each new connection to the
// next of its backends in turn, as a load balancer in front of relays does.
class RoundRobin {
 public:
  explicit RoundRobin(std::vector<int> backend_ports) : ports_(std::move(backend_ports)) {
    auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        const int port = ports_[next_++ % ports_.size()];
        auto up = platform::net::Dial(platform::Background(), "tcp4", "127.0.0.1:" + std::to_string(port));
        if (!up.ok()) continue;
        std::shared_ptr<platform::net::Conn> down(std::move(*c)), upstream(std::move(*up));
        pipes_.emplace_back([down, upstream] { pipe(*down, *upstream); });
        pipes_.emplace_back([down, upstream] { pipe(*upstream, *down); });
      }
    });
  }
  ~RoundRobin() {
    if (listener_) (void)listener_->Close();
    if (accept_.joinable()) accept_.join();
    for (auto& t : pipes_) t.join();
  }
  int Port() const { return listener_ ? listener_->Addr().IPPort().Port() : 0; }

 private:
  // Copies until either side ends, then closes both, which ends the other
  // direction too.
  static void pipe(platform::net::Conn& from, platform::net::Conn& to) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto r = from.Read(buf);
      if (r.n > 0 && to.Write(std::span<const uint8_t>(buf.data(), r.n)).err) break;
      if (r.err) break;
    }
    (void)from.Close();
    (void)to.Close();
  }

  std::vector<int> ports_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread accept_;
  std::vector<std::thread> pipes_;  // only the accept thread adds, before the join
  size_t next_ = 0;
};

// Two relays with one certificate behind one address: the five connection
// attempts meet both server keys.
TEST(DERPRegionTest, TwoServerKeysBehindOneAddress) {
  const vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"localhost", "127.0.0.1"});
  testderp::Options o;
  o.leaf_cert_pem = leaf.cert_pem;
  o.leaf_key_pem = leaf.key_pem;
  o.stun = true;
  testderp::Server a(o), b(o);
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  ASSERT_NE(a.PublicKey(), b.PublicKey());
  RoundRobin lb({a.HTTPSPort(), b.HTTPSPort()});
  ASSERT_NE(lb.Port(), 0);

  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "2a";
  node->RegionID = 2;
  node->HostName = "127.0.0.1";
  node->IPv4 = "127.0.0.1";
  node->DERPPort = lb.Port();
  node->STUNPort = a.STUNPort();
  node->CertName = "sha256-raw:" + a.LeafHash();
  auto region = Region(2, "lb");
  region->Nodes.push_back(node);
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[2] = region;
  dm->Regions[3] = Region(3, "other");

  vdtest::LocalAPINode n;
  ForLoopbackServers(n);
  SetDERPMap(n, dm);
  vdtest::Reply r = Post(n, "lb");
  ASSERT_EQ(r.status, 200);
  DebugDERPRegionReport st = Decode(r);
  EXPECT_EQ(CountPrefix(st.Info, "Successfully established a DERP connection with node \"127.0.0.1\""), 1) << r.body;
  EXPECT_EQ(CountPrefix(st.Errors, "Received multiple server public keys (2); is the DERP server behind a load "
                                   "balancer?"),
            1)
      << r.body;
  // The node has no IPv6 address, and its host name is an IPv4 one.
  EXPECT_EQ(CountPrefix(st.Errors, "Error connecting to node \"127.0.0.1\" @ \"127.0.0.1:"), 1) << r.body;
  EXPECT_EQ(st.Errors.size(), 2u) << r.body;
}

// Debian's STUN server on a loopback port of its own, started for one test.
class Coturn {
 public:
  Coturn() {
    if (!Installed()) return;
    server_ = vdtest::StartToolServer({vdtest::PortUse::kUDP}, [this](const std::vector<int>& ports) {
      const std::string conf = dir_.WriteFile(
          "turn.conf", Sprintf("listening-ip=127.0.0.1\nlistening-port=%d\nstun-only\nno-cli\nno-tls\nno-dtls\n"
                               "no-tcp\nno-stdout-log\nsimple-log\nlog-file=%s\n",
                               ports[0], dir_.Path("turn.log")));
      return std::vector<std::string>{"turnserver", "-c", conf};
    });
  }
  static bool Installed() { return !vdtest::FindTool("turnserver").empty(); }
  bool Started() const { return server_.tool != nullptr; }
  int Port() const { return server_.port; }

  // Whether the server answers a binding request (its socket is bound
  // before it reads from it).
  bool Answers() const {
    auto pc = platform::net::ListenConfig{}.ListenPacket("udp4", "127.0.0.1:0");
    if (!pc.ok()) return false;
    const stun::TxID tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const stun::RequestBytes req = stun::Request(tx);
    const platform::net::AddrPort to(platform::net::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(Port()));
    if ((*pc)->WriteTo(req, to).err) return false;
    (void)(*pc)->SetReadDeadline(platform::Time::Now().Add(200 * platform::Millisecond));
    std::vector<uint8_t> buf(1500);
    auto got = (*pc)->ReadFrom(buf);
    if (!got.ok()) return false;
    return stun::ParseResponse(std::span<const uint8_t>(buf.data(), got->n)).tx == tx;
  }

 private:
  vdtest::TempDir dir_{"vd-turn"};
  vdtest::ToolServer server_;
};

// A region of STUN-only nodes gets STUN checks alone; a node whose IPv4
// text does not parse gets no entry at all.
TEST(DERPRegionTest, AStunOnlyNodeGetsTheStunCheckAlone) {
  Coturn turn;
  if (!Coturn::Installed()) GTEST_SKIP() << "no turnserver";
  ASSERT_TRUE(turn.Started()) << "turnserver did not come up";
  ASSERT_TRUE(vdtest::WaitUntil([&] { return turn.Answers(); }));

  auto region = Region(4, "stun");
  auto good = std::make_shared<veldcfg::DERPNode>();
  good->Name = "4a";
  good->RegionID = 4;
  good->HostName = "stun.test";
  good->IPv4 = "127.0.0.1";
  good->STUNPort = turn.Port();
  good->STUNOnly = true;
  auto bad = std::make_shared<veldcfg::DERPNode>(*good);
  bad->Name = "4b";
  bad->HostName = "broken.test";
  bad->IPv4 = "127.0.0.999";
  region->Nodes = {good, bad};
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[4] = region;
  dm->Regions[5] = Region(5, "other");

  vdtest::LocalAPINode n;
  ForLoopbackServers(n);
  SetDERPMap(n, dm);
  vdtest::Reply r = Post(n, "4");
  ASSERT_EQ(r.status, 200);
  DebugDERPRegionReport st = Decode(r);
  EXPECT_TRUE(st.Errors.empty()) << r.body;
  EXPECT_TRUE(st.Warnings.empty()) << r.body;
  ASSERT_EQ(st.Info.size(), 4u) << r.body;
  EXPECT_EQ(st.Info[0], "Region 4 == \"stun\"");
  EXPECT_EQ(st.Info[1], "Node \"stun.test\" is marked STUNOnly; skipped non-STUN checks");
  EXPECT_TRUE(st.Info[2].starts_with("Node \"stun.test\" returned IPv4 STUN response: 127.0.0.1:")) << st.Info[2];
  EXPECT_EQ(st.Info[3], "Node \"broken.test\" is marked STUNOnly; skipped non-STUN checks");
}

}  // namespace
}  // namespace vd::localapi
