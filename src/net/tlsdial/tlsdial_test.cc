// The verifier with test authorities standing in for the machine's, the
// extra and the built-in roots; the health effects; and Config against
// openssl s_server.
#include "net/tlsdial/tlsdial.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "envknob/envknob.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::tlsdial {
namespace {

namespace tls = platform::tls;
using platform::Error;
using vdtest::Issued;
using vdtest::TestCA;

// Three authorities: the "machine's", the caller's extra one and the
// built-in one; each verifier gets the first and the third, the extra one
// when asked.
struct Fixture {
  TestCA sys{"machine root"}, extra{"extra root"}, baked{"baked root"};
  tls::CertPool sys_pool = sys.Pool(), baked_pool = baked.Pool();
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  health::Tracker ht = health::NewTracker(bus);
  vdtest::LogLines logs;

  Fixture() {
    // A running node in its map poll: the tracker's checks reach the TLS errors.
    ht.SetIPNState("Running", true);
    ht.GotStreamedMapResponse();
  }
  ~Fixture() { bus->Close(); }

  std::function<Error(const tls::ConnectionState&)> Verifier(bool with_extra) {
    VerifierOptions o;
    o.system = &sys_pool;
    if (with_extra) o.extra = extra.Pool();
    o.baked = &baked_pool;
    o.logf = logs.Logf();
    return NewVerifier(ht, std::move(o));
  }
  static tls::ConnectionState State(const std::string& host, const Issued& cert) {
    tls::ConnectionState cs;
    cs.server_name = host;
    cs.peer_certificates = {cert.leaf_der};
    return cs;
  }
};

TEST(Verifier, RootSetsInOrder) {
  Fixture f;
  // A failure is logged once per name and process: the failing names are
  // this run's own.
  static int runs = 0;
  const std::string run = std::to_string(runs++);
  const std::string d = "d" + run + ".test", wrong = "wrong" + run + ".test", e = "e" + run + ".test";
  auto v = f.Verifier(true);
  EXPECT_FALSE(v(Fixture::State("a.test", f.sys.Issue({"a.test"}))));
  EXPECT_FALSE(v(Fixture::State("b.test", f.extra.Issue({"b.test"}))));
  EXPECT_FALSE(v(Fixture::State("c.test", f.baked.Issue({"c.test"}))));
  EXPECT_TRUE(f.logs.Take().empty());  // accepted chains log nothing

  TestCA stranger("stranger root");
  Error err = v(Fixture::State(d, stranger.Issue({d})));
  EXPECT_EQ(err.Message(), "x509: certificate signed by unknown authority");  // the machine's roots' verdict
  err = v(Fixture::State(wrong, f.sys.Issue({"a.test"})));
  EXPECT_EQ(err.Message(), "x509: certificate is valid for a.test, not " + wrong);
  EXPECT_EQ(f.logs.Take(), (std::vector<std::string>{
                               "tlsdial: error: server cert for \"" + d +
                                   "\" failed system roots, extra roots & Let's Encrypt root validation",
                               "tlsdial: error: server cert for \"" + wrong +
                                   "\" failed system roots, extra roots & Let's Encrypt root validation"}));
  // Once per name and process.
  EXPECT_TRUE(v(Fixture::State(d, stranger.Issue({d}))));
  EXPECT_TRUE(f.logs.Take().empty());

  auto no_extra = f.Verifier(false);
  EXPECT_TRUE(no_extra(Fixture::State(e, f.extra.Issue({e}))));
  EXPECT_EQ(f.logs.Take(), std::vector<std::string>{
                               "tlsdial: error: server cert for \"" + e +
                                   "\" failed both system roots & Let's Encrypt root validation"});
  EXPECT_TRUE(no_extra(tls::ConnectionState{}));  // nothing presented
}

TEST(Verifier, DebugKnobTriesEverySetAndAcceptsAny) {
  Fixture f;
  envknob::Setenv("VD_DEBUG_TLS_DIAL", "true");
  auto v = f.Verifier(true);
  EXPECT_FALSE(v(Fixture::State("x.test", f.extra.Issue({"x.test"}))));  // only the extra roots know it
  envknob::Setenv("VD_DEBUG_TLS_DIAL", "");
  std::vector<std::string> lines = f.logs.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tlsdial(sys \"x.test\"): x509: certificate signed by unknown authority");
  EXPECT_EQ(lines[1], "tlsdial(extra \"x.test\"): <nil>");
  EXPECT_EQ(lines[2], "tlsdial(bake \"x.test\"): x509: certificate signed by unknown authority");
}

TEST(Verifier, InterceptionIsReportedToHealth) {
  Fixture f;
  auto v = f.Verifier(false);
  TestCA box("fortigate CA, FoRtInEt");
  EXPECT_TRUE(v(Fixture::State("ctl.test", box.Issue({"ctl.test"}))));
  EXPECT_TRUE(f.ht.IsUnhealthy(MITMDetectedWarnable()));
  health::State st = f.ht.CurrentState();
  ASSERT_TRUE(st.Warnings.count("blockblame-mitm-detected"));
  EXPECT_EQ(st.Warnings["blockblame-mitm-detected"].Text,
            "Network equipment from \"Fortinet\" may be blocking Veldrosin traffic on this network. Connect to "
            "another network, or contact your network administrator for assistance.");
  const std::vector<std::string> lines = f.logs.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tlsdial: server cert seen while dialing \"ctl.test\" looks like \"Fortinet\" equipment (could "
                      "be blocking Veldrosin)"),
            lines.end());

  // A failing self-signed certificate is a TLS connection error for its
  // name; a later good handshake clears both warnings.
  EXPECT_TRUE(v(Fixture::State("ctl.test", TestCA::SelfSigned({"ctl.test"}))));
  EXPECT_FALSE(f.ht.IsUnhealthy(MITMDetectedWarnable()));
  (void)f.ht.OverallError();  // re-evaluates the recorded TLS errors
  ASSERT_TRUE(f.ht.IsUnhealthy(health::TLSConnectionFailedWarnable()));
  EXPECT_EQ(f.ht.CurrentState().Warnings["tls-connection-failed"].Args["error"],
            "likely intercepted connection; certificate is self-signed by CN=ctl.test");
  EXPECT_FALSE(v(Fixture::State("ctl.test", f.sys.Issue({"ctl.test"}))));
  (void)f.ht.OverallError();
  EXPECT_FALSE(f.ht.IsUnhealthy(health::TLSConnectionFailedWarnable()));
}

