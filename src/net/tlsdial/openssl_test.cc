// Config's verifier in real handshakes with openssl s_server. The machine's
// roots are a test authority here (SSL_CERT_FILE, set before anything in
// this process reads the machine's store), so its verdicts show.
//
// Two things hold for the whole process, not for one run of the test, so
// the test is built to hold when it runs again in the same process
// (--gtest_repeat): the machine's roots are read once, at the first
// verification that needs them, and a server name failing every root set is
// reported once.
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

// The machine's authority and the file SSL_CERT_FILE names: one of each for
// the process, as the store read from them is.
struct MachineRoots {
  TestCA ca{"machine root"};
  vdtest::TempDir dir;
  const std::string roots = dir.WriteFile("roots.pem", ca.CertPEM());
};
MachineRoots& Machine() {
  static MachineRoots m;
  return m;
}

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
  TestCA& machine = Machine().ca;
  TestCA extra("extra root");
  vdtest::TempDir dir;
  ASSERT_EQ(setenv("SSL_CERT_FILE", Machine().roots.c_str(), 1), 0);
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
  // Names of this run's own, so that the failures of every root set are
  // reported in this run.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  const std::string good_name = "good" + run + ".test", wrong_name = "wrong" + run + ".test",
                    extra_name = "extra" + run + ".test";

  SServer good(machine.Issue({good_name}));
  SServer expired(machine.Issue({good_name}, platform::Time::Now().Add(-platform::Hour * 48),
                                platform::Time::Now().Add(-platform::Hour)));
  SServer extra_only(extra.Issue({extra_name}));

  EXPECT_FALSE(good.Handshake(good_name, nullptr));
  EXPECT_EQ(good.Handshake(wrong_name, nullptr).Message(),
            "tls: x509: certificate is valid for " + good_name + ", not " + wrong_name);
  Error err = expired.Handshake(good_name, &with_extra);
  EXPECT_EQ(err.Message(), "tls: x509: certificate has expired or is not yet valid");
  EXPECT_TRUE(platform::Is(err, tls::ErrCertificateRefused));
  EXPECT_FALSE(extra_only.Handshake(extra_name, &with_extra));  // the extra roots are used
  EXPECT_EQ(extra_only.Handshake(extra_name, nullptr).Message(),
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
  EXPECT_TRUE(has("tlsdial: error: server cert for \"" + wrong_name +
                  "\" failed both system roots & Let's Encrypt root validation"));
  EXPECT_EQ(has("WARNING: writing to SSLKEYLOGFILE"), written);
  EXPECT_TRUE(has("tlsdial: error: server cert for \"" + good_name +
                  "\" failed system roots, extra roots & Let's Encrypt root validation"));
}

}  // namespace
}  // namespace vd::tlsdial
