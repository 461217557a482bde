// The relay fixture on its own, driven by plain DERP clients over TCP and
// TLS: what later tests rely on it for.
#include "vdtest/testderp/server.h"

#include <gtest/gtest.h>

#include "derp/client.h"
#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
#include "vdtest/wait/wait_until.h"

namespace vd::testderp {
namespace {

namespace bufio = platform::bufio;
namespace net = platform::net;
namespace tls = platform::tls;

// One simulated client. Each Node generates its own key, and since the relay addresses clients by
// public key, two Nodes in a test are two distinct peers.
struct Node {
  key::NodePrivate priv = key::NewNode();
  std::unique_ptr<derp::Client> client;
  std::string response_head;  // the upgrade's answer, empty for fast start
};

// Upgrades a connection to the relay and runs the DERP handshake.
Node Connect(Server& relay, bool use_tls, bool fast = false, std::vector<derp::ClientOpt> opts = {}) {
  // Failures are recorded with EXPECT rather than ASSERT because ASSERT returns void and this
  // function returns a Node. A caller detects a failed connection by its null client.
  Node n;
  const int port = use_tls ? relay.HTTPSPort() : relay.HTTPPort();
  Result<std::unique_ptr<net::Conn>> tcp =
      net::Dial(platform::Background(), "tcp", net::JoinHostPort(relay.Host(), std::to_string(port)));
  EXPECT_TRUE(tcp.ok()) << tcp.error().Message();
  if (!tcp) return n;
  std::shared_ptr<net::Conn> conn;
  if (use_tls) {
    tls::Config cfg;
    cfg.server_name = "localhost";
    cfg.root_cas = relay.RootCAs();
    std::unique_ptr<tls::Conn> t = tls::Client(std::move(*tcp), cfg);
    EXPECT_FALSE(t->Handshake());
    conn = std::move(t);
  } else {
    conn = std::move(*tcp);
  }
  // The reader and writer go on to NewClient together with the connection, so bytes already
  // buffered in either are not lost between the upgrade and the DERP handshake.
  auto br = std::make_unique<bufio::Reader>(conn.get(), 4096);
  auto bw = std::make_unique<bufio::Writer>(conn.get(), 4096);
  std::string req = "GET /derp HTTP/1.1\r\nHost: localhost\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n";
  if (fast) req += "Derp-Fast-Start: 1\r\n";
  EXPECT_FALSE(bw->Write(req + "\r\n").err);
  if (fast) {
    // Fast start brings no answer to wait for, so the request stays unflushed in bw and goes out
    // ahead of whatever NewClient writes there. The relay's key is supplied up front.
    opts.push_back(derp::ServerPublicKey(relay.PublicKey()));
  } else {
    // Without this flush the short request would sit in the 4096-byte buffer while the loop below
    // waits for its answer.
    EXPECT_FALSE(bw->Flush());
    for (;;) {
      // Looks at the buffered bytes without consuming them, then discards just the response head.
      // With the blank line found at offset 120, 124 bytes go, and any DERP frame that arrived in
      // the same read stays in br for the client.
      std::span<const uint8_t> b = br->BufferedView();
      std::string_view seen(reinterpret_cast<const char*>(b.data()), b.size());
      if (size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        n.response_head = std::string(seen.substr(0, end + 4));
        (void)br->Discard(end + 4);
        break;
      }
      // A read error before the blank line ends the loop and leaves response_head empty.
      if (br->Fill()) break;
    }
  }
  Result<std::unique_ptr<derp::Client>> c =
      derp::NewClient(n.priv, conn, std::move(br), std::move(bw), logger::Logf(), opts);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (c) n.client = std::move(*c);
  return n;
}

// The next message that is not a keep-alive or a health notice.
derp::ReceivedMessage Next(Node& n) {
  // Only keep-alives are skipped. A health notice is returned like any other message, which the
  // "overloaded" check relies on.
  for (;;) {
    Result<derp::ReceivedMessage> m = n.client->Recv();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    // A keep-alive is otherwise never returned, so after a failed Recv a caller's std::get throws
    // and its holds_alternative check fails.
    if (!m) return derp::KeepAliveMessage{};
    if (!std::holds_alternative<derp::KeepAliveMessage>(*m)) return std::move(*m);
  }
}

TEST(TestRelayTest, ForwardsByKeyAndReportsStrangers) {
  Options opts;
  opts.token_bucket_bytes_per_second = 5000;
  opts.token_bucket_bytes_burst = 7000;
  Server relay(opts);
  ASSERT_FALSE(relay.Start());
  Node a = Connect(relay, false), b = Connect(relay, true);
  ASSERT_TRUE(a.client && b.client);
  EXPECT_TRUE(a.response_head.starts_with("HTTP/1.1 101 ")) << a.response_head;
  for (Node* n : {&a, &b}) {
    // ServerInfo is the first message each client gets; reading it here also clears the way for
    // the packet and notice checks below.
    auto info = std::get<derp::ServerInfoMessage>(Next(*n));
    EXPECT_EQ(info.TokenBucketBytesPerSecond, 5000);
    EXPECT_EQ(info.TokenBucketBytesBurst, 7000);
  }
  // Both keys must be registered before sending, as a packet to a key the relay does not know is
  // dropped and reported, like the stranger's below.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));

  std::vector<uint8_t> pkt = {1, 2, 3};
  ASSERT_FALSE(a.client->Send(b.priv.Public(), pkt));
  auto got = std::get<derp::ReceivedPacket>(Next(b));
  EXPECT_EQ(got.Source, a.priv.Public());
  EXPECT_EQ(std::vector<uint8_t>(got.Data.begin(), got.Data.end()), pkt);

  key::NodePublic stranger = key::NewNode().Public();
  ASSERT_FALSE(a.client->Send(stranger, pkt));
  auto gone = std::get<derp::PeerGoneMessage>(Next(a));
  EXPECT_EQ(gone.Peer, stranger);
  EXPECT_EQ(gone.Reason, derp::PeerGoneReasonNotHere);
  // One packet reached b and one was addressed to the stranger, hence one forwarded and one
  // dropped.
  EXPECT_EQ(relay.PacketsForwarded(), 1u);
  EXPECT_EQ(relay.PacketsDropped(), 1u);

  ASSERT_FALSE(a.client->SendPing({9, 8, 7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(std::get<derp::PongMessage>(Next(a)).Data, (std::array<uint8_t, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
  relay.SetHealth("overloaded");
  EXPECT_EQ(std::get<derp::HealthMessage>(Next(b)).Problem, "overloaded");
}

TEST(TestRelayTest, WatchersSeeArrivalsAndDepartures) {
  Server relay;
  ASSERT_FALSE(relay.Start());
  Node watcher = Connect(relay, false);
  Node early = Connect(relay, false, false, {derp::AppName("early-app")});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  (void)Next(watcher);  // ServerInfo
  // The early client is already connected, so its notice comes from starting the watch, while the
  // late client's comes from its arrival. Reading them strictly in turn also shows that the
  // watcher gets no notice about itself in between.
  ASSERT_FALSE(watcher.client->WatchConnectionChanges());
  auto present = std::get<derp::PeerPresentMessage>(Next(watcher));
  EXPECT_EQ(present.Key, early.priv.Public());
  EXPECT_EQ(present.AppName, "early-app");
  EXPECT_EQ(present.IPPort.Address().String(), "127.0.0.1");

  Node late = Connect(relay, true);
  EXPECT_EQ(std::get<derp::PeerPresentMessage>(Next(watcher)).Key, late.priv.Public());
  ASSERT_TRUE(relay.CloseClient(early.priv.Public()));
  auto gone = std::get<derp::PeerGoneMessage>(Next(watcher));
  EXPECT_EQ(gone.Peer, early.priv.Public());
  // Disconnected marks a peer that was connected and left, unlike NotHere, which answers a packet
  // to an absent key.
  EXPECT_EQ(gone.Reason, derp::PeerGoneReasonDisconnected);
}

TEST(TestRelayTest, WatchingNeedsTheMeshKeyWhenOneIsSet) {
  Options opts;
  // emplace creates the key inside the optional and Unmarshal fills it from a quoted string of 64
  // 'c' characters. This has to precede the Server, which takes its options at construction.
  ASSERT_FALSE(platform::json::Unmarshal("\"" + std::string(64, 'c') + "\"", opts.mesh_key.emplace()));
  Server relay(opts);
  ASSERT_FALSE(relay.Start());
  Node outsider = Connect(relay, false);
  // A second client gives a permitted watcher something to be told, so that silence towards the
  // outsider means refusal.
  Node other = Connect(relay, false);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  (void)Next(outsider);
  ASSERT_FALSE(outsider.client->WatchConnectionChanges());
  // The refusal is not visible in WatchConnectionChanges' result, so the ping acts as a marker:
  // its pong is queued behind any notice the watch would have caused.
  ASSERT_FALSE(outsider.client->SendPing({}));
  // No peer-present notice came before the pong.
  EXPECT_TRUE(std::holds_alternative<derp::PongMessage>(Next(outsider)));
  Node mesh = Connect(relay, false, false, {derp::MeshKey(*opts.mesh_key)});
  (void)Next(mesh);
  ASSERT_FALSE(mesh.client->WatchConnectionChanges());
  // Two other clients are connected and either may be reported first, so only the kind of message
  // is checked.
  EXPECT_TRUE(std::holds_alternative<derp::PeerPresentMessage>(Next(mesh)));
}

TEST(TestRelayTest, TLSChainFastStartAndLatencyCheck) {
  Server relay;
  ASSERT_FALSE(relay.Start());
  // The leaf first, then the certificate that carries the relay's key.
  Result<std::unique_ptr<net::Conn>> tcp =
      net::Dial(platform::Background(), "tcp", net::JoinHostPort(relay.Host(), std::to_string(relay.HTTPSPort())));
  ASSERT_TRUE(tcp.ok());
  tls::Config cfg;
  cfg.server_name = "localhost";
  cfg.root_cas = relay.RootCAs();
  std::unique_ptr<tls::Conn> t = tls::Client(std::move(*tcp), cfg);
  ASSERT_FALSE(t->Handshake());
  std::vector<std::string> chain = t->ConnectionState().peer_certificates;
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(tls::ParseCertificateInfo(chain[0])->common_name, "localhost") << "the leaf comes first";
  Result<tls::CertificateInfo> meta = tls::ParseCertificateInfo(chain[1]);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->common_name, "derpkey" + relay.PublicKey().UntypedHexString());
  // The serial is compared as raw bytes, here the single byte 2, with the length given explicitly.
  // It is the default meta_cert_serial, derp::ProtocolVersion.
  EXPECT_EQ(meta->serial, std::string("\x02", 1));

  Node fast = Connect(relay, true, true);
  ASSERT_TRUE(fast.client);
  EXPECT_TRUE(std::holds_alternative<derp::ServerInfoMessage>(Next(fast)));
  // The connection above stopped after its TLS handshake and sent no upgrade, so only this client
  // counts.
  EXPECT_EQ(relay.FastStarts(), 1);

  platform::http::Client hc;
  Result<platform::http::Response> r = hc.Get(platform::Background(), "http://" +
      net::JoinHostPort(relay.Host(), std::to_string(relay.HTTPPort())) + "/derp/latency-check");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  (void)r->body->Close();
}

TEST(TestRelayTest, RestartDropsEveryConnection) {
  Server relay;
  ASSERT_FALSE(relay.Start());
  Node a = Connect(relay, false);
  ASSERT_TRUE(a.client);
  (void)Next(a);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 1; }));
  relay.Restart();
  // Recv is called directly because an error is expected here, and Next would record it as a test
  // failure. ServerInfo was already read, so it cannot be returned instead.
  Result<derp::ReceivedMessage> m = a.client->Recv();
  EXPECT_FALSE(m.ok());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().empty(); }));
  Node again = Connect(relay, false);
  ASSERT_TRUE(again.client);
  EXPECT_TRUE(std::holds_alternative<derp::ServerInfoMessage>(Next(again)));
  // The count carries on across Restart: one handshake before it and one after, on the same port
  // and without another Start.
  EXPECT_EQ(relay.Accepted(), 2);
}

}  // namespace
}  // namespace vd::testderp
