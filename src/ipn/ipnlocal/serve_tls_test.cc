// Served HTTPS and TLS-terminating forwards over in-memory TCP pairs: the
// certificate each hello gets, the protocol agreed, the serve context a
// request carries, and the backend choosing the handler for a port.
#include "ipn/ipnlocal/serve_tls.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/http/request.h"
#include "platform/http2/http2.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/stream.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/serve_fixture.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ipnlocal {
namespace {

namespace tls = platform::tls;
namespace http = platform::http;
using platform::net::MustParseAddrPort;
using vdtest::Bytes;
using vdtest::ReadUntil;

constexpr std::string_view kName = "node.example.veldnet";

std::string readAll(platform::net::Conn& c) { return ReadUntil(c, ""); }

// A certificate store of one name, a challenge certificate for the names in
// challenges, and the web configurations in webs ("name:port"). Records
// which names were asked for.
struct fakeCerts {
  vdtest::TestCA ca;
  vdtest::Issued leaf = ca.Issue({std::string(kName)});
  vdtest::Issued challenge = vdtest::TestCA::SelfSigned({std::string(kName)});
  std::set<std::string> challenges;
  std::set<std::string> webs{std::string(kName) + ":443"};
  platform::Mutex mu;
  std::vector<std::string> asked GUARDED_BY(mu);
  LogCapture log;

  serveTLSDeps Deps() {
    serveTLSDeps d;
    d.logf = log.Logf();
    d.parsed = std::make_shared<serveCertCache>();
    d.get_cert = [this](const platform::Context&, const std::string& name,
                        platform::Duration) -> platform::Result<TLSCertKeyPair> {
      {
        platform::MutexLock lock(mu);
        asked.push_back(name);
      }
      if (name != kName) return platform::NewError("no certificate for " + name);
      return TLSCertKeyPair{.CertPEM = leaf.cert_pem, .KeyPEM = leaf.key_pem, .Cached = true};
    };
    d.challenge_cert = [this](const tls::ClientHelloInfo& hello) -> std::optional<tls::Certificate> {
      bool offered = std::find(hello.supported_protos.begin(), hello.supported_protos.end(), "acme-tls/1") !=
                     hello.supported_protos.end();
      if (!offered || !challenges.contains(hello.server_name)) return std::nullopt;
      return challenge.cert;
    };
    d.has_web = [this](const std::string& name, const veldcfg::ServiceName&, uint16_t port) {
      return webs.contains(name + ":" + std::to_string(port));
    };
    return d;
  }
  std::vector<std::string> Asked() {
    platform::MutexLock lock(mu);
    return asked;
  }
};

// Serves one connection with handler h on port 443, over TLS, the way the
// backend does, and tracks the servers.
struct httpsPort {
  explicit httpsPort(fakeCerts& certs, bool with_tls = true, size_t max = serveConnServers::kDefaultMax,
                     platform::Duration handshake_timeout = serveHTTPConnDeps().handshake_timeout)
      : servers(std::make_shared<serveConnServers>(max)) {
    serveHTTPConnDeps deps;
    deps.handshake_timeout = handshake_timeout;
    deps.logf = certs.log.Logf();
    deps.handler = [](http::ResponseWriter& w, http::Request& r) {
      const serveHTTPContext* sctx = serveHTTPContextOf(r);
      std::string text = sctx ? (std::string(sctx->TLS ? "tls " : "plain ") + sctx->TLSServerName + " " +
                                 std::to_string(sctx->DestPort) + " " + sctx->SrcAddr.String())
                              : "none";
      (void)w.Write(text + " " + r.proto);
    };
    if (with_tls) deps.tls = serveHTTPSConfig(443, veldcfg::ServiceName(), certs.Deps());
    deps.spawn = [this](platform::Task f) {
      platform::MutexLock lock(mu);
      tasks.emplace_back(std::move(f));
    };
    deps.servers = servers;
    serveHTTPContext sctx;
    sctx.SrcAddr = MustParseAddrPort("100.64.1.2:4000");
    sctx.DestPort = 443;
    handler = serveHTTPConnHandler(sctx, std::move(deps));
  }
  ~httpsPort() {
    servers->CloseAll();
    platform::MutexLock lock(mu);
    for (std::thread& t : tasks) t.join();
  }
  // A client connection to a freshly served one.
  std::unique_ptr<platform::net::Conn> Dial() {
    auto [client, served] = vdtest::TCPPair();
    EXPECT_FALSE(handler(std::move(served)));  // returns at once; the server runs on its task
    return std::move(client);
  }

