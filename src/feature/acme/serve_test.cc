// A served HTTPS port of a real backend with the certificate feature
// registered: the certificate stored for the node's name is what curl gets,
// over h2 and HTTP/1.1. The feature's hooks are set once per process, so
// this is a binary of its own.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/cert.h"
#include "feature/acme/certstore.h"
#include "feature/acme/txtlookup.h"
#include "ipn/ipnlocal/serve.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::feature::acme {
namespace {

[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

constexpr std::string_view kDomain = "node.example.ts.net";

TEST(ServeStoredCertificate, CurlGetsTheTextOverH2AndHTTP1) {
  const std::string curl = vdtest::FindTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl not installed";
  // No look-up of this test leaves the machine.
  SetACMEDNSServers({platform::net::MustParseAddrPort("127.0.0.1:9")});
  Register();
  ipnlocal::registerServeHooks();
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

}  // namespace
}  // namespace vd::feature::acme
