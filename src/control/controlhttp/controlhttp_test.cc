// The upgrade dialer against the test control server on loopback: the
// transport end to end, the attempt lists and their stagger, the errors of
// an attempt, certificates that fail, and the dial plan.
#include "control/controlhttp/controlhttp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "envknob/envknob.h"
#include "vdtest/httpserver/live_server.h"
#include "platform/http2/http2.h"
#include "platform/net/dial.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/metric/metric.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/testcontrol/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::controlhttp {
namespace {

using platform::Background;
using platform::Millisecond;
namespace http = platform::http;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Logs {
  platform::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  logger::Logf Func() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu);
      lines.emplace_back(l);
    });
  }
  std::vector<std::string> With(std::string_view part) {
    platform::MutexLock lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A port on which nothing listens (connections are refused at once), held
// for as long as the test lives, so that no other test's server is given it
// meanwhile.
struct ClosedPort {
  vdtest::RefusingTCPPort held;
  std::string port = std::to_string(held.Port());
};

// A port that accepts connections and never answers.
struct SilentServer {
  std::unique_ptr<platform::net::Listener> l = std::move(*platform::net::Listen("tcp4", "127.0.0.1:0"));
  std::vector<std::unique_ptr<platform::net::Conn>> held;
  std::thread t{[this] {
    while (auto c = l->Accept()) held.push_back(std::move(*c));
  }};
  ~SilentServer() {
    (void)l->Close();
    t.join();
  }
  std::string Port() const { return std::to_string(l->Addr().IPPort().Port()); }
};

struct Fixture {
  key::MachinePrivate machine = key::NewMachine();
  Logs logs;
  std::unique_ptr<Dialer> NewDialer(const testcontrol::Server& control) {
    auto d = std::make_unique<Dialer>();
    d->Hostname = "127.0.0.1";
    d->MachineKey = machine;
    d->ControlKey = control.ControlKey();
    d->ProtocolVersion = 152;
    d->HTTPPort = control.HTTPPort();
    d->HTTPSPort = "none";
    d->Logf = logs.Func();
    return d;
  }
};

// Sets knobs for a test and clears them again.
struct Knobs {
  std::vector<std::string> set;
  void Set(const std::string& name) {
    envknob::Setenv(name, "true");
    set.push_back(name);
  }
  ~Knobs() {
    for (const std::string& n : set) envknob::Setenv(n, "");
  }
};

TEST(ControlHTTP, HandshakeAndMebibyteEchoBothWays) {
  testcontrol::Server control;
  control.on_noise_conn = [](controlbase::Conn& c) {
    uint8_t buf[8192];
    for (;;) {
      platform::io::IoResult r = c.Read(buf);
      if (r.n > 0 && c.Write(std::span(buf, r.n)).err) return;
      if (r.err) return;
    }
  };
  ASSERT_FALSE(control.Start());
  Fixture f;
  auto d = f.NewDialer(control);
  const int64_t http_wins = vdtest::MetricValue("controlhttp_dial_http");
  Result<std::unique_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(vdtest::MetricValue("controlhttp_dial_http"), http_wins + 1);
  EXPECT_EQ((*c)->Noise().Peer(), control.ControlKey());
  EXPECT_EQ(control.Nodes(), std::vector<key::MachinePublic>{f.machine.Public()});

  std::string up(1 << 20, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] { EXPECT_FALSE((*c)->Write(Bytes(up)).err); });
  std::string down(up.size(), '\0');
  platform::io::IoResult r = platform::io::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(down.data()), down.size()));
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(up == down);
}