  std::shared_ptr<serveConnServers> servers;
  serveConnHandler handler;
  platform::Mutex mu;
  std::vector<std::thread> tasks GUARDED_BY(mu);
};

std::unique_ptr<tls::Conn> tlsClient(std::unique_ptr<platform::net::Conn> c, std::string sni,
                                     std::vector<std::string> protos) {
  tls::Config cfg;
  cfg.server_name = std::move(sni);
  cfg.next_protos = std::move(protos);
  // The tests compare the certificate presented with the one they expect.
  cfg.insecure_skip_verify = true;
  return tls::Client(std::move(c), cfg);
}

TEST(ServeTLSTest, HandshakesByNameAndProtocol) {
  struct Case {
    std::string name{};
    std::string sni{};
    std::vector<std::string> protos{};
    bool challenge = false;  // a tls-alpn-01 challenge is pending for kName
    std::string want_err{};  // in the node's log; empty: the handshake succeeds
    std::string want_proto{};
    bool want_challenge_cert = false;
  };
  const std::vector<Case> cases = {
      {.name = "no SNI", .sni = "", .protos = {"http/1.1"}, .want_err = "no SNI ServerName"},
      {.name = "unconfigured name",
       .sni = "other.example.veldnet",
       .protos = {"http/1.1"},
       .want_err = "no webserver configured for name/port"},
      {.name = "h2 first", .sni = std::string(kName), .protos = {"h2", "http/1.1"}, .want_proto = "h2"},
      {.name = "http/1.1 only", .sni = std::string(kName), .protos = {"http/1.1"}, .want_proto = "http/1.1"},
      {.name = "mixed case", .sni = "Node.EXAMPLE.veldnet", .protos = {"h2"}, .want_proto = "h2"},
      {.name = "no ALPN", .sni = std::string(kName), .protos = {}, .want_proto = ""},
      {.name = "challenge pending",
       .sni = std::string(kName),
       .protos = {"acme-tls/1"},
       .challenge = true,
       .want_proto = "acme-tls/1",
       .want_challenge_cert = true},
      {.name = "challenge offered, none pending",
       .sni = std::string(kName),
       .protos = {"acme-tls/1", "http/1.1"},
       .want_proto = "http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCerts certs;
    if (c.challenge) certs.challenges.insert(std::string(kName));
    httpsPort port(certs);
    auto tc = tlsClient(port.Dial(), c.sni, c.protos);
    platform::Error err = tc->Handshake();
    if (!c.want_err.empty()) {
      EXPECT_TRUE(err);
      EXPECT_TRUE(vdtest::WaitUntil([&] { return certs.log.Has(c.want_err); })) << c.want_err;
      EXPECT_TRUE(certs.log.Has("http: TLS handshake error from 100.64.1.2:4000"));
      EXPECT_TRUE(certs.Asked().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const tls::ConnectionState st = tc->ConnectionState();
    EXPECT_EQ(st.negotiated_protocol, c.want_proto);
    ASSERT_FALSE(st.peer_certificates.empty());
    EXPECT_EQ(st.peer_certificates.front(),
              c.want_challenge_cert ? certs.challenge.leaf_der : certs.leaf.leaf_der);
    if (c.want_challenge_cert) {
      EXPECT_TRUE(certs.log.Has("serve: accepting ACME tls-alpn-01 challenge for \"node.example.veldnet\""));
      EXPECT_TRUE(certs.Asked().empty());
    } else {
      EXPECT_EQ(certs.Asked(), std::vector<std::string>{std::string(kName)});
    }
  }
}

// A renewed certificate is parsed again; an unchanged one is the parse
// already made; a bad key fails the handshake's certificate.
TEST(ServeTLSTest, ParsedCertificatesFollowTheStore) {
  vdtest::TestCA ca;
  const vdtest::Issued first = ca.Issue({std::string(kName)});
  const vdtest::Issued renewed = ca.Issue({std::string(kName)});
  serveCertCache cache;
  auto parse = [&](const vdtest::Issued& i, std::string key = "") {
    return cache.Parse(std::string(kName), {.CertPEM = i.cert_pem, .KeyPEM = key.empty() ? i.key_pem : key});
  };
  auto a = parse(first);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto again = parse(first);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(a->impl(), again->impl());  // no second parse
  auto b = parse(renewed);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Chain().front(), renewed.leaf_der);
  EXPECT_FALSE(parse(renewed, "not a key").ok());
  auto still = parse(renewed);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->impl(), b->impl());  // the failure did not replace it
}

// A request over each protocol carries the connection's serve context with
// the handshake's server name.
TEST(ServeTLSTest, RequestsCarryTheServeContext) {
  fakeCerts certs;
  httpsPort port(certs);
  {
    auto tc = tlsClient(port.Dial(), "Node.Example.Veldnet", {"http/1.1"});
    ASSERT_FALSE(tc->Write(Bytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).err);
    std::string got = readAll(*tc);
    EXPECT_TRUE(got.ends_with("tls Node.Example.Veldnet 443 100.64.1.2:4000 HTTP/1.1")) << got;
  }
  {
    auto tc = tlsClient(port.Dial(), std::string(kName), {"h2", "http/1.1"});
    ASSERT_FALSE(tc->Handshake());
    auto cc = platform::http2::ClientConn::New(std::move(tc));
    ASSERT_TRUE(cc.ok()) << cc.error().Message();
    auto req = http::NewRequest("GET", "https://node.example.veldnet/");
    ASSERT_TRUE(req.ok());
    auto resp = (*cc)->RoundTrip(platform::Background(), *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = http::ReadAll(*resp->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "tls node.example.veldnet 443 100.64.1.2:4000 HTTP/2.0");
    (void)(*cc)->Close();
  }
  fakeCerts plain_certs;
  httpsPort plain(plain_certs, false);
  auto c = plain.Dial();
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).err);
  std::string got = readAll(*c);
  EXPECT_TRUE(got.ends_with("plain  443 100.64.1.2:4000 HTTP/1.1")) << got;
}

// Closing the servers ends a kept-alive connection and refuses later ones.
TEST(ServeTLSTest, CloseAllEndsServedConnections) {
  fakeCerts certs;
  httpsPort port(certs, false);
  auto c = port.Dial();
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  // The whole answer; the connection stays open.
  ASSERT_TRUE(ReadUntil(*c, "4000 HTTP/1.1").ends_with("plain  443 100.64.1.2:4000 HTTP/1.1"));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return port.servers->Count() == 1; }));
  port.servers->CloseAll();
  EXPECT_EQ(readAll(*c), "");
  EXPECT_EQ(port.servers->Count(), 0u);
  auto later = port.Dial();
  EXPECT_EQ(readAll(*later), "");
}

