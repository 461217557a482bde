#include "vdtest/clock/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {
namespace {

using platform::Second;

TEST(FakeClock, FiresDueTimersInDeadlineOrderAtTheirTimes) {
  auto clock = std::make_shared<FakeClock>();
  const Time start = clock->Now();
  std::vector<std::string> fired;
  auto arm = [&](Duration d, std::string name) {
    return clock->AfterFunc(d, [&, d, name] {
      fired.push_back(name);
      EXPECT_EQ(clock->Now(), start.Add(d)) << name;  // time reads the deadline
    });
  };
  arm(5 * Second, "5s");
  arm(1 * Second, "1s");
  arm(3 * Second, "3s-a");
  arm(3 * Second, "3s-b");
  auto stopped = arm(2 * Second, "2s");
  arm(10 * Second, "10s");
  EXPECT_TRUE(stopped->Stop());
  EXPECT_EQ(clock->PendingTimers(), 5u);

  clock->Advance(4 * Second);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "3s-a", "3s-b"}));
  EXPECT_EQ(clock->Now(), start.Add(4 * Second));
  clock->Advance(6 * Second);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "3s-a", "3s-b", "5s", "10s"}));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_EQ(clock->Since(start), 10 * Second);
}

TEST(FakeClock, CallbacksMayArmTimersThatFireInTheSameAdvance) {
  FakeClock clock;
  std::vector<int> fired;
  clock.AfterFunc(Second, [&] {
    fired.push_back(1);
    clock.AfterFunc(Second, [&] { fired.push_back(2); });
    clock.AfterFunc(10 * Second, [&] { fired.push_back(3); });
  });
  clock.Advance(3 * Second);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClock, ZeroDurationFiresAtTheNextAdvance) {
  FakeClock clock;
  int runs = 0;
  clock.AfterFunc(Duration(0), [&] { runs++; });
  clock.AfterFunc(-Second, [&] { runs++; });
  EXPECT_EQ(runs, 0);
  clock.Advance(Duration(0));
  EXPECT_EQ(runs, 2);
}

TEST(FakeClock, StopAndResetReportPendingAndFireOnce) {
  FakeClock clock;
  int runs = 0;
  auto t = clock.AfterFunc(2 * Second, [&] { runs++; });
  EXPECT_TRUE(t->Reset(5 * Second));  // now due at 5 s
  clock.Advance(3 * Second);
  EXPECT_EQ(runs, 0);
  clock.Advance(2 * Second);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(Second));
  clock.Advance(10 * Second);
  EXPECT_EQ(runs, 2);

  auto [timer, c] = clock.NewTimer(Second);
  clock.Advance(Second);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_FALSE(timer->Stop());
  EXPECT_EQ(c.Len(), 0u);  // drained: no stale firing after Stop
  EXPECT_FALSE(timer->Reset(Second));
  clock.Advance(Second);
  EXPECT_EQ(c.TryRecv(), clock.Now());
}

TEST(FakeClock, TickerTicksEveryPeriodAndDropsUntakenTicks) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ticker, c] = clock.NewTicker(Second);
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(Second);
    EXPECT_EQ(c.TryRecv(), start.Add(i * Second));
  }
  clock.Advance(5 * Second);  // five ticks, room for one
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.TryRecv(), start.Add(4 * Second));
  ticker->Reset(2 * Second);
  clock.Advance(Second);
  EXPECT_EQ(c.Len(), 0u);
  clock.Advance(Second);
  EXPECT_EQ(c.TryRecv(), start.Add(10 * Second));
  ticker->Stop();
  clock.Advance(10 * Second);
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A task blocked on a fake timer's channel wakes when the test advances.
TEST(FakeClock, WakesAThreadWaitingOnATimer) {
  auto clock = std::make_shared<FakeClock>();
  vdtime::DefaultClock component_clock(clock);
  std::optional<Time> got;
  std::thread waiter([&] {
    auto [t, c] = component_clock.NewTimer(30 * Second);
    got = c.Recv();
  });
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(30 * Second);
  waiter.join();
  EXPECT_EQ(got, clock->Now());
  EXPECT_EQ(component_clock.Now(), clock->Now());
}

TEST(FakeClock, ControllersOutliveTheClock) {
  std::shared_ptr<vdtime::TimerController> t;
  {
    FakeClock clock;
    t = clock.AfterFunc(Second, [] {});
  }
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(Second));
}

}  // namespace
}  // namespace vd::vdtest
