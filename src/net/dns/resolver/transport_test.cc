// One exchange with one upstream over UDP, TCP and DNS over HTTPS, against
// the scripted upstream and the DNS-over-HTTPS fixture: each edge case with
// the counter it moves.
#include <future>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "envknob/envknob.h"
#include "net/dns/resolver/doh.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/resolver_test_util.h"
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

using platform::Second;
using vdtest::Reply;

using testing::AQuery;

// Gives each test a forwarder of its own on a fake clock, with its log lines kept for inspection.
// The counters are not the fixture's: Metrics() is shared by every test in the process, so tests
// compare values from before and after an exchange and never absolute ones.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // The lock is needed because log lines can come from another task: the TCP attempt of a plain
    // exchange runs on one of its own.
    f_ = forwarder::New(logger::Logf::FromLines([this](std::string_view l) {
                          platform::MutexLock lock(mu_);
                          logs_.emplace_back(l);
                        }),
                        dialer_->NetMon(), nullptr, dialer_, tracker_, nullptr);
    // The TCP fallback delay and the TCP timeout now pass only when a test advances this clock, so
    // no case depends on real time for them.
    f_->SetClockForTest(clock_);
  }
  // Runs before the members are destroyed, so the bus closes while the tracker made from it still
  // exists.
  void TearDown() override { bus_->Close(); }

  // One exchange of q (as it came over family) with the resolver at addr.
  platform::Result<std::shared_ptr<Response>> Send(const std::string& addr, std::vector<uint8_t> q,
                                                   std::string family = "udp",
                                                   std::vector<platform::net::Addr> bootstrap = {}) {
    forwardQuery fq;
    // The ID is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. A query shorter than
    // a 12-byte header gets 0, as IDOf does for answers. This must come before the move below,
    // which takes the bytes out of q.
    fq.txid = q.size() >= 12 ? static_cast<uint64_t>(q[0] << 8 | q[1]) : 0;
    fq.packet = std::move(q);
    fq.family = std::move(family);
    // Must be set: the UDP and TCP attempts dereference the pool to register their socket or
    // connection.
    fq.closeOnCtxDone = std::make_shared<closePool>();
    auto r = std::make_shared<dnstype::Resolver>(dnstype::Resolver{addr, {}, false});
    for (const auto& ip : bootstrap) r->BootstrapResolution.push_back(ip);
    // The ten seconds count on the fake clock, so this timeout cannot rescue a test that hangs
    // without advancing it. A test that advances by two seconds stays well inside it.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10 * Second, *clock_);
    auto res = f_->send(ctx, fq, resolverAndDelay{r, {}});
    // send does not wait for the losing attempt, so a TCP task may still be at work here. Ending
    // the context and then closing the pool wakes it if it is blocked on its connection.
    cancel();
    fq.closeOnCtxDone->Close();
    return res;
  }
  // Matches a whole line, not a part of it, so callers must include the "forward: " prefix.
  bool Logged(std::string_view line) {
    platform::MutexLock lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  // Members are initialized in the order they are declared, so the bus has to stay ahead of the
  // tracker, which is built from it.
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<forwarder> f_;
  platform::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

// What one case expects: the error text (empty: success), the answer's
// RCODE and TC bit and length, and the counters that move by one.
struct Want {
  std::string err;
  int rcode = 0;
  bool tc = false;
  size_t size = 0;  // 0: not checked
  // Pointers to members rather than to metrics: a table only names the counters, and Snapshot and
  // Check look them up in Metrics().
  std::vector<clientmetric::Metric* Counters::*> counters;
};

// `before` must come from Snapshot of the same Want, because counters are paired by index. A
// failed ASSERT leaves only this function, so the caller's loop goes on with its next case.
void Check(const char* what, const platform::Result<std::shared_ptr<Response>>& got, const Want& w,
           const std::vector<int64_t>& before) {
  Counters& m = Metrics();
  if (w.err.empty()) {
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().Message();
    const std::vector<uint8_t>& bs = (*got)->Bs;
    // Guards the header reads below: the RCODE is the low four bits of byte 3 and TC is bit 0x02
    // of byte 2.
    ASSERT_GE(bs.size(), 12u) << what;
    EXPECT_EQ(bs[3] & 0x0f, w.rcode) << what;
    EXPECT_EQ((bs[2] & 0x02) != 0, w.tc) << what;
    if (w.size) {
      EXPECT_EQ(bs.size(), w.size) << what;
    }
  } else {
    ASSERT_FALSE(got.ok()) << what;
    EXPECT_EQ(got.error().Message(), w.err) << what;
  }
  // Reached for expected errors as well as for answers. The comparison is exact, so a counter that
  // moved twice fails just like one that did not move.
  for (size_t i = 0; i < w.counters.size(); ++i) {
    EXPECT_EQ((m.*w.counters[i])->Value(), before[i] + 1) << what << ": counter " << i;
  }
}

std::vector<int64_t> Snapshot(const Want& w) {
  std::vector<int64_t> out;
  for (auto c : w.counters) out.push_back((Metrics().*c)->Value());
  return out;
}

// The family decides how the race runs. For "udp" the fallback waits on a clock this test never
// advances, so TCP would start only if UDP failed; for "tcp" both attempts start at once. An
// upstream's SERVFAIL or REFUSED over UDP ends the race as a success, and send turns it into an
// error afterwards.
TEST_F(TransportTest, PlainDNSEdgeCases) {
  struct Case {
    const char* what;
    std::vector<Reply> udp, tcp;
    std::string family = "udp";
    uint16_t id = 0x1111;
    bool skip_tcp = false;
    Want want;
  };
  using C = Counters;
  // In the cases where TCP fails after a truncated UDP answer, both attempts have failed, and send
  // picks the truncated answer out of the joined errors. That is why they expect success with TC
  // set while a TCP error counter moves. With retries off, the UDP attempt returns the truncated
  // answer itself.
  const std::vector<Case> cases = {
      {"an answer", {Reply::kAnswer}, {}, "udp", 0x1111, false,
       {"", 0, false, 0, {&C::query_fwd_udp, &C::query_fwd_udp_wrote, &C::query_fwd_udp_success}}},
      {"stray datagrams first: another port, another ID, 11 bytes",
       {Reply::kOtherPort, Reply::kWrongID, Reply::kShort, Reply::kAnswer}, {}, "udp", 0x1111, false,
       {"", 0, false, 0, {&C::query_fwd_udp_drop_src, &C::query_fwd_udp_error_txid, &C::query_fwd_udp_success}}},
      {"a truncated datagram from another port is dropped too", {Reply::kOtherPort, Reply::kAnswer}, {}, "udp",
       0x1111, false, {"", 0, false, 0, {&C::query_fwd_udp_drop_src}}},
      {"SERVFAIL over UDP", {Reply::kServFail}, {}, "udp", 0x1111, false,
       {"response code indicates server issue", 0, false, 0, {&C::query_fwd_udp_error_server}}},
      {"REFUSED over UDP", {Reply::kRefused}, {}, "udp", 0x1111, false,
       {"response code indicates refusal", 0, false, 0, {&C::query_fwd_udp_error_refused}}},
      {"4096 bytes: 4095 kept, TC set", {Reply::kFull}, {}, "udp", 0x1111, false,
       {"", 0, true, 4095, {&C::query_fwd_truncated, &C::query_fwd_udp_success}}},
      {"700 bytes to a query without OPT: TC, all kept", {Reply::kBig}, {}, "udp", 0x1111, false,
       {"", 0, true, 700, {&C::query_fwd_truncated}}},
      {"TC over UDP for a UDP query: returned as it is", {Reply::kTruncated}, {Reply::kAnswer}, "udp", 0x1111, false,
       {"", 0, true, 0, {&C::query_fwd_truncated}}},
      {"TC over UDP for a TCP query: TCP answers", {Reply::kTruncated}, {Reply::kAnswer}, "tcp", 0x1111, false,
       {"", 0, false, 0, {&C::query_fwd_tcp, &C::query_fwd_tcp_wrote, &C::query_fwd_tcp_success}}},
      {"TC over UDP, TCP SERVFAIL: the truncated answer", {Reply::kTruncated}, {Reply::kServFail}, "tcp", 0x1111,
       false, {"", 0, true, 0, {&C::query_fwd_tcp_error_server}}},
      {"TCP REFUSED after TC", {Reply::kTruncated}, {Reply::kRefused}, "tcp", 0x1111, false,
       {"", 0, true, 0, {&C::query_fwd_tcp_error_refused}}},
      {"TCP another ID after TC", {Reply::kTruncated}, {Reply::kWrongID}, "tcp", 0x1111, false,
       {"", 0, true, 0, {&C::query_fwd_tcp_error_txid}}},
      {"TCP retries off: the truncated answer unchanged", {Reply::kTruncated}, {Reply::kAnswer}, "tcp", 0x1111, true,
       {"", 0, true, 0, {&C::query_fwd_udp_success}}},
      {"silent UDP, TCP query: TCP at once", {Reply::kSilence}, {Reply::kAnswer}, "tcp", 0x1111, false,
       {"", 0, false, 0, {&C::query_fwd_tcp_success}}},
  };
  for (const Case& c : cases) {
    // A new upstream for each case, so replies left over from one script cannot reach the next.
    vdtest::ScriptedUpstream up;
    up.SetUDP(c.udp);
    if (!c.tcp.empty()) up.SetTCP(c.tcp);
    // Written in every round, before the exchange: send reads the knob on each call, and the one
    // case with retries off must not affect its successor.
    envknob::Setenv("VD_DNS_FORWARD_SKIP_TCP_RETRY", c.skip_tcp ? "true" : "");
    // A statement of its own because C++ does not fix the order in which arguments are evaluated:
    // inside the call below, the snapshot could be taken after the exchange.
    const std::vector<int64_t> before = Snapshot(c.want);
    Check(c.what, Send(up.AddrText(), AQuery(c.id), c.family), c.want, before);
  }
  // The environment belongs to the whole process, so later tests would inherit the last value.
  envknob::Setenv("VD_DNS_FORWARD_SKIP_TCP_RETRY", "");
  // A short datagram moves no counter; this log line is the only trace that it was dropped.
  EXPECT_TRUE(Logged("forward: recv: packet too small (11 bytes)"));
  EXPECT_TRUE(Logged("forward: sendUDP: response code indicating server failure: 2"));
  EXPECT_TRUE(Logged("forward: sendTCP: response code indicating server failure: 2"));
}

TEST_F(TransportTest, TCPLengthZero) {
  // An empty answer's ID counts as 0: another ID than the query's, or, for
  // a query with ID 0, a REFUSED answer.
  vdtest::ScriptedUpstream up;
  up.SetTCP({Reply::kZeroLength});
  Counters& m = Metrics();
  const dnstype::Resolver r{up.AddrText(), {}, false};
  // A zero length gives an empty message, which IDOf reads as ID 0 and RCodeOf as code 5. The ID
  // is compared first, so 0x1234 stops there, while 0 matches and goes on to be reported as
  // REFUSED.
  for (uint16_t id : {0, 0x1234}) {
    forwardQuery fq;
    fq.txid = id;
    fq.packet = AQuery(id);
    fq.family = "tcp";
    fq.closeOnCtxDone = std::make_shared<closePool>();
    const int64_t txid = m.query_fwd_tcp_error_txid->Value();
    const int64_t refused = m.query_fwd_tcp_error_refused->Value();
    // Called directly, not through send, so the error is the TCP attempt's own and not one joined
    // with a UDP failure.
    auto res = f_->sendTCP(platform::Background(), fq, r);
    ASSERT_FALSE(res.ok());
    if (id == 0) {
      const auto* rc = platform::As<rcodeResponseError>(res.error());
      ASSERT_NE(rc, nullptr);
      EXPECT_EQ(rc->rcode, 5);
      EXPECT_TRUE(rc->res.empty());
      EXPECT_EQ(m.query_fwd_tcp_error_refused->Value(), refused + 1);
    } else {
      EXPECT_EQ(res.error().Message(), "txid doesn't match");
      EXPECT_EQ(m.query_fwd_tcp_error_txid->Value(), txid + 1);
    }
    // Holds on the error paths too, since the registration is undone by a destructor. An entry
    // left behind would let the pool close a connection that no longer exists.
    EXPECT_EQ(fq.closeOnCtxDone->SizeForTest(), 0u) << "the connection left the pool";
  }
}

TEST_F(TransportTest, FourKiBAnswerClampsItsOPT) {
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kFull});
  auto r = Send(up.AddrText(), AQuery(5));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The OPT record has to be found within the 4095 bytes that were kept; its size is then capped
  // at the same 4095, the largest answer the UDP path returns whole.
  std::optional<OPTRecord> opt = findOPTRecord((*r)->Bs);
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->udpSize, 4095);
}

