// A served HTTPS port of a real backend with the certificate feature
// registered: the certificate stored for the node's name is what curl gets,
// over h2 and HTTP/1.1, and what a public client relayed through ingress
// completes TLS with; a VIP service's HTTPS port is certified for the
// service's name. The feature's hooks are set once per process, so this is
// a binary of its own.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/cert.h"
#include "feature/acme/certstore.h"
#include "feature/acme/txtlookup.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/serve.h"
#include "net/memnet/memnet.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "types/key/node.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/stream.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/filter/filter.h"

namespace vd::feature::acme {
namespace {

using vdtest::Bytes;
using vdtest::ReadUntil;

[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

constexpr std::string_view kDomain = "node.example.veldnet";

// The feature and the serve hooks, registered once for every test here.
void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No look-up of these tests leaves the machine.
    SetACMEDNSServers({platform::net::MustParseAddrPort("127.0.0.1:9")});
    Register();
    ipnlocal::registerServeHooks();
  });
}

TEST(ServeStoredCertificate, CurlGetsTheTextOverH2AndHTTP1) {
  const std::string curl = vdtest::FindTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl not installed";
  registerOnce();
  // A directory other than the production one: the test root's chain is
  // served for the leaf's own names.
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "https://fake-acme.test/dir");
  vdtest::TempDir var("acme-serve");
  vdtest::TestCA ca;
  auto n = std::make_unique<vdtest::LocalAPINode>();
  n->backend->SetVarRoot(var.path());
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->DNS.CertDomains.push_back(std::string(kDomain));
  n->peer->SetNodeNetMap(nm);
  const vdtest::Issued leaf = ca.Issue({std::string(kDomain)});
  auto dir = certDir(var.path());
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  ASSERT_FALSE(certFileStore(*dir).WriteTLSCertAndKey(std::string(kDomain), leaf.cert_pem, leaf.key_pem));
  ipn::ServeConfig sc;
  ASSERT_FALSE(platform::json::Unmarshal(std::string(R"({"TCP":{"443":{"HTTPS":true}},"Web":{")") +
                                             std::string(kDomain) +
                                             R"(:443":{"Handlers":{"/":{"Text":"served text"}}}}})",
                                         sc));
  n->peer->SetServeConfig(std::move(sc));

  // The port's connections arrive on a loopback listener here, as they
  // would from the node's own addresses.
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread accepter([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c.ok()) return;
      auto h = n->backend->tcpHandlerForServe(443, platform::net::MustParseAddrPort("100.64.0.2:5000"), false);
      if (!h) return;
      (void)h(std::move(*c));
    }
  });
  const std::string port = std::to_string((*ln)->Addr().IPPort().Port());
  const std::string ca_file = var.WriteFile("ca.pem", ca.CertPEM());
  for (const char* flag : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(flag);
    vdtest::ToolResult r =
        vdtest::RunTool({curl, "-sS", "-w", " %{http_version}", flag, "--cacert", ca_file, "--resolve",
                         std::string(kDomain) + ":" + port + ":127.0.0.1",
                         "https://" + std::string(kDomain) + ":" + port + "/"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("served text ") + (std::string(flag) == "--http2" ? "2" : "1.1"));
  }
  (void)(*ln)->Close();
  accepter.join();
  n.reset();
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "");
}

// An HTTP/1.1 client of name that trusts the test root alone.
std::unique_ptr<platform::tls::Conn> verifiedClient(std::unique_ptr<platform::net::Conn> c, std::string name,
                                                    const vdtest::TestCA& ca) {
  platform::tls::Config cfg;
  cfg.server_name = std::move(name);
  cfg.next_protos = {"http/1.1"};
  platform::tls::CertPool roots;
  if (platform::Error err = roots.AppendPEM(ca.CertPEM())) platform::Fatal(err.Message());
  cfg.root_cas = roots;
  return platform::tls::Client(std::move(c), cfg);
}

