#include "types/logger/ratelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace vd::logger {
namespace {

using ::testing::ElementsAre;
using platform::Duration;
using platform::Minute;
using platform::Second;
using platform::Time;

// A settable time source and a line sink.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VD_DEBUG_LOG_RATE"); }
  TimeNow Clock() {
    return [this] {
      platform::MutexLock lock(mu_);
      return now_;
    };
  }
  void Advance(Duration d) {
    platform::MutexLock lock(mu_);
    now_ = now_.Add(d);
  }
  Logf Sink() {
    return Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> Take() {
    platform::MutexLock lock(mu_);
    return std::move(lines_);
  }

  platform::Mutex mu_;
  Time now_ GUARDED_BY(mu_) = Time::FromUnix(1700000000);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

using RateLimitTest = Fixture;

TEST_F(RateLimitTest, BurstThenBlockedThenDroppedCount) {
  Logf logf = RateLimitedFnWithClock(Sink(), Minute, 2, 10, Clock());
  for (int i = 1; i <= 5; ++i) logf("line %d", i);
  EXPECT_THAT(Take(), ElementsAre("line 1", "line 2", "[RATELIMIT] format(\"line %d\")"));
  Advance(2 * Minute);
  logf("line %d", 6);
  EXPECT_THAT(Take(), ElementsAre("[RATELIMIT] format(\"line %d\") (3 dropped)", "line 6"));
}

// The wrapped function is called with no lock of the limiter held, so it may
// log through the limiter itself (here: on the dropped-lines notice).
TEST_F(RateLimitTest, WrappedFunctionMayLogThroughTheLimiter) {
  Logf logf;
  Logf sink = Sink();
  logf = RateLimitedFnWithClock(Logf::FromLines([&](std::string_view l) {
                                  sink("%s", l);
                                  if (l.find("dropped") != std::string_view::npos) logf("noticed %s", "drop");
                                }),
                                Minute, 2, 10, Clock());
  for (int i = 1; i <= 4; ++i) logf("line %d", i);
  Take();
  Advance(2 * Minute);
  logf("line %d", 5);
  EXPECT_THAT(Take(), ElementsAre("[RATELIMIT] format(\"line %d\") (2 dropped)", "noticed drop", "line 5"));
}

TEST_F(RateLimitTest, OneTokenIsNotEnoughToReopen) {
  Logf logf = RateLimitedFnWithClock(Sink(), Minute, 2, 10, Clock());
  logf("a");
  logf("a");  // last token: blocked
  Take();
  Advance(Minute + 30 * Second);  // one token and a partial tick
  logf("a");
  EXPECT_TRUE(Take().empty());
  Advance(30 * Second);  // the carried half tick completes the second token
  logf("a");
  EXPECT_THAT(Take(), ElementsAre("[RATELIMIT] format(\"a\") (1 dropped)", "a"));
}

TEST_F(RateLimitTest, BurstOfOneNeverReopens) {
  Logf logf = RateLimitedFnWithClock(Sink(), Second, 1, 10, Clock());
  logf("once");
  EXPECT_THAT(Take(), ElementsAre("once", "[RATELIMIT] format(\"once\")"));
  Advance(Minute);
  logf("once");
  EXPECT_TRUE(Take().empty());
}

TEST_F(RateLimitTest, LeastRecentlyUsedFormatIsForgotten) {
  Logf logf = RateLimitedFnWithClock(Sink(), Minute, 1, 10, Clock());
  logf("f0");
  logf("f0");  // blocked with one drop
  for (int i = 1; i <= 9; ++i) logf(platform::Sprintf("f%d", i));
  logf("f1");  // refresh f1: f0 is now the least recently used
  Take();
  logf("f10");  // the 11th format evicts f0
  logf("f0");   // fresh bucket; its earlier drop is never announced
  EXPECT_THAT(Take(), ElementsAre("f10", "[RATELIMIT] format(\"f10\")", "f0", "[RATELIMIT] format(\"f0\")"));
  logf("f1");  // f1 was kept (blocked)
  EXPECT_TRUE(Take().empty());
}

TEST_F(RateLimitTest, AlwaysLoggedFormatsBypassWithoutABucket) {
  Logf logf = RateLimitedFnWithClock(Sink(), Minute, 1, 1, Clock());
  logf("x");
  for (int i = 0; i < 5; ++i) logf("peer diag: %d", i);
  logf("SetPrefs: %v", 1);
  logf("x");  // still blocked: the exempt formats took no cache slot
  EXPECT_THAT(Take(), ElementsAre("x", "[RATELIMIT] format(\"x\")", "peer diag: 0", "peer diag: 1",
                                  "peer diag: 2", "peer diag: 3", "peer diag: 4", "SetPrefs: 1"));
}

TEST_F(RateLimitTest, KnobAllDisablesLimiting) {
  for (const char* v : {"all", "ALL", "all "}) {
    ::setenv("VD_DEBUG_LOG_RATE", v, 1);
    Logf logf = RateLimitedFnWithClock(Sink(), Minute, 1, 10, Clock());
    ::unsetenv("VD_DEBUG_LOG_RATE");  // read once, at creation
    for (int i = 0; i < 3; ++i) logf("y");
    EXPECT_EQ(Take().size(), std::string_view(v) == "all" ? 3u : 2u) << '"' << v << '"';
  }
}

TEST_F(RateLimitTest, ConcurrentCallers) {
  Logf logf = RateLimitedFnWithClock(Sink(), Minute, 5, 10, Clock());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logf("busy %d", i);
    });
  }
  for (auto& t : ts) t.join();
  // The burst and one note; lines are written outside the lock, so another
  // caller's line may follow the note.
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[RATELIMIT] format(\"busy %d\")"), 1);
}

