// The parameter handling of the queries that reach the backend through
// narrow interfaces, against a fake that records what it was asked; then
// the registered routes against a real backend.

#include "ipn/localapi/queries.h"

#include <gtest/gtest.h>

#include "ipn/apitype/apitype.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "types/netmap/netmap.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

namespace json = platform::json;

// Keeps what a route wrote.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the status line has already gone out. A
    // route that writes a body and then reports an error is thus recorded with its first status.
    if (status == 0) status = s;
  }
  platform::io::IoResult Write(std::span<const uint8_t> data) override {
    // A body written without a status implies 200, which is how the whois reply gets its status.
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }
  platform::Error Flush() override { return {}; }
  platform::Result<http::Hijacked> Hijack() override { return http::ErrNotSupported; }

  // Zero means that the route has written nothing yet, so a route that never answers fails the
  // status check of its case.
  int status = 0;
  http::Header header;
  std::string body;
};

class FakeBackend final : public localBackendWhoIsMethods, public peerByIDBackend, public userProfileBackend,
                          public pingBackend {
 public:
  FakeBackend() {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(5);
    n.Name = "peer.example.veld.net.";
    n.Addresses = json::List<platform::net::Prefix>{platform::net::MustParsePrefix("100.64.0.5/32")};
    node = json::NewView(std::move(n));
    user.ID = veldcfg::UserID(9);
    user.LoginName = "bob@example.com";
  }

  veldcfg::PeerCapMap PeerCaps(const Addr& src) override {
    // The three capability calls leave different texts: the source alone, the source "to" a
    // destination, or the source "for" a service. The cases use these to tell which branch the
    // route took.
    asked.push_back("caps " + src.String());
    return {};
  }
  veldcfg::PeerCapMap PeerCapsForIP(const Addr& src, const Addr& dst) override {
    asked.push_back("caps " + src.String() + " to " + dst.String());
    return {};
  }
  veldcfg::PeerCapMap PeerCapsForService(const Addr& src, const veldcfg::ServiceName& svc) override {
    asked.push_back("caps " + src.String() + " for " + svc.v);
    return {};
  }
  WhoIsAnswer WhoIs(std::string_view proto, const AddrPort& ipp) override {
    asked.push_back("whois " + std::string(proto) + " " + ipp.String());
    return {node, user, ipp.Address() == platform::net::MustParseAddr("100.64.0.5")};
  }
  WhoIsAnswer WhoIsNodeKey(const key::NodePublic& k) override {
    asked.push_back("whois key " + k.ShortString());
    return {node, user, true};
  }
  // This lookup and the next record nothing in asked, so their cases expect an empty last call
  // even when they succeed.
  std::pair<veldcfg::NodeView, bool> PeerByID(veldcfg::NodeID id) override { return {node, id.v == 5}; }
  std::pair<veldcfg::UserProfile, bool> UserProfile(veldcfg::UserID id) override { return {user, id.v == 9}; }
  platform::Result<ipnstate::PingResult> Ping(const platform::Context&, const Addr& ip, std::string_view type,
                                              int size) override {
    asked.push_back(platform::Sprintf("ping %v %s %d", ip, type, size));
    ipnstate::PingResult res;
    res.IP = ip.String();
    return res;
  }

  veldcfg::NodeView node;
  veldcfg::UserProfile user;
  std::vector<std::string> asked;
};

http::Request Req(std::string method, std::string query) {
  http::Request r;
  r.method = std::move(method);
  // The serve functions are called directly and no routing happens, so the path is only a filler;
  // the parameters travel in the raw query.
  r.url.path = "/localapi/v0/x";
  r.url.raw_query = std::move(query);
  r.body = http::NoBody();
  return r;
}

struct Case {
  const char* method;
  const char* query;
  int status;
  std::string body;  // empty: not checked
  // With the default, a row also claims that the fake recorded no call, which shows that a bad
  // parameter was refused before the backend was asked.
  std::string asked = "";  // the backend's last call; empty: none
};

// The type of the serve function is left open so that the same FakeBackend can convert to
// whichever interface that function takes.
template <class Serve>
void RunCases(const std::vector<Case>& cases, Serve serve) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " ?" + c.query);
    // The fake, the handler and the recorder are new for each row; otherwise asked would still
    // hold the calls of earlier rows and the recorder would keep its first status.
    FakeBackend b;
    Handler h;
    h.PermitRead = true;
    Recorder w;
    http::Request r = Req(c.method, c.query);
    serve(h, w, r, b);
    EXPECT_EQ(w.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
    // The empty test comes first because back() on an empty vector is undefined.
    EXPECT_EQ(b.asked.empty() ? "" : b.asked.back(), c.asked);
  }
}