// A public client relayed by an ingress peer: after exactly the 101 line
// the stream is the client's TLS, certified with the node's stored
// certificate, and its request reaches the proxied backend marked as
// coming through ingress, with none of the identity headers it forged.
TEST(ServeStoredCertificate, IngressCompletesTLSAndReachesTheProxiedBackend) {
  registerOnce();
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "https://fake-acme.test/dir");
  vdtest::TempDir var("acme-ingress");
  vdtest::TestCA ca;
  // The backend answers with the request's head, one "name: value" a line.
  vdtest::LiveServer echo;
  echo.mux.HandleFunc("/", [](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string head;
    for (const auto& [k, vs] : r.header) {
      for (const std::string& v : vs) head += k + ": " + v + "\n";
    }
    (void)w.Write(head);
  });
  echo.Start();
  // A logged-in profile: the configuration is stored under it.
  auto n = std::make_unique<vdtest::LocalAPINode>(
      [](ipnlocal::FakeNode& fn) { ipnlocal::SeedProfile(fn.store, ipnlocal::LoggedInPrefs(true)); });
  n->backend->SetVarRoot(var.path());
  auto node = [](int64_t id, const std::string& addr) {
    veldcfg::Node nd;
    nd.ID = veldcfg::NodeID(id);
    nd.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
    nd.User = veldcfg::UserID(7);
    nd.Key = key::NewNode().Public();
    nd.Addresses.push_back(platform::net::MustParsePrefix(addr));
    return nd;
  };
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->DNS.CertDomains.push_back(std::string(kDomain));
  nm->SelfNode = platform::json::NewView(node(1, "100.64.0.1/32"));
  nm->Peers = {platform::json::NewView(node(2, "100.64.0.2/32"))};
  veldcfg::UserProfile u7;
  u7.ID = veldcfg::UserID(7);
  u7.LoginName = "alice@example.com";
  nm->UserProfiles[u7.ID] = platform::json::NewView(std::move(u7));
  n->peer->SetNodeNetMap(nm);
  // 100.64.0.2 relays public ingress.
  filtertype::Match m;
  m.Srcs.push_back(platform::net::MustParsePrefix("100.64.0.2/32"));
  m.Caps.push_back(filtertype::CapMatch{.Dst = platform::net::MustParsePrefix("100.64.0.1/32"),
                                        .Cap = std::string(veldcfg::kPeerCapabilityIngress),
                                        .Values = platform::json::List<platform::json::RawMessage>{
                                            platform::json::RawMessage("1")}});
  n->backend->currentNode()->setFilter(
      filter::Filter::New({m}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
  const vdtest::Issued leaf = ca.Issue({std::string(kDomain)});
  auto dir = certDir(var.path());
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  ASSERT_FALSE(certFileStore(*dir).WriteTLSCertAndKey(std::string(kDomain), leaf.cert_pem, leaf.key_pem));
  const std::string target = std::string(kDomain) + ":443";
  ipn::ServeConfig sc;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + target +
                                             R"(":{"Handlers":{"/":{"Proxy":"http://)" + echo.HostPort() +
                                             R"("}}}},"AllowDevivi":{")" + target + R"(":true}})",
                                         sc));
  // Set as the local API sets it: the proxy to the backend is made here.
  ASSERT_FALSE(n->backend->SetServeConfig(&sc, ""));

  auto ps = std::make_shared<ipnlocal::peerAPIServer>(n->backend, nullptr);
  auto [client, served] = memnet::NewConn("peerapi", memnet::kMaxBuf);
  std::jthread serving([ps, s = std::move(served)]() mutable {
    ps->ServeConn(platform::net::MustParseAddrPort("100.64.0.2:7000"), std::move(s));
  });
  ASSERT_FALSE(client
                   ->Write(Bytes("POST /v0/ingress HTTP/1.1\r\nHost: 100.64.0.1:1234\r\n"
                                 "Veldrosin-Ingress-Src: 203.0.113.9:5555\r\n"
                                 "Veldrosin-Ingress-Target: " +
                                 target + "\r\nContent-Length: 0\r\n\r\n"))
                   .err);
  // Nothing follows the line until the client's hello has been sent.
  EXPECT_EQ(ReadUntil(*client, "\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  std::unique_ptr<platform::tls::Conn> tc = verifiedClient(std::move(client), std::string(kDomain), ca);
  platform::Error herr = tc->Handshake();
  ASSERT_FALSE(herr) << herr.Message();
  ASSERT_FALSE(tc->ConnectionState().peer_certificates.empty());
  EXPECT_EQ(tc->ConnectionState().peer_certificates.front(), leaf.leaf_der);
  ASSERT_FALSE(tc->Write(Bytes("GET / HTTP/1.1\r\nHost: " + std::string(kDomain) +
                               "\r\nVeldrosin-User-Login: forged\r\nVeldrosin_User_Name: forged\r\n"
                               "Veldrosin-Devivi-Request: forged\r\nConnection: close\r\n\r\n"))
                   .err);
  const std::string answer = ReadUntil(*tc, "");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const size_t body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  std::vector<std::string> marked;
  std::string forwarded_for;
  std::istringstream body(answer.substr(body_at + 4));
  for (std::string line; std::getline(body, line);) {
    const std::string lower = platform::strings::Lower(line);
    if (lower.starts_with("veldrosin")) marked.push_back(line);
    if (lower.starts_with("x-forwarded-for: ")) forwarded_for = line.substr(17);
  }
  EXPECT_EQ(marked, std::vector<std::string>{"Veldrosin-Devivi-Request: ?1"}) << answer;
  EXPECT_EQ(forwarded_for, "203.0.113.9") << answer;
  (void)tc->Close();
  n.reset();
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "");
}

