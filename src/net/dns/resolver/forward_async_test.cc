// The task-free forward (forwardAsync) against forwardWithDestChan: the
// same answer or error and the same counters for each upstream behaviour,
// its TCP fallback and deadline on the forwarder's clock, its end when the
// caller's context ends or the forwarder goes, and the queries it leaves to
// forwardWithDestChan. Every case also checks that the query's socket is
// gone once it completes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "envknob/envknob.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/resolver_test_util.h"
#include "net/dns/resolver/udp_reactor.h"
#include "platform/chan/event.h"
#include "platform/net/errors.h"
#include "util/eventbus/bus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnsupstream/dnsupstream.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

using platform::Second;
using vdtest::Reply;

using testing::AQuery;

std::shared_ptr<dnstype::Resolver> R(std::string addr) {
  return std::make_shared<dnstype::Resolver>(dnstype::Resolver{std::move(addr), {}, false});
}

// One completion, waited for by the test.
struct Outcome {
  platform::Event done;
  std::optional<platform::Result<std::shared_ptr<Response>>> r;
  // How often the completion ran. Tests read it once the forward is off its reactor, so that a
  // second call would show as 2.
  int calls = 0;
  // The callback holds this object's address, so an Outcome must neither move nor go out of scope
  // until the forward has completed. Result and count are written before the event is set, which
  // lets the test read them without a lock once Wait has returned true.
  forwarder::ForwardDone Done() {
    return [this](platform::Result<std::shared_ptr<Response>> got) {
      r = std::move(got);
      ++calls;
      done.Set();
    };
  }
  bool Wait() { return vdtest::WaitUntil([this] { return done.IsSet(); }); }
};

// What a forward gave, in a form both paths can be compared in.
std::string Describe(const platform::Result<std::shared_ptr<Response>>& r) {
  // A failure is compared by its whole text. An answer is reduced to RCODE, TC bit and length,
  // because the two paths send queries with different IDs and their bytes could not match.
  if (!r.ok()) return "error: " + r.error().Message();
  const std::vector<uint8_t>& bs = (*r)->Bs;
  if (bs.size() < 12) return "short answer";
  // In the DNS header the low four bits of byte 3 are the RCODE, and bit 0x02 of byte 2 is TC. A
  // truncated 4095-byte answer gives "rcode 0 TC 4095 bytes", a plain 45-byte NXDOMAIN "rcode 3 45
  // bytes".
  return "rcode " + std::to_string(bs[3] & 0x0f) + ((bs[2] & 0x02) ? " TC " : " ") + std::to_string(bs.size()) +
         " bytes";
}

class ForwardAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    f_ = New();
  }
  void TearDown() override {
    // The forwarder goes first: its destructor closes the reactors and ends what they still hold,
    // while the bus its tracker was made on is still open.
    f_.reset();
    bus_->Close();
  }
  std::shared_ptr<forwarder> New() {
    auto f = forwarder::New(logger::DiscardLogf(), dialer_->NetMon(), nullptr, dialer_, tracker_, nullptr);
    // Set before any query, since the reactors are started once, by the first forwardAsync, with
    // the clock the forwarder has then.
    f->SetClockForTest(clock_);
    return f;
  }
  void Route(forwarder& f, std::vector<std::shared_ptr<dnstype::Resolver>> rs) {
    RouteMap routes;
    // The root suffix contains every name, so the list given here is the one any test query finds,
    // and its length alone can decide whether forwardAsync takes the query.
    routes[dnsname::FQDN(".")] = std::move(rs);
    f.setRoutes(routes, true);
  }
  platform::Result<std::shared_ptr<Response>> Sync(const std::vector<uint8_t>& q) {
    // Room for one response, so that it can be left in the channel with nobody receiving yet; it
    // is picked up after the call returns.
    ResponseChan ch(1);
    // The deadline runs on the fake clock, which nothing advances during the call. This helper is
    // therefore meant for upstreams that reply.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10 * Second, *clock_);
    platform::Error err = f_->forwardWithDestChan(ctx, packet{q, "udp", {}}, ch);
    cancel();
    if (err) return err;
    auto r = ch.TryRecv();
    // An empty channel and a null response both become an error here, as Describe dereferences the
    // pointer of any ok result.
    if (!r || !*r) return platform::NewError("no response");
    return *r;
  }

  // Declaration order matters: the tracker is built from the bus, and members are destroyed in
  // reverse, the forwarder before everything it was given.
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<forwarder> f_;
};