TEST(WhoIsRouteTest, Parameters) {
  RunCases(
      {
          {"GET", "", 400, "missing 'addr' parameter\n"},
          {"GET", "addr=nodekey:zz", 400, "invalid nodekey in 'addr' parameter\n"},
          {"GET", "addr=not-an-ip", 400, "invalid 'addr' parameter\n"},
          {"GET", "addr=100.64.0.7", 404, "no match for IP:port\n", "whois  100.64.0.7:0"},
          {"GET", "addr=100.64.0.5", 200, "", "caps 100.64.0.5"},
          {"GET", "addr=100.64.0.5:443&proto=tcp", 200, "", "caps 100.64.0.5"},
          {"GET", "addr=100.64.0.5&svc_name=web", 400, "invalid svc_name\n", "whois  100.64.0.5:0"},
          {"GET", "addr=100.64.0.5&svc_name=svc:web", 200, "", "caps 100.64.0.5 for svc:web"},
          {"GET", "addr=100.64.0.5&dst_ip=nope", 400, "invalid dst_ip\n", "whois  100.64.0.5:0"},
          {"GET", "addr=100.64.0.5&dst_ip=100.64.0.1", 200, "", "caps 100.64.0.5 to 100.64.0.1"},
      },
      serveWhoIsWithBackend);

  // The reply: indented with tabs, no newline at its end.
  FakeBackend b;
  // RunCases throws its recorder away, so the layout and the contents of the reply are checked on
  // a request made here.
  Handler h;
  h.PermitRead = true;
  Recorder w;
  http::Request r = Req("GET", "addr=100.64.0.5");
  serveWhoIsWithBackend(h, w, r, b);
  ASSERT_EQ(w.status, 200);
  // Whois writes its encoded text itself and adds no line break.
  EXPECT_NE(w.body.back(), '\n');
  EXPECT_NE(w.body.find("\n\t\"Node\""), std::string::npos) << w.body;
  apitype::WhoIsResponse got;
  ASSERT_FALSE(json::Unmarshal(w.body, got));
  ASSERT_TRUE(got.Node && got.UserProfile);
  EXPECT_EQ(got.Node->Name, "peer.example.veld.net.");
  EXPECT_EQ(got.UserProfile->LoginName, "bob@example.com");

  h.PermitRead = false;
  // A second recorder is needed because the first would keep its 200 and append the refusal to the
  // earlier body.
  Recorder denied;
  serveWhoIsWithBackend(h, denied, r, b);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "whois access denied\n");
}

TEST(PeerAndUserRouteTest, IDs) {
  // Each 400 row meets a different part of the ID check: zero, a negative number, no digits,
  // digits with a tail, and a number beyond 64 signed bits. ID 6 is well formed but unknown to the
  // fake, so it gets 404.
  std::vector<Case> peer_cases = {
      {"GET", "id=0", 400, "invalid 'id' parameter\n"},   {"GET", "id=-5", 400, "invalid 'id' parameter\n"},
      {"GET", "id=abc", 400, "invalid 'id' parameter\n"}, {"GET", "id=5x", 400, "invalid 'id' parameter\n"},
      {"GET", "id=99999999999999999999", 400, "invalid 'id' parameter\n"},
      {"GET", "id=6", 404, "no peer with that NodeID\n"}, {"GET", "id=5", 200, ""},
  };
  RunCases(peer_cases, servePeerByIDWithBackend);
  RunCases({{"GET", "id=0", 400, "invalid 'id' parameter\n"},
            {"GET", "id=8", 404, "no user with that UserID\n"},
            {"GET", "id=9", 200, ""}},
           serveUserProfileWithBackend);
}

TEST(PingRouteTest, Parameters) {
  // The rows with sizes 1948 and 1949 sit on both sides of the limit. ICMP with size 0 passes
  // where size 100 is refused, and a missing size reaches the backend as 0. Rows that succeed
  // compare the recorded call, so they also check that address, type and size arrive unchanged.
  RunCases(
      {
          {"GET", "ip=100.64.0.5&type=disco", 400, "want POST\n"},
          {"POST", "type=disco", 400, "missing 'ip' parameter\n"},
          {"POST", "ip=banana&type=disco", 400, "invalid IP\n"},
          {"POST", "ip=100.64.0.5", 400, "missing 'type' parameter\n"},
          {"POST", "ip=100.64.0.5&type=disco&size=ten", 400, "invalid 'size' parameter\n"},
          {"POST", "ip=100.64.0.5&type=ICMP&size=100", 400, "'size' parameter is only supported with disco pings\n"},
          {"POST", "ip=100.64.0.5&type=disco&size=1949", 400, "maximum value for 'size' is 1948\n"},
          {"POST", "ip=100.64.0.5&type=disco&size=1948", 200, "", "ping 100.64.0.5 disco 1948"},
          {"POST", "ip=100.64.0.5&type=disco&size=-3", 200, "", "ping 100.64.0.5 disco -3"},
          {"POST", "ip=100.64.0.5&type=ICMP&size=0", 200, "", "ping 100.64.0.5 ICMP 0"},
          {"POST", "ip=100.64.0.5&type=peerapi", 200, "", "ping 100.64.0.5 peerapi 0"},
      },
      servePingWithBackend);
}

