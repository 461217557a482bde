// Forwarded serve ports over loopback: the PROXY header the target sees
// first, the mapping a loopback target is known by while the forward lives,
// and the failures.
#include "ipn/ipnlocal/serve_tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "platform/proxyproto/proxyproto.h"
#include "proxymap/proxymap.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/stream.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddrPort;
using vdtest::Bytes;
using vdtest::ReadUntil;

// A target that answers "pong" once it has "ping", then keeps what it
// reads until the end.
struct pingTarget {
  std::unique_ptr<platform::net::Listener> ln;
  std::thread t;
  // Written by the thread without a lock, so a test may read it only after joining t.
  std::string got;
  std::string peer;  // the forward's local address, as the target sees it
  pingTarget() {
    // Port 0 lets the system pick a free port, which HostPort and Port then read back from the
    // listener.
    auto l = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) platform::Fatal(l.error().Message());
    ln = std::move(*l);
    // Serves a single connection. Should nobody connect, closing the listener makes Accept fail
    // and the thread ends.
    t = std::thread([this] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      peer = (*c)->RemoteAddr().String();
      // ReadUntil returns the marker along with what came before it, so a PROXY header sent ahead
      // of "ping" ends up in got.
      got = ReadUntil(**c, "ping");
      (void)(*c)->Write(Bytes("pong"));
      // Returns once the forward ends its side, so a join of this thread waits for the connection
      // to finish.
      got += ReadUntil(**c, "");
      (void)(*c)->Close();
    });
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ln->Addr().IPPort().Port()); }
  uint16_t Port() const { return ln->Addr().IPPort().Port(); }
  ~pingTarget() {
    (void)ln->Close();
    // A test may have joined already to read got, and a second join would throw; a thread still
    // joinable at destruction would terminate the program.
    if (t.joinable()) t.join();
  }
};

// Gives each test a forward that really dials, with a log and a mapper to inspect. Both outlive
// the handlers, which are locals of the test body, and both are shared by the cases of a loop
// inside one test.
class ServeTCPForwardTest : public ::testing::Test {
 protected:
  serveTCPForwardDeps Deps() {
    serveTCPForwardDeps d;
    d.dial.logf = log.Logf();
    d.dial.system_dial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    d.self_addresses = {*platform::net::ParsePrefix("fd7a::5/128"), *platform::net::ParsePrefix("100.64.0.0/10"),
                        *platform::net::ParsePrefix("100.64.0.5/32")};
    d.mapper = &mapper;
    return d;
  }

  LogCapture log;
  proxymap::Mapper mapper;
};