// Served connections are bounded: a client that never sends its hello
// gives its place up at the handshake's bound, and past the limit a new
// connection is closed at once, which is logged once. (The bound is short,
// but the handshake that ends the test must fit within it on a slow,
// sanitized build too.)
TEST(ServeTLSTest, HandshakesAreBoundedInTimeAndNumber) {
  fakeCerts certs;
  httpsPort port(certs, true, 2, 3 * platform::Second);
  auto silent1 = port.Dial();
  auto silent2 = port.Dial();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return port.servers->Count() == 2; }));
  auto refused = port.Dial();
  EXPECT_EQ(readAll(*refused), "");
  EXPECT_EQ(certs.log.Count("serve: 2 connections open, the limit: refusing new ones"), 1);
  for (auto* c : {&silent1, &silent2}) {
    ASSERT_FALSE((*c)->SetReadDeadline(platform::Time::Now().Add(60 * platform::Second)));
    uint8_t buf[16];
    platform::io::IoResult r = (*c)->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err.Timeout()) << "the handshake was not bounded";
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] { return port.servers->Count() == 0; }));
  auto tc = tlsClient(port.Dial(), std::string(kName), {"http/1.1"});
  EXPECT_FALSE(tc->Handshake());
  (void)tc->Close();
}

// A forward that terminates TLS: the target sees the plain bytes; a pending
// challenge gets its certificate and protocol on the forward too.
TEST(ServeTLSTest, TerminatingForward) {
  for (bool challenge : {false, true}) {
    SCOPED_TRACE(challenge ? "challenge" : "forward");
    fakeCerts certs;
    if (challenge) certs.challenges.insert(std::string(kName));
    auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    std::string target_got;
    std::thread target([&] {
      auto c = (*ln)->Accept();
      if (!c.ok()) return;
      target_got = ReadUntil(**c, "hello target");
      (void)(*c)->Close();  // the forward sees the end and closes the client
    });
    ipn::TCPPortHandler h;
    h.TCPForward = "127.0.0.1:" + std::to_string((*ln)->Addr().IPPort().Port());
    h.TerminateTLS = std::string(kName);
    serveTCPForwardDeps deps;
    deps.dial.logf = certs.log.Logf();
    deps.dial.system_dial = [](const platform::Context& ctx, const std::string& network, const std::string& addr)
        -> platform::Result<std::unique_ptr<platform::net::Conn>> { return platform::net::Dial(ctx, network, addr); };
    deps.terminate_tls = serveTerminateTLSConfig(h.TerminateTLS, certs.Deps());
    serveHTTPContext sctx;
    serveConnHandler fwd = serveTCPForwardHandler(h, 8443, MustParseAddrPort("100.64.1.2:4000"), sctx, deps);
    auto [client, served] = vdtest::TCPPair();
    std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(fwd(std::move(conn))); });
    // The client's name is not examined: any name gets the configured one's.
    auto tc = tlsClient(std::move(client), challenge ? std::string(kName) : "whatever",
                        challenge ? std::vector<std::string>{"acme-tls/1"} : std::vector<std::string>{});
    ASSERT_FALSE(tc->Handshake());
    const tls::ConnectionState st = tc->ConnectionState();
    EXPECT_EQ(st.negotiated_protocol, challenge ? "acme-tls/1" : "");
    ASSERT_FALSE(st.peer_certificates.empty());
    EXPECT_EQ(st.peer_certificates.front(), challenge ? certs.challenge.leaf_der : certs.leaf.leaf_der);
    ASSERT_FALSE(tc->Write(Bytes("hello target")).err);
    EXPECT_EQ(readAll(*tc), "");
    run.join();
    target.join();
    (void)(*ln)->Close();
    EXPECT_EQ(target_got, "hello target");
  }
}

}  // namespace
}  // namespace vd::ipnlocal