// The registered routes answer from the node's own backend: a small map of
// the self node and one peer, and an engine that answers pings.
TEST(QueryRoutesTest, TheNodesBackendAnswers) {
  vdtest::LocalAPINode n;
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto node_at = [](int64_t id, int64_t user) {
    veldcfg::Node node;
    node.ID = veldcfg::NodeID(id);
    node.Name = platform::Sprintf("node%d.example.veld.net.", id);
    node.User = veldcfg::UserID(user);
    node.Key = key::NewNode().Public();
    node.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
    return json::NewView(std::move(node));
  };
  nm->SelfNode = node_at(1, 7);
  nm->Peers = {node_at(7, 8)};
  for (auto [id, login] : {std::pair{7, "self@example.com"}, {8, "peer@example.com"}}) {
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID(id);
    up.LoginName = login;
    up.Groups = {"group:ops"};
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
  }
  (void)n.backend->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only

  auto who = n.client.WhoIs(platform::Background(), "100.64.0.7");
  ASSERT_TRUE(who.ok()) << who.error().Message();
  ASSERT_TRUE(who->Node && who->UserProfile);
  EXPECT_EQ(who->Node->ID, veldcfg::NodeID(7));
  EXPECT_EQ(who->UserProfile->LoginName, "peer@example.com");
  // No node in the map has this address, so the route answers 404, and the client reports that as
  // its own "peer not found".
  auto nobody = n.client.WhoIs(platform::Background(), "100.64.0.99:80");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Message(), "peer not found");
  EXPECT_EQ(n.Do("GET", "/localapi/v0/whois?addr=100.64.0.7&dst_ip=100.64.0.1").status, 200);

  vdtest::Reply peer = n.Do("GET", "/localapi/v0/peer-by-id?id=7");
  ASSERT_EQ(peer.status, 200) << peer.body;
  veldcfg::Node got;
  ASSERT_FALSE(json::Unmarshal(peer.body, got));
  EXPECT_EQ(got.Name, "node7.example.veld.net.");
  // 8 exists only as a user ID, so the peer lookup must miss while the user lookup below finds it.
  EXPECT_EQ(n.Do("GET", "/localapi/v0/peer-by-id?id=8").status, 404);
  vdtest::Reply user = n.Do("GET", "/localapi/v0/user-profile?id=8");
  ASSERT_EQ(user.status, 200) << user.body;
  veldcfg::UserProfile up;
  ASSERT_FALSE(json::Unmarshal(user.body, up));
  EXPECT_EQ(up.LoginName, "peer@example.com");
  EXPECT_EQ(up.Groups, (json::List<std::string>{"group:ops"}));

  // The largest discovery ping reaches the engine; one byte more is refused
  // before it.
  std::vector<int> sizes;
  n.node.engine->SetPingHandler([&](const Addr& ip, const veldcfg::PingType&, int size,
                                    std::function<void(const ipnstate::PingResult&)> cb) {
    // The size is noted before the reply, so the list shows exactly which pings got as far as the
    // engine.
    sizes.push_back(size);
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.LatencySeconds = 0.004;
    // The callback is run at once with a made-up latency, which then has to come back unchanged
    // through the route and the client.
    cb(r);
  });
  const Addr peer_ip = platform::net::MustParseAddr("100.64.0.7");
  auto pong = n.client.PingWithOpts(platform::Background(), peer_ip, "disco", 1948);
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->IP, "100.64.0.7");
  EXPECT_DOUBLE_EQ(pong->LatencySeconds, 0.004);
  auto refused = n.client.PingWithOpts(platform::Background(), peer_ip, "disco", 1949);
  ASSERT_FALSE(refused.ok());
  // The refusal is searched for its text and not compared whole, since the client may put words of
  // its own around it.
  EXPECT_NE(refused.error().Message().find("maximum value for 'size' is 1948"), std::string::npos)
      << refused.error().Message();
  // A single entry shows that the 1949 request was turned away before the engine saw it.
  EXPECT_EQ(sizes, std::vector<int>{1948});
}

}  // namespace
}  // namespace vd::localapi