// Runs one forward per PROXY version and compares every byte the target read with the expected
// header plus "ping".
TEST_F(ServeTCPForwardTest, ProxyHeaderComesFirst) {
  struct Case {
    int version = 0;
    bool want_header = false;
    bool want_format_log = false;
  };
  // Version 0 asks for no header. Version 3 cannot be formatted: that is logged, yet the
  // connection is still forwarded, without a header. It has to stay last, because the log is not
  // reset between cases and a later case would count its line again.
  for (const Case& c : std::vector<Case>{{0, false, false}, {1, true, false}, {2, true, false}, {3, false, true}}) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    pingTarget target;
    ipn::TCPPortHandler h;
    h.TCPForward = target.HostPort();
    h.ProxyProtocol = c.version;
    const auto src = MustParseAddrPort("100.64.1.2:4000");
    serveHTTPContext sctx;
    sctx.SrcAddr = src;
    sctx.DestPort = 443;
    serveConnHandler handler = serveTCPForwardHandler(h, 443, src, sctx, Deps());

    auto [client, served] = vdtest::TCPPair();
    // The handler returns when the forward is over, so it needs a thread of its own while the test
    // plays the client.
    std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(handler(std::move(conn))); });
    ASSERT_FALSE(client->Write(Bytes("ping")).err);
    // The reply proves that the forward is up in both directions, so the mapping can be checked
    // next without waiting.
    EXPECT_EQ(ReadUntil(*client, "pong"), "pong");
    // While the forward lives the target's view of it names the client.
    EXPECT_NE(mapper.String().find("=>100.64.1.2"), std::string::npos) << mapper.String();
    // Ending the client's sending side lets the target read to its end and close, which in turn
    // ends the forward.
    ASSERT_FALSE(client->CloseWrite());
    EXPECT_EQ(ReadUntil(*client, ""), "");  // the forward closed the client
    run.join();
    // The mapping has to be gone by the time the handler returns; a leftover would give a later
    // connection from the same local port the wrong client.
    EXPECT_EQ(mapper.String(), "no mappings");

    std::string want = "ping";
    if (c.want_header) {
      auto hdr = platform::proxyproto::FormatTCP(
          c.version, src, MustParseAddrPort("100.64.0.5:" + std::to_string(target.Port())));
      ASSERT_TRUE(hdr.ok());
      want = *hdr + want;
    }
    (void)target.ln->Close();
    // Joined before got is read, as the thread may still be appending to it.
    target.t.join();
    EXPECT_EQ(target.got, want);
    EXPECT_EQ(log.Count("localbackend: failed to format proxy protocol header for port 443 (from 100.64.1.2:4000)"),
              c.want_format_log ? 1 : 0);
  }
}

TEST_F(ServeTCPForwardTest, ARefusingTargetLogsOnceAndClosesTheClient) {
  const vdtest::RefusingTCPPort refusing;
  const std::string gone = refusing.Addr();
  ipn::TCPPortHandler h;
  h.TCPForward = gone;
  const auto src = MustParseAddrPort("100.64.1.2:4000");
  serveConnHandler handler = serveTCPForwardHandler(h, 8443, src, serveHTTPContext{}, Deps());
  auto [client, served] = vdtest::TCPPair();
  // Runs on the test's own thread, since a failed dial returns without waiting for the client. The
  // failure goes to the log; the handler itself reports no error.
  EXPECT_FALSE(handler(std::move(served)));
  EXPECT_EQ(ReadUntil(*client, ""), "");
  // The text stops after the colon because the rest is the dial error, whose wording depends on
  // the system.
  EXPECT_EQ(log.Count("localbackend: failed to TCP proxy port 8443 (from 100.64.1.2:4000) to " + gone + ": "), 1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// Forwards are bounded in number, however quiet each is: past the limit a
// client is closed at once (logged once), and shut-down ends the forwards
// under way.
TEST_F(ServeTCPForwardTest, ForwardsAreBoundedInNumberAndEndedByShutDown) {
  pingTarget target;
  ipn::TCPPortHandler h;
  h.TCPForward = target.HostPort();
  const auto src = MustParseAddrPort("100.64.1.2:4000");
  serveTCPForwardDeps deps = Deps();
  deps.forwards = std::make_shared<serveConnServers>(1);
  // Keeps a second reference, since deps is moved into the handler and the test still has to call
  // CloseAll and Count on the same object.
  std::shared_ptr<serveConnServers> forwards = deps.forwards;
  serveConnHandler handler = serveTCPForwardHandler(h, 443, src, serveHTTPContext{}, std::move(deps));

  auto [client, served] = vdtest::TCPPair();
  // Its result is the copy's, which the shut-down's close broke.
  std::thread run([&, conn = std::move(served)]() mutable { (void)handler(std::move(conn)); });
  ASSERT_FALSE(client->Write(Bytes("ping")).err);
  // Waiting for the reply makes sure that the first forward holds the single place before the late
  // clients try for it.
  EXPECT_EQ(ReadUntil(*client, "pong"), "pong");
  // Two refusals, so that the count of one below shows that the message is not repeated for each
  // client.
  for (int i = 0; i < 2; ++i) {
    auto [late, late_served] = vdtest::TCPPair();
    EXPECT_FALSE(handler(std::move(late_served)));  // returns at once
    EXPECT_EQ(ReadUntil(*late, ""), "");
  }
  EXPECT_EQ(log.Count("serve: 1 connections open, the limit: refusing new ones"), 1);

  // The client has not closed its side and the target is still reading, so it is this call that
  // ends the forward.
  forwards->CloseAll();
  EXPECT_EQ(ReadUntil(*client, ""), "");  // the forward closed the client
  run.join();
  // The ended forward gave its place back; otherwise the limit would stay used up.
  EXPECT_EQ(forwards->Count(), 0u);
  EXPECT_EQ(mapper.String(), "no mappings");
}

TEST_F(ServeTCPForwardTest, PublicIngressIsNeverMapped) {
  pingTarget target;
  ipn::TCPPortHandler h;
  h.TCPForward = target.HostPort();
  const auto src = MustParseAddrPort("203.0.113.9:5000");
  serveHTTPContext sctx;
  // This flag marks the connection as public ingress, the one setting here that should keep the
  // mapper out of it.
  sctx.Devivi = true;
  serveConnHandler handler = serveTCPForwardHandler(h, 443, src, sctx, Deps());
  auto [client, served] = vdtest::TCPPair();
  std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(handler(std::move(conn))); });
  ASSERT_FALSE(client->Write(Bytes("ping")).err);
  EXPECT_EQ(ReadUntil(*client, "pong"), "pong");
  // Checked after the reply and before the close, the same moment at which ProxyHeaderComesFirst
  // does find a mapping. A check after the end would pass for any forward.
  EXPECT_EQ(mapper.String(), "no mappings");
  ASSERT_FALSE(client->CloseWrite());
  run.join();
}