TEST_F(TransportTest, UDPQueryFallsBackToTCPAfterTwoSeconds) {
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kAnswer});
  // The exchange blocks on the silent upstream, so it runs on another thread while this one drives
  // the clock.
  auto fut = std::async(std::launch::async, [&] { return Send(up.AddrText(), AQuery(6), "udp"); });
  // The clock may move only once the fallback timer is armed; a timer set after the advance would
  // wait for a further two seconds that never come.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1 && clock_->HasTimerIn(2 * Second); }));
  EXPECT_EQ(up.TCPQueries(), 0);
  clock_->Advance(2 * Second);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(up.TCPQueries(), 1);
}

TEST_F(TransportTest, AddressForms) {
  struct Case {
    std::string addr;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"tls://dns.example", "tls:// resolvers not supported yet"},
      {"TLS://dns.example", "unrecognized resolver type \"TLS://dns.example\"\nunrecognized resolver type "
                            "\"TLS://dns.example\""},
      {"https://dns.example/q",
       "cannot dial https:// resolver \"https://dns.example/q\": no known IPs or bootstrap resolution"},
  };
  Counters& m = Metrics();
  for (const Case& c : cases) {
    const int64_t before = m.query_fwd_error_type->Value();
    auto r = Send(c.addr, AQuery(1), "tcp");
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().Message(), c.err) << c.addr;
    EXPECT_GT(m.query_fwd_error_type->Value(), before) << c.addr;
  }
}