TEST(ControlHTTP, EarlyPayloadThenHTTP2WithTheBareHost) {
  testcontrol::Server control;
  control.early_payload.emplace();
  control.NoiseMux().HandleFunc("/echo", [](http::ResponseWriter& w, http::Request& r) {
    EXPECT_EQ(r.url.scheme, "https");
    EXPECT_EQ(r.host, "127.0.0.1");
    Result<std::string> body = http::ReadAll(*r.body);
    (void)w.Write(body.value_or(std::string("read failed")));  // the client compares the bytes
  });
  ASSERT_FALSE(control.Start());
  Fixture f;
  Result<std::unique_ptr<ClientConn>> c = f.NewDialer(control)->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();

  const std::string want = testcontrol::EncodeEarlyPayload(veldcfg::EarlyNoise());
  std::string got(want.size(), '\0');
  ASSERT_FALSE(platform::io::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(got, want);
  auto h2 = platform::http2::ClientConn::New(std::move(*c));
  ASSERT_TRUE(h2.ok()) << h2.error().Message();
  const std::string body(1 << 20, 'b');
  Result<http::Request> req = http::NewRequest("POST", "https://127.0.0.1/echo", http::StringBody(body));
  ASSERT_TRUE(req.ok());
  Result<http::Response> resp = (*h2)->RoundTrip(Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  Result<std::string> echoed = http::ReadAll(*resp->body);
  ASSERT_TRUE(echoed.ok());
  EXPECT_TRUE(*echoed == body);
  (void)(*h2)->Close();
}

TEST(ControlHTTP, WrongServerKeyIsRefusedByTheServer) {
  testcontrol::Server control;
  ASSERT_FALSE(control.Start());
  Fixture f;
  auto d = f.NewDialer(control);
  d->ControlKey = key::NewMachine().Public();
  Result<std::unique_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "all connection attempts failed (http: server error: \"handshake failed: decrypting machine key: "
            "chacha20poly1305: message authentication failed\")");
  EXPECT_EQ(control.Handshakes(), 0);
}

TEST(ControlHTTP, AttemptListsFollowTheKnobs) {
  ClosedPort refusing;
  const std::string& closed = refusing.port;
  struct Case {
    std::string name, https_port, knob;
    std::vector<std::string> attempts;
  };
  const std::vector<Case> cases = {
      {"defaults", closed, "", {"pq-https", "http", "https"}},
      {"no TLS", "none", "", {"http"}},
      {"forced 443", closed, "VD_FORCE_NOISE_443", {"pq-https", "https"}},
      {"forced 443 without TLS", "none", "VD_FORCE_NOISE_443", {"http"}},
      {"no pq", closed, "VD_DISABLE_NOISE_PQ_HTTPS", {"http", "https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Knobs knobs;
    if (!c.knob.empty()) knobs.Set(c.knob);
    Dialer d;
    d.Hostname = "127.0.0.1";
    d.ControlKey = key::NewMachine().Public();
    d.MachineKey = key::NewMachine();
    d.HTTPPort = closed;
    d.HTTPSPort = c.https_port;
    Result<std::unique_ptr<ClientConn>> got = d.Dial(Background());
    ASSERT_FALSE(got.ok());
    std::string want = "all connection attempts failed (";
    for (size_t i = 0; i < c.attempts.size(); i++) {
      want += (i ? ", " : "") + c.attempts[i] + ": dial tcp 127.0.0.1:" + closed + ": connect: connection refused";
    }
    EXPECT_EQ(got.error().Message(), want + ")");
  }
}

TEST(ControlHTTP, StaggerOnTheClockAndAtOnceAfterAFailure) {
  testcontrol::Server control;
  ASSERT_FALSE(control.Start());
  SilentServer silent;
  ClosedPort refusing;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "pq-https refused" : "pq-https silent");
    Fixture f;
    Knobs knobs;
    knobs.Set("VD_DEBUG_NOISE_DIAL");
    auto clock = std::make_shared<vdtest::FakeClock>();
    auto d = f.NewDialer(control);
    d->HTTPSPort = refused ? refusing.port : silent.Port();
    d->Clock.clock = clock;
    std::optional<Result<std::unique_ptr<ClientConn>>> got;
    std::thread t([&] { got.emplace(d->Dial(Background())); });
    if (!refused) {
      ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
      clock->Advance(499 * Millisecond);
      EXPECT_TRUE(f.logs.With("trying noise dial (http").empty());
      clock->Advance(Millisecond);
    }
    t.join();
    ASSERT_TRUE(got->ok()) << got->error().Message();
    EXPECT_EQ(f.logs.With("trying noise dial (").size(), 2u);  // "https" never started
    EXPECT_EQ(f.logs.With("trying noise dial (pq-https").size(), 1u);
  }
}

TEST(ControlHTTP, RecentDialSkipsThePlainPort) {
  testcontrol::Server control;
  ASSERT_FALSE(control.Start());
  auto bus = eventbus::New();
  auto clock = std::make_shared<vdtest::FakeClock>();
  health::Tracker ht = health::NewTracker(bus, clock);
  Fixture f;
  auto d = f.NewDialer(control);
  d->HealthTracker = ht;
  ASSERT_TRUE(d->Dial(Background()).ok());
  ASSERT_TRUE(d->Dial(Background()).ok());  // "none": the plain port all the same
  EXPECT_EQ(f.logs.With("controlhttp: forcing port 443 dial due to recent noise dial").size(), 1u);
  ClosedPort refusing;
  d->HTTPSPort = refusing.port;
  Result<std::unique_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().find("http:"), std::string::npos) << c.error().Message();
  EXPECT_EQ(f.logs.With("controlhttp: forcing port 443 dial").size(), 2u);  // once per dial
  clock->Advance(2 * platform::Minute);
  d->HTTPSPort = "none";
  ASSERT_TRUE(d->Dial(Background()).ok());
  EXPECT_EQ(f.logs.With("controlhttp: forcing port 443 dial").size(), 2u);
  bus->Close();
}