namespace vd::ipnlocal {
namespace {

// The backend's handler for a served port of its own address.
class ServeConnBackendTest : public ServeBackendTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeNamedNode({*platform::net::ParsePrefix("100.64.0.5/32")}));
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(R"({"TCP":{"80":{"HTTP":true},"443":{"HTTPS":true,"HTTP":true}},
      "Web":{"node.example.veldnet:80":{"Handlers":{"/":{"Text":"plain text"}}},
             "node.example.veldnet:443":{"Handlers":{"/":{"Text":"tls text"}}}}})",
                                 sc));
    peer->SetServeConfig(std::move(sc));
  }
  std::unique_ptr<platform::net::Conn> Dial(uint16_t port) {
    LocalBackend::ConnHandler h =
        b->TCPHandlerForDst(MustParseAddrPort("100.64.1.2:4000"), MustParseAddrPort("100.64.0.5:" + std::to_string(port)))
            .first;
    EXPECT_TRUE(h);
    if (!h) return nullptr;
    auto [client, served] = vdtest::TCPPair();
    EXPECT_FALSE(h(std::move(served)));
    return std::move(client);
  }
};

TEST_F(ServeConnBackendTest, HTTPServesPlainAndHTTPSWinsOverHTTP) {
  auto c = Dial(80);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: 100.64.0.5\r\nConnection: close\r\n\r\n")).err);
  std::string got = readAll(*c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;  // an IP literal's host gains the suffix: no configuration
  c = Dial(80);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")).err);
  got = readAll(*c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("plain text")) << got;

  // HTTPS and HTTP on one port: TLS is spoken, and without the certificate
  // feature the handshake fails with its error.
  auto tc = Dial(443);
  ASSERT_TRUE(tc);
  ASSERT_FALSE(tc->Write(Bytes("GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")).err);
  EXPECT_FALSE(readAll(*tc).starts_with("HTTP/1.1"));
  auto sc = tlsClient(Dial(443), std::string(kName), {"h2"});
  EXPECT_TRUE(sc->Handshake());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return log.Has("cert support not compiled in this build"); }));
}

