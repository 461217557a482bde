// Public ingress over the peer API: a permitted ingress peer's request is
// answered with exactly the 101 line and the connection then carries the
// public client's bytes to the port's handler; every refusal; and the
// ingress flags of the host record.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_vip.h"
#include "net/memnet/memnet.h"
#include "platform/net/dial.h"
#include "proxymap/proxymap.h"
#include "vdtest/conntest/stream.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParsePrefix;
using vdtest::Bytes;
using vdtest::ReadUntil;

// A target that answers "ping" with "pong", then keeps what it reads until
// the end; it notes what the proxy mapper held while it was connected.
struct pongTarget {
  std::unique_ptr<platform::net::Listener> ln;
  std::thread t;
  std::string got;
  std::string mapper_text;
  // Listens before the thread starts, so HostPort is valid and a connection can queue as soon as
  // the constructor returns. Port 0 lets the system pick a free port.
  explicit pongTarget(proxymap::Mapper& mapper) {
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) platform::Fatal(l.error().Message());
    ln = std::move(*l);
    // The thread writes got and mapper_text without a lock, so a test may read them only after
    // Join.
    t = std::thread([this, &mapper] {
      auto c = ln->Accept();
      // Accept also fails when Join closes a listener that nobody used. The thread then ends with
      // got still empty, which is what the refusal test looks for.
      if (!c.ok()) return;
      got = ReadUntil(**c, "ping");
      // Taken between the ping and the pong, when the proxied connection is certainly open. After
      // the end an entry could already be gone, and "no mappings" would prove nothing.
      mapper_text = mapper.String();
      (void)(*c)->Write(Bytes("pong"));
      // An empty marker reads to the end of the stream, so the thread stays here until the other
      // side stops sending.
      got += ReadUntil(**c, "");
      (void)(*c)->Close();
    });
  }
  // Waits for the connection's end (or closes the unused listener).
  void Join() {
    // Lets Join run twice: a test calls it before it checks the results, and the destructor calls
    // it again.
    if (!t.joinable()) return;
    (void)ln->Close();
    // Closing the listener does not cut a connection that was already accepted, so this waits
    // until the thread has read it to its end.
    t.join();
  }
  // Destroying a std::thread that is still joinable ends the process; this covers a test that
  // leaves early through a failed ASSERT.
  ~pongTarget() { Join(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ln->Addr().IPPort().Port()); }
};

// Runs the peer API server over in-memory connections. Dial plays the calling peer by its source
// address, Request writes the raw HTTP text, and Serve installs a configuration. The network map
// and the filter from SetUp decide who the caller is and whether it may relay.
class ServeIngressTest : public BackendTest {
 protected:
  void SetUp() override {
    registerServeHooks();
    Make();
    // The nodes share user 7, so the two peers differ by id, key and address, and not by their
    // owner.
    auto node = [](int64_t id, std::vector<std::string> addrs) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.User = veldcfg::UserID(7);
      n.Key = key::NewNode().Public();
      for (const auto& a : addrs) n.Addresses.push_back(MustParsePrefix(a));
      return n;
    };
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = json::NewView(node(1, {"100.64.0.1/32", "fd7a::1/128"}));
    // 2 relays public ingress; 3 is an ordinary peer.
    nm->Peers = {json::NewView(node(2, {"100.64.0.2/32"})), json::NewView(node(3, {"100.64.0.3/32"}))};
    veldcfg::UserProfile u7;
    u7.ID = veldcfg::UserID(7);
    u7.LoginName = "alice@example.com";
    nm->UserProfiles[u7.ID] = json::NewView(std::move(u7));
    (void)b->currentNode()->SetNetMap(nm);
    // The ingress capability from 100.64.0.2 alone.
    filtertype::Match m;
    m.Srcs.push_back(MustParsePrefix("100.64.0.2/32"));
    m.Caps.push_back(filtertype::CapMatch{.Dst = MustParsePrefix("100.64.0.1/32"),
                                          .Cap = std::string(veldcfg::kPeerCapabilityIngress),
                                          .Values = json::List<json::RawMessage>{json::RawMessage("1")}});
    b->currentNode()->setFilter(filter::Filter::New({m}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
    ps = std::make_shared<peerAPIServer>(b, nullptr);
  }
  // The threads run ServeConn against the backend, so they have to end before the base fixture
  // takes it down. A join returns when its ServeConn does, so a connection left open by a test
  // would hang here.
  void TearDown() override {
    for (auto& t : threads_) t.join();
    BackendTest::TearDown();
  }
  // The client end of a peer API connection from src.
  std::unique_ptr<platform::net::Conn> Dial(const std::string& src) {
    auto [client, server] = memnet::NewConn("peerapi", memnet::kMaxBuf);
    // The captures of a lambda that is not mutable are const. Through the shared holder the
    // connection can still be moved out, as the const applies to the pointer and not to what it
    // points to.
    auto s = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(server));
    threads_.emplace_back(
        [ps = ps, src, s] { ps->ServeConn(platform::net::MustParseAddrPort(src), std::move(*s)); });
    return std::move(client);
  }
  // The raw request, with the two headers when not empty.
  static std::string Request(const std::string& method, const std::string& src, const std::string& target) {
    std::string r = method + " /v0/ingress HTTP/1.1\r\nHost: 100.64.0.1:1234\r\n";
    // An empty argument leaves the header out instead of sending it blank; the "no source" and "no
    // target" rows rely on this.
    if (!src.empty()) r += "Veldrosin-Ingress-Src: " + src + "\r\n";
    if (!target.empty()) r += "Veldrosin-Ingress-Target: " + target + "\r\n";
    // With a length of zero the request ends at the blank line, so bytes written behind it are not
    // a body but the start of the relayed stream. "Connection: close" has the server end the
    // connection after a refusal.
    return r + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }
  void Serve(const std::string& config_json) {
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(config_json, sc));
    peer->SetServeConfig(std::move(sc));
  }

  std::shared_ptr<peerAPIServer> ps;
  std::vector<std::thread> threads_;
};