TEST(ControlHTTP, UpgradeAnsweredWithoutSwitching) {
  vdtest::LiveServer web;
  web.mux.HandleFunc("/vd2021", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("not here"); });
  web.Start();
  Dialer d;
  d.Hostname = "127.0.0.1";
  d.MachineKey = key::NewMachine();
  d.ControlKey = key::NewMachine().Public();
  d.HTTPPort = std::to_string(web.ln->Addr().IPPort().Port());
  d.HTTPSPort = "none";
  Result<std::unique_ptr<ClientConn>> c = d.Dial(Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "all connection attempts failed (http: unexpected HTTP response: 200 OK)");
  EXPECT_EQ(Dialer().Dial(Background()).error().Message(), "required Dialer.Hostname empty");
}

// HTTPS with a certificate no root set accepts: the handshake still makes
// the connection, with a warning line. The post-quantum attempt agrees on a
// large curve (this TLS library has no ML-KEM groups).
TEST(ControlHTTP, UntrustedCertificateOnlyWarns) {
  testcontrol::Options opts;
  opts.tls_cert = vdtest::TestCA().Issue({"127.0.0.1"}).cert;
  testcontrol::Server control(opts);
  ASSERT_FALSE(control.Start());
  Fixture f;
  auto d = f.NewDialer(control);
  d->HTTPSPort = control.HTTPSPort();
  // Only HTTPS can win: a slow handshake (a sanitizer build on a loaded
  // machine) must not lose the race to the plain port.
  ClosedPort refusing;
  d->HTTPPort = refusing.port;
  const int64_t p384 = vdtest::MetricValue("controlhttp_dial_p384_https");
  Result<std::unique_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(vdtest::MetricValue("controlhttp_dial_p384_https"), p384 + 1);
  std::vector<std::string> warned = f.logs.With("warning: TLS cert verification for \"127.0.0.1\" failed: ");
  // One warning per HTTPS attempt that got through its handshake: a slow
  // first handshake lets the staggered second attempt start and warn too.
  EXPECT_GE(warned.size(), 1u);
  EXPECT_LE(warned.size(), 2u);

  // The warning can be left out; the plain port is skipped when forced.
  d->omitCertErrorLogging = true;
  Knobs knobs;
  knobs.Set("VD_FORCE_NOISE_443");
  c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(f.logs.With("warning: TLS cert verification").size(), warned.size());
}

