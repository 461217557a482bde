// Control's debug directives on a fake clock: how long a sleep lasts and
// what it logs, a sleep cut short by its context, the log switch, and exit
// (in a child process).
#include "control/controlclient/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "envknob/envknob.h"
#include "logtail/logtail.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::controlclient {
namespace {

using platform::Duration;
using platform::Error;
using platform::Minute;
using platform::Second;

TEST(DurationFromSeconds, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double seconds;
    int64_t ns;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1.5, 1'500'000'000},
      {300, 300'000'000'000},
      {-2, -2'000'000'000},
      {1.9e-9, 1},  // cut, not rounded
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(durationFromSeconds(c.seconds).Nanoseconds(), c.ns) << c.seconds;
}

// Runs handleDebugMessage on a thread of its own over a fake clock.
class DebugRun {
 public:
  DebugRun(const veldcfg::Debug& d, platform::Context ctx = platform::Background()) {
    t_ = std::thread([this, d, ctx] {
      Error err = handleDebugMessage(ctx, d, logf(), *clock);
      {
        platform::MutexLock lock(mu_);
        err_ = err;
      }
      done_.store(true);
    });
  }
  ~DebugRun() {
    if (t_.joinable()) t_.join();
  }
  bool Done() const { return done_.load(); }
  Error Err() {
    platform::MutexLock lock(mu_);
    return err_;
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  const std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();

 private:
  logger::Logf logf() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(l);
    });
  }
  std::thread t_;
  std::atomic<bool> done_{false};
  platform::Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST(HandleDebugMessage, SleepsAsAskedUpToFiveMinutes) {
  struct Case {
    double seconds;
    Duration sleeps;  // zero: no sleep at all
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {600, 5 * Minute, {"sleeping for 5m0s, capped from server-requested 10m0s ..."}},
      {300, 300 * Second, {"sleeping for server-requested 5m0s ..."}},
      {1.5, 1500 * platform::Millisecond, {"sleeping for server-requested 1.5s ..."}},
      {0, Duration(), {}},
      {-30, Duration(), {}},
  };
  for (const Case& c : cases) {
    veldcfg::Debug d;
    d.SleepSeconds = c.seconds;
    DebugRun run(d);
    if (c.sleeps > Duration()) {
      ASSERT_TRUE(vdtest::WaitUntil([&] { return run.clock->PendingTimers() == 1; })) << c.seconds;
      run.clock->Advance(c.sleeps - Duration(1));
      EXPECT_FALSE(run.Done()) << c.seconds << ": the timer has not fired";
      run.clock->Advance(Duration(1));
    }
    ASSERT_TRUE(vdtest::WaitUntil([&] { return run.Done(); })) << c.seconds;
    EXPECT_FALSE(run.Err()) << c.seconds;
    EXPECT_EQ(run.Lines(), c.lines) << c.seconds;
    EXPECT_EQ(run.clock->PendingTimers(), 0u) << c.seconds << ": the timer is stopped";
  }
}

TEST(HandleDebugMessage, TheEndOfThePollEndsTheSleep) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  veldcfg::Debug d;
  d.SleepSeconds = 60;
  DebugRun run(d, ctx);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return run.clock->PendingTimers() == 1; }));
  cancel();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return run.Done(); }));
  EXPECT_EQ(run.Err(), platform::ErrCanceled);
  EXPECT_EQ(run.clock->PendingTimers(), 0u);
}

// The uploaders' switch never turns back, so a child process flips it.
TEST(HandleDebugMessageDeathTest, DisableLogZodaSwitchesUploadsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        veldcfg::Debug d;
        d.DisableLogZoda = true;
        const bool before = logtail::Disabled();
        bool done = false;
        {
          DebugRun run(d);  // joins its thread before the exit
          done = vdtest::WaitUntil([&] { return run.Done(); });
        }
        std::exit(!before && done && logtail::Disabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HandleDebugMessage, DisableLogZodaSetsTheKnob) {
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
  veldcfg::Debug d;
  d.DisableLogZoda = true;
  DebugRun run(d);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return run.Done(); }));
  EXPECT_FALSE(run.Err());
  EXPECT_EQ(envknob::String("VD_NO_LOGS_NO_SUPPORT"), "true");
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
}

TEST(HandleDebugMessageDeathTest, ExitEndsTheProcessBeforeAnySleep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  veldcfg::Debug d;
  d.Exit = 3;
  d.SleepSeconds = 100;
  auto stderrLogf = logger::Logf::FromLines([](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
  // A sleep would block for good on the fake clock, and the statement would
  // not end in an exit of status 3.
  auto clock = std::make_shared<vdtest::FakeClock>();
  EXPECT_EXIT((void)handleDebugMessage(platform::Background(), d, stderrLogf, *clock), ::testing::ExitedWithCode(3),
              ::testing::AllOf(::testing::HasSubstr("exiting process with status 3 per controlplane"),
                               ::testing::Not(::testing::HasSubstr("sleeping"))));
}

}  // namespace
}  // namespace vd::controlclient
