#include "util/eventbus/subscribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/chan/select.h"
#include "platform/task/task.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/testing_test.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::eventbus {
namespace {

using busdemo::Alpha;
using busdemo::Beta;
using busdemo::Gamma;
using platform::Event;
using platform::Second;
using vdtest::WaitUntil;

// A bus on a fake clock whose log lines are captured.
class FakeBus : public ::testing::Test {
 protected:
  void SetUp() override { bus = NewWithOptions({logs.Logf(), clock}); }
  void TearDown() override { bus->Close(); }

  // Waits until the code under test has armed n timers.
  void WaitTimers(size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() == n; })) << clock->PendingTimers();
  }

  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  LogCapture logs;
  std::shared_ptr<Bus> bus;
};

TEST_F(FakeBus, SlowCallbackIsLoggedEveryFiveSecondsWhileOthersReceive) {
  auto slow = bus->Client("slow");
  Event release;
  std::vector<int> slow_seen;
  platform::Mutex mu;
  Event entered;
  const int line = __LINE__ + 1;
  auto fs = SubscribeFunc<Alpha>(*slow, [&](Alpha a) {
    if (a.n == 0) {
      entered.Set();
      release.Wait();
    }
    platform::MutexLock lock(mu);
    slow_seen.push_back(a.n);
  });
  auto fast = bus->Client("fast");
  auto sub = Subscribe<Alpha>(*fast);
  auto pub = Publish<Alpha>(*bus->Client("pub"));

  pub.Publish(Alpha{0});
  EXPECT_EQ(sub.Events().Recv()->n, 0);
  entered.Wait();  // the slow client's delivery has started, its timer armed
  for (int i = 1; i <= 3; ++i) {
    pub.Publish(Alpha{i});
    EXPECT_EQ(sub.Events().Recv()->n, i);  // the fast client is not held up
  }
  // The fast client's last delivery has ended only once its dispatcher
  // drops the event: before that, its own timer, due with the slow one's,
  // would find it delivering and write a slow line of its own.
  ASSERT_TRUE(WaitUntil([&] { return fast->snapshotSubscribeQueue().empty(); }));
  // A slow line is written after its timer is re-armed.
  clock->Advance(5 * Second);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count() == 1; }));
  clock->Advance(5 * Second);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count() == 2; }));
  clock->Advance(2 * Second);
  const std::string prefix = "util/eventbus subscribe_test.cc:" + std::to_string(line) + ": ";
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{prefix + "subscriber for busdemo.Alpha is slow (5s elapsed)",
                                                   prefix + "subscriber for busdemo.Alpha is slow (10s elapsed)"}));
  EXPECT_EQ(slow->snapshotSubscribeQueue().size(), 4u);  // the one in delivery and three queued
  release.Set();
  ASSERT_TRUE(WaitUntil([&] {
    platform::MutexLock lock(mu);
    return slow_seen.size() == 4;
  }));
  platform::MutexLock lock(mu);
  EXPECT_EQ(slow_seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(FakeBus, CloseGivesUpOnAStuckCallbackAfterTwentyFiveSeconds) {
  auto c = bus->Client("stuck");
  // The abandoned callback outlives the close: it owns what it uses.
  auto release = std::make_shared<Event>();
  auto entered = std::make_shared<Event>();
  auto left = std::make_shared<Event>();
  auto fs = SubscribeFunc<Alpha>(*c, [release, entered, left](Alpha) {
    entered->Set();
    release->Wait();
    left->Set();
  });
  Publish<Alpha>(*bus->Client("pub")).Publish(Alpha{1});
  entered->Wait();
  clock->Advance(3 * Second);

  std::atomic<bool> closed{false};
  platform::WaitGroup wg;
  wg.Go([&] {
    c->Close();
    closed = true;
  });
  // The close grace has its own timer, 25 s from the close; the slow timer
  // is no longer watched.
  WaitTimers(2);
  clock->Advance(2 * Second);  // where a slow line would have come
  clock->Advance(22 * Second);
  EXPECT_FALSE(closed);
  EXPECT_EQ(logs.Count(), 0u);
  clock->Advance(1 * Second);
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("giving up on subscriber for busdemo.Alpha after 28s at close"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(c->Done().IsSet());
  release->Set();  // the abandoned callback still finishes on its own
  left->Wait();
  wg.Wait();
}

TEST_F(FakeBus, CloseWaitsForACallbackThatFinishesWithinTheGrace) {
  auto c = bus->Client("busy");
  Event release, entered;
  auto fs = SubscribeFunc<Alpha>(*c, [&](Alpha) {
    entered.Set();
    release.Wait();
  });
  Publish<Alpha>(*bus->Client("pub")).Publish(Alpha{1});
  entered.Wait();
  std::atomic<bool> closed{false};
  platform::WaitGroup wg;
  wg.Go([&] {
    c->Close();
    closed = true;
  });
  WaitTimers(2);  // slow timer and close grace
  clock->Advance(10 * Second);
  EXPECT_FALSE(closed);
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  wg.Wait();
  EXPECT_EQ(logs.Count(), 0u);
}

TEST_F(FakeBus, ClosingAClientDiscardsQueuedEventsAndLeavesEventsOpen) {
  auto c = bus->Client("reader");
  auto sa = Subscribe<Alpha>(*c);
  auto sb = Subscribe<Beta>(*c);  // two types, one dispatcher
  auto pc = bus->Client("pub");
  auto pa = Publish<Alpha>(*pc);
  auto pb = Publish<Beta>(*pc);
  pa.Publish(Alpha{1});
  pb.Publish(Beta{"x"});
  pa.Publish(Alpha{2});
  // Global order across the client's two subscriptions.
  EXPECT_EQ(sa.Events().Recv()->n, 1);
  EXPECT_EQ(sb.Events().Recv()->s, "x");
  EXPECT_EQ(sa.Events().Recv()->n, 2);

  pa.Publish(Alpha{3});  // being offered
  pa.Publish(Alpha{4});  // queued
  ASSERT_TRUE(WaitUntil([&] { return c->snapshotSubscribeQueue().size() == 2; }));
  c->Close();
  EXPECT_TRUE(sa.Done().IsSet());
  EXPECT_TRUE(sb.Done().IsSet());
  EXPECT_TRUE(c->subscribeTypes().empty());
  EXPECT_TRUE(c->snapshotSubscribeQueue().empty());
  bool closed = false;
  EXPECT_FALSE(sa.Events().TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);  // never closed, yields nothing more
  EXPECT_FALSE(pa.ShouldPublish());
}

TEST_F(FakeBus, ClosedSubscriptionStopsDeliveryAndTheTypeCanBeSubscribedAgain) {
  auto c = bus->Client("c");
  std::atomic<int> first{0};
  auto fs = SubscribeFunc<Alpha>(*c, [&](Alpha) { first++; });
  auto pub = Publish<Alpha>(*bus->Client("pub"));
  pub.Publish(Alpha{1});
  ASSERT_TRUE(WaitUntil([&] { return first == 1; }));
  fs.Close();
  fs.Close();
  pub.Publish(Alpha{2});  // routed to nobody
  ASSERT_TRUE(WaitUntil([&] { return bus->snapshotPublishQueue().empty(); }));
  auto again = Subscribe<Alpha>(*c);
  EXPECT_EQ(c->subscribeTypes(), std::vector<TypeId>{TypeOf<Alpha>()});
  pub.Publish(Alpha{3});
  EXPECT_EQ(again.Events().Recv()->n, 3);
  EXPECT_EQ(first, 1);
}

TEST_F(FakeBus, MonitorRunsUntilItsClientCloses) {
  Monitor empty;
  empty.Close();
  empty.Wait();
  EXPECT_TRUE(empty.Done().IsSet());

  auto c = bus->Client("loop");
  auto sub = Subscribe<Alpha>(*c);
  std::atomic<int> sum{0};
  Monitor m = c->Monitor([&](Client& cli) {
    for (bool done = false; !done;) {
      platform::Select(platform::OnRecv(sub.Events(), [&](std::optional<Alpha> a) { sum += a->n; }),
                       platform::OnEvent(cli.Done(), [&] { done = true; }));
    }
  });
  auto pub = Publish<Alpha>(*bus->Client("pub"));
  pub.Publish(Alpha{2});
  pub.Publish(Alpha{5});
  ASSERT_TRUE(WaitUntil([&] { return sum == 7; }));
  EXPECT_FALSE(m.Done().IsSet());
  m.Close();
  EXPECT_TRUE(m.Done().IsSet());
  m.Wait();
}

TEST(CallerPrefixTest, NoFileNoPrefix) {
  // No package: the bus's logger is used as it is.
  LogCapture logs;
  internal::logfForCaller(logs.Logf(), CallSite(nullptr, 0))("x %d", 1);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"x 1"});
}

TEST(SubscribeDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](auto fn) {
    auto bus = New();
    auto c = bus->Client("c");
    fn(*c);
    bus->Close();
  };
  EXPECT_DEATH(run([](Client& c) {
                 auto a = Subscribe<Alpha>(c);
                 auto b = SubscribeFunc<Alpha>(c, [](Alpha) {});
               }),
               "double subscription for event busdemo.Alpha");
  EXPECT_DEATH(run([](Client& c) {
                 auto a = SubscribeFunc<Gamma>(c, [](Gamma) {});
                 auto b = Subscribe<Gamma>(c);
               }),
               "double subscription for event demo.G");
  EXPECT_DEATH(run([](Client& c) {
                 c.Close();
                 Subscribe<Alpha>(c);
               }),
               "cannot Subscribe on a closed client");
  EXPECT_DEATH(run([](Client& c) {
                 c.Close();
                 SubscribeFunc<Alpha>(c, [](Alpha) {});
               }),
               "cannot SubscribeFunc on a closed client");
  EXPECT_DEATH(run([](Client& c) {
                 c.Close();
                 Publish<Alpha>(c);
               }),
               "cannot Publish on a closed client");
}

}  // namespace
}  // namespace vd::eventbus
