/*
 * Checks how endpoints are collected, parsed and compared, and when a Transport starts or skips
 * endpoint updates. The collecting tests pass hand-built endpointSources and a fresh tracker to
 * plain functions. The ReSTUN tests create a Transport from transportFixture and look inside it
 * through restunTestPeer, which takes the transport's own lock. Timing is controlled by a gate
 * that holds the endpoints callback, and by a clock that keeps timer callbacks so they can run
 * after the transport is gone.
 */
#include "wgengine/rozivodod/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {

// Declared outside the anonymous namespace: inside it, this would be a different type from the one
// a friend declaration in vd::rozivodod names.
class restunTestPeer {
 public:
  // Writes the peer straight into peersByID_ and touches nothing else, so a test gets a peer
  // without a network map update.
  static void addPeer(Transport& c, int64_t id) {
    platform::MutexLock l(c.mu_);
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(id);
    n.Key = key::NewNode().Public();
    c.peersByID_[id] = platform::json::NewView(std::move(n));
  }
  // The Locked method needs mu_ held by its caller, so the lock is taken here and the test bodies
  // need not know about it.
  static bool shouldDoPeriodicReSTUN(Transport& c) {
    platform::MutexLock l(c.mu_);
    return c.shouldDoPeriodicReSTUNLocked();
  }
  // A non-null timer pointer counts as armed; this does not tell when it will fire.
  static bool periodicTimerArmed(Transport& c) {
    platform::MutexLock l(c.mu_);
    return c.periodicReSTUNTimer_ != nullptr;
  }
};