// Calls the forwarding function directly with a unix socket target. A PROXY header needs a target
// port, which such an address lacks, so the call returns an error instead of copying.
TEST_F(ServeTCPForwardTest, ProxyHeaderNeedsATCPTarget) {
  auto [client, served] = vdtest::TCPPair();
  auto [target, far] = vdtest::SocketPair();
  platform::Error err = forwardTCPWithProxyProtocol(*served, *target, 2, 443, "unix:/run/app.sock",
                                                    MustParseAddrPort("100.64.1.2:4000"), {}, log.Logf());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "PROXY protocol is not supported with non-TCP backend unix:/run/app.sock");
}

// The backend hands a forwarded port of its own address to the forward.
class ServeTCPHandlerTest : public BackendTest {
 protected:
  // The profile is put in the store before Make so that the backend starts logged in. The net map
  // comes last, because it is set on the node that the backend holds.
  void SetUp() override {
    registerServeHooks();
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.Name = "node.example.veldnet.";
    self.Addresses.push_back(*platform::net::ParsePrefix("100.64.0.5/32"));
    nm->SelfNode = json::NewView(std::move(self));
    b->currentNode()->SetNetMap(nm);
  }
};

TEST_F(ServeTCPHandlerTest, OnlyAServedPortGetsAHandler) {
  pingTarget target;
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(R"({"TCP":{"22000":{"TCPForward":")" + target.HostPort() +
                                   R"(","ProxyProtocol":1},"443":{"HTTPS":true},"8443":{"TCPForward":"127.0.0.1:1","TerminateTLS":"n"}}})",
                               sc));
  peer->SetServeConfig(std::move(sc));
  const auto src = MustParseAddrPort("100.64.1.2:4000");
  struct Case {
    std::string dst{};
    bool want = false;
  };
  for (const Case& c : std::vector<Case>{{"100.64.0.5:22000", true},
                                         {"100.64.0.5:443", true},
                                         {"100.64.0.5:8443", true},  // a forward terminating TLS
                                         {"100.64.0.5:9999", false},
                                         {"100.64.0.6:22000", false}}) {  // not the node's address
    auto [h, opts] = b->TCPHandlerForDst(src, MustParseAddrPort(c.dst));
    EXPECT_EQ(static_cast<bool>(h), c.want) << c.dst;
  }
  LocalBackend::ConnHandler h = b->TCPHandlerForDst(src, MustParseAddrPort("100.64.0.5:22000")).first;
  ASSERT_TRUE(h);
  auto [client, served] = vdtest::TCPPair();
  std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(h(std::move(conn))); });
  ASSERT_FALSE(client->Write(Bytes("ping")).err);
  EXPECT_EQ(ReadUntil(*client, "pong"), "pong");
  ASSERT_FALSE(client->CloseWrite());
  run.join();
  (void)target.ln->Close();
  target.t.join();
  // The header carries the address from the net map and the target's port; the served port 22000
  // does not appear in it.
  EXPECT_EQ(target.got, "PROXY TCP4 100.64.1.2 100.64.0.5 4000 " + std::to_string(target.Port()) + "\r\nping");
}

}  // namespace
}  // namespace vd::ipnlocal