using SlowLoggerTest = Fixture;

TEST_F(SlowLoggerTest, BurstPassesThenCallersWaitForTokens) {
  const Duration interval = 5 * platform::Millisecond;
  // The logger's clock stands still, so however long the burst takes on a
  // loaded machine no token comes back before the fourth line; its wait is
  // on a real timer.
  const Time start = Time::Now();
  Logf logf = SlowLoggerWithClock(platform::Background(), Sink(), interval, 3, [start] { return start; });
  for (int i = 0; i < 3; ++i) logf("burst %d", i);
  EXPECT_EQ(Take().size(), 3u);
  logf("waited");
  // The caller without a token waited on the 2 x interval timer.
  EXPECT_GE(Time::Now().Sub(start), 2 * interval);
  EXPECT_THAT(Take(), ElementsAre("waited"));
}

TEST_F(SlowLoggerTest, EndedContextDropsAtOnce) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  Logf logf = SlowLoggerWithClock(ctx, Sink(), Minute, 5, Clock());
  cancel();
  for (int i = 0; i < 5; ++i) logf("dropped %d", i);
  EXPECT_TRUE(Take().empty());
}

TEST_F(SlowLoggerTest, CancelWakesAWaitingCaller) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  Logf logf = SlowLoggerWithClock(ctx, Sink(), Minute, 1, Clock());
  logf("first");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    logf("waits a minute");
    returned = true;
  });
  cancel();  // without it the caller would wait two minutes
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_THAT(Take(), ElementsAre("first"));
}

TEST_F(SlowLoggerTest, NoTokenAfterTheTimerIsReported) {
  // The bucket runs on a clock far ahead of the real timer's instants, so the
  // timer's firing credits nothing.
  std::vector<std::string> std_lines;
  platform::log::SetOutput([&](std::string_view l) { std_lines.emplace_back(l); });
  const Time future = Time::Now().Add(1000 * platform::Hour);
  Logf logf = SlowLoggerWithClock(platform::Background(), Sink(), platform::Millisecond, 1, [future] { return future; });
  logf("first");
  logf("second");
  platform::log::SetOutput(nullptr);
  EXPECT_THAT(Take(), ElementsAre("first"));
  EXPECT_THAT(std_lines, ElementsAre("[unexpected] error rate-limiting in SlowLoggerWithClock\n"));
}

using LogOnChangeTest = Fixture;

TEST_F(LogOnChangeTest, DropsRepeatsWithinInterval) {
  Logf logf = LogOnChange(Sink(), 5 * Minute, Clock());
  logf("%s", "");  // equals the initial empty text within the interval
  logf("state=%d", 1);
  logf("state=%d", 1);
  Advance(4 * Minute);
  logf("state=%d", 1);
  logf("state=%d", 2);
  logf("state=%d", 1);
  EXPECT_THAT(Take(), ElementsAre("state=1", "state=2", "state=1"));
  Advance(5 * Minute);
  logf("state=%d", 1);  // same text, but the interval has passed
  EXPECT_THAT(Take(), ElementsAre("state=1"));
}

TEST_F(LogOnChangeTest, EmptyLineAfterIntervalIsWritten) {
  Logf logf = LogOnChange(Sink(), Minute, Clock());
  Advance(Minute);
  logf("");
  EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
}  // namespace vd::logger
