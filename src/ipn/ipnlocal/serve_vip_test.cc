// VIP services: the list and hash the node reports, the control-to-node
// request that answers them, which service ports the TCP/IP stack takes,
// and the bytes of a service connection counted under the service's name.
#include "ipn/ipnlocal/serve_vip.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/serve.h"
#include "platform/http/message.h"
#include "platform/net/dial.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/stream.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using vdtest::Bytes;

// A target that echoes what it reads until the end.
struct echoTarget {
  std::unique_ptr<platform::net::Listener> ln;
  std::thread t;
  echoTarget() {
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) platform::Fatal(l.error().Message());
    ln = std::move(*l);
    t = std::thread([this] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      uint8_t buf[256];
      for (;;) {
        platform::io::IoResult r = (*c)->Read(buf);
        if (r.n > 0 && (*c)->Write(std::span<const uint8_t>(buf, r.n)).err) break;
        if (r.err) break;
      }
      (void)(*c)->Close();
    });
  }
  ~echoTarget() {
    (void)ln->Close();
    t.join();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ln->Addr().IPPort().Port()); }
};

class ServeVIPTest : public BackendTest {
 protected:
  void SetUp() override { registerServeHooks(); }
  // A backend whose preferences advertise these services.
  void Start(std::vector<std::string> advertised) {
    ipn::Prefs p = LoggedInPrefs(true);
    p.AdvertiseServices = json::List<std::string>(std::move(advertised));
    SeedProfile(node.store, p);
    Make();
    SetServices(R"({"svc:web":["100.100.1.1","fd7a:115c:a1e0::1:1"],"svc:db":["100.100.1.2"]})");
  }
  // The self node's map with the service addresses of its capability.
  void SetServices(const std::string& mapping_json) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.Name = "node.example.veldnet.";
    self.Addresses.push_back(*platform::net::ParsePrefix("100.64.0.5/32"));
    self.CapMap[std::string(veldcfg::kNodeAttrServiceHost)] = {veldcfg::RawMessage(mapping_json)};
    nm->SelfNode = json::NewView(std::move(self));
    b->currentNode()->SetNetMap(nm);
  }
  void Serve(const std::string& config_json) {
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(config_json, sc));
    ASSERT_FALSE(b->SetServeConfig(&sc, ""));
  }
  http::ResponseRecorder GetVIPServices() {
    auto req = http::ReadRequest("GET /vip-services HTTP/1.1\r\nHost: node\r\n\r\n");
    EXPECT_TRUE(req.ok());
    http::ResponseRecorder rec;
    if (req.ok()) b->handleC2N(rec, *req);
    return rec;
  }
  std::string Counter(const std::string& family) {
    std::string page = node.sys->UserMetricsRegistry().Page();
    std::string out;
    for (size_t at = page.find(family + "{"); at != std::string::npos; at = page.find(family + "{", at + 1)) {
      out += page.substr(at, page.find('\n', at) - at) + ";";
    }
    return out;
  }
};

