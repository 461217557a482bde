// The forwarder's race over scripted upstreams, on a fake clock: start
// delays, the first-error rule, the grace timer and the deadline.
#include <future>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "util/eventbus/bus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnsupstream/doh_server.h"
#include "vdtest/dnsupstream/dnsupstream.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

// OpenSSL registers its exit-time clean-up on first use; set up before the
// task pool is, the clean-up runs after the pool's threads have ended.
[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

using platform::Millisecond;
using platform::Second;
using vdtest::Reply;

std::shared_ptr<dnstype::Resolver> R(std::string addr) {
  return std::make_shared<dnstype::Resolver>(dnstype::Resolver{std::move(addr), {}, false});
}

std::vector<uint8_t> AQuery(std::string_view name, uint16_t id) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}).ok());
  return *b.Finish();
}

TEST(StartDelays, Examples) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::pair<std::string, int>> want;  // Addr, delay in ms
  };
  const std::string google = publicdns::DoHEndpointFromIP(platform::net::MustParseAddr("8.8.8.8")).url;
  const std::string one = publicdns::DoHEndpointFromIP(platform::net::MustParseAddr("1.1.1.1")).url;
  const std::string profile = publicdns::DoHEndpointFromIP(platform::net::MustParseAddr("2a07:a8c0::ab:cdef")).url;
  const std::vector<Case> cases = {
      {{"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888"},
       {{google, 0}, {"8.8.8.8", 500}, {"8.8.4.4", 700}, {"2001:4860:4860::8888", 500}}},
      {{"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111"},
       {{one, 0}, {"1.1.1.1", 500}, {"1.0.0.1", 700}, {"2606:4700:4700::1111", 500}}},
      // A DoH-only server's plain address is left out.
      {{"2a07:a8c0::ab:cdef", "10.0.0.1"}, {{profile, 0}, {"10.0.0.1", 0}}},
      // Unknown addresses and URL forms start at once, in order, after the twins.
      {{"10.0.0.1", "8.8.8.8:53", "https://dns.example/q", "1.1.1.1"},
       {{google, 0}, {one, 0}, {"10.0.0.1", 0}, {"8.8.8.8:53", 500}, {"https://dns.example/q", 0}, {"1.1.1.1", 500}}},
      // Two services: each URL once, each first plain address at 500 ms.
      {{"8.8.8.8", "1.1.1.1", "8.8.4.4"}, {{google, 0}, {one, 0}, {"8.8.8.8", 500}, {"1.1.1.1", 500}, {"8.8.4.4", 700}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    ResolverList in;
    for (const std::string& a : c.in) in.push_back(R(a));
    std::vector<std::pair<std::string, int>> got;
    for (const resolverAndDelay& rd : resolversWithDelays(in)) {
      got.emplace_back(rd.name->Addr, static_cast<int>(rd.startDelay / Millisecond));
    }
    EXPECT_EQ(got, c.want) << (c.in.empty() ? "empty" : c.in.front());
  }
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    f_ = forwarder::New(logger::Logf::FromLines([](std::string_view) {}), dialer_->NetMon(), nullptr, dialer_,
                        tracker_, nullptr);
    f_->SetClockForTest(clock_);
    f_->SetGraceHookForTest([this](platform::Duration d) { grace_ms_ = d / Millisecond; });
    f_->SetPoolHookForTest([this](std::shared_ptr<closePool> p) {
      platform::MutexLock lock(mu_);
      pools_.push_back(std::move(p));
    });
  }
  void TearDown() override { bus_->Close(); }

  void Route(std::vector<std::string> addrs, bool acceptDNS = true) {
    RouteMap routes;
    for (std::string& a : addrs) routes[dnsname::FQDN(".")].push_back(R(std::move(a)));
    f_->setRoutes(routes, acceptDNS);
  }

  struct Outcome {
    platform::Error err;
    std::vector<uint8_t> answer;
  };
  // Forwards q on a thread of its own under a deadline of `deadline` on the
  // fake clock.
  std::future<Outcome> Start(std::vector<uint8_t> q, platform::Duration deadline = 10 * Second) {
    return std::async(std::launch::async, [this, q = std::move(q), deadline] {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), deadline, *clock_);
      ResponseChan ch(1);
      Outcome o;
      o.err = f_->forwardWithDestChan(ctx, packet{q, "udp", {}}, ch);
      cancel();
      if (auto r = ch.TryRecv(); r && *r) o.answer = (*r)->Bs;
      return o;
    });
  }
  static bool Ready(std::future<Outcome>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // A forward still running when a check fails: its deadline is made to
  // pass, so the test ends instead of waiting for it.
  struct Ending {
    std::future<Outcome>& f;
    vdtest::FakeClock& clock;
    ~Ending() {
      if (f.valid() && !Ready(f)) clock.Advance(3600 * Second);
    }
  };
  // Every query's pool was closed with the sockets it held.
  void ExpectPoolsClosed() {
    platform::MutexLock lock(mu_);
    ASSERT_FALSE(pools_.empty());
    for (const auto& p : pools_) {
      EXPECT_TRUE(p->ClosedForTest().first);
      EXPECT_EQ(p->SizeForTest(), 0u);
    }
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<forwarder> f_;
  std::atomic<int64_t> grace_ms_{-1};
  platform::Mutex mu_;
  std::vector<std::shared_ptr<closePool>> pools_ GUARDED_BY(mu_);
};

TEST_F(RaceTest, FailureAnswers) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // one upstream each
    Reply want;                  // whose message the client gets
    int want_rcode;
  };
  const std::vector<Case> cases = {
      {"REFUSED then SERVFAIL: the SERVFAIL", {Reply::kRefused, Reply::kServFail}, Reply::kServFail, 2},
      {"SERVFAIL then REFUSED: the SERVFAIL", {Reply::kServFail, Reply::kRefused}, Reply::kServFail, 2},
      {"one REFUSED: that REFUSED", {Reply::kRefused}, Reply::kRefused, 5},
      {"an answer beats a failure", {Reply::kServFail, Reply::kAnswer}, Reply::kAnswer, 0},
      {"NXDOMAIN is an answer", {Reply::kNXDomain}, Reply::kNXDomain, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<vdtest::ScriptedUpstream>> ups;
    std::vector<std::string> addrs;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      ups.push_back(std::make_unique<vdtest::ScriptedUpstream>());
      ups.back()->SetUDP({c.replies[i]});
      addrs.push_back(ups.back()->AddrText());
    }
    // Whichever answers first, the outcome is the same.
    Route(addrs);
    const std::vector<uint8_t> q = AQuery("race.example.", 0x4242);
    std::future<Outcome> f = Start(q);
    const Outcome o = f.get();
    ASSERT_TRUE(o.err.ok()) << c.what << ": " << o.err.Message();
    ASSERT_GE(o.answer.size(), 12u) << c.what;
    EXPECT_EQ(o.answer[3] & 0x0f, c.want_rcode) << c.what;
    // The upstream's own message, byte for byte.
    EXPECT_EQ(o.answer, vdtest::ScriptedUpstream::Build(q, c.want)) << c.what;
  }
  ExpectPoolsClosed();
}