TEST_F(ForwardAsyncTest, SameAnswersAndCountersAsTheTaskPath) {
  using C = Counters;
  // Pointers to members, so that one list can be read again for each snapshot. The TCP counter is
  // among them to show that neither path falls back more than the other.
  const std::vector<clientmetric::Metric* C::*> counters = {
      &C::query_fwd,          &C::query_fwd_udp,           &C::query_fwd_udp_wrote,    &C::query_fwd_udp_success,
      &C::query_fwd_success,  &C::query_fwd_udp_drop_src,  &C::query_fwd_udp_error_txid,
      &C::query_fwd_truncated, &C::query_fwd_udp_error_server, &C::query_fwd_udp_error_refused,
      &C::query_fwd_tcp,      &C::query_fwd_udp_read_ctx_done};
  struct Case {
    const char* what;
    std::vector<Reply> udp;
  };
  const std::vector<Case> cases = {
      {"an answer", {Reply::kAnswer}},
      {"stray datagrams first: another port, another ID, 11 bytes",
       {Reply::kOtherPort, Reply::kWrongID, Reply::kShort, Reply::kAnswer}},
      {"SERVFAIL: the upstream's own message", {Reply::kServFail}},
      {"REFUSED: the upstream's own message", {Reply::kRefused}},
      {"NXDOMAIN is an answer", {Reply::kNXDomain}},
      {"4096 bytes: 4095 kept, TC set", {Reply::kFull}},
      {"700 bytes to a query without OPT: TC", {Reply::kBig}},
      {"TC for a UDP query: returned as it is, no TCP", {Reply::kTruncated}},
  };
  vdtest::ScriptedUpstream up;
  Route(*f_, {R(up.AddrText())});
  uint16_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    up.SetUDP(c.udp);
    auto snapshot = [&] {
      std::vector<int64_t> v;
      for (auto m : counters) v.push_back((Metrics().*m)->Value());
      return v;
    };
    // Counter totals carry over from case to case, so only movements are compared: readings of 3,
    // 4 and 5 around the two forwards give 1 for each path.
    auto delta = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
      for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
      return a;
    };
    const std::vector<int64_t> s0 = snapshot();
    // The task path runs first and sets the expectation. Its counters lie between s0 and s1, those
    // of the asynchronous forward between s1 and the last snapshot.
    const std::string want = Describe(Sync(AQuery(++id)));
    const std::vector<int64_t> s1 = snapshot();
    Outcome o;
    // A named variable, because forwardAsync takes the callback by reference and moves from it
    // only when it accepts the query.
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(++id);
    ASSERT_TRUE(f_->forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done));
    ASSERT_TRUE(o.Wait());
    ASSERT_TRUE(o.r.has_value());
    EXPECT_EQ(Describe(*o.r), want);
    if (o.r->ok()) {
      // The ID is big-endian in the first two bytes: in the first case the asynchronous query has
      // 0x102, so bytes 1 and 2 give (1 << 8) | 2.
      EXPECT_EQ(((**o.r)->Bs[0] << 8) | (**o.r)->Bs[1], id) << "the query's ID";
    }
    EXPECT_EQ(delta(snapshot(), s1), delta(s1, s0)) << "counters moved alike";
    // The upstream serves all cases and its count is never reset, so zero here also covers the
    // task path and the cases before.
    EXPECT_EQ(up.TCPQueries(), 0);
    // The callback runs while the reactor still owns the entry, and the socket closes with the
    // entry or before it. The count can therefore reach zero a little after the completion.
    EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == 0; })) << "its socket is gone";
    EXPECT_EQ(o.calls, 1);
  }
}

