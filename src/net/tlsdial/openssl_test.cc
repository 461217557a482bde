// Config's verifier in real handshakes with openssl s_server. The machine's
// roots are a test authority here (SSL_CERT_FILE, set before anything in
// this process reads the machine's store), so its verdicts show.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "net/tlsdial/tlsdial.h"
#include "platform/log/log.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::tlsdial {
namespace {

namespace tls = platform::tls;
using platform::Error;
using vdtest::Issued;
using vdtest::TestCA;

struct SServer {
  vdtest::TempDir dir;
  vdtest::ToolServer server;
  explicit SServer(const Issued& cert) {
    std::string c = dir.WriteFile("cert.pem", cert.cert_pem);
    std::string k = dir.WriteFile("key.pem", cert.key_pem);
    server = vdtest::StartToolServer([&](int port) {
      return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", c, "-key", k, "-www"};
    });
  }
  Error Handshake(const std::string& name, const tls::Config* base) {
    if (!server.tool) return platform::NewError("s_server did not start");
    auto conn = platform::net::Dial(platform::Background(), "tcp", "127.0.0.1:" + std::to_string(server.port));
    if (!conn) return conn.error();
    tls::Config cfg = Config(health::Tracker(), base);
    cfg.server_name = name;
    return tls::Client(std::move(*conn), std::move(cfg))->Handshake();
  }
};

TEST(Config, AgainstOpenSSLServer) {
  if (vdtest::FindTool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  TestCA machine("machine root"), extra("extra root");
  vdtest::TempDir dir;
  ASSERT_EQ(setenv("SSL_CERT_FILE", dir.WriteFile("roots.pem", machine.CertPEM()).c_str(), 1), 0);
  platform::Mutex mu;
  std::vector<std::string> logged;
  platform::log::SetOutput([&](std::string_view l) {
    platform::MutexLock lock(mu);
    logged.emplace_back(l);
  });
  const std::string keylog = dir.Path("keys.log");  // Config creates it
  ASSERT_EQ(setenv("SSLKEYLOGFILE", keylog.c_str(), 1), 0);
  tls::Config with_extra;
  with_extra.root_cas = extra.Pool();

  SServer good(machine.Issue({"good.test"}));
  SServer expired(machine.Issue({"good.test"}, platform::Time::Now().Add(-platform::Hour * 48),
                                platform::Time::Now().Add(-platform::Hour)));
  SServer extra_only(extra.Issue({"extra.test"}));

  EXPECT_FALSE(good.Handshake("good.test", nullptr));
  EXPECT_EQ(good.Handshake("wrong.test", nullptr).Message(),
            "tls: x509: certificate is valid for good.test, not wrong.test");
  Error err = expired.Handshake("good.test", &with_extra);
  EXPECT_EQ(err.Message(), "tls: x509: certificate has expired or is not yet valid");
  EXPECT_TRUE(platform::Is(err, tls::ErrCertificateRefused));
  EXPECT_FALSE(extra_only.Handshake("extra.test", &with_extra));  // the extra roots are used
  EXPECT_EQ(extra_only.Handshake("extra.test", nullptr).Message(),
            "tls: x509: certificate signed by unknown authority");
  platform::log::SetOutput(nullptr);
  ASSERT_EQ(unsetenv("SSLKEYLOGFILE"), 0);

  // Only debug builds write the session keys.
  struct stat st {};
  const bool written = stat(keylog.c_str(), &st) == 0;
#ifdef NDEBUG
  EXPECT_FALSE(written);
#else
  ASSERT_TRUE(written);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
#endif

  platform::MutexLock lock(mu);
  auto has = [&](const std::string& want) {
    for (const std::string& l : logged) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("tlsdial: error: server cert for \"wrong.test\" failed both system roots & Let's Encrypt root "
                  "validation"));
  EXPECT_EQ(has("WARNING: writing to SSLKEYLOGFILE"), written);
  EXPECT_TRUE(has("tlsdial: error: server cert for \"good.test\" failed system roots, extra roots & Let's Encrypt "
                  "root validation"));
}

}  // namespace
}  // namespace vd::tlsdial
