#include "vdtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "platform/chan/event.h"
#include "platform/chan/select.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtime {
namespace {

using platform::Event;
using platform::Millisecond;
using platform::Second;
using vdtest::WaitUntil;

constexpr Duration kLong = 3600 * Second;

TEST(StdClock, AfterFuncFiresOnceAndReportsPending) {
  StdClock clock;
  std::atomic<int> runs{0};
  auto t = clock.AfterFunc(Duration(0), [&] { runs++; });
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_FALSE(t->Stop());  // already fired
  // A Reset after the firing arms it again, for one more run.
  EXPECT_FALSE(t->Reset(Millisecond));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  EXPECT_FALSE(t->Stop());

  std::atomic<int> late{0};
  auto u = clock.AfterFunc(kLong, [&] { late++; });
  EXPECT_TRUE(u->Stop());
  EXPECT_FALSE(u->Stop());
  // Reset replaces the pending arming: true, and it fires once, soon.
  auto w = clock.AfterFunc(kLong, [&] { late++; });
  EXPECT_TRUE(w->Reset(Millisecond));
  ASSERT_TRUE(WaitUntil([&] { return late.load() == 1; }));
  EXPECT_FALSE(w->Stop());  // the hour-long arming is gone too
}

// Stop racing the firing: for every timer exactly one of "Stop returned
// true" and "the function ran" holds. Timers pending with many deadlines and
// removed from the middle of the heap also never fire early.
TEST(StdClock, StopRacingFireIsExactlyOnce) {
  StdClock clock;
  constexpr int kTimers = 400;
  std::vector<std::atomic<int>> runs(kTimers);
  std::atomic<int> early{0}, ran{0};
  std::vector<std::shared_ptr<TimerController>> timers;
  std::mt19937 rng(7);
  for (int i = 0; i < kTimers; ++i) {
    Duration d = Duration(static_cast<int64_t>(rng() % 300) * 1000);  // up to 0.3 ms, so some stops race the firing
    Time due = Time::Now().Add(d);
    timers.push_back(clock.AfterFunc(d, [&, i, due] {
      if (Time::Now().Before(due)) early++;
      runs[i]++;
      ran++;
    }));
  }
  std::vector<bool> stop_ok(kTimers);
  int stopped = 0;
  for (int i = 1; i < kTimers; i += 2) {
    stop_ok[i] = timers[i]->Stop();
    stopped += stop_ok[i] ? 1 : 0;
  }
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kTimers - stopped; }));
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(runs[i].load() + (stop_ok[i] ? 1 : 0), 1) << i;
    EXPECT_FALSE(timers[i]->Stop());
  }
  EXPECT_EQ(early.load(), 0);
}

// Callbacks run on the task pool, not on the timer thread: one that blocks
// does not hold up the next timer (which is what releases it).
TEST(StdClock, CallbacksMayBlock) {
  StdClock clock;
  Event release, done;
  clock.AfterFunc(Duration(0), [&] {
    release.Wait();
    done.Set();
  });
  clock.AfterFunc(Millisecond, [&] { release.Set(); });
  EXPECT_TRUE(done.WaitFor(30 * Second));
}

TEST(StdClock, NewTimerSendsOnceAndStopDrainsIt) {
  StdClock clock;
  Time before = clock.Now();
  auto [t, c] = clock.NewTimer(Millisecond);
  std::optional<Time> fired = c.Recv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(fired->Sub(before), Millisecond);
  EXPECT_GE(clock.Since(before), Millisecond);

  auto [t2, c2] = clock.NewTimer(Duration(0));
  ASSERT_TRUE(WaitUntil([&ch = c2] { return ch.Len() == 1; }));
  EXPECT_FALSE(t2->Stop());
  EXPECT_EQ(c2.Len(), 0u);  // the unreceived firing time is gone
  EXPECT_FALSE(t2->Reset(Duration(0)));
  EXPECT_TRUE(c2.Recv().has_value());

  auto [t3, c3] = clock.NewTimer(kLong);
  EXPECT_TRUE(t3->Reset(kLong));
  EXPECT_TRUE(t3->Stop());
  // A timer's channel works in Select beside other cases.
  platform::Chan<int> never;
  auto [t4, c4] = clock.NewTimer(Millisecond);
  EXPECT_EQ(platform::Select(platform::OnRecv(never), platform::OnRecv(c4)), 1);
}

TEST(StdClock, TickerTicksUntilStopped) {
  StdClock clock;
  auto [ticker, c] = clock.NewTicker(Millisecond);
  Time last;
  for (int i = 0; i < 3; ++i) {
    std::optional<Time> tick = c.Recv();
    ASSERT_TRUE(tick.has_value());
    EXPECT_TRUE(last.IsZero() || tick->After(last));
    last = *tick;
  }
  ticker->Reset(2 * Millisecond);
  EXPECT_TRUE(c.Recv().has_value());
  ticker->Stop();
}

TEST(DefaultClock, EmptyIsTheRealClock) {
  DefaultClock clock;
  Time a = Time::Now();
  Time b = clock.Now();
  EXPECT_TRUE(b.HasMonotonic());
  EXPECT_GE(b.Sub(a), Duration(0));
  EXPECT_LT(b.Sub(a), 10 * Second);
  Event fired;
  clock.AfterFunc(Duration(0), [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(30 * Second));
}

}  // namespace
}  // namespace vd::vdtime