// One thread forwarding through two forwarders in turn, and through one
// whose routes change in between: each query goes to the upstream that its
// forwarder's current routes name, never to one a route read earlier names.
TEST_F(ForwardAsyncTest, EachForwardTakesItsForwardersCurrentRoutes) {
  vdtest::ScriptedUpstream a, b;
  std::shared_ptr<forwarder> other = New();
  Route(*f_, {R(a.AddrText())});
  Route(*other, {R(b.AddrText())});
  uint16_t id = 0x300;
  // Sends one query and reports whether it was accepted and answered. It returns a bool, so it
  // cannot use the ASSERT macros, which need a void function.
  auto forward = [&](forwarder& f) {
    Outcome o;
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(++id);
    if (!f.forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done)) return false;
    const bool answered = o.Wait() && o.r->ok();
    // o stays until the reactor is through with the forward.
    return vdtest::WaitUntil([&] { return f.AsyncInFlightForTest() == 0; }) && answered;
  };
  struct Step {
    const char* what;
    forwarder* f;
    std::vector<std::shared_ptr<dnstype::Resolver>> reroute;  // set on f first, when not empty
    int want_a, want_b;  // queries each upstream has seen after the step
  };
  // All steps run on one thread and so share its remembered routes. The fourth is the one where
  // the forwarder is the same as in the step before and only the generation tells of the change:
  // routes kept from the third would give 3 and 1 instead of 2 and 2.
  const std::vector<Step> steps = {
      {"the first forwarder, to a", f_.get(), {}, 1, 0},
      {"the second, to b", other.get(), {}, 1, 1},
      {"the first again, still to a", f_.get(), {}, 2, 1},
      {"the first, rerouted to b", f_.get(), {R(b.AddrText())}, 2, 2},
      {"the second, rerouted to a", other.get(), {R(a.AddrText())}, 3, 2},
      {"the first, still to b", f_.get(), {}, 3, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.reroute.empty()) Route(*s.f, s.reroute);
    ASSERT_TRUE(forward(*s.f));
    EXPECT_EQ(a.UDPQueries(), s.want_a);
    EXPECT_EQ(b.UDPQueries(), s.want_b);
  }
  other.reset();
}

TEST_F(ForwardAsyncTest, TCPJoinsAfterTwoSecondsOnTheForwardersClock) {
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kAnswer});
  Route(*f_, {R(up.AddrText())});
  Outcome o;
  forwarder::ForwardDone done = o.Done();
  const std::vector<uint8_t> q = AQuery(7);
  ASSERT_TRUE(f_->forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done));
  // The datagram's arrival is not enough: the reactor must also have set its timer, or the clock
  // could move before there is a timer for it to reach.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1 && clock_->HasTimerIn(2 * Second); }));
  // To 1999 ms, one short of the fallback; the next millisecond makes it exactly 2000, which Wake
  // already counts as due.
  clock_->Advance(2 * Second - platform::Millisecond);
  EXPECT_FALSE(o.done.IsSet());
  EXPECT_EQ(up.TCPQueries(), 0) << "not before 2 s";
  clock_->Advance(platform::Millisecond);
  ASSERT_TRUE(o.Wait());
  ASSERT_TRUE(o.r->ok()) << o.r->error().Message();
  EXPECT_EQ((**o.r)->Bs[3] & 0x0f, 0);
  EXPECT_EQ(up.TCPQueries(), 1);
  EXPECT_EQ(up.UDPQueries(), 1) << "no second datagram";
  EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == 0; }));
}

