// The caching resolver over a scripted primary lookup: which address is
// primary, what is cached and for how long, stale answers, the fallback,
// and shared lookups.
#include "net/dnscache/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "vdtest/metric/metric.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dnscache {
namespace {

using platform::Background;
using platform::Second;
using platform::net::MustParseAddr;

// Keeps a mapped ::ffff: address mapped, so a case can show that the resolver unmaps it.
std::vector<Addr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<Addr> v;
  for (const char* t : texts) v.push_back(MustParseAddr(t));
  return v;
}

// Answers every host with the current list or error; optionally waits for
// a release (or its context) first. Remembers each call's deadline.
class FakeForward final : public platform::net::Resolver {
 public:
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view) override {
    EXPECT_EQ(network, "ip");
    // Counted before any wait, so a test can see that the query has begun while it is still
    // blocked.
    calls++;
    {
      // The lock is dropped before the wait below; holding it there would block Set, Fail and
      // Deadline until the release.
      platform::MutexLock lock(mu);
      last_deadline = ctx.Deadline();
    }
    if (block) {
      bool released = false;
      platform::Select(platform::OnRecv(release, [&] { released = true; }), platform::OnEvent(ctx.Done()));
      if (!released) return ctx.Err();
    }
    platform::MutexLock lock(mu);
    // An error wins over the list, so Fail can leave answer in place and Set has to clear err.
    if (err) return err;
    return answer;
  }
  void Set(std::vector<Addr> a) {
    platform::MutexLock lock(mu);
    answer = std::move(a);
    err = Error();
  }
  void Fail(Error e) {
    platform::MutexLock lock(mu);
    err = std::move(e);
  }
  std::optional<platform::Time> Deadline() {
    platform::MutexLock lock(mu);
    return last_deadline;
  }

  std::atomic<int> calls{0};
  bool block = false;
  platform::Chan<bool> release;
  platform::Mutex mu;
  std::vector<Addr> answer GUARDED_BY(mu);
  Error err GUARDED_BY(mu);
  std::optional<platform::Time> last_deadline GUARDED_BY(mu);
};

// A resolver with an empty cache over its own scripted lookup and fake clock. TTL is left unset,
// which gives the 10-minute lifetime, and UseLastGood and the fallback stay off until a test sets
// them.
struct Fixture {
  std::shared_ptr<FakeForward> fwd = std::make_shared<FakeForward>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<Resolver> r = std::make_shared<Resolver>();
  Fixture() {
    r->Forward = fwd;
    r->Clock.clock = clock;
    r->Logf = logger::DiscardLogf();
  }
};

TEST(Resolver, PrimaryAndIPv6Choice) {
  struct Case {
    std::vector<Addr> answer;
    std::string ip, ip6;
  };
  const std::vector<Case> cases = {
      {Addrs({"2001:db8::1", "2001:db8::2"}), "2001:db8::2", "invalid IP"},  // IPv6 only: the last
      {Addrs({"2001:db8::1", "192.0.2.1", "2001:db8::2"}), "192.0.2.1", "2001:db8::2"},
      {Addrs({"2001:db8::1", "192.0.2.1"}), "192.0.2.1", "2001:db8::1"},
      {Addrs({"192.0.2.1", "192.0.2.2", "::ffff:192.0.2.3"}), "192.0.2.1", "invalid IP"},
  };
  for (const Case& c : cases) {
    // Each case looks up the same host, so a resolver kept from the case before would answer from
    // its cache.
    Fixture f;
    f.fwd->Set(c.answer);
    Result<IPRes> got = f.r->LookupIP(Background(), "control.test");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ip.String(), c.ip);
    EXPECT_EQ(got->ip6.String(), c.ip6);
    EXPECT_EQ(got->allIPs->size(), c.answer.size());
    EXPECT_FALSE(got->allIPs->back().Is4In6());  // mapped addresses come back plain
  }
}

