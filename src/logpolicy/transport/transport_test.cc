/*
 * Tests the dial procedure with replaced parts, then whole uploads through the real transport. The
 * dial tests feed dialContext a cached dial that always refuses, so each result shows what the
 * bootstrap path did. The upload tests share UploadOnce, which sends one entry to a local server
 * and reports either success or the uploader's own complaint. Tests that set environment knobs
 * reset them afterwards, because the values are visible to the whole process.
 */
#include "logpolicy/transport/transport.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "logtail/logtail.h"
#include "platform/http/body.h"
#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/connectproxy/connect_proxy.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::logpolicy {
namespace {

using platform::Error;
using platform::NewError;
using platform::Second;

// The context is cancelled before it is returned, so whoever receives it sees it as ended from the
// start.
platform::Context Ended() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

// Lines a Logf received.
struct Lines {
  // Held by shared pointer and captured by value in the Logf, so the callback can still append
  // after this struct is copied or gone.
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  logger::Logf Logf() const {
    return logger::Logf::FromLines([got = got](std::string_view l) { got->emplace_back(l); });
  }
};

// Fails whatever the address, without touching the network.
netx::DialFunc Refuse(Error err) {
  return [err](const platform::Context&, const std::string&, const std::string&) -> platform::Result<netx::ConnPtr> {
    return err;
  };
}

netx::DialFunc RealDial() {
  return [](const platform::Context& ctx, const std::string& network, const std::string& address) {
    platform::net::Dialer d;
    return d.Dial(ctx, network, address);
  };
}

TEST(TransportDialTest, BootstrapOnlyForTheServiceHosts) {
  // Port 0 lets the system pick a free port. The listener must stay alive through the loop; nobody
  // accepts, since a TCP connect completes once the kernel has queued the connection.
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string port = std::to_string((*ln)->Addr().IPPort().Port());
  const Error refused = NewError("dial tcp: lookup failed");
  using Addrs = std::vector<platform::net::Addr>;
  // The bootstrap column matters only for cases that get as far as the lookup. The first two
  // return earlier, one at the host check and one at the port split, which is why they expect no
  // log lines.
  struct Case {
    std::string name, address;
    platform::Result<Addrs> bootstrap;
    std::string err;        // empty: connected
    size_t lines;           // lines logged
  } cases[] = {
      {"another host keeps its error", "example.com:443", Addrs{}, "dial tcp: lookup failed", 0},
      {"no port", "log.veldrosin.net", Addrs{}, "address log.veldrosin.net: missing port in address", 0},
      {"bootstrap fails", "log.veldrosin.net:443", Error(NewError("dnsfallback: network is down")),
       "dnsfallback: network is down", 1},
      {"bootstrap finds nothing", "log.veldrosin.net:443", Addrs{},
       "no bootstrap DNS results for \"log.veldrosin.net\"", 1},
      {"bootstrap answers", "log.veldrosin.net:" + port, Addrs{platform::net::MustParseAddr("127.0.0.1")}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    dialParts p;
    p.cached = Refuse(refused);
    p.direct = RealDial();
    p.bootstrap = [&](const platform::Context&, const std::string& host) -> platform::Result<Addrs> {
      // The lookup must receive the bare host, with the port already split off.
      EXPECT_EQ(host, "log.veldrosin.net");
      return c.bootstrap;
    };
    p.logf = lines.Logf();
    auto conn = dialContext(platform::Background(), "tcp", c.address, p);
    EXPECT_EQ(conn.ok() ? "" : conn.error().Message(), c.err);
    // Fatal on a mismatch, because the indexed reads below rely on this count.
    ASSERT_EQ(lines.got->size(), c.lines);
    if (c.lines > 0) {
      // rfind with position 0 is a prefix test. The text after "(in " holds the elapsed time,
      // which differs from run to run, so the comparison stops there.
      EXPECT_EQ(lines.got->at(0).rfind("logtail: dial \"" + c.address + "\" failed: dial tcp: lookup failed (in ", 0),
                0u)
          << lines.got->at(0);
    }
    if (c.lines > 1) {
      EXPECT_EQ(lines.got->at(1), "logtail: bootstrap dial succeeded");
    }
  }
}

// An uploader over a transport whose normal dial cannot resolve the
// service's host: the upload still arrives, by the bootstrap answer.
TEST(TransportDialTest, UploadGoesThroughBootstrapDNS) {
  vdtest::LogServer logs;
  logs.Start();
  // Everything after the last colon; only the port is reused, since the URL below names the
  // service's host instead of the server's address.
  const std::string port = logs.HostPort().substr(logs.HostPort().rfind(':') + 1);
  dialParts p;
  p.cached = Refuse(NewError("lookup log.veldrosin.net: no such host"));
  p.direct = RealDial();
  p.bootstrap = [](const platform::Context&, const std::string&) {
    return platform::Result<std::vector<platform::net::Addr>>(
        std::vector<platform::net::Addr>{platform::net::MustParseAddr("127.0.0.1")});
  };
  p.logf = logger::DiscardLogf();
  auto tr = std::make_shared<platform::http::Transport>();
  // Captures the parts by value, so the transport does not depend on this test's local variable.
  tr->dial = [p](const platform::Context& ctx, const std::string& network, const std::string& address) {
    return dialContext(ctx, network, address, p);
  };
  logtail::Config cfg;
  cfg.Collection = "test.log";
  // The host must be one the service check accepts, or dialContext would return the refused dial's
  // error. Plain HTTP keeps certificates out of this test.
  cfg.BaseURL = "http://log.veldrosin.net:" + port;
  cfg.HTTPC = logtail::OverHTTP(tr);
  cfg.Stderr = logtail::DiscardWriter();
  // A zero delay, so that the single entry need not wait for others to join it.
  cfg.FlushDelayFn = [] { return platform::Duration(0); };
  auto lg = logtail::NewLogger(cfg);
  ASSERT_FALSE(lg->Write("via bootstrap").err);
  ASSERT_TRUE(logs.WaitForUploads(1, vdtest::kWaitTimeout));
  EXPECT_EQ(logs.Uploads()[0].entries.size(), 1u);
  (void)lg->Shutdown(Ended());
}

TEST(TransportTest, TestBinariesPretend) {
  auto t = TransportOptions{}.New();
  // Compares pointers, not behaviour: New must give the one shared instance.
  EXPECT_EQ(t, NoopPretendSuccessTransport());
  // A body that says how far it was read and whether it was closed.
  struct Tracked final : platform::http::Body {
    std::string left = "never sent";
    bool eof = false, closed = false;
    platform::io::IoResult Read(std::span<uint8_t> buf) override {
      // Set only by a read made after the last byte was handed out, so a reader that stops once it
      // has all the data, without seeing the end, leaves it false.
      if (left.empty()) {
        eof = true;
        return {0, platform::io::ErrEOF};
      }
      const size_t n = std::min(buf.size(), left.size());
      std::copy_n(left.begin(), n, buf.begin());
      left.erase(0, n);
      return {n, Error()};
    }
    Error Close() override {
      closed = true;
      return {};
    }
  };
  auto body = std::make_unique<Tracked>();
  // Ownership moves into the request on the next line; this pointer stays usable because the
  // request lives until the end of the test.
  Tracked* seen = body.get();
  auto req = platform::http::NewRequest("POST", "https://log.veldrosin.net/c/x/y", std::move(body));
  ASSERT_TRUE(req.ok());
  auto resp = t->RoundTrip(platform::Background(), *req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  // The fallback "x" makes a failed read differ from an empty body.
  EXPECT_EQ(platform::http::ReadAll(*resp->body).value_or("x"), "");
  EXPECT_TRUE(seen->eof) << "the body was read to its end";
  EXPECT_TRUE(seen->closed);
}

// One upload through the real transport to a test server, returning the
// echoed failure or "" once the server took it.
std::string UploadOnce(vdtest::LogServer& logs, const TransportOptions& opts, const std::string& base) {
  logtail::Config cfg;
  cfg.Collection = "test.log";
  cfg.BaseURL = base;
  // Calls newRealTransport directly, since New would pretend success in a test binary and no
  // request would reach the server.
  cfg.HTTPC = newRealTransport(opts);
  struct W final : platform::io::Writer {
    // Guards the text, which the uploader may append to while the wait below polls it from the
    // test's thread.
    platform::Mutex mu;
    std::string text GUARDED_BY(mu);
    platform::io::IoResult Write(std::span<const uint8_t> d) override {
      platform::MutexLock lock(mu);
      text.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {d.size(), Error()};
    }
    std::string Text() {
      platform::MutexLock lock(mu);
      return text;
    }
  };
  auto w = std::make_shared<W>();
  cfg.Stderr = w;
  cfg.StderrLevel = -1;  // the uploader's own lines only
  cfg.FlushDelayFn = [] { return platform::Duration(0); };
  auto lg = logtail::NewLogger(cfg);
  (void)lg->Write("hello");
  std::string failure;
  // Ends as soon as the server has seen a request or the uploader has printed something. A timeout
  // fails the test, but the function still shuts the logger down and returns.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    failure = w->Text();
    return logs.Requests() > 0 || !failure.empty();
  }));
  (void)lg->Shutdown(Ended());
  // A request at the server wins over any text collected, so "" means that the upload arrived.
  // When neither happened, the result is also "", with the timeout above already recorded as a
  // failure.
  return logs.Requests() > 0 ? "" : failure;
}