TEST_F(ForwardAsyncTest, EndsAtTheDeadlineOrTheCallersEndOrTheForwardersEnd) {
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kSilence});
  Route(*f_, {R(up.AddrText())});
  // The error prints its upstreams as a list, hence the brackets around the one address; the cause
  // follows the colon and differs in each part below.
  const std::string waiting = "waiting for response or error from [" + up.AddrText() + "]: ";
  {
    SCOPED_TRACE("the deadline: TCP after 2 s, the end at 10 s");
    Outcome o;
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(1);
    ASSERT_TRUE(f_->forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done));
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 1 && clock_->HasTimerIn(2 * Second); }));
    clock_->Advance(2 * Second);
    // With TCP started, the entry's next wake is its end, 10 - 2 = 8 s away. Waiting for the TCP
    // query too makes sure that both attempts are open when the deadline comes.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.TCPQueries() == 1 && clock_->HasTimerIn(8 * Second); }));
    clock_->Advance(8 * Second);
    ASSERT_TRUE(o.Wait());
    ASSERT_FALSE(o.r->ok());
    EXPECT_EQ(o.r->error().Message(), waiting + platform::ErrDeadlineExceeded.Message());
    EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == 0; }));
  }
  {
    SCOPED_TRACE("the caller's context ends");
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    Outcome o;
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(2);
    ASSERT_TRUE(f_->forwardAsync(ctx, packet{q, "udp", {}}, 10 * Second, done));
    // The upstream is shared by the three parts, so its count goes on from 1 to 2 and then 3. The
    // clock stands still here, so the end can come only from the context.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 2; }));
    cancel();
    ASSERT_TRUE(o.Wait());
    ASSERT_FALSE(o.r->ok());
    EXPECT_EQ(o.r->error().Message(), waiting + platform::ErrCanceled.Message());
    EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == 0; }));
  }
  {
    SCOPED_TRACE("the forwarder goes with a query in flight");
    // A forwarder of its own, as this part destroys it. The clock is not advanced, so no TCP task
    // has started that would hold a reference and keep it alive past the reset.
    std::shared_ptr<forwarder> f = New();
    Route(*f, {R(up.AddrText())});
    Outcome o;
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(3);
    ASSERT_TRUE(f->forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done));
    ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 3; }));
    f.reset();
    // Checked without waiting: the destructor closes the reactors, and the callback has to have
    // run before reset returns.
    ASSERT_TRUE(o.done.IsSet()) << "completed by the time the forwarder is gone";
    ASSERT_FALSE(o.r->ok());
    EXPECT_EQ(o.r->error().Message(), waiting + platform::net::ErrClosed.Message());
  }
}

// The reactors watch each caller's context once for all its queries: the
// end of one context ends its own queries, every one of them, and leaves
// those of another; a context that comes after one has ended (and whose
// watch may reuse its place) is watched afresh.
TEST_F(ForwardAsyncTest, AContextsEndEndsItsOwnQueriesOnly) {
  vdtest::ScriptedUpstream up;
  up.SetUDP({Reply::kSilence});
  up.SetTCP({Reply::kSilence});
  Route(*f_, {R(up.AddrText())});
  const std::string canceled =
      "waiting for response or error from [" + up.AddrText() + "]: " + platform::ErrCanceled.Message();
  constexpr int kEach = 9;  // over every reactor, more than once
  uint16_t id = 0;
  auto start = [&](const platform::Context& ctx, std::vector<std::unique_ptr<Outcome>>& os) {
    for (int i = 0; i < kEach; ++i) {
      // Each Outcome is allocated by itself because its callback keeps its address, which would
      // change if the vector held the objects directly and grew.
      os.push_back(std::make_unique<Outcome>());
      forwarder::ForwardDone done = os.back()->Done();
      const std::vector<uint8_t> q = AQuery(++id);
      ASSERT_TRUE(f_->forwardAsync(ctx, packet{q, "udp", {}}, 10 * Second, done));
    }
  };
  auto ended = [&](std::vector<std::unique_ptr<Outcome>>& os) {
    for (auto& o : os) {
      ASSERT_TRUE(o->Wait());
      ASSERT_FALSE(o->r->ok());
      EXPECT_EQ(o->r->error().Message(), canceled);
      EXPECT_EQ(o->calls, 1);
    }
  };
  auto [a, cancel_a] = platform::WithCancel(platform::Background());
  auto [b, cancel_b] = platform::WithCancel(platform::Background());
  std::vector<std::unique_ptr<Outcome>> as, bs, cs;
  start(a, as);
  start(b, bs);
  // Both groups are in flight before the first cancel: 2 * 9 = 18 datagrams.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return up.UDPQueries() == 2 * kEach; }));
  cancel_a();
  ended(as);
  // Of the 18 forwards, the 9 of context b remain.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == kEach; }));
  for (auto& o : bs) EXPECT_FALSE(o->done.IsSet()) << "another context's query goes on";

  {
    auto [c, cancel_c] = platform::WithCancel(platform::Background());
    // Started while b's queries are still open, so 18 are in flight again when b is cancelled and
    // the 9 left over must be c's.
    start(c, cs);
    cancel_b();
    ended(bs);
    EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == kEach; }));
    for (auto& o : cs) EXPECT_FALSE(o->done.IsSet());
    cancel_c();
    ended(cs);
  }
  EXPECT_TRUE(vdtest::WaitUntil([&] { return f_->AsyncInFlightForTest() == 0; })) << "every socket is gone";
}