TEST(Resolver, LiteralsNeverReachDNS) {
  Fixture f;
  Result<IPRes> got = f.r->LookupIP(Background(), "::ffff:192.0.2.1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ip.String(), "192.0.2.1");
  EXPECT_EQ(f.fwd->calls.load(), 0);
  // This lookup ignores age, so an empty result proves that no entry was made.
  EXPECT_FALSE(f.r->lookupIPCacheExpired("::ffff:192.0.2.1"));
}

TEST(Resolver, CacheLifetime) {
  Fixture f;
  f.fwd->Set(Addrs({"192.0.2.1"}));
  ASSERT_TRUE(f.r->LookupIP(Background(), "control.test").ok());
  f.clock->Advance(10 * platform::Minute - platform::Nanosecond);
  ASSERT_TRUE(f.r->LookupIP(Background(), "control.test").ok());
  EXPECT_EQ(f.fwd->calls.load(), 1);  // fresh for exactly ten minutes with a zero TTL
  // The clock now equals the expiry, which no longer counts as fresh.
  f.clock->Advance(platform::Nanosecond);
  ASSERT_TRUE(f.r->LookupIP(Background(), "control.test").ok());
  EXPECT_EQ(f.fwd->calls.load(), 2);

  // A private primary address is used but never cached.
  f.fwd->Set(Addrs({"10.1.2.3", "192.0.2.1"}));
  ASSERT_TRUE(f.r->LookupIP(Background(), "private.test").ok());
  ASSERT_TRUE(f.r->LookupIP(Background(), "private.test").ok());
  EXPECT_EQ(f.fwd->calls.load(), 4);

  // Errors are never cached.
  f.fwd->Fail(platform::NewError("lookup down.test: no such host"));
  EXPECT_FALSE(f.r->LookupIP(Background(), "down.test").ok());
  EXPECT_FALSE(f.r->LookupIP(Background(), "down.test").ok());
  EXPECT_EQ(f.fwd->calls.load(), 6);
}

TEST(Resolver, StaleAnswerWhenDNSFails) {
  for (bool use_last_good : {true, false}) {
    SCOPED_TRACE(use_last_good);
    Fixture f;
    f.r->UseLastGood = use_last_good;
    f.fwd->Set(Addrs({"192.0.2.1"}));
    ASSERT_TRUE(f.r->LookupIP(Background(), "control.test").ok());
    // An hour is past the 10-minute lifetime, so the entry is stale but still in the map.
    f.clock->Advance(platform::Hour);
    const Error down = platform::NewError("lookup control.test: i/o timeout");
    f.fwd->Fail(down);
    // The timeout runs on real time, not on the fake clock, so the deadline is not known exactly.
    // It has to lie between before + limit and after + limit, with a limit of 3 s or 10 s.
    const platform::Time before = platform::Time::Now();
    Result<IPRes> got = f.r->LookupIP(Background(), "control.test");
    const platform::Time after = platform::Time::Now();
    // The primary lookup is cut to 3 s when a stale answer can stand in.
    ASSERT_TRUE(f.fwd->Deadline());
    const platform::Duration limit = (use_last_good ? 3 : 10) * Second;
    EXPECT_FALSE(f.fwd->Deadline()->Before(before.Add(limit)));
    EXPECT_FALSE(f.fwd->Deadline()->After(after.Add(limit)));
    if (use_last_good) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->ip.String(), "192.0.2.1");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), down);
    }
  }
}

