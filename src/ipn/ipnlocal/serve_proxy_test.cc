// The serve proxies: backend texts, the headers a backend is told (and
// those a client cannot forge), forwarding to a real backend, and the
// cache the configuration keeps.
#include "ipn/ipnlocal/serve_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "platform/http/message.h"
#include "platform/http2/http2.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"
#include "types/netmap/netmap.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;
using platform::net::AddrPort;

TEST(ServeProxyArgTest, Expansion) {
  struct Case {
    std::string in{}, target{};
    bool insecure = false;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {"3000", "http://127.0.0.1:3000", false},
      {"localhost:3000", "http://localhost:3000", false},
      {"http://h:1/p", "http://h:1/p", false},
      {"https://h:1", "https://h:1", false},
      {"https+insecure://h:1", "https://h:1", true},
      {"unix:/run/app.sock", "unix:/run/app.sock", false},
      {"30a0", "http://30a0", false},
  };
  for (const Case& c : cases) {
    auto [target, insecure] = expandProxyArg(c.in);
    EXPECT_EQ(target, c.target) << c.in;
    EXPECT_EQ(insecure, c.insecure) << c.in;
  }
}

TEST(ServeHeaderValueTest, QEncodedWordsForNonASCII) {
  struct Case {
    std::string in{}, want{};
  };
  const std::vector<Case> cases = {
      {"alice@example.com", "alice@example.com"},
      {"Alice Smith", "Alice Smith"},
      {"Zo\xc3\xab \xc3\x9cnal", "=?utf-8?q?Zo=C3=AB_=C3=9Cnal?="},
      {"a=b?\xc3\xa9_", "=?utf-8?q?a=3Db=3F=C3=A9=5F?="},
      {"line\nbreak", "=?utf-8?q?line=0Abreak?="},
      {"\xff\xfe", ""},
      {"ok\xc3", ""},          // cut inside a character
      {"\xc0\xaf", ""},        // an over-long form
      {"\xed\xa0\x80", ""},    // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(encVeldrosinHeaderValue(c.in), c.want) << c.in;

  // A long name becomes several words of at most 75 bytes, no character split.
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "\xc3\xa9";
  std::string enc = encVeldrosinHeaderValue(long_name);
  size_t words = 0;
  for (size_t start = 0; start < enc.size();) {
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    std::string word = enc.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;  // whole "=C3=A9" pairs only
    ++words;
    start = end + 1;
  }
  EXPECT_EQ(words, 4u);
}

TEST(ServeHeaderVariantsTest, UnderscoresAndCaseDoNotHideAName) {
  http::Header h;
  for (const char* k : {"Veldrosin-User-Login", "veldrosin_user_login", "VELDROSIN_USER-NAME", "X-Other",
                        "Veldrosin_Devivi_Request"}) {
    h.Add(k, "forged");
  }
  delHeaderVariants(h, {"Veldrosin-User-Login", "Veldrosin-User-Name", "Veldrosin-Devivi-Request"});
  std::vector<std::string> left;
  for (const auto& [k, v] : h) left.push_back(k);
  EXPECT_EQ(left, std::vector<std::string>{"X-Other"});
}

// Deps whose peers are a table.
struct fakePeers {
  struct peer {
    veldcfg::UserProfile user;
    std::vector<std::string> tags;
    veldcfg::PeerCapMap caps;
  };
  std::map<std::string, peer> by_ip;
  serveProxyDeps Deps() {
    serveProxyDeps d;
    d.logf = logger::DiscardLogf();
    d.who_is = [this](const AddrPort& ap) -> std::tuple<veldcfg::NodeView, veldcfg::UserProfile, bool> {
      auto it = by_ip.find(ap.Address().String());
      if (it == by_ip.end()) return {veldcfg::NodeView(), veldcfg::UserProfile(), false};
      veldcfg::Node n;
      for (const std::string& t : it->second.tags) n.Tags.push_back(t);
      return {json::NewView(std::move(n)), it->second.user, true};
    };
    d.peer_caps = [this](const platform::net::Addr& a) {
      auto it = by_ip.find(a.String());
      return it == by_ip.end() ? veldcfg::PeerCapMap() : it->second.caps;
    };
    return d;
  }
};

class ServeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakePeers::peer alice;
    alice.user.LoginName = "alice@example.com";
    alice.user.DisplayName = "Alice \xc3\x84";
    alice.user.ProfilePicURL = "https://pics.example/a.png";
    alice.caps["example.com/cap/a"] = {json::RawMessage("1"), json::RawMessage("{\"x\":2}")};
    alice.caps["example.com/cap/b"] = {json::RawMessage("3")};
    peers.by_ip["100.64.0.2"] = alice;
    fakePeers::peer tagged;
    tagged.user.LoginName = "tagged-devices";
    tagged.tags = {"tag:server"};
    tagged.caps["example.com/cap/a"] = {json::RawMessage("9")};
    peers.by_ip["100.64.0.3"] = tagged;
    fakePeers::peer bad;
    bad.user.LoginName = "bad\xff";
    bad.user.DisplayName = "Bad";
    peers.by_ip["100.64.0.4"] = bad;
  }

  // The outbound headers for a request from src, as the proxy sets them.
  http::Header Outbound(const std::string& src, bool devivi, bool tls, const std::vector<std::string>* caps,
                        platform::Error* caps_err = nullptr) {
    auto in = http::ReadRequest(
        "GET /x HTTP/1.1\r\nHost: node.example.veldnet\r\nVeldrosin-User-Login: forged\r\n"
        "veldrosin_user_name: forged\r\nX-Forwarded-For: 6.6.6.6\r\nVeldrosin-App-Capabilities: forged\r\n\r\n");
    EXPECT_TRUE(in.ok());
    serveHTTPContext sctx;
    if (!src.empty()) sctx.SrcAddr = platform::net::MustParseAddrPort(src + ":41000");
    sctx.Devivi = devivi;
    sctx.TLS = tls;
    in->ctx = platform::WithValue(in->ctx, serveHTTPContextKey(), sctx);
    if (caps) in->ctx = platform::WithValue(in->ctx, appCapsContextKey(), *caps);
    http::Request out;
    out.header = in->header;
    http::ProxyRequest pr{*in, out};
    serveProxyDeps deps = peers.Deps();
    addProxyForwardedHeaders(pr);
    addVeldrosinIdentityHeaders(pr, deps);
    platform::Error err = addAppCapabilitiesHeader(pr, deps);
    if (caps_err) *caps_err = err;
    return out.header;
  }

  fakePeers peers;
};