TEST(TransportTest, OnlyTLS13) {
  struct Case {
    std::string name;
    bool tls12_only;
    bool uploaded;
  } cases[] = {
      {"TLS 1.3 server", false, true},
      {"TLS 1.2-only server", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::LogServer logs;
    logs.Start(true, {"127.0.0.1"}, c.tls12_only);
    TransportOptions opts;
    opts.TLSClientConfig.emplace();
    // The test CA is trusted in both cases, so the TLS version is the only difference between the
    // server that is accepted and the one that is refused.
    opts.TLSClientConfig->root_cas = logs.CA().Pool();
    const std::string failure = UploadOnce(logs, opts, logs.BaseURL());
    EXPECT_EQ(failure.empty(), c.uploaded) << failure;
    if (!c.uploaded) {
      EXPECT_NE(failure.find("logtail: upload: log upload of"), std::string::npos) << failure;
    }
  }
}

// Debian's openssl as the log service, held to TLS 1.2 (the test log
// server's TLS 1.2 mode is ours): the upload fails in the handshake.
TEST(TransportTest, AnOpenSSLServerHeldToTLS12IsRefused) {
  if (vdtest::FindTool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  vdtest::TestCA ca("log service root");
  vdtest::TempDir dir;
  const vdtest::Issued cert = ca.Issue({"127.0.0.1"});
  const std::string c = dir.WriteFile("cert.pem", cert.cert_pem), k = dir.WriteFile("key.pem", cert.key_pem);
  vdtest::ToolServer server = vdtest::StartToolServer([&](int port) {
    return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                    "-cert", c, "-key", k, "-www", "-tls1_2"};
  });
  ASSERT_TRUE(server.tool) << "s_server did not start";
  // Its request count therefore stays 0, and UploadOnce can finish early only through the
  // uploader's error text.
  vdtest::LogServer none;  // not started: counts no request
  TransportOptions opts;
  opts.TLSClientConfig.emplace();
  opts.TLSClientConfig->root_cas = ca.Pool();
  const std::string failure = UploadOnce(none, opts, "https://127.0.0.1:" + std::to_string(server.port));
  EXPECT_NE(failure.find("logtail: upload: log upload of"), std::string::npos) << failure;
  // Ties the failure to the version negotiation; an untrusted certificate or a refused connection
  // would read differently.
  EXPECT_NE(failure.find("protocol version"), std::string::npos) << failure;
}

TEST(TransportTest, ForcedHTTP1DropsTheBaseConfiguration) {
  vdtest::LogServer logs;
  logs.Start(true);
  TransportOptions opts;
  opts.TLSClientConfig.emplace();
  opts.TLSClientConfig->root_cas = logs.CA().Pool();
  // Must be set before UploadOnce, because the knob is read while the transport is being built.
  envknob::Setenv("VD_DEBUG_FORCE_H1_LOGS", "true");
  // Without the base configuration the test CA is unknown: the handshake fails.
  const std::string failure = UploadOnce(logs, opts, logs.BaseURL());
  envknob::Setenv("VD_DEBUG_FORCE_H1_LOGS", "");
  EXPECT_NE(failure.find("log upload of"), std::string::npos) << failure;
  // The handshake failed before any HTTP was exchanged, so the server must have counted nothing.
  EXPECT_EQ(logs.Requests(), 0u);
}

TEST(TransportTest, UploadsPassTheProxyOfTheEnvironment) {
  // What the proxy feature installs when it is built in: the environment's
  // proxy for each request. The hook is the process's, set once.
  static std::once_flag once;
  // The flag is static so that running this test again in the same process does not set the hook a
  // second time.
  std::call_once(once, [] { feature::HookProxyFromEnvironment().Set(platform::http::ProxyFromEnvironment); });
  vdtest::LogServer logs;
  logs.Start(true, {"log.proxied.test"});
  vdtest::ConnectProxy proxy("user", "secret");
  // The proxy alone knows where this name leads, so an upload that bypassed it would have to
  // resolve the name itself and could not reach the server this way.
  proxy.Map("log.proxied.test", "127.0.0.1");
  ASSERT_FALSE(proxy.Start());
  // Set before the transport is built and cleared right after the upload, so later tests do not
  // inherit the proxy.
  envknob::Setenv("HTTPS_PROXY", proxy.URL());
  TransportOptions opts;
  opts.TLSClientConfig.emplace();
  opts.TLSClientConfig->root_cas = logs.CA().Pool();
  const std::string port = logs.HostPort().substr(logs.HostPort().rfind(':') + 1);
  const std::string failure = UploadOnce(logs, opts, "https://log.proxied.test:" + port);
  envknob::Setenv("HTTPS_PROXY", "");
  EXPECT_EQ(failure, "");
  auto connects = proxy.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, "log.proxied.test:" + port);
  EXPECT_EQ(connects[0].status, 200);
}

}  // namespace
}  // namespace vd::logpolicy
