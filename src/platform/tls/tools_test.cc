// TLS against the openssl command-line tools: our client against s_server,
// our server against s_client.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "platform/tls/tls.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::tls {
namespace {

using vdtest::FindTool;
using vdtest::TestCA;

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// openssl s_server on a free port, serving a status page (-www).
struct SServer {
  vdtest::TempDir files;
  vdtest::ToolServer server;
  SServer(const vdtest::Issued& cert) {
    std::string c = files.WriteFile("cert.pem", cert.cert_pem);
    std::string k = files.WriteFile("key.pem", cert.key_pem);
    server = vdtest::StartToolServer([&](int port) {
      return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                      c, "-key", k, "-alpn", "h2,http/1.1", "-www"};
    });
  }
  std::unique_ptr<net::Conn> Dial() {
    if (!server.tool) return nullptr;
    auto r = net::Dialer{}.DialUntil("tcp", "127.0.0.1:" + std::to_string(server.port), Time());
    return r.ok() ? std::move(*r) : nullptr;
  }
  std::string Output() const { return server.tool ? server.tool->Output() : "s_server did not start"; }
};

TEST(OpenSSLToolsTest, ClientAgainstSServer) {
  if (FindTool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  TestCA ca;
  SServer good(ca.Issue({"good.test"}));
  SServer expired(ca.Issue({"good.test"}, Time::Now().Add(-Hour * 48), Time::Now().Add(-Hour)));

  auto conn = good.Dial();
  ASSERT_TRUE(conn) << good.Output();
  Config cfg;
  cfg.server_name = "good.test";
  cfg.root_cas = ca.Pool();
  cfg.next_protos = {"http/1.1", "h2"};
  auto c = Client(std::move(conn), cfg);
  ASSERT_FALSE(c->Handshake()) << c->Handshake().Message();
  EXPECT_EQ(c->ConnectionState().negotiated_protocol, "h2");  // s_server's preference
  ASSERT_FALSE(c->Write(B("GET / HTTP/1.0\r\n\r\n")).err);
  uint8_t buf[4096];
  std::string page;
  for (;;) {
    io::IoResult r = c->Read(buf);
    page.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  (void)c->Close();  // s_server serves one connection at a time

  // The same server under a name it does not hold.
  Config wrong = cfg;
  wrong.server_name = "other.test";
  auto w = Client(good.Dial(), wrong);
  EXPECT_EQ(w->Handshake().Message(),
            "tls: failed to verify certificate: x509: certificate is valid for good.test, not other.test");
  (void)w->Close();

  // An expired certificate.
  auto e = Client(expired.Dial(), cfg);
  EXPECT_EQ(e->Handshake().Message(),
            "tls: failed to verify certificate: x509: certificate has expired or is not yet valid");

  // Roots of the machine plus the test CA as an extra root.
  Config sys = cfg;
  sys.root_cas = CertPool::System();
  ASSERT_FALSE(sys.root_cas->AppendPEM(ca.CertPEM()));
  auto s = Client(good.Dial(), sys);
  EXPECT_FALSE(s->Handshake()) << s->Handshake().Message();
}

TEST(OpenSSLToolsTest, ServerAgainstSClient) {
  if (FindTool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  TestCA ca;
  auto good = ca.Issue({"good.test"});
  auto other = ca.Issue({"other.test"});
  Config scfg;
  scfg.next_protos = {"h2", "http/1.1"};
  std::mutex mu;
  std::vector<std::string> snis;
  scfg.get_certificate = [&](const ClientHelloInfo& hello) -> Result<Certificate> {
    std::lock_guard<std::mutex> lock(mu);
    snis.push_back(hello.server_name);
    return hello.server_name == "good.test" ? good.cert : other.cert;
  };
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto ln = NewListener(std::move(*l), scfg);
  std::string received;
  std::thread server([&] {
    auto c = ln->Accept();
    if (!c) return;
    uint8_t buf[64];
    io::IoResult r = (*c)->Read(buf);
    received.assign(reinterpret_cast<char*>(buf), r.n);
    (void)(*c)->Write(B("pong\n"));
    (void)(*c)->Close();
  });
  vdtest::TempDir files;
  std::string ca_file = files.WriteFile("ca.pem", ca.CertPEM());
  auto r = vdtest::RunTool({"openssl", "s_client", "-connect", ln->Addr().String(), "-servername", "good.test",
                            "-alpn", "http/1.1,h2", "-CAfile", ca_file, "-verify_hostname", "good.test",
                            "-verify_return_error", "-ign_eof"},
                           "ping\n", 30 * Second);
  server.join();
  (void)ln->Close();
  EXPECT_EQ(received, "ping\n");
  EXPECT_NE(r.out.find("ALPN protocol: h2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pong"), std::string::npos) << r.out;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(snis, std::vector<std::string>{"good.test"});
}

}  // namespace
}  // namespace vd::platform::tls