TEST_F(ServeConnBackendTest, ShutdownClosesServedConnections) {
  auto c = Dial(80);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: node\r\n\r\n")).err);
  EXPECT_TRUE(ReadUntil(*c, "plain text").ends_with("plain text"));
  b->Shutdown();
  EXPECT_EQ(readAll(*c), "");
}

}  // namespace
}  // namespace vd::ipnlocal

namespace vd::ipnlocal {
namespace {

// The served HTTPS port on a loopback listener, every accepted connection
// handed to the port's handler, for real clients.
struct listenedPort {
  explicit listenedPort(fakeCerts& certs) : port(certs) {
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) platform::Fatal(l.error().Message());
    ln = std::move(*l);
    accepter = std::thread([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        (void)port.handler(std::move(*c));
      }
    });
  }
  ~listenedPort() {
    (void)ln->Close();
    accepter.join();
  }
  std::string Port() const { return std::to_string(ln->Addr().IPPort().Port()); }

  httpsPort port;
  std::unique_ptr<platform::net::Listener> ln;
  std::thread accepter;
};

TEST(ServeTLSToolsTest, CurlGetsTheTextOverH2AndHTTP1) {
  const std::string curl = vdtest::FindTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl not installed";
  fakeCerts certs;
  listenedPort served(certs);
  vdtest::TempDir dir;
  const std::string ca = dir.WriteFile("ca.pem", certs.ca.CertPEM());
  const std::string url = "https://" + std::string(kName) + ":" + served.Port() + "/";
  for (const auto& [flag, proto] : std::vector<std::pair<std::string, std::string>>{{"--http2", "HTTP/2.0"},
                                                                                    {"--http1.1", "HTTP/1.1"}}) {
    SCOPED_TRACE(flag);
    vdtest::ToolResult r = vdtest::RunTool(
        {curl, "-sS", flag, "--cacert", ca, "--resolve", std::string(kName) + ":" + served.Port() + ":127.0.0.1", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "tls node.example.veldnet 443 100.64.1.2:4000 " + proto);
  }
}

TEST(ServeTLSToolsTest, OpenSSLClientCases) {
  const std::string openssl = vdtest::FindTool("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl not installed";
  struct Case {
    std::string name{};
    std::vector<std::string> args{};
    bool challenge = false;
    std::string want_log{};  // set: the handshake fails with this in the node's log
    std::string want_out{};  // set: the handshake succeeds and s_client prints this
  };
  const std::vector<Case> cases = {
      {.name = "no name", .args = {"-noservername"}, .want_log = "no SNI ServerName"},
      {.name = "unconfigured name",
       .args = {"-servername", "other.example.veldnet"},
       .want_log = "no webserver configured for name/port"},
      {.name = "mixed case", .args = {"-servername", "Node.Example.VELDNET"}, .want_out = "CN = node.example.veldnet"},
      {.name = "tls-alpn-01",
       .args = {"-servername", std::string(kName), "-alpn", "acme-tls/1"},
       .challenge = true,
       .want_out = "ALPN protocol: acme-tls/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCerts certs;
    if (c.challenge) certs.challenges.insert(std::string(kName));
    listenedPort served(certs);
    std::vector<std::string> argv = {openssl, "s_client", "-connect", "127.0.0.1:" + served.Port()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vdtest::ToolResult r = vdtest::RunTool(argv);
    if (!c.want_log.empty()) {
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_TRUE(vdtest::WaitUntil([&] { return certs.log.Has(c.want_log); })) << c.want_log;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.want_out), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vd::ipnlocal