TEST_F(TransportTest, DoHClientAddresses) {
  // Returns the client together with its dial addresses; a null client gives an empty list. Making
  // a client does no I/O, so the example hosts are never contacted.
  auto client_addrs = [&](const std::string& url, std::vector<platform::net::Addr> bootstrap) {
    dnstype::Resolver r{url, {}, false};
    for (const auto& ip : bootstrap) r.BootstrapResolution.push_back(ip);
    std::shared_ptr<dohClient> c = f_->getDoHClientForResolver(r);
    std::vector<std::string> out;
    if (c) {
      for (const auto& a : c->Addrs()) out.push_back(a.String());
    }
    return std::make_pair(c, out);
  };
  using V = std::vector<std::string>;
  const auto a = platform::net::MustParseAddr("192.0.2.1");
  const auto b = platform::net::MustParseAddr("192.0.2.2");
  auto [c1, addrs1] = client_addrs("https://unknown.example/dns-query", {a});
  EXPECT_EQ(addrs1, V{"192.0.2.1:443"});
  auto [c2, addrs2] = client_addrs("https://unknown.example/dns-query", {b});
  EXPECT_EQ(addrs2, V{"192.0.2.2:443"});
  EXPECT_NE(c1, c2) << "another bootstrap list is another client";
  EXPECT_EQ(client_addrs("https://unknown.example/dns-query", {a}).first, c1) << "cached";
  EXPECT_EQ(client_addrs("https://192.0.2.9/dns-query", {}).second, V{"192.0.2.9:443"});
  // No known addresses, no bootstrap and a host that is not an IP literal leave nothing to dial,
  // so no client is made.
  EXPECT_EQ(client_addrs("https://unknown.example:8443/x", {}).first, nullptr);
  // Known addresses of a public resolver take precedence: the bootstrap address b does not appear.
  EXPECT_EQ(client_addrs("https://dns.google/dns-query", {b}).second,
            (V{"8.8.8.8:443", "8.8.4.4:443", "[2001:4860:4860::8888]:443", "[2001:4860:4860::8844]:443"}));
  // The zero byte is appended as a character because a string built from a literal would end at
  // it.
  EXPECT_EQ(dohClientCacheKey("https://unknown.example/q", {a, b}),
            std::string("https://unknown.example/q") + '\0' + "192.0.2.1,192.0.2.2");
  // The bootstrap list is left out of the key here, as it has no influence on the addresses of a
  // known resolver.
  EXPECT_EQ(dohClientCacheKey("https://dns.google/dns-query", {a}), "https://dns.google/dns-query");
}