TEST(Resolver, Fallback) {
  Fixture f;
  const Error primary = platform::NewError("lookup control.test: server misbehaving");
  f.fwd->Fail(primary);
  int fallback_calls = 0;
  f.r->LookupIPFallback = [&](const Context& ctx, const std::string& host) -> Result<std::vector<Addr>> {
    fallback_calls++;
    // Background has no deadline, so this one comes from the resolver's 30 s limit on the
    // fallback.
    EXPECT_TRUE(ctx.Deadline());
    // Wrapped with %w, so the resolver has to look through the chain to recognise it.
    if (host == "other.test") return platform::Errorf("bootstrap: %w", ErrNoFallbackDNS);
    return Addrs({"2001:db8::7", "192.0.2.7"});
  };
  // The counter belongs to the whole process, so the test compares against its starting value.
  const int64_t ok_before = vdtest::MetricValue("dnscache_derp_fallback_ok");
  Result<IPRes> got = f.r->LookupIP(Background(), "control.test");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ip.String(), "192.0.2.7");
  EXPECT_EQ(vdtest::MetricValue("dnscache_derp_fallback_ok"), ok_before + 1);
  EXPECT_TRUE(f.r->lookupIPCache("control.test"));  // a fallback answer is cached like any

  // A fallback that does not serve the host leaves the primary's result.
  got = f.r->LookupIP(Background(), "other.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), primary);
  // The primary now succeeds with an empty list and the fallback declines again, so the error is
  // the resolver's own.
  f.fwd->Set({});
  got = f.r->LookupIP(Background(), "other.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "no IPs for \"other.test\" found");
  EXPECT_EQ(vdtest::MetricValue("dnscache_derp_fallback_ok"), ok_before + 1);
  // One for control.test and two for other.test; the lookupIPCache call above only reads the map.
  EXPECT_EQ(fallback_calls, 3);
}

TEST(Resolver, ConcurrentCallersShareOneQuery) {
  Fixture f;
  f.fwd->block = true;
  f.fwd->Set(Addrs({"192.0.2.1"}));
  std::vector<std::pair<Context, platform::CancelFunc>> ctxs;
  for (int i = 0; i < 10; i++) ctxs.push_back(platform::WithCancel(Background()));
  std::atomic<int> done{0};
  // One slot per thread, sized up front, so the threads can write without a lock. The slots are
  // read after the joins.
  std::vector<std::optional<Result<IPRes>>> results(10);
  std::vector<std::thread> threads;
  auto start = [&](int i) {
    threads.emplace_back([&, i] {
      results[i].emplace(f.r->LookupIP(ctxs[i].first, "control.test"));
      done++;
    });
  };
  start(9);  // the caller that stays; the others join its query
  // The query must be running before the others start, so that they join it instead of starting
  // it.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.fwd->calls.load() == 1; }));
  for (int i = 0; i < 9; i++) start(i);
  for (int i = 0; i < 9; i++) ctxs[i].second();  // nine give up
  // All nine must have returned before the release, or one could receive the answer instead of
  // ErrCanceled.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return done.load() == 9; }));
  f.fwd->release.Send(true);  // the query went on for the tenth
  for (auto& t : threads) t.join();
  for (int i = 0; i < 9; i++) EXPECT_EQ(results[i]->error(), platform::ErrCanceled);
  ASSERT_TRUE(results[9]->ok());
  EXPECT_EQ((*results[9])->ip.String(), "192.0.2.1");
  EXPECT_EQ(f.fwd->calls.load(), 1);
  ctxs[9].second();
}

TEST(Resolver, PinnedToOneHost) {
  Fixture f;
  f.r->SingleHost = "derp.test";
  // The first address of each family wins here, so ip6 is 2001:db8::1; the same list from the
  // primary lookup would give 2001:db8::2.
  f.r->SingleHostStaticResult = Addrs({"2001:db8::1", "192.0.2.1", "2001:db8::2"});
  Result<IPRes> got = f.r->LookupIP(Background(), "derp.test");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ip.String(), "192.0.2.1");
  EXPECT_EQ(got->ip6.String(), "2001:db8::1");
  EXPECT_EQ(got->allIPs->size(), 3u);
  got = f.r->LookupIP(Background(), "other.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "dnscache: unexpected hostname \"other.test\" doesn't match expected \"derp.test\"");
  // Pinned answers are not cached, so the new list counts at once. With no IPv4 in it, ip falls
  // back to the IPv6 address.
  f.r->SingleHostStaticResult = Addrs({"2001:db8::9"});
  EXPECT_EQ(f.r->LookupIP(Background(), "derp.test")->ip.String(), "2001:db8::9");
  EXPECT_EQ(f.fwd->calls.load(), 0);
}

}  // namespace
}  // namespace vd::dnscache
