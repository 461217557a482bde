// Identity lookups and peer pings against a node view holding a small map:
// which addresses and keys name whom, what the proxy address mapper adds,
// and what each kind of ping reports.

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

veldcfg::NodeView MakeNode(int64_t id, int64_t user, std::vector<std::string> addrs, uint16_t peerapi4 = 0) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
  n.Name = platform::Sprintf("node%d.example.veld.net.", id);
  n.User = veldcfg::UserID(user);
  n.Key = key::NewNode().Public();
  for (const auto& a : addrs) n.Addresses.push_back(MustParsePrefix(a));
  veldcfg::Hostinfo hi;
  if (peerapi4 != 0) hi.Services.push_back(veldcfg::Service{"peerapi4", peerapi4, ""});
  n.Hostinfo = json::NewView(std::move(hi));
  return json::NewView(std::move(n));
}

veldcfg::UserProfileView MakeUser(int64_t id, std::string login) {
  veldcfg::UserProfile up;
  up.ID = veldcfg::UserID(id);
  up.LoginName = std::move(login);
  return json::NewView(std::move(up));
}

class LookupTest : public BackendTest {
 protected:
  void SetUp() override { Make(); }
  // Self 100.64.0.1 (user 7); peer 7 at 100.64.0.7 (user 8); peer 9 at
  // 100.64.0.9 whose user 99 has no profile.
  void InstallMap(std::vector<veldcfg::NodeView> extra = {}) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = MakeNode(1, 7, {"100.64.0.1/32", "fd7a::1/128"});
    nm->Peers = {MakeNode(7, 8, {"100.64.0.7/32"}), MakeNode(9, 99, {"100.64.0.9/32"})};
    for (auto& p : extra) nm->Peers.push_back(p);
    nm->UserProfiles[veldcfg::UserID(7)] = MakeUser(7, "self@example.com");
    nm->UserProfiles[veldcfg::UserID(8)] = MakeUser(8, "peer@example.com");
    (void)b->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only
  }
};