TEST_F(RaceTest, GraceTimerAfterSERVFAIL) {
  // A DNS-over-HTTPS twin at 0 ms that holds, and the plain address at 500
  // ms answering SERVFAIL: the grace timer fires 2.5 s after the start.
  for (bool doh_answers : {false, true}) {
    vdtest::DoHServer doh(true, "127.0.0.53");
    doh.Set({.reply = Reply::kHold});
    vdtest::ScriptedUpstream up("127.0.0.53");
    up.SetUDP({Reply::kServFail});
    publicdns::AddDoHForTest(platform::net::MustParseAddr("127.0.0.53"), doh.URL());
    f_->SetDoHRootsForTest(doh.Roots());
    Route({up.AddrText()});
    const std::vector<uint8_t> q = AQuery("grace.example.", 7);
    std::future<Outcome> f = Start(q);
    const Ending ending{f, *clock_};
    ASSERT_TRUE(vdtest::WaitUntil([&] { return clock_->HasTimerIn(500 * Millisecond); }));
    ASSERT_TRUE(vdtest::WaitUntil([&] { return doh.Requests() == 1; }));
    EXPECT_EQ(up.UDPQueries(), 0);
    clock_->Advance(500 * Millisecond);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1; }));
    // The grace timer: the last start delay plus 2 s, less the 500 ms gone.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return grace_ms_.load() >= 0; }));
    EXPECT_EQ(grace_ms_.exchange(-1), 2000);
    EXPECT_FALSE(Ready(f));
    if (doh_answers) {
      doh.Release();
      const Outcome o = f.get();
      ASSERT_TRUE(o.err.ok()) << o.err.Message();
      EXPECT_EQ(o.answer[3] & 0x0f, 0);
    } else {
      clock_->Advance(2 * Second);
      const Outcome o = f.get();
      ASSERT_TRUE(o.err.ok()) << o.err.Message();
      EXPECT_EQ(o.answer, vdtest::ScriptedUpstream::Build(q, Reply::kServFail));
    }
  }
  ExpectPoolsClosed();
}