TEST_F(ServeVIPTest, ListHashAndControlRequest) {
  // svc:web on 80-82 and 443 (given out of order), svc:db configured but
  // not advertised, svc:idle advertised but not configured.
  Start({"svc:web", "svc:idle"});
  Serve(R"({"Services":{"svc:web":{"TCP":{"443":{"TCPForward":"127.0.0.1:1"},"81":{"TCPForward":"127.0.0.1:1"},)"
        R"("80":{"TCPForward":"127.0.0.1:1"},"82":{"TCPForward":"127.0.0.1:1"}}},)"
        R"("svc:db":{"TCP":{"5432":{"TCPForward":"127.0.0.1:1"}}}}})");
  const std::vector<veldcfg::VIPService> got = b->VIPServices();
  EXPECT_EQ(json::Marshal(got),
            R"([{"Name":"svc:db","Ports":["tcp:5432"],"Active":false},)"
            R"({"Name":"svc:idle","Ports":null,"Active":true},)"
            R"({"Name":"svc:web","Ports":["tcp:80-82","tcp:443"],"Active":true}])");

  http::ResponseRecorder rec = GetVIPServices();
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Headers().Get("Content-Type"), "application/json");
  veldcfg::C2NVIPServicesResponse res;
  ASSERT_FALSE(json::Unmarshal(rec.Body(), res)) << rec.Body();
  ASSERT_EQ(res.VIPServices.size(), 3u);
  EXPECT_EQ(json::Marshal(*res.VIPServices[2]), R"({"Name":"svc:web","Ports":["tcp:80-82","tcp:443"],"Active":true})");
  EXPECT_EQ(res.ServicesHash, vipServiceHash(log.Logf(), got));
  EXPECT_EQ(res.ServicesHash.size(), 64u);
  EXPECT_TRUE(rec.Body().ends_with("}\n"));
  EXPECT_TRUE(log.Has("c2n: GET /vip-services received"));

  // The hash follows the list: any change of a service changes it.
  std::vector<veldcfg::VIPService> inactive = got;
  inactive[2].Active = false;
  EXPECT_NE(vipServiceHash(log.Logf(), inactive), res.ServicesHash);
}

TEST_F(ServeVIPTest, EmptyListHasNoHash) {
  EXPECT_EQ(vipServiceHash(log.Logf(), {}), "");
  Start({});
  Serve("{}");
  http::ResponseRecorder rec = GetVIPServices();
  EXPECT_EQ(rec.Body(), "{\"ServicesHash\":\"\"}\n");
}

TEST_F(ServeVIPTest, InterceptionTakesOnlyConfiguredPortsOfServiceAddresses) {
  Start({"svc:web"});
  EXPECT_FALSE(b->ShouldInterceptVIPServiceTCPPort(MustParseAddr("100.100.1.1"), 80)) << "nothing before a config";
  Serve(R"({"Services":{"svc:web":{"TCP":{"80":{"TCPForward":"127.0.0.1:1"},"443":{"HTTPS":true}}},)"
        R"("svc:nowhere":{"TCP":{"22":{"TCPForward":"127.0.0.1:1"}}}}})");
  struct Case {
    const char* ip;
    uint16_t port;
    bool want;
  } cases[] = {
      {"100.100.1.1", 80, true},
      {"100.100.1.1", 443, true},
      {"fd7a:115c:a1e0::1:1", 80, true},
      {"100.100.1.1", 81, false},    // a port no handler of the service lists
      {"100.100.1.2", 80, false},    // svc:db has no configuration
      {"100.64.0.5", 80, false},     // the node's own address
      {"100.100.1.9", 22, false},    // svc:nowhere has no address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b->ShouldInterceptVIPServiceTCPPort(MustParseAddr(c.ip), c.port), c.want) << c.ip << " " << c.port;
  }
  // Without a configuration the test says never again.
  ASSERT_FALSE(b->SetServeConfig(nullptr, ""));
  EXPECT_FALSE(b->ShouldInterceptVIPServiceTCPPort(MustParseAddr("100.100.1.1"), 80));
}