// A completion on a reactor thread may leave work for the end of the
// reactor's pass, which runs there; off a reactor thread nothing is kept.
TEST_F(ForwardAsyncTest, WorkDeferredToThePassEndRunsOnTheReactor) {
  vdtest::ScriptedUpstream up;
  Route(*f_, {R(up.AddrText())});
  // Not empty to begin with, so that the check below can tell whether a refused function was left
  // in place or moved away.
  std::move_only_function<void()> here = [] {};
  EXPECT_FALSE(DeferToPassEnd(here)) << "not on a reactor thread";
  EXPECT_TRUE(here) << "left with the caller";

  platform::Event ran;
  std::atomic<bool> kept{false}, after{false};
  std::thread::id completion, deferred;
  forwarder::ForwardDone done = [&](platform::Result<std::shared_ptr<Response>>) {
    completion = std::this_thread::get_id();
    // It runs after the completion has returned, so it refers to the test's own variables and to
    // nothing local to the completion.
    std::move_only_function<void()> f = [&] {
      deferred = std::this_thread::get_id();
      after = true;
      ran.Set();
    };
    kept = DeferToPassEnd(f);
    // Read on the same thread just after the call, so a function run at once instead of being kept
    // would show here.
    EXPECT_FALSE(after.load()) << "not inside the completion";
  };
  const std::vector<uint8_t> q = AQuery(5);
  ASSERT_TRUE(f_->forwardAsync(platform::Background(), packet{q, "udp", {}}, 10 * Second, done));
  // Waits for the deferred function rather than the completion: it is the last to touch the
  // variables above, and setting the event comes after its writes.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return ran.IsSet(); }));
  EXPECT_TRUE(kept.load());
  EXPECT_EQ(deferred, completion);
}

TEST_F(ForwardAsyncTest, OtherQueriesAreLeftToTheTaskPath) {
  vdtest::ScriptedUpstream up, other;
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<dnstype::Resolver>> rs;
    std::string family = "udp";
  };
  // Each case fails a different test in forwardAsync where it can: the family for the first, the
  // number of resolvers for the second, the address for the third. With no upstream, either no
  // route is found or its list does not hold exactly one.
  const std::vector<Case> cases = {
      {"a TCP query", {R(up.AddrText())}, "tcp"},
      {"two upstreams", {R(up.AddrText()), R(other.AddrText())}},
      {"a DNS-over-HTTPS upstream", {R("https://doh.test/dns-query")}},
      {"a public resolver: its DNS-over-HTTPS twin first", {R("8.8.8.8")}},
      {"no upstream", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route(*f_, c.rs);
    Outcome o;
    forwarder::ForwardDone done = o.Done();
    const std::vector<uint8_t> q = AQuery(9);
    EXPECT_FALSE(f_->forwardAsync(platform::Background(), packet{q, c.family, {}}, 10 * Second, done));
    // The callback is moved only after the last point at which forwardAsync can refuse, so a
    // caller told false can still hand it to the other path.
    ASSERT_TRUE(done) << "left to the caller";
    EXPECT_EQ(up.UDPQueries() + other.UDPQueries(), 0) << "nothing sent";
  }
  SCOPED_TRACE("a query that does not parse");
  // A route that would be accepted, so that the refusal can come only from the query: its 3 bytes
  // are shorter than the 12-byte DNS header.
  Route(*f_, {R(up.AddrText())});
  Outcome o;
  forwarder::ForwardDone done = o.Done();
  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(f_->forwardAsync(platform::Background(), packet{junk, "udp", {}}, 10 * Second, done));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vd::dns::resolver