TEST_F(RaceTest, DeadlineWithAndWithoutAcceptDNS) {
  Counters& m = Metrics();
  for (bool accept : {true, false}) {
    vdtest::ScriptedUpstream up;
    up.SetUDP({Reply::kSilence});
    up.SetTCP({Reply::kSilence});
    Route({up.AddrText()}, accept);
    tracker_.SetHealthy(DNSForwarderFailing());
    const int64_t ctx_errors = m.query_fwd_error_context->Value();
    std::future<Outcome> f = Start(AQuery("silent.example.", 9), 10 * Second);
    const Ending ending{f, *clock_};
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1 && clock_->HasTimerIn(2 * Second); }));
    clock_->Advance(2 * Second);  // TCP joins after 2 s
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.TCPQueries() == 1; }));
    clock_->Advance(8 * Second);
    const Outcome o = f.get();
    EXPECT_EQ(o.err.Message(), "waiting for response or error from [" + up.AddrText() + "]: context deadline exceeded");
    EXPECT_TRUE(o.answer.empty());
    EXPECT_EQ(m.query_fwd_error_context->Value(), ctx_errors + 1);
    EXPECT_EQ(tracker_.IsUnhealthy(DNSForwarderFailing()), accept);
  }
  ExpectPoolsClosed();
}

TEST_F(RaceTest, DeadlineAfterAnError) {
  Counters& m = Metrics();
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kSilence});
  // The second resolver's URL cannot be dialled: its error comes first.
  Route({up.AddrText(), "tls://dns.example"});
  const int64_t got_error = m.query_fwd_error_context_got_error->Value();
  std::atomic<int> errors{0};
  f_->SetErrorHookForTest([&](const platform::Error&) { errors.fetch_add(1); });
  std::future<Outcome> f = Start(AQuery("late.example.", 3), 10 * Second);
  const Ending ending{f, *clock_};
  ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1 && errors.load() == 1; }));
  clock_->Advance(10 * Second);
  const Outcome o = f.get();
  EXPECT_EQ(o.err.Message(), "resolving using \"tls://dns.example\": tls:// resolvers not supported yet");
  EXPECT_EQ(m.query_fwd_error_context_got_error->Value(), got_error + 1);
  f_->SetErrorHookForTest(nullptr);
  ExpectPoolsClosed();
}

}  // namespace
}  // namespace vd::dns::resolver