TEST_F(ServeVIPTest, ConnectionsGoToTheServiceHandlerAndAreCounted) {
  Start({"svc:web"});
  echoTarget target;
  Serve(R"({"TCP":{"81":{"TCPForward":"127.0.0.1:1"}},)"
        R"("Services":{"svc:web":{"TCP":{"80":{"TCPForward":")" + target.HostPort() + R"("}}}}})");
  const auto src = MustParseAddrPort("100.64.1.2:4000");
  // An unlisted port of a service address is not served (and not the
  // node's own port 81 either).
  EXPECT_FALSE(b->TCPHandlerForDst(src, MustParseAddrPort("100.100.1.1:81")).first);
  EXPECT_TRUE(log.Has("The destination service doesn't have a TCP handler set."));
  EXPECT_FALSE(b->TCPHandlerForDst(src, MustParseAddrPort("100.100.1.2:80")).first) << "svc:db serves nothing";

  LocalBackend::ConnHandler h = b->TCPHandlerForDst(src, MustParseAddrPort("100.100.1.1:80")).first;
  ASSERT_TRUE(h);
  auto [client, served] = vdtest::TCPPair();
  std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(h(std::move(conn))); });
  ASSERT_FALSE(client->Write(Bytes("hello, service")).err);
  std::string echoed;
  uint8_t buf[64];
  while (echoed.size() < 14) {
    platform::io::IoResult r = client->Read(buf);
    echoed.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(echoed, "hello, service");
  ASSERT_FALSE(client->CloseWrite());
  run.join();
  EXPECT_EQ(Counter("veldrosind_serve_inbound_bytes_total"),
            "veldrosind_serve_inbound_bytes_total{service=\"svc:web\"} 14;");
  EXPECT_EQ(Counter("veldrosind_serve_outbound_bytes_total"),
            "veldrosind_serve_outbound_bytes_total{service=\"svc:web\"} 14;");
}

// The wrapper alone: a zero-length read adds nothing, errors pass through.
TEST(ServiceMeteredConnTest, CountsOnlyBytesMoved) {
  usermetric::Registry reg;
  std::shared_ptr<serveMetrics> m = newServeMetrics(reg);
  auto [a, far] = vdtest::TCPPair();
  serviceMeteredConn c(std::move(a), m, veldcfg::ServiceName("svc:x"));
  ASSERT_FALSE(far->Write(Bytes("abc")).err);
  uint8_t buf[8];
  EXPECT_EQ(c.Read(std::span<uint8_t>(buf, 0)).n, 0u);
  EXPECT_EQ(m->inbound->Get(serveLabels{"svc:x"}), nullptr) << "a zero-length read counted";
  platform::io::IoResult r = c.Read(buf);
  EXPECT_EQ(r.n, 3u);
  ASSERT_FALSE(c.Write(Bytes("hello")).err);
  ASSERT_FALSE(far->Close());
  EXPECT_TRUE(c.Read(buf).err);
  EXPECT_EQ(m->inbound->Get(serveLabels{"svc:x"})->String(), "3");
  EXPECT_EQ(m->outbound->Get(serveLabels{"svc:x"})->String(), "5");
}

}  // namespace
}  // namespace vd::ipnlocal

namespace vd::ipnlocal {
namespace {

// The published test follows every store: a new table, an equal one
// (kept as it is), an earlier one again, and none.
TEST(VIPInterceptCellTest, FollowsEveryStore) {
  const platform::net::Addr a = platform::net::MustParseAddr("100.100.1.1");
  auto table = [&](std::vector<uint16_t> ports) {
    return std::make_shared<const vipInterceptTable>(
        std::map<veldcfg::ServiceName, std::vector<platform::net::Addr>>{{veldcfg::ServiceName("svc:a"), {a}}},
        std::map<veldcfg::ServiceName, std::vector<uint16_t>>{{veldcfg::ServiceName("svc:a"), std::move(ports)}});
  };
  vipInterceptCell cell;
  EXPECT_FALSE(cell.Contains(a, 80));
  cell.Store(table({80, 443}));
  EXPECT_TRUE(cell.Contains(a, 80));
  cell.Store(table({443, 80, 80}));  // the same set of ports
  EXPECT_TRUE(cell.Contains(a, 80));
  cell.Store(table({22}));
  EXPECT_FALSE(cell.Contains(a, 80));
  EXPECT_TRUE(cell.Contains(a, 22));
  cell.Store(table({80}));
  EXPECT_TRUE(cell.Contains(a, 80));
  EXPECT_FALSE(cell.Contains(a, 22));
  EXPECT_FALSE(cell.Contains(platform::net::MustParseAddr("100.100.1.2"), 80));
  cell.Store(nullptr);
  EXPECT_FALSE(cell.Contains(a, 80));
}

}  // namespace
}  // namespace vd::ipnlocal