// The value of a counter of the node's metrics page for one service, or -1.
int64_t serviceCounter(vdtest::LocalAPINode& n, const std::string& family, const std::string& svc) {
  const std::string page = n.node.sys->UserMetricsRegistry().Page();
  const std::string key = family + "{service=\"" + svc + "\"} ";
  const size_t at = page.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(page.substr(at + key.size(), page.find('\n', at) - at - key.size()));
}

// A connection to a VIP service's HTTPS port is served by the service's
// web configuration over TLS with the certificate of the service's name,
// and every byte it moves is counted under the service's label.
TEST(ServeStoredCertificate, ServiceHTTPSPortServesTheServiceAndCountsItsBytes) {
  registerOnce();
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "https://fake-acme.test/dir");
  vdtest::TempDir var("acme-vip");
  vdtest::TestCA ca;
  const std::string service_name = "web.example.veldnet";
  auto n = std::make_unique<vdtest::LocalAPINode>();
  n->backend->SetVarRoot(var.path());
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->DNS.CertDomains = {std::string(kDomain), service_name};
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Name = std::string(kDomain) + ".";
  self.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.1/32"));
  self.CapMap[std::string(veldcfg::kNodeAttrServiceHost)] = {
      veldcfg::RawMessage(R"({"svc:web":["100.100.1.1"]})")};
  nm->SelfNode = platform::json::NewView(std::move(self));
  n->peer->SetNodeNetMap(nm);
  const vdtest::Issued leaf = ca.Issue({service_name});
  auto dir = certDir(var.path());
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  ASSERT_FALSE(certFileStore(*dir).WriteTLSCertAndKey(service_name, leaf.cert_pem, leaf.key_pem));
  // The node's own port 443 answers differently: the service's answer
  // shows the service's configuration served the request.
  ipn::ServeConfig sc;
  ASSERT_FALSE(platform::json::Unmarshal(
      R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + std::string(kDomain) +
          R"(:443":{"Handlers":{"/":{"Text":"node text"}}}},)"
          R"("Services":{"svc:web":{"TCP":{"443":{"HTTPS":true}},"Web":{")" +
          service_name + R"(:443":{"Handlers":{"/":{"Text":"service text"}}}}}}})",
      sc));
  n->peer->SetServeConfig(std::move(sc));

  ipnlocal::LocalBackend::ConnHandler h =
      n->backend
          ->TCPHandlerForDst(platform::net::MustParseAddrPort("100.64.0.2:4000"),
                             platform::net::MustParseAddrPort("100.100.1.1:443"))
          .first;
  ASSERT_TRUE(h);
  auto [client, served] = memnet::NewConn("vip", memnet::kMaxBuf);
  ASSERT_FALSE(h(std::move(served)));  // the server runs on a task of its own
  std::unique_ptr<platform::tls::Conn> tc = verifiedClient(std::move(client), service_name, ca);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + service_name + "\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(tc->Write(Bytes(request)).err);
  const std::string answer = ReadUntil(*tc, "");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\nservice text")) << answer;
  (void)tc->Close();
  // Both directions carried a TLS handshake and more than the plain
  // request and answer.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    return serviceCounter(*n, "veldrosind_serve_inbound_bytes_total", "svc:web") > int64_t(request.size()) &&
           serviceCounter(*n, "veldrosind_serve_outbound_bytes_total", "svc:web") > int64_t(answer.size());
  })) << n->node.sys->UserMetricsRegistry().Page();
  n.reset();
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "");
}

}  // namespace
}  // namespace vd::feature::acme