namespace {

using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using veldcfg::Endpoint;
using veldcfg::EndpointType;

Endpoint E(const char* ap, EndpointType t) { return Endpoint{MustParseAddrPort(ap), t}; }

// Lets a table row set just the fields it is about; the others keep their defaults, such as port
// 0, empty lists and flags that are false.
template <class F>
endpointSources sources(F&& fill) {
  endpointSources s;
  fill(s);
  return s;
}

TEST(CollectEndpoints, SourcesInOrder) {
  const auto g1 = MustParseAddrPort("203.0.113.1:1000"), g2 = MustParseAddrPort("203.0.113.2:2000");
  const auto bound = MustParseAddrPort("10.0.0.1:5");
  struct Case {
    const char* name;
    endpointSources s;
    std::vector<Endpoint> want;
  } cases[] = {
      {"stun4localport with a varying mapping and a configured port", sources([&](endpointSources& s) {
         s.globalV4 = {g1, g2};
         s.mappingVariesByDestIP = true;
         s.configuredPort = 41641;
         s.bound4 = bound;
       }),
       {E("203.0.113.1:1000", EndpointType::EndpointSTUN), E("203.0.113.2:2000", EndpointType::EndpointSTUN),
        E("203.0.113.1:41641", EndpointType::EndpointSTUN4LocalPort), E("10.0.0.1:5", EndpointType::EndpointLocal)}},
      {"no stun4localport with port 0", sources([&](endpointSources& s) {
         // configuredPort stays 0 here, which means no fixed port, so there is nothing to pair
         // with the STUN address.
         s.globalV4 = {g1};
         s.mappingVariesByDestIP = true;
         s.bound4 = bound;
       }),
       {E("203.0.113.1:1000", EndpointType::EndpointSTUN), E("10.0.0.1:5", EndpointType::EndpointLocal)}},
      {"no stun4localport without a varying mapping", sources([&](endpointSources& s) {
         s.globalV4 = {g1};
         s.configuredPort = 41641;
         s.bound4 = bound;
       }),
       {E("203.0.113.1:1000", EndpointType::EndpointSTUN), E("10.0.0.1:5", EndpointType::EndpointLocal)}},
      {"every source, duplicates listed once", sources([&](endpointSources& s) {
         s.portmap = MustParseAddrPort("198.51.100.1:9");
         s.globalV4 = {g1};
         s.globalV6 = {MustParseAddrPort("[2001:db8::1]:7")};
         // g1 was already listed as a STUN endpoint, so its pretend copy is dropped and the
         // expected list shows it once, with the STUN type.
         s.pretend = {MustParseAddrPort("192.0.2.9:9"), g1};
         s.cloudIPs = {MustParseAddr("198.51.100.7"), MustParseAddr("2001:db8::7")};
         s.port4 = 41000;  // no IPv6 port: the IPv6 cloud address is left out
         s.staticEndpoints = {MustParseAddrPort("192.0.2.10:10")};
         s.bound4 = MustParseAddrPort("0.0.0.0:41000");
         s.localAddrs = {MustParseAddr("10.1.1.1")};
         s.loopbackAddrs = {MustParseAddr("127.0.0.1")};
       }),
       {E("198.51.100.1:9", EndpointType::EndpointPortmapped), E("203.0.113.1:1000", EndpointType::EndpointSTUN),
        E("[2001:db8::1]:7", EndpointType::EndpointSTUN), E("192.0.2.9:9", EndpointType::EndpointExplicitConf),
        E("198.51.100.7:41000", EndpointType::EndpointLocal), E("192.0.2.10:10", EndpointType::EndpointExplicitConf),
        E("10.1.1.1:41000", EndpointType::EndpointLocal)}},
      {"loopback only when nothing else", sources([&](endpointSources& s) {
         s.bound4 = MustParseAddrPort("0.0.0.0:4");
         s.loopbackAddrs = {MustParseAddr("127.0.0.1")};
       }),
       {E("127.0.0.1:4", EndpointType::EndpointLocal)}},
      {"no loopback once something is listed", sources([&](endpointSources& s) {
         s.staticEndpoints = {MustParseAddrPort("192.0.2.10:10")};
         s.bound4 = MustParseAddrPort("0.0.0.0:4");
         s.loopbackAddrs = {MustParseAddr("127.0.0.1")};
       }),
       {E("192.0.2.10:10", EndpointType::EndpointExplicitConf)}},
      {"omitted local addresses", sources([&](endpointSources& s) {
         // The cloud address and the bound address both have the local type, so omitLocal removes
         // both and the list ends up empty.
         s.cloudIPs = {MustParseAddr("198.51.100.7")};
         s.port4 = 1;
         s.bound4 = bound;
         s.omitLocal = true;
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own tracker; with a shared one, endpoints remembered from one row would
    // appear in the next.
    endpointTracker tr;
    EXPECT_EQ(collectEndpoints(c.s, tr, mono::Time(1'000'000'000)), c.want);
  }
}

TEST(CollectEndpoints, RememberedEndpointsComeBeforeStaticOnes) {
  endpointTracker tr;
  const auto bound = MustParseAddrPort("10.0.0.1:5");
  (void)collectEndpoints(sources([&](endpointSources& s) {
                           s.globalV4 = {MustParseAddrPort("203.0.113.1:1000")};
                           s.bound4 = bound;
                         }),
                         tr, mono::Time(1'000'000'000));
  EXPECT_EQ(collectEndpoints(sources([&](endpointSources& s) {
                               s.staticEndpoints = {MustParseAddrPort("192.0.2.10:10")};
                               s.bound4 = bound;
                             }),
                             tr, mono::Time(2'000'000'000)),
            (std::vector<Endpoint>{E("203.0.113.1:1000", EndpointType::EndpointSTUN),
                                   E("192.0.2.10:10", EndpointType::EndpointExplicitConf),
                                   E("10.0.0.1:5", EndpointType::EndpointLocal)}));
}

TEST(Pretendpoints, FirstThreeValid) {
  testLog log;
  const std::string v = "1.2.3.4:5,nonsense,5.6.7.8:9,[2001:db8::1]:10,9.9.9.9:9";
  EXPECT_EQ(parsePretendpoints(v, log.logf()),
            (std::vector<AddrPort>{MustParseAddrPort("1.2.3.4:5"), MustParseAddrPort("5.6.7.8:9"),
                                   MustParseAddrPort("[2001:db8::1]:10")}));
  EXPECT_EQ(log.count("ignoring invalid AddrPort \"nonsense\" in VD_DEBUG_PRETENDPOINT \"" + v + "\""), 1);
  // The total is one as well, so the valid entries caused no such message.
  EXPECT_EQ(log.count("ignoring"), 1);
  EXPECT_TRUE(parsePretendpoints("", log.logf()).empty());
}

TEST(EndpointSets, OrderDoesNotMatterTypesDo) {
  const auto a = E("1.1.1.1:1", EndpointType::EndpointSTUN), b = E("2.2.2.2:2", EndpointType::EndpointLocal);
  EXPECT_TRUE(endpointSetsEqual({a, b}, {b, a}));
  EXPECT_FALSE(endpointSetsEqual({a, b}, {a}));
  // Same ip:port but another type, so the sets differ.
  EXPECT_FALSE(endpointSetsEqual({a}, {E("1.1.1.1:1", EndpointType::EndpointLocal)}));
  EXPECT_EQ(endpointsText({a, b}), "1.1.1.1:1 (stun), 2.2.2.2:2 (local)");
}

// The refusing rows each change one condition of the first row, so a failure points at that
// condition. The limit is strict: 45 s of idling still refreshes, 46 s does not unless control
// forces it.
TEST(PeriodicReSTUN, WhenToKeepRefreshing) {
  struct Case {
    const char* name;
    bool networkUp, homeless, peers, key;
    int idleSeconds;  // -1: no idle function
    bool forceBackground;
    bool want;
  } cases[] = {
      {"in use", true, false, true, true, 10, false, true},
      {"no idle function", true, false, true, true, -1, false, true},
      {"idle over 45 s", true, false, true, true, 46, false, false},
      {"idle, forced by control", true, false, true, true, 46, true, true},
      {"idle exactly 45 s", true, false, true, true, 45, false, true},
      {"network down", false, false, true, true, 10, false, false},
      {"homeless", true, true, true, true, 10, false, false},
      {"no peers", true, false, false, true, 10, false, false},
      {"no key", true, false, true, false, 10, false, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    transportFixture f;
    auto o = f.options();
    auto knobs = std::make_shared<controlknobs::Knobs>();
    knobs->ForceBackgroundSTUN = cs.forceBackground;
    o.ControlKnobs = knobs;
    // The seconds are copied into the function, so it does not depend on the loop's row. For -1
    // IdleFunc is left unset.
    if (cs.idleSeconds >= 0) o.IdleFunc = [s = cs.idleSeconds] { return platform::Second * s; };
    auto c = *NewConn(o);
    c->SetNetworkUp(cs.networkUp);
    c->SetHomeless(cs.homeless);
    if (cs.peers) restunTestPeer::addPeer(*c, 1);
    if (cs.key) {
      EXPECT_FALSE(c->SetPrivateKey(key::NewNode()));
    }
    EXPECT_EQ(restunTestPeer::shouldDoPeriodicReSTUN(*c), cs.want);
    EXPECT_FALSE(c->Close());
  }
}

// Holds the first update inside its callback while four more requests arrive, then checks that one
// follow-up update serves them all.
TEST(ReSTUN, RequestsDuringAnUpdateCollapse) {
  ASSERT_EQ(::setenv("IN_VD_TEST", "true", 1), 0);  // endpoint lists without STUN are stored
  transportFixture f;
  // Shared by the test thread and the update's callback. It is declared before the transport, so
  // it outlives it.
  struct gate {
    platform::Mutex mu;
    platform::CondVar cv;
    bool release GUARDED_BY(mu) = false;
    int calls GUARDED_BY(mu) = 0;
  } g;
  auto o = f.options();
  o.EndpointsFunc = [&](const std::vector<Endpoint>&) {
    platform::MutexLock l(g.mu);
    // Announces the call, then blocks until release is set. Wait gives up the mutex meanwhile, so
    // the test can read calls. Once release is true, the second call passes straight through.
    ++g.calls;
    g.cv.SignalAll();
    g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.release; });
  };
  auto c = *NewConn(o);
  c->SetDebugLoggingEnabled(true);
  // metricsOf() takes no transport, so the counter may already hold updates from other tests; only
  // the difference is checked.
  const auto updates = metricsOf().updateEndpoints->Value();
  c->ReSTUN("first");
  {
    // After this wait the first update is known to be inside the callback, so the requests below
    // arrive while it is running.
    platform::MutexLock l(g.mu);
    g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.calls == 1; });
  }
  c->ReSTUN("a");
  c->ReSTUN("b");
  c->ReSTUN("c");
  // A new static endpoint changes the list, so the follow-up reports too.
  c->SetStaticEndpoints({MustParseAddrPort("192.0.2.10:10")});
  {
    platform::MutexLock l(g.mu);
    g.release = true;
    g.cv.SignalAll();
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    platform::MutexLock l(g.mu);
    return g.calls == 2;
  }));
  EXPECT_FALSE(c->Close());  // waits for the running update
  EXPECT_EQ(metricsOf().updateEndpoints->Value(), updates + 2);
  EXPECT_EQ(f.log.count("starting endpoint update (first)"), 1) << f.log.all();
  // The follow-up carries the reason of the last request; a, b and c start no update of their own.
  EXPECT_EQ(f.log.count("starting endpoint update (static-endpoint-change)"), 1);
  EXPECT_EQ(f.log.count("starting endpoint update ("), 2);
  // One message for each request made during the update: a, b, c and the static endpoint change.
  EXPECT_EQ(f.log.count("need another later"), 4);
  auto eps = c->lastEndpoints();
  EXPECT_TRUE(std::find(eps.begin(), eps.end(), E("192.0.2.10:10", EndpointType::EndpointExplicitConf)) != eps.end());
  // The environment belongs to the whole process, so the setting is removed before other tests
  // run.
  ASSERT_EQ(::unsetenv("IN_VD_TEST"), 0);
}

// A clock whose timers can still fire after they were stopped, as a real
// firing does when it began on the timer thread just before Stop: each
// AfterFunc callback is kept so that the test can run it at any time.
class lateFiringClock final : public vdtime::Clock {
 public:
  explicit lateFiringClock(std::shared_ptr<vdtest::FakeClock> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<vdtime::TimerController> AfterFunc(platform::Duration d, vdtime::TimerFunc f) const override {
    // The kept list and the inner clock's timer share one function object, so stopping the timer
    // does not destroy the callback or what it captured.
    auto shared = std::make_shared<vdtime::TimerFunc>(std::move(f));
    {
      platform::MutexLock l(mu_);
      kept_.push_back(shared);
    }
    return inner_->AfterFunc(d, [shared] { (*shared)(); });
  }
  std::pair<std::shared_ptr<vdtime::TickerController>, platform::Chan<platform::Time>> NewTicker(
      platform::Duration d) const override {
    return inner_->NewTicker(d);
  }
  std::pair<std::shared_ptr<vdtime::TimerController>, platform::Chan<platform::Time>> NewTimer(
      platform::Duration d) const override {
    return inner_->NewTimer(d);
  }
  platform::Time Now() const override { return inner_->Now(); }
  platform::Duration Since(platform::Time t) const override { return inner_->Since(t); }
  // Runs each callback ever registered, stopped or already fired ones included, since kept_ is
  // never trimmed.
  void fireAll() const EXCLUDES(mu_) {
    std::vector<std::shared_ptr<vdtime::TimerFunc>> kept;
    {
      platform::MutexLock l(mu_);
      // Copied so that no callback runs under mu_: one that arms a new timer calls AfterFunc,
      // which takes the same lock and appends to kept_.
      kept = kept_;
    }
    for (const auto& f : kept) (*f)();
  }

 private:
  std::shared_ptr<vdtest::FakeClock> inner_;
  mutable platform::Mutex mu_;
  // Mutable because the clock interface declares AfterFunc const, while this clock has to record
  // the callback there.
  mutable std::vector<std::shared_ptr<vdtime::TimerFunc>> kept_ GUARDED_BY(mu_);
};

TEST(ReSTUN, TimersFiringAfterTheTransportIsGoneDoNothing) {
  ASSERT_EQ(::setenv("IN_VD_TEST", "true", 1), 0);  // endpoint lists without STUN are stored
  transportFixture f;
  auto clock = std::make_shared<lateFiringClock>(f.clock);
  auto o = f.options();
  o.Clock = vdtime::DefaultClock(clock);
  auto c = *NewConn(o);
  // A peer and a private key are both needed before periodic refreshing starts. The wait below
  // then makes sure that there is a periodic callback to fire late.
  restunTestPeer::addPeer(*c, 1);
  EXPECT_FALSE(c->SetPrivateKey(key::NewNode()));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return restunTestPeer::periodicTimerArmed(*c); })) << f.log.all();
  EXPECT_FALSE(c->Close());
  // Gives up the test's pointer before fireAll, so the callbacks run without the test keeping the
  // transport alive.
  c.reset();
  // Under the address sanitizer a callback that kept a raw pointer to the
  // transport fails here.
  clock->fireAll();
  // The late periodic callback must not start an update either, besides leaving the old
  // transport's memory alone.
  EXPECT_EQ(f.log.count("starting endpoint update (periodic)"), 0) << f.log.all();
  ASSERT_EQ(::unsetenv("IN_VD_TEST"), 0);
}

TEST(ReSTUN, StoppedNodeIgnoresRequests) {
  transportFixture f;
  auto c = *NewConn(f.options());
  EXPECT_FALSE(c->SetPrivateKey(key::NewNode()));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("starting endpoint update") == 0; }));
  // A default-constructed key takes the place of the real one, which leaves the node without a
  // private key. ReSTUN then logs that it ignored the request, quoting the reason it was given.
  EXPECT_FALSE(c->SetPrivateKey(key::NodePrivate()));
  c->ReSTUN("explicit-debug");
  EXPECT_EQ(f.log.count("rozivodod: ReSTUN(\"explicit-debug\") ignored; stopped, no private key"), 1);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd::rozivodod