TEST_F(ServeIdentityTest, Table) {
  const std::vector<std::string> accept_a = {"example.com/cap/a", "example.com/cap/none"};
  const std::vector<std::string> accept_none = {"example.com/cap/none"};
  struct Case {
    std::string name{};
    std::string src{};
    bool devivi = false;
    bool tls = false;
    const std::vector<std::string>* caps = nullptr;
    std::map<std::string, std::string> want{};  // every Veldrosin-* and X-Forwarded-* header expected
  };
  const std::string info = "https://veldrosin.example/kb/serve-identity-headers";
  const std::vector<Case> cases = {
      {.name = "a user's node",
       .src = "100.64.0.2",
       .want = {{"Veldrosin-User-Login", "alice@example.com"},
                {"Veldrosin-User-Name", "=?utf-8?q?Alice_=C3=84?="},
                {"Veldrosin-User-Profile-Pic", "https://pics.example/a.png"},
                {"Veldrosin-Headers-Info", info},
                {"X-Forwarded-For", "100.64.0.2"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "over tls",
       .src = "100.64.0.2",
       .tls = true,
       .want = {{"Veldrosin-User-Login", "alice@example.com"},
                {"Veldrosin-User-Name", "=?utf-8?q?Alice_=C3=84?="},
                {"Veldrosin-User-Profile-Pic", "https://pics.example/a.png"},
                {"Veldrosin-Headers-Info", info},
                {"X-Forwarded-For", "100.64.0.2"},
                {"X-Forwarded-Host", "node.example.veldnet"},
                {"X-Forwarded-Proto", "https"}}},
      {.name = "accepted capabilities the peer holds",
       .src = "100.64.0.2",
       .caps = &accept_a,
       .want = {{"Veldrosin-User-Login", "alice@example.com"},
                {"Veldrosin-User-Name", "=?utf-8?q?Alice_=C3=84?="},
                {"Veldrosin-User-Profile-Pic", "https://pics.example/a.png"},
                {"Veldrosin-Headers-Info", info},
                {"Veldrosin-App-Capabilities", R"({"example.com/cap/a":[1,{"x":2}]})"},
                {"X-Forwarded-For", "100.64.0.2"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "accepted capabilities matching nothing",
       .src = "100.64.0.2",
       .caps = &accept_none,
       .want = {{"Veldrosin-User-Login", "alice@example.com"},
                {"Veldrosin-User-Name", "=?utf-8?q?Alice_=C3=84?="},
                {"Veldrosin-User-Profile-Pic", "https://pics.example/a.png"},
                {"Veldrosin-Headers-Info", info},
                {"Veldrosin-App-Capabilities", "{}"},
                {"X-Forwarded-For", "100.64.0.2"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "a tagged node: no identity, capabilities still",
       .src = "100.64.0.3",
       .caps = &accept_a,
       .want = {{"Veldrosin-App-Capabilities", R"({"example.com/cap/a":[9]})"},
                {"X-Forwarded-For", "100.64.0.3"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "an unknown peer",
       .src = "100.64.0.9",
       .want = {{"X-Forwarded-For", "100.64.0.9"}, {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "public ingress",
       .src = "100.64.0.2",
       .devivi = true,
       .caps = &accept_a,
       .want = {{"Veldrosin-Devivi-Request", "?1"},
                {"X-Forwarded-For", "100.64.0.2"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
      {.name = "a login that is not utf-8",
       .src = "100.64.0.4",
       .want = {{"Veldrosin-User-Login", ""},
                {"Veldrosin-User-Name", "Bad"},
                {"Veldrosin-User-Profile-Pic", ""},
                {"Veldrosin-Headers-Info", info},
                {"X-Forwarded-For", "100.64.0.4"},
                {"X-Forwarded-Host", "node.example.veldnet"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err;
    http::Header h = Outbound(c.src, c.devivi, c.tls, c.caps, &err);
    EXPECT_FALSE(err);
    std::map<std::string, std::string> got;
    for (const auto& [k, vs] : h) {
      std::string lower = platform::strings::Lower(k);
      if (lower.starts_with("veldrosin") || lower.starts_with("x-forwarded")) {
        ASSERT_EQ(vs.size(), 1u) << k;
        got[k] = vs[0];
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// A backend that echoes the request line and head.
class ServeProxyForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.mux.HandleFunc("/", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(r.method + " " + r.url.RequestURI() + "\nHost: " + r.host + "\n");
    });
    backend.Start();
    deps = peers.Deps();
    deps.logf = log.Logf();
    deps.system_dial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
  }

  // Serves target (path and query as the serve handler leaves them) through p.
  http::ResponseRecorder Serve(reverseProxy& p, const std::string& target) {
    auto in = http::ReadRequest("GET / HTTP/1.1\r\nHost: node.example.veldnet\r\n\r\n");
    EXPECT_TRUE(in.ok());
    auto u = http::ParseRequestURI(target.empty() ? "/" : target);
    EXPECT_TRUE(u.ok());
    in->url = *u;
    if (target.empty() || target.starts_with("?")) in->url.path.clear();
    serveHTTPContext sctx;
    sctx.SrcAddr = platform::net::MustParseAddrPort("100.64.0.9:41000");
    in->ctx = platform::WithValue(in->ctx, serveHTTPContextKey(), sctx);
    http::ResponseRecorder w;
    p.ServeHTTP(w, *in);
    return w;
  }

  LogCapture log;
  fakePeers peers;
  serveProxyDeps deps;
  vdtest::LiveServer backend;
};

TEST_F(ServeProxyForwardTest, TargetPathAndQueryJoinTheRequest) {
  const std::string port = std::to_string(backend.ln->Addr().IPPort().Port());
  struct Case {
    std::string backend_text{}, target{}, want_line{};
  };
  const std::vector<Case> cases = {
      {port, "/x/y", "GET /x/y"},
      {"127.0.0.1:" + port, "/x?b=2", "GET /x?b=2"},
      {"http://127.0.0.1:" + port + "/base", "/x", "GET /base/x"},
      {"http://127.0.0.1:" + port + "/base/", "/x", "GET /base/x"},
      {"http://127.0.0.1:" + port + "/base", "", "GET /base"},  // the mount point itself: no trailing slash
      {"http://127.0.0.1:" + port + "/base?a=1", "/x?b=2", "GET /base/x?a=1&b=2"},
      {"http://127.0.0.1:" + port + "?a=1", "/x", "GET /x?a=1"},
      {"http://127.0.0.1:" + port + "/base", "/x%2Fy", "GET /base/x%2Fy"},  // escapes kept as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend_text + " " + c.target);
    auto p = proxyHandlerForBackend(c.backend_text, deps);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    http::ResponseRecorder w = Serve(**p, c.target);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), c.want_line + "\nHost: node.example.veldnet\n");
  }
}

TEST_F(ServeProxyForwardTest, AClosedProxyAnswers503) {
  auto p = proxyHandlerForBackend(std::to_string(backend.ln->Addr().IPPort().Port()), deps);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(Serve(**p, "/x").Code(), 200);
  (*p)->close();
  http::ResponseRecorder w = Serve(**p, "/x");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), "proxy is closed\n");
  EXPECT_EQ(log.Count("received a request for a proxy that's being closed or has been closed"), 1);
}

TEST_F(ServeProxyForwardTest, BackendTextsThatBuildNoProxy) {
  vdtest::TempDir dir;
  deps.socket_path = dir.WriteFile("local-api.sock", "");
  struct Case {
    std::string text{}, want{};
  };
  const std::vector<Case> cases = {
      {"unix:", "empty unix socket path"},
      {"unix:" + deps.socket_path, "cannot proxy to veldrosind socket"},
      {"http://[::1", "invalid url http://[::1: "},
  };
  for (const Case& c : cases) {
    auto p = proxyHandlerForBackend(c.text, deps);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_TRUE(p.error().Message().starts_with(c.want)) << p.error().Message();
  }
  // The socket is refused at dial time as well, whatever the proxy was built for.
  auto conn = dialServeUnixSocket(platform::Background(), deps.socket_path, deps);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(platform::Is(conn.error(), errVeldrosindSocket));
  EXPECT_EQ(log.Count("serve: refusing to proxy to the veldrosind socket"), 1);
}

// gRPC over HTTP/2 reaches an "http://" backend over plaintext HTTP/2; the
// backend below speaks nothing else, so any other choice fails with 502.
TEST_F(ServeProxyForwardTest, GRPCGoesOverPlaintextHTTP2OnlyToAnHTTPBackend) {
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  platform::http2::Server h2;
  h2.handler = [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("HTTP/" + std::to_string(r.proto_major) + " " + r.header.Get("Content-Type"));
  };
  h2.error_log = [](const std::string&) {};
  std::vector<std::thread> conns;
  std::thread accept([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c.ok()) return;
      conns.emplace_back([&h2, conn = std::move(*c)]() mutable { h2.ServeConn(std::move(conn)); });
    }
  });
  const std::string port = std::to_string((*ln)->Addr().IPPort().Port());
  struct Case {
    std::string backend_text{};
    int proto_major = 0;
    std::string content_type{};
    int want_code = 0;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, 2, "application/grpc", 200},
      {"http://127.0.0.1:" + port, 2, "application/grpc+proto", 200},
      {"http://127.0.0.1:" + port, 2, "application/grpc;charset=utf-8", 200},
      {"http://127.0.0.1:" + port, 2, "application/grpcweb", 502},  // not gRPC
      {"http://127.0.0.1:" + port, 1, "application/grpc", 502},     // not an HTTP/2 request
      {port, 2, "application/grpc", 502},                           // a bare port does not qualify
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend_text + " HTTP/" + std::to_string(c.proto_major) + " " + c.content_type);
    auto p = proxyHandlerForBackend(c.backend_text, deps);
    ASSERT_TRUE(p.ok());
    auto in = http::ReadRequest("POST /svc.Echo/Say HTTP/1.1\r\nHost: node.example.veldnet\r\nContent-Type: " +
                                c.content_type + "\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(in.ok());
    in->proto_major = c.proto_major;
    in->ctx = platform::WithValue(in->ctx, serveHTTPContextKey(), serveHTTPContext{});
    http::ResponseRecorder w;
    (*p)->ServeHTTP(w, *in);
    EXPECT_EQ(w.Code(), c.want_code) << w.Body();
    if (c.want_code == 200) {
      EXPECT_EQ(w.Body(), "HTTP/2 " + c.content_type);
    }
    (*p)->close();
  }
  EXPECT_EQ(log.Count("received a proxy request for plaintext gRPC"), 3);
  (void)(*ln)->Close();
  accept.join();
  (void)h2.Close();
  for (std::thread& t : conns) t.join();
}

// The same against a server that speaks only HTTP/2 without TLS
// (nghttpd, a black box serving a directory): gRPC reaches it, HTTP/1.1
// to it fails.
TEST_F(ServeProxyForwardTest, GRPCReachesAPlaintextHTTP2Server) {
  const std::string nghttpd = vdtest::FindTool("nghttpd");
  if (nghttpd.empty()) GTEST_SKIP() << "nghttpd not installed";
  vdtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("svc.Echo").c_str(), 0755), 0);
  (void)dir.WriteFile("svc.Echo/Say", "served by the h2c server");
  vdtest::ToolServer server = vdtest::StartToolServer([&](int port) {
    return std::vector<std::string>{nghttpd, "--no-tls", "-d", dir.path(), "-a", "127.0.0.1", std::to_string(port)};
  });
  ASSERT_TRUE(server.tool) << "nghttpd did not come up";
  auto p = proxyHandlerForBackend("http://127.0.0.1:" + std::to_string(server.port), deps);
  ASSERT_TRUE(p.ok());
  struct Case {
    int proto_major = 0;
    int want_code = 0;
  };
  for (const Case& c : std::vector<Case>{{2, 200}, {1, 502}}) {
    SCOPED_TRACE("HTTP/" + std::to_string(c.proto_major));
    auto in = http::ReadRequest(
        "GET /svc.Echo/Say HTTP/1.1\r\nHost: node.example.veldnet\r\nContent-Type: application/grpc\r\n\r\n");
    ASSERT_TRUE(in.ok());
    in->proto_major = c.proto_major;
    in->ctx = platform::WithValue(in->ctx, serveHTTPContextKey(), serveHTTPContext{});
    http::ResponseRecorder w;
    (*p)->ServeHTTP(w, *in);
    EXPECT_EQ(w.Code(), c.want_code) << w.Body();
    if (c.want_code == 200) {
      EXPECT_EQ(w.Body(), "served by the h2c server");
    }
  }
  (*p)->close();
}

class ServeProxyCacheTest : public BackendTest {
 protected:
  void SetUp() override {
    registerServeHooks();
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.Name = "node.example.veldnet.";
    nm->SelfNode = json::NewView(std::move(self));
    b->currentNode()->SetNetMap(nm);
  }
  void Apply(std::string_view cfg) {
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(cfg, sc)) << cfg;
    ASSERT_FALSE(b->SetServeConfig(&sc, ""));
  }
  std::vector<std::string> Cached() { return peer->ServeProxies().Keys(); }
};

TEST_F(ServeProxyCacheTest, ProxiesLiveWhileAHandlerNamesThem) {
  Apply(R"({"Web":{"node.example.veldnet:443":{"Handlers":{"/":{"Proxy":"3000"},"/b/":{"Proxy":"unix:"}}}},
            "Services":{"svc:web":{"Web":{"web.example.veldnet:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}}}})");
  EXPECT_EQ(Cached(), (std::vector<std::string>{"3000", "http://127.0.0.1:3000"}));
  EXPECT_EQ(log.Count("serve: creating a new proxy handler for 3000"), 1);
  EXPECT_EQ(log.Count("[unexpected] could not create proxy for unix:: empty unix socket path"), 1);
  std::shared_ptr<serveProxy> held = peer->ServeProxies().Load("3000");
  ASSERT_TRUE(held);

  // Applying the same texts again makes nothing new.
  Apply(R"({"Web":{"node.example.veldnet:443":{"Handlers":{"/":{"Proxy":"3000"}}}},
            "Services":{"svc:web":{"Web":{"web.example.veldnet:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}}}})");
  EXPECT_EQ(log.Count("serve: creating a new proxy handler for 3000"), 1);
  EXPECT_EQ(peer->ServeProxies().Load("3000"), held);

  // Dropping the last handler for "3000" retires its proxy; a request that
  // still holds it gets 503.
  Apply(R"({"Web":{"node.example.veldnet:443":{"Handlers":{"/":{"Text":"hi"}}}},
            "Services":{"svc:web":{"Web":{"web.example.veldnet:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}}}})");
  EXPECT_EQ(Cached(), std::vector<std::string>{"http://127.0.0.1:3000"});
  EXPECT_EQ(log.Count("serve: closing idle connections to 3000"), 1);
  auto in = http::ReadRequest("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(in.ok());
  http::ResponseRecorder w;
  held->ServeHTTP(w, *in);
  EXPECT_EQ(w.Code(), 503);
}

}  // namespace
}  // namespace vd::ipnlocal