namespace vd::ipnlocal {
namespace {

// A PROXY-aware server (haproxy with accept-proxy, a black box) answers
// with the client and destination that the forward's header named, for
// both versions, and an IPv6 client.
TEST_F(ServeTCPForwardTest, ProxyAwareServerReadsTheHeader) {
  const std::string haproxy = vdtest::FindTool("haproxy");
  if (haproxy.empty()) GTEST_SKIP() << "haproxy not installed";
  vdtest::TempDir dir;
  // The helper supplies the port, and the callback writes it into the configuration and returns
  // the command to run.
  vdtest::ToolServer server = vdtest::StartToolServer([&](int port) {
    const std::string cfg = dir.WriteFile("haproxy.cfg", R"(defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend fe
  bind 127.0.0.1:)" + std::to_string(port) + R"( accept-proxy
  http-request return status 200 content-type text/plain lf-string "%[src] %[src_port] %[dst] %[dst_port]"
)");
    // The -db option keeps haproxy in the foreground, so the process started here is the server
    // itself and can be ended with it.
    return std::vector<std::string>{haproxy, "-db", "-f", cfg};
  });
  ASSERT_TRUE(server.tool) << "haproxy did not come up";
  const std::string port = std::to_string(server.port);
  struct Case {
    int version = 0;
    std::string src{};
    std::string want{};
  };
  for (const Case& c : std::vector<Case>{{1, "100.64.1.2:4000", "100.64.1.2 4000 100.64.0.5 " + port},
                                         {2, "100.64.1.2:4000", "100.64.1.2 4000 100.64.0.5 " + port},
                                         {2, "[fd7a::9]:4001", "fd7a::9 4001 fd7a::5 " + port},
                                         {1, "[::ffff:100.64.1.3]:4002", "100.64.1.3 4002 100.64.0.5 " + port}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " from " + c.src);
    ipn::TCPPortHandler h;
    h.TCPForward = "127.0.0.1:" + port;
    h.ProxyProtocol = c.version;
    const auto src = MustParseAddrPort(c.src);
    serveHTTPContext sctx;
    sctx.SrcAddr = src;
    serveConnHandler handler = serveTCPForwardHandler(h, 80, src, sctx, Deps());
    auto [client, served] = vdtest::TCPPair();
    std::thread run([&, conn = std::move(served)]() mutable { EXPECT_FALSE(handler(std::move(conn))); });
    // With HTTP/1.0 and no keep-alive the server closes after its answer, so the read to the end
    // finishes without the client closing first.
    ASSERT_FALSE(client->Write(Bytes("GET / HTTP/1.0\r\nHost: x\r\n\r\n")).err);
    std::string got = ReadUntil(*client, "");
    run.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.0 200") || got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with(c.want)) << got;
  }
}

}  // namespace
}  // namespace vd::ipnlocal