TEST_F(TransportTest, DoHEdgeCases) {
  struct Case {
    const char* what;
    vdtest::DoHServer::Script script;
    Want want;
  };
  using C = Counters;
  // Unlike plain DNS, DoH passes a SERVFAIL message through as an answer; only a 5xx HTTP status
  // becomes a server failure. The Content-Type must match exactly, so even a parameter after the
  // right type is refused. The last two cases sit on either side of the body limit.
  const std::vector<Case> cases = {
      {"an answer", {}, {"", 0, false, 0, {&C::query_fwd_doh}}},
      {"SERVFAIL over DoH is an answer", {.reply = Reply::kServFail}, {"", 2, false, 0, {&C::query_fwd_doh}}},
      {"503", {.status = 503},
       {"response code indicates server issue: 503 Service Unavailable", 0, false, 0, {&C::query_fwd_doh_error_status}}},
      {"404", {.status = 404}, {"404 Not Found", 0, false, 0, {&C::query_fwd_doh_error_status}}},
      {"a parameter after the type", {.content_type = "application/dns-message; charset=x"},
       {"unexpected response Content-Type \"application/dns-message; charset=x\"", 0, false, 0,
        {&C::query_fwd_doh_error_content_type}}},
      {"another type", {.content_type = "application/octet-stream"},
       {"unexpected response Content-Type \"application/octet-stream\"", 0, false, 0,
        {&C::query_fwd_doh_error_content_type}}},
      {"a body of 65,535 bytes", {.body_size = 65535}, {"", 0, false, 65535, {&C::query_fwd_doh}}},
      {"a body over 65,535 bytes", {.body_size = 65536},
       {"http: request body too large", 0, false, 0, {&C::query_fwd_doh_error_body}}},
  };
  for (bool h2 : {true, false}) {
    vdtest::DoHServer doh(h2);
    // A client receives the roots when it is made and then stays cached, so they must be set
    // before the first exchange with this server.
    f_->SetDoHRootsForTest(doh.Roots());
    const std::vector<platform::net::Addr> boot = {platform::net::MustParseAddr("127.0.0.1")};
    for (const Case& c : cases) {
      doh.Set(c.script);
      const std::vector<int64_t> before = Snapshot(c.want);
      const std::string what = std::string(h2 ? "h2: " : "h1: ") + c.what;
      // Sent as a TCP query so that the 65,535-byte answer is expected with TC clear; a UDP query
      // without OPT already gets TC at 700 bytes.
      auto r = Send(doh.URL(), AQuery(0x2222), "tcp", boot);
      if (c.want.err.empty() || !r.ok()) {
        Check(what.c_str(), r, c.want, before);
      } else {
        ADD_FAILURE() << what << ": succeeded";
      }
      // Only DoH answers carry this metadata; plain DNS responses leave it null.
      if (r.ok()) {
        ASSERT_TRUE((*r)->DoHMeta) << what;
        EXPECT_EQ((*r)->DoHMeta->RequestURL, doh.URL());
      }
    }
    const platform::http::Header h = doh.LastHeader();
    EXPECT_EQ(h.Get("Content-Type"), "application/dns-message");
    EXPECT_EQ(h.Get("Accept"), "application/dns-message");
    EXPECT_TRUE(h.Get("User-Agent").starts_with("veldrosind/"));
    if (h2) {
      // The cached client serves all cases over the same connection, so neither an error status
      // nor a refused Content-Type may cost a new one.
      EXPECT_EQ(doh.Connections(), 1) << "one HTTP/2 connection for every exchange";
    }
  }
}

}  // namespace
}  // namespace vd::dns::resolver
