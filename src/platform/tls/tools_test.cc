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

// The certificate request and the challenge certificate, as the openssl
// tools read them: signature, subject, names and the critical identifier.
TEST(ToolsTest, CertificateRequestAndChallengeCertificate) {
  if (FindTool("openssl").empty()) GTEST_SKIP() << "openssl not installed";
  TestCA ca;
  vdtest::Issued keyed = ca.Issue({"unused.test"});
  vdtest::TempDir dir;
  struct Case {
    std::string what;
    std::string cn;
    std::vector<std::string> names;
    std::vector<X509Extension> extra;
    std::vector<std::string> want;  // each in the tool's text
  };
  const std::vector<Case> cases = {
      {"one name", "node.example.net", {"node.example.net"}, {}, {"CN = node.example.net", "DNS:node.example.net"}},
      {"wildcard and its base",
       "*.node.example.net",
       {"*.node.example.net", "node.example.net"},
       {},
       {"CN = *.node.example.net", "DNS:*.node.example.net, DNS:node.example.net"}},
      {"extra extension",
       "x.example.net",
       {"x.example.net"},
       {{.oid = "1.3.6.1.4.1.99999.1", .critical = true, .value = std::string("\x05\x00", 2)}},
       {"1.3.6.1.4.1.99999.1: critical"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Result<std::string> csr = CreateCertificateRequest(keyed.key_pem, k.cn, k.names, k.extra);
    ASSERT_TRUE(csr.ok()) << csr.error().Message();
    std::string path = dir.WriteFile("req.der", *csr);
    vdtest::ToolResult r =
        vdtest::RunTool({"openssl", "req", "-in", path, "-inform", "DER", "-noout", "-text", "-verify"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.err;
    for (const std::string& w : k.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  }
  EXPECT_FALSE(CreateCertificateRequest("not a key", "a.example", {"a.example"}).ok());

  const std::string digest(32, '\xab');
  Result<Certificate> cert = ACMEChallengeCertificate("node.example.net", digest);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  Result<CertificateInfo> info = ParseCertificateInfo(cert->Chain()[0]);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->names, std::vector<std::string>{"node.example.net"});
  EXPECT_TRUE(info->self_issued);
  std::string path = dir.WriteFile("chal.der", cert->Chain()[0]);
  vdtest::ToolResult r = vdtest::RunTool({"openssl", "x509", "-in", path, "-inform", "DER", "-noout", "-text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << r.out;
  // The extension's value: an OCTET STRING (04 20) of the digest.
  r = vdtest::RunTool({"openssl", "asn1parse", "-in", path, "-inform", "DER"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want_hex = "[HEX DUMP]:0420";
  for (int i = 0; i < 32; ++i) want_hex += "AB";
  EXPECT_NE(r.out.find(want_hex), std::string::npos) << r.out;
  EXPECT_FALSE(ACMEChallengeCertificate("node.example.net", "short").ok());
}

// A pair's key in each form the tools write: SEC 1 and PKCS#1 ("traditional"),
// PKCS#8; each belongs to its certificate, and a key of another pair is
// refused in every form.
TEST(ToolsTest, CertificateKeysInEveryForm) {
  if (FindTool("openssl").empty()) GTEST_SKIP() << "openssl not installed";
  TestCA ca;
  vdtest::TempDir dir;
  for (const bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "ECDSA");
    TestCA::IssueOptions o;
    o.key = rsa ? TestCA::KeyKind::kRSA2048 : TestCA::KeyKind::kP256;
    vdtest::Issued mine = ca.Issue({"k.test"}, o), other = ca.Issue({"k.test"}, o);
    for (const vdtest::Issued* key_of : {&mine, &other}) {
      const std::string in = dir.WriteFile("key.pem", key_of->key_pem);
      vdtest::ToolResult trad = vdtest::RunTool({"openssl", "pkey", "-in", in, "-traditional"});
      ASSERT_EQ(trad.exit_code, 0) << trad.err;
      EXPECT_NE(trad.out.find(rsa ? "BEGIN RSA PRIVATE KEY" : "BEGIN EC PRIVATE KEY"), std::string::npos) << trad.out;
      for (const std::string& key : {key_of->key_pem, trad.out}) {
        Result<Certificate> c = Certificate::FromPEM(mine.cert_pem, key);
        EXPECT_EQ(c.ok(), key_of == &mine) << (c ? "" : c.error().Message());
      }
    }
  }
  EXPECT_FALSE(Certificate::FromPEM(ca.Issue({"k.test"}).cert_pem, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n").ok());
}

}  // namespace
}  // namespace vd::platform::tls