TEST_F(ServeIngressTest, RelayedBytesReachTheForwardAfterExactlyTheSwitchLine) {
  pongTarget target(node.sys->ProxyMapper());
  // The target is open to the public only in a foreground session.
  Serve(R"({"TCP":{"443":{"TCPForward":")" + target.HostPort() + R"("}},)"
        R"("Foreground":{"s1":{"AllowDevivi":{"node.example.veldnet:443":true}}}})");
  std::unique_ptr<platform::net::Conn> c = Dial("100.64.0.2:7000");
  // The public client's first bytes travel right behind the request.
  ASSERT_FALSE(c->Write(Bytes(Request("POST", "203.0.113.9:5555", "node.example.veldnet:443") + "ping")).err);
  // Comparing the whole text shows that no header or body slips in between the switch line and the
  // target's first byte.
  EXPECT_EQ(ReadUntil(*c, "pong"), "HTTP/1.1 101 Switching Protocols\r\n\r\npong");
  ASSERT_FALSE(c->Write(Bytes("more")).err);
  // Closes the sending side alone. The target needs the end of input to finish its last read,
  // while this end must still be able to see the target close.
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(ReadUntil(*c, ""), "") << "nothing but the target's bytes";
  target.Join();
  // "ping" travelled in one write with the request and "more" came after the switch. The joined
  // text shows that bytes from before and after the takeover arrive once and in order.
  EXPECT_EQ(target.got, "pingmore");
  // A public client is never told to local services as a peer.
  EXPECT_EQ(target.mapper_text, "no mappings");
}