TEST(Config, CopiesTheBaseAndKeepsItsRootsAsExtra) {
  TestCA ca;
  tls::Config base;
  base.server_name = "ctl.test";
  base.root_cas = ca.Pool();
  tls::Config cfg = Config(health::Tracker(), &base);
  EXPECT_TRUE(base.root_cas.has_value());  // the base is unchanged
  EXPECT_FALSE(base.insecure_skip_verify);
  EXPECT_FALSE(cfg.root_cas.has_value());
  EXPECT_TRUE(cfg.insecure_skip_verify);
  ASSERT_TRUE(cfg.verify_connection);
  EXPECT_FALSE(cfg.verify_connection(Fixture::State("ctl.test", ca.Issue({"ctl.test"}))));
}

// Each configuration opens the key-log file SSLKEYLOGFILE names when it is
// made (created with mode 0600) and writes there for as long as it lives,
// whatever the variable names later; the warning names that file. Release
// builds write no key log.
TEST(Config, EachConfigurationWritesTheKeyLogFileNamedWhenItWasMade) {
  vdtest::TempDir dir;
  const std::string first = dir.Path("first.log"), second = dir.Path("second.log");
  platform::Mutex mu;
  std::vector<std::string> logged;
  platform::log::SetOutput([&](std::string_view l) {
    platform::MutexLock lock(mu);
    logged.emplace_back(l);
  });
  struct restore {
    ~restore() {
      platform::log::SetOutput(nullptr);
      (void)unsetenv("SSLKEYLOGFILE");
    }
  } restore_at_end;
  auto made = [](const std::string& path) {
    EXPECT_EQ(setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);
    return Config(health::Tracker(), nullptr);
  };
  auto contents = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const tls::Config a = made(first);
  const tls::Config b = made(second);
#ifdef NDEBUG
  EXPECT_FALSE(a.key_log_writer);
  EXPECT_FALSE(b.key_log_writer);
  EXPECT_EQ(contents(first), std::nullopt);
  EXPECT_EQ(contents(second), std::nullopt);
  platform::MutexLock lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{});
#else
  ASSERT_TRUE(a.key_log_writer);
  ASSERT_TRUE(b.key_log_writer);
  a.key_log_writer("CLIENT_RANDOM 01 aa");
  b.key_log_writer("CLIENT_RANDOM 02 bb");
  a.key_log_writer("CLIENT_RANDOM 03 cc");
  EXPECT_EQ(contents(first), "CLIENT_RANDOM 01 aa\nCLIENT_RANDOM 03 cc\n");
  EXPECT_EQ(contents(second), "CLIENT_RANDOM 02 bb\n");
  for (const std::string& path : {first, second}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  platform::MutexLock lock(mu);
  EXPECT_EQ(logged, (std::vector<std::string>{"WARNING: writing to SSLKEYLOGFILE " + first + "\n",
                                               "WARNING: writing to SSLKEYLOGFILE " + second + "\n"}));
#endif
}

TEST(ConfigDeathTest, BasesThatAlreadyVerifyDifferently) {
  tls::Config skip;
  skip.insecure_skip_verify = true;
  EXPECT_DEATH(Config(health::Tracker(), &skip), "unexpected base.InsecureSkipVerify");
  tls::Config check;
  check.verify_connection = [](const tls::ConnectionState&) { return Error(); };
  EXPECT_DEATH(Config(health::Tracker(), &check), "unexpected base.VerifyConnection");
}

}  // namespace
}  // namespace vd::tlsdial