TEST_F(LookupTest, WhoIs) {
  InstallMap();
  proxymap::Mapper& mapper = node.sys->ProxyMapper();
  // A proxied flow from peer 7, seen on the node's own loopback socket.
  ASSERT_FALSE(mapper.RegisterIPPortIdentity("udp", MustParseAddrPort("127.0.0.1:4000"), MustParseAddr("100.64.0.7")));
  // A mapping under port 0 is never asked for.
  ASSERT_FALSE(mapper.RegisterIPPortIdentity("tcp", MustParseAddrPort("127.0.0.2:0"), MustParseAddr("100.64.0.7")));
  // A mapping to an address no node has.
  ASSERT_FALSE(mapper.RegisterIPPortIdentity("tcp", MustParseAddrPort("127.0.0.3:80"), MustParseAddr("100.64.5.5")));
  struct Case {
    const char* name;
    std::string proto;
    std::string addr;
    int64_t node;  // 0: not found
    std::string login;
  } cases[] = {
      {"a peer's address", "tcp", "100.64.0.7:80", 7, "peer@example.com"},
      {"IPv4 written as IPv6", "tcp", "[::ffff:100.64.0.7]:80", 7, "peer@example.com"},
      {"the self node", "", "100.64.0.1:0", 1, "self@example.com"},
      {"the self node over IPv6", "", "[fd7a::1]:22", 1, "self@example.com"},
      {"a udp-only mapping with any protocol", "", "127.0.0.1:4000", 7, "peer@example.com"},
      {"a udp-only mapping asked as tcp", "tcp", "127.0.0.1:4000", 0, ""},
      {"port 0 asks no mapper", "tcp", "127.0.0.2:0", 0, ""},
      {"a mapping to no node", "tcp", "127.0.0.3:80", 0, ""},
      {"a node whose user has no profile", "tcp", "100.64.0.9:80", 0, ""},
      {"nobody", "udp", "100.64.3.3:53", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [n, up, found] = b->WhoIs(c.proto, MustParseAddrPort(c.addr));
    EXPECT_EQ(found, c.node != 0);
    EXPECT_EQ(n.valid() ? n.ID().v : 0, c.node);
    EXPECT_EQ(up.LoginName, c.login);
  }

  // By key the profile-less node is found, with an empty profile.
  auto [n9, found9] = b->PeerByID(veldcfg::NodeID(9));
  ASSERT_TRUE(found9);
  auto [n, up, found] = b->WhoIsNodeKey(n9.Key());
  EXPECT_TRUE(found);
  EXPECT_EQ(n.ID(), veldcfg::NodeID(9));
  EXPECT_TRUE(up.LoginName.empty());
  EXPECT_FALSE(std::get<2>(b->WhoIsNodeKey(key::NewNode().Public())));
  EXPECT_TRUE(b->PeerByID(veldcfg::NodeID(1)).second);  // the self node counts
  EXPECT_EQ(b->UserProfile(veldcfg::UserID(8)).first.LoginName(), "peer@example.com");
}

// The capability lookups read the installed filter: towards the self node,
// towards one destination, and towards the address of a hosted service in
// the caller's family.
TEST_F(LookupTest, CapabilityLookups) {
  veldcfg::Node self = MakeNode(1, 7, {"100.64.0.1/32", "fd7a::1/128"}).AsStruct();
  self.CapMap["service-host"] = json::List<json::RawMessage>{
      json::RawMessage(R"({"svc:both":["100.100.0.2","fd7a::2"],"svc:four":["100.100.0.3"]})")};
  auto grant = [](const char* dst, const char* cap) {
    return filtertype::CapMatch{.Dst = MustParsePrefix(dst), .Cap = cap,
                                .Values = json::List<json::RawMessage>{json::RawMessage("1")}};
  };
  filtertype::Match m;
  m.Srcs = {MustParsePrefix("100.64.0.7/32"), MustParsePrefix("fd7a::7/128")};
  m.Caps = {grant("100.64.0.1/32", "cap/self4"), grant("fd7a::1/128", "cap/self6"),
            grant("100.100.0.2/32", "cap/both4"), grant("fd7a::2/128", "cap/both6"),
            grant("100.100.0.3/32", "cap/four")};
  b->currentNode()->setFilter(
      filter::Filter::New({m}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
  EXPECT_TRUE(b->PeerCapsForIP(MustParseAddr("100.64.0.7"), MustParseAddr("100.64.0.1")).empty()) << "no map yet";

  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = json::NewView(std::move(self));
  nm->Peers = {MakeNode(7, 8, {"100.64.0.7/32", "fd7a::7/128"})};
  (void)b->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only

  using Lookup = std::function<veldcfg::PeerCapMap()>;
  auto for_ip = [this](const char* src, const char* dst) -> Lookup {
    return [this, src, dst] { return b->PeerCapsForIP(MustParseAddr(src), MustParseAddr(dst)); };
  };
  auto for_service = [this](const char* src, const char* svc) -> Lookup {
    return [this, src, svc] { return b->PeerCapsForService(MustParseAddr(src), veldcfg::ServiceName(svc)); };
  };
  struct Case {
    const char* name;
    Lookup lookup;
    std::vector<std::string> want;
  } cases[] = {
      {"towards the self node", [this] { return b->PeerCaps(MustParseAddr("100.64.0.7")); }, {"cap/self4"}},
      {"towards the self node over IPv6", [this] { return b->PeerCaps(MustParseAddr("fd7a::7")); }, {"cap/self6"}},
      {"towards the node's address", for_ip("100.64.0.7", "100.64.0.1"), {"cap/self4"}},
      {"towards a service address", for_ip("100.64.0.7", "100.100.0.2"), {"cap/both4"}},
      {"from a source the filter does not name", for_ip("100.64.0.9", "100.64.0.1"), {}},
      {"towards an address nothing is granted to", for_ip("100.64.0.7", "100.64.0.8"), {}},
      {"a service, from IPv4", for_service("100.64.0.7", "svc:both"), {"cap/both4"}},
      {"a service, from IPv6", for_service("fd7a::7", "svc:both"), {"cap/both6"}},
      {"an IPv4-only service from IPv6", for_service("fd7a::7", "svc:four"), {}},
      {"a service this node does not host", for_service("100.64.0.7", "svc:none"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& [cap, values] : c.lookup()) got.push_back(cap);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LookupTest, FailedLookupsLogTheirReasonOnlyWhenAskedTo) {
  envknob::Setenv("VD_DEBUG_WHOIS", "");
  EXPECT_FALSE(std::get<2>(b->WhoIs("tcp", MustParseAddrPort("100.64.0.7:80"))));
  EXPECT_FALSE(log.Has("whois("));

  envknob::Setenv("VD_DEBUG_WHOIS", "1");
  EXPECT_FALSE(std::get<2>(b->WhoIs("tcp", MustParseAddrPort("100.64.0.7:0"))));
  InstallMap();
  EXPECT_FALSE(std::get<2>(b->WhoIs("", MustParseAddrPort("100.64.0.9:80"))));
  envknob::Setenv("VD_DEBUG_WHOIS", "");
  auto [n9, _] = b->PeerByID(veldcfg::NodeID(9));
  EXPECT_TRUE(log.Has("whois(\"tcp\", 100.64.0.7:0) :no IP found in ProxyMapper for 100.64.0.7:0"));
  EXPECT_TRUE(log.Has(platform::Sprintf("whois(\"\", 100.64.0.9:80) :no userprofile for node %v", n9.Key())));
}

// A peer API that answers with a fixed status on a loopback address.
class peerAPIServer {
 public:
  peerAPIServer(std::string ip, int status, std::function<void()> on_request = {}) {
    srv_.handler = [status, on_request](platform::http::ResponseWriter& w, platform::http::Request& r) {
      method = r.method;
      if (on_request) on_request();
      w.WriteHeader(status);
    };
    auto ln = platform::net::Listen("tcp", ip + ":0");
    EXPECT_TRUE(ln.ok());
    ln_ = std::move(*ln);
    port = ln_->Addr().IPPort().Port();
    serve_ = std::thread([this] { (void)srv_.Serve(*ln_); });
  }
  ~peerAPIServer() {
    (void)srv_.Close();  // the test is over either way
    serve_.join();
  }
  uint16_t port = 0;
  static inline std::string method;

 private:
  platform::http::Server srv_;
  std::unique_ptr<platform::net::Listener> ln_;
  std::thread serve_;
};

TEST_F(LookupTest, PeerAPIPings) {
  peerAPIServer ok("127.0.0.1", 200, [this] { clock->Advance(25 * platform::Millisecond); });
  peerAPIServer missing("127.0.0.2", 404);
  InstallMap({MakeNode(20, 8, {"127.0.0.1/32"}, ok.port), MakeNode(21, 8, {"127.0.0.2/32"}, missing.port),
              MakeNode(22, 8, {"127.0.0.3/32"})});
  struct Case {
    const char* name;
    std::string ip;
    std::string err;
    std::string url;
    std::string node_name;
  } cases[] = {
      {"an answering peer", "127.0.0.1", "", peerAPIURL(MustParseAddr("127.0.0.1"), ok.port),
       "node20.example.veld.net."},
      {"a 404", "127.0.0.2", "HTTP status 404 Not Found", peerAPIURL(MustParseAddr("127.0.0.2"), missing.port),
       "node21.example.veld.net."},
      {"no peer API service", "127.0.0.3", "no PeerAPI base found for peer nodeid:22 (127.0.0.3)", "",
       "node22.example.veld.net."},
      {"no peer", "100.64.8.8", "no peer found with Veldrosin IP 100.64.8.8", "", ""},
      {"the self node is no peer", "100.64.0.1", "no peer found with Veldrosin IP 100.64.0.1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = b->Ping(platform::Background(), MustParseAddr(c.ip), "peerapi", 0);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->IP, c.ip);
    EXPECT_EQ(res->NodeIP, c.ip);
    EXPECT_EQ(res->Err, c.err);
    EXPECT_EQ(res->PeerAPIURL, c.url);
    EXPECT_EQ(res->NodeName, c.node_name);
  }
  EXPECT_EQ(peerAPIServer::method, "HEAD");
  // The answering peer's latency is what the backend's clock saw pass.
  auto res = b->Ping(platform::Background(), MustParseAddr("127.0.0.1"), "peerapi", 0);
  ASSERT_TRUE(res.ok());
  EXPECT_DOUBLE_EQ(res->LatencySeconds, 0.025);

  // A caller that has given up gets its own error, not a result.
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto gave_up = b->Ping(ctx, MustParseAddr("127.0.0.1"), "peerapi", 0);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error(), platform::ErrCanceled);
}

TEST_F(LookupTest, EnginePingsReturnTheFirstResultOrTheCallersEnd) {
  // The engine answers twice; only the first answer is the result.
  node.engine->SetPingHandler([](const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
                                 std::function<void(const ipnstate::PingResult&)> cb) {
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.Endpoint = platform::Sprintf("%s/%d", typ, size);
    cb(r);
    r.Endpoint = "second";
    cb(r);
  });
  auto res = b->Ping(platform::Background(), MustParseAddr("100.64.0.7"), "disco", 100);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->IP, "100.64.0.7");
  EXPECT_EQ(res->Endpoint, "disco/100");

  // An engine that never answers: the caller's end ends the wait.
  std::function<void(const ipnstate::PingResult&)> held;
  std::atomic<bool> asked{false};
  node.engine->SetPingHandler([&](const platform::net::Addr&, const veldcfg::PingType&, int,
                                  std::function<void(const ipnstate::PingResult&)> cb) {
    held = std::move(cb);
    asked = true;
  });
  auto [ctx, cancel_ctx] = platform::WithCancel(platform::Background());
  platform::CancelFunc cancel = cancel_ctx;
  std::thread canceller([&] {
    EXPECT_TRUE(vdtest::WaitUntil([&] { return asked.load(); }));
    cancel();
  });
  auto late = b->Ping(ctx, MustParseAddr("100.64.0.7"), "TSMP", 0);
  canceller.join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), platform::ErrCanceled);
  held(ipnstate::PingResult{});  // a late answer goes nowhere and does not block
}

}  // namespace
}  // namespace vd::ipnlocal