// Each row fails one condition and passes those checked before it. It expects the status, the body
// and the log text of that one check, so a change in the order of the checks can show up here.
TEST_F(ServeIngressTest, Refusals) {
  pongTarget target(node.sys->ProxyMapper());
  const std::string forward = R"({"TCPForward":")" + target.HostPort() + R"("})";
  // The entries let a target get as far as its row needs. Port 70000 is open, so it is the port
  // parsing that refuses it; 8443 is open but has no TCP entry, so no handler is found; 80 is
  // listed but false.
  const std::string open = R"({"TCP":{"443":)" + forward +
                           R"(},"AllowDevivi":{"node.example.veldnet:443":true,"node.example.veldnet:70000":true,)"
                           R"("node.example.veldnet:8443":true,"node.example.veldnet:80":false}})";
  struct Case {
    const char* name;
    std::string config;  // empty: none
    std::string caller, method, src, target;
    int status;
    std::string body, log;
  } cases[] = {
      // First, while the backend has no configuration yet.
      {"no serve configuration", "", "100.64.0.2:7000", "POST", "203.0.113.9:5555", "node.example.veldnet:443", 403,
       "denied\n", "handleIngress: got ingress conn w/o serveConfig; rejecting"},
      {"no ingress capability", open, "100.64.0.3:7000", "POST", "203.0.113.9:5555", "node.example.veldnet:443", 403,
       "denied; no ingress cap\n", "peerapi: ingress: denied; no ingress cap from 100.64.0.3:7000"},
      {"GET", open, "100.64.0.2:7000", "GET", "203.0.113.9:5555", "node.example.veldnet:443", 405,
       "only POST allowed\n", "peerapi: ingress: bad request from 100.64.0.2:7000: only POST allowed"},
      {"no source", open, "100.64.0.2:7000", "POST", "", "node.example.veldnet:443", 400,
       "Veldrosin-Ingress-Src header not set\n", "bad request from 100.64.0.2:7000: Veldrosin-Ingress-Src header not set"},
      {"source without a port", open, "100.64.0.2:7000", "POST", "203.0.113.9", "node.example.veldnet:443", 400,
       "Veldrosin-Ingress-Src header invalid; want ip:port\n", "Veldrosin-Ingress-Src header invalid; want ip:port"},
      {"no target", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "", 400,
       "Veldrosin-Ingress-Target header not set\n", "Veldrosin-Ingress-Target header not set"},
      {"target without a port", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "node.example.veldnet", 400,
       "Veldrosin-Ingress-Target header invalid; want host:port\n",
       "Veldrosin-Ingress-Target header invalid; want host:port"},
      {"letter case differs", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "Node.Example.veldnet:443", 403,
       "denied\n", "handleIngress: got ingress conn for unconfigured \"Node.Example.veldnet:443\"; rejecting"},
      {"listed but not open", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "node.example.veldnet:80", 403,
       "denied\n", "handleIngress: got ingress conn for unconfigured \"node.example.veldnet:80\"; rejecting"},
      {"port beyond 16 bits", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "node.example.veldnet:70000", 403,
       "denied\n", "handleIngress: got ingress conn for bad target \"node.example.veldnet:70000\"; rejecting"},
      {"no handler for the port", open, "100.64.0.2:7000", "POST", "203.0.113.9:5555", "node.example.veldnet:8443",
       403, "denied\n", "handleIngress: [unexpected] no matching ingress serve handler for 203.0.113.9:5555 to port 8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty config leaves the backend as it is and does not clear it, so the row without a
    // configuration works just as long as it stays first.
    if (!c.config.empty()) Serve(c.config);
    std::unique_ptr<platform::net::Conn> conn = Dial(c.caller);
    ASSERT_FALSE(conn->Write(Bytes(Request(c.method, c.src, c.target))).err);
    // Reads to the end of the stream, so it also shows that a refusal closes the connection;
    // otherwise the call would not return.
    const std::string answer = ReadUntil(*conn, "");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    // The headers between the status line and the body are left open. The blank line in the
    // expected text makes sure that nothing precedes the message in the body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    EXPECT_TRUE(log.Has(c.log)) << c.log;
    (void)conn->Close();
  }
  target.Join();
  EXPECT_EQ(target.got, "") << "a refused request reached the target";
}

// The flags reach the control plane with the host record whenever the
// configuration changes them.
class ServeHostinfoTest : public BackendTest {};

// Applies one configuration after another and looks at the newest host record the control client
// received. IngressEnabled needs one open entry, WireIngress needs entries with none open, so the
// two trade places between the first and the second step.
TEST_F(ServeHostinfoTest, AllowDeviviFlipsTheIngressFlagsAndServicesSetTheHash) {
  registerServeHooks();
  ipn::Prefs p = LoggedInPrefs(true);
  p.AdvertiseServices = {"svc:web"};
  SeedProfile(node.store, p);
  Make();
  ASSERT_FALSE(b->Start({}));
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Addresses.push_back(MustParsePrefix("100.64.0.1/32"));
  nm->SelfNode = json::NewView(std::move(self));
  b->currentNode()->SetNetMap(nm);
  struct Step {
    const char* name;
    std::string config;
    // One open entry is enough: "a:443" is false and "b:443" true, which gives enabled and not
    // wire. The last step lists no targets and replaces the configuration before it, so both flags
    // go back to false.
    bool enabled, wire;
  } steps[] = {
      {"listed, none open", R"({"AllowDevivi":{"node.example.veldnet:443":false}})", false, true},
      {"opened", R"({"AllowDevivi":{"node.example.veldnet:443":true}})", true, false},
      {"one of two open", R"({"AllowDevivi":{"a:443":false,"b:443":true}})", true, false},
      {"none listed", R"({"Services":{"svc:web":{"TCP":{"80":{"TCPForward":"127.0.0.1:1"}}}}})", false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(st.config, sc));
    ASSERT_FALSE(b->SetServeConfig(&sc, ""));
    // Calling back() on an empty vector is undefined, so the next line depends on this check.
    ASSERT_FALSE(clients->Last()->Hostinfos().empty());
    // The list also holds the records of earlier steps. "one of two open" changes neither flag, so
    // its newest record may still be the one from "opened", with the same values.
    const veldcfg::Hostinfo hi = clients->Last()->Hostinfos().back();
    EXPECT_EQ(hi.IngressEnabled, st.enabled);
    EXPECT_EQ(hi.WireIngress, st.wire);
  }
  // WireIngress turns true in the first step. IngressEnabled turns true in "opened" and false
  // again in "none listed".
  EXPECT_TRUE(log.Has("Hostinfo.WireIngress changed to true"));
  EXPECT_TRUE(log.Has("Hostinfo.IngressEnabled changed to true"));
  EXPECT_TRUE(log.Has("Hostinfo.IngressEnabled changed to false"));
  // The advertised service was listed from the start; its configuration
  // changed the list, and the record carries the new list's hash.
  const veldcfg::Hostinfo hi = clients->Last()->Hostinfos().back();
  // The expected hash is computed from the backend's present service list, so a record sent before
  // the list changed would not match.
  EXPECT_EQ(hi.ServicesHash, vipServiceHash(log.Logf(), b->VIPServices()));
  // Rules out that the comparison above passed with two empty hashes.
  EXPECT_EQ(hi.ServicesHash.size(), 64u);
}

}  // namespace
}  // namespace vd::ipnlocal
