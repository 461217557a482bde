/*
 * Runs Backoff on a fake clock and reads the chosen delays from its log lines instead of measuring
 * time. A waiting BackOff blocks until the clock moves, so it runs on a thread of its own while
 * the test thread advances the clock. The delays are random within a spread, so the checks are
 * ranges.
 */
#include "util/backoff/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::backoff {
namespace {

using platform::Background;
using platform::Duration;
using platform::Millisecond;
using platform::Second;

// Collects log lines under a lock, because they are written on the thread that runs BackOff.
struct Lines {
  platform::Mutex mu;
  std::vector<std::string> v GUARDED_BY(mu);
  logger::Logf logf() {
    // Captures this, so the Lines object must outlive each Backoff that logs to it.
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu);
      v.emplace_back(l);
    });
  }
  std::vector<std::string> Take() {
    platform::MutexLock lock(mu);
    // Moving the vector out leaves v empty, so each Take returns only the lines logged since the
    // one before.
    return std::move(v);
  }
};

// The milliseconds of a "name: [v1] backoff: N msec" line.
int64_t Msec(const std::string& line) {
  // Stays -1 when the line does not match, which then fails the lower-bound checks. The format
  // skips the name up to the first colon without storing it.
  long long ms = -1;
  std::sscanf(line.c_str(), "%*[^:]: [v1] backoff: %lld msec", &ms);
  return ms;
}

// Runs one BackOff on a thread against a fake clock, advancing it until the
// call returns.
void BackOffOnce(Backoff& b, vdtest::FakeClock& clock, const platform::Error& err) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    b.BackOff(Background(), err);
    done = true;
  });
  // Advances one second at a time until the call returns, so a longer delay takes several passes:
  // 2.5 s needs three.
  while (!done.load()) {
    if (clock.PendingTimers() > 0) clock.Advance(Second);
    std::this_thread::yield();
  }
  t.join();
}

TEST(BackoffTest, QuadraticDelaysWithSpreadAndReset) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Lines lines;
  Backoff b = NewBackoff("mapRoutine", lines.logf(), 30 * Second);
  b.Clock = vdtime::DefaultClock(clock);
  const platform::Error fail = platform::NewError("connection refused");
  for (int i = 0; i < 3; ++i) BackOffOnce(b, *clock, fail);
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 3u);
  // Base delays 10, 40 and 90 ms, each spread to [base/2, 3·base/2).
  const int64_t bases[] = {10, 40, 90};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].rfind("mapRoutine: [v1] backoff: ", 0), 0u) << got[i];
    // For the third failure the base is 3² × 10 = 90 ms, so the logged value must be from 45 to
    // 134.
    EXPECT_GE(Msec(got[i]), bases[i] / 2) << got[i];
    EXPECT_LT(Msec(got[i]), bases[i] * 3 / 2) << got[i];
  }
  // Success returns at once and restarts the count.
  b.BackOff(Background(), platform::Error());
  EXPECT_TRUE(lines.Take().empty());
  // The count is back at 1, so the base is 10 ms again. Without the reset this fourth failure
  // would have a base of 160 ms and log at least 80.
  BackOffOnce(b, *clock, fail);
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(Msec(got[0]), 5);
  EXPECT_LE(Msec(got[0]), 14);
}

TEST(BackoffTest, CappedAtMaximumAndInitialOption) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Lines lines;
  Backoff b("auth", lines.logf(), 2 * Second, {WithInitialBackoff(Second)});
  b.Clock = vdtime::DefaultClock(clock);
  const platform::Error fail = platform::NewError("transient");
  for (int i = 0; i < 3; ++i) BackOffOnce(b, *clock, fail);
  std::vector<std::string> got = lines.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(Msec(got[0]), 500);   // 1 s base
  EXPECT_LT(Msec(got[0]), 1500);
  // The third failure would give 3² × 1 s = 9 s, which is cut to 2 s before the spread, so the
  // delay runs from 1 s to just under 3 s.
  EXPECT_GE(Msec(got[2]), 1000);  // capped at 2 s
  EXPECT_LT(Msec(got[2]), 3000);

  // A zero duration is not a usable unit, so the option leaves the default in place.
  Backoff ignored("x", lines.logf(), Second, {WithInitialBackoff(Duration())});
  ignored.Clock = vdtime::DefaultClock(clock);
  BackOffOnce(ignored, *clock, fail);
  EXPECT_LT(Msec(lines.Take().at(0)), 15);  // still the 10 ms unit
}

TEST(BackoffTest, LogLongerThanAndEndedContext) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Lines lines;
  Backoff b("derp-3", lines.logf(), 5 * Second);
  b.Clock = vdtime::DefaultClock(clock);
  // The first delay is below 15 ms, far under this limit, so the wait happens but is not logged.
  b.LogLongerThan = Second;
  BackOffOnce(b, *clock, platform::NewError("read"));
  EXPECT_TRUE(lines.Take().empty());  // under a second: not logged

  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  // Called directly on this thread, which works only because an ended context returns before any
  // timer is made; nothing here would advance the clock.
  b.BackOff(ctx, platform::NewError("read"));  // returns at once, count unchanged
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(BackoffTest, ContextEndsTheWait) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Backoff b("serve-listener", logger::Logf(), 30 * Second);
  b.Clock = vdtime::DefaultClock(clock);
  auto [ctx, cancel] = platform::WithCancel(Background());
  std::thread t([&, ctx = ctx] { b.BackOff(ctx, platform::NewError("accept")); });
  // Cancelling only once the timer exists makes sure the wait itself is interrupted; an earlier
  // cancellation could take the early return instead.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
  cancel();
  t.join();
  EXPECT_EQ(clock->PendingTimers(), 0u);  // the timer was stopped
}

}  // namespace
}  // namespace vd::backoff