TEST(ControlHTTP, DialPlanCandidatesThenNameResolution) {
  testcontrol::Server control;
  ASSERT_FALSE(control.Start());
  Fixture f;
  auto d = f.NewDialer(control);
  auto plan = std::make_shared<veldcfg::ControlDialPlan>();
  veldcfg::ControlIPCandidate ace;
  ace.ACEHost = "ace.test";
  ace.DialTimeoutSec = 10;
  veldcfg::ControlIPCandidate expired;
  expired.IP = platform::net::MustParseAddr("127.0.0.1");
  expired.DialTimeoutSec = 0;  // already past its deadline
  plan->Candidates.push_back(ace);
  plan->Candidates.push_back(expired);
  d->DialPlan = plan;
  Result<std::unique_ptr<ClientConn>> c = d->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> fell_back = f.logs.With("controlhttp: failed dialing using DialPlan, falling back to DNS");
  ASSERT_EQ(fell_back.size(), 1u);
  EXPECT_NE(fell_back[0].find("all connection attempts failed (http: feature not included in this build)"),
            std::string::npos)
      << fell_back[0];
  EXPECT_NE(fell_back[0].find("connection attempts aborted by context: context deadline exceeded"), std::string::npos)
      << fell_back[0];

  // A working candidate wins and is named in the log.
  veldcfg::ControlIPCandidate good;
  good.IP = platform::net::MustParseAddr("127.0.0.1");
  good.DialTimeoutSec = 10;
  plan->Candidates = {good};
  ASSERT_TRUE(d->Dial(Background()).ok());
  EXPECT_EQ(f.logs.With("[v1] controlhttp: succeeded dialing \"127.0.0.1\" @ 127.0.0.1 from dial plan").size(), 1u);
}

// Plan numbers out of a Duration's range, or not numbers at all, are held
// at the range's ends (NaN: zero): a start delay of 1e300 seconds never
// comes, where a plain conversion could make it come at once.
TEST(ControlHTTP, DialPlanSecondsOutOfRangeAreClamped) {
  testcontrol::Server control;
  ASSERT_FALSE(control.Start());
  Fixture f;
  auto d = f.NewDialer(control);
  auto clock = std::make_shared<vdtest::FakeClock>();  // no delay passes by itself
  d->Clock.clock = clock;
  auto plan = std::make_shared<veldcfg::ControlDialPlan>();
  veldcfg::ControlIPCandidate never, no_time;
  never.IP = platform::net::MustParseAddr("127.0.0.1");
  never.DialStartDelaySec = 1e300;
  never.DialTimeoutSec = 1e300;
  no_time.IP = platform::net::MustParseAddr("127.0.0.1");
  no_time.DialTimeoutSec = std::nan("");
  plan->Candidates = {never, no_time};
  d->DialPlan = plan;
  auto ctx_cancel = platform::WithTimeout(Background(), 500 * Millisecond);
  const platform::Context ctx = ctx_cancel.first;
  std::optional<Result<std::unique_ptr<ClientConn>>> got;
  std::thread t([&] { got.emplace(d->Dial(ctx)); });
  // Both starts wait on the clock (a delay turned negative would have come
  // at once); an hour lets the undelayed one go.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 2; }));
  clock->Advance(platform::Hour);
  t.join();
  ctx_cancel.second();
  Result<std::unique_ptr<ClientConn>>& c = *got;
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(platform::Is(c.error(), platform::ErrDeadlineExceeded)) << c.error().Message();
  EXPECT_EQ(f.logs.With("controlhttp: waited").size(), 1u);  // only the candidate without a delay
  EXPECT_EQ(f.logs.With("controlhttp: succeeded dialing").size(), 0u);
}

}  // namespace
}  // namespace vd::controlhttp
