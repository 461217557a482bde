/*
 * Drives the lock watchdog through its timer states and then through a real backend. A table of
 * scripted steps on a fake clock checks when the probe is armed, cancelled and run, without
 * waiting in real time. Two death tests cover the ways the process ends: an unmatched done call,
 * and a probe that blocks until the report timer fires. Between them a fixture test lets the probe
 * pass through a backend's components with the locks free. Death tests see their child only
 * through stderr, so what they check must be printed there.
 */
#include "ipn/ipnlocal/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "platform/chan/event.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::Millisecond;
using platform::Second;

enum class Op { kCheck, kDone, kAdvance, kExpectArmed, kExpectIdle };

struct Step {
  Op op;
  platform::Duration d = platform::Duration(0);  // for kAdvance
};

Step Check() { return {Op::kCheck}; }
Step Done() { return {Op::kDone}; }
Step Advance(platform::Duration d) { return {Op::kAdvance, d}; }
// One timer pending (the probe's), or none.
Step ExpectArmed() { return {Op::kExpectArmed}; }
Step ExpectIdle() { return {Op::kExpectIdle}; }

TEST(LockWatchdogTest, WhenTheProbeRuns) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int want_probes;
  };
  // Times add up over the steps. In the third case the checks come at 0 s and 3 s and the clock
  // then reaches 5 s, so the probe armed by the first check runs; had the second check restarted
  // the delay, it would be due at 8 s and the count would be 0.
  const Case cases[] = {
      {"an entry point that returns within 5 s never causes a probe",
       {Check(), ExpectArmed(), Advance(4999 * Millisecond), Done(), ExpectIdle(), Advance(60 * Second)},
       0},
      {"two overlapping entry points arm once; the last to return cancels",
       {Check(), Advance(1 * Second), Check(), ExpectArmed(), Advance(2 * Second), Done(), ExpectArmed(),
        Advance(1 * Second), Done(), ExpectIdle(), Advance(60 * Second)},
       0},
      {"the probe is due 5 s after the first check, not the second",
       {Check(), Advance(3 * Second), Check(), Advance(2 * Second), Done(), Done()},
       1},
      {"in flight 6 s with the locks free: one probe, and the report timer stopped",
       {Check(), Advance(6 * Second), ExpectIdle(), Advance(60 * Second), Done()},
       1},
      {"armed at most once per second: a check in the same second arms nothing",
       {Check(), Done(), Check(), ExpectIdle(), Advance(10 * Second), Done()},
       0},
      {"a check in a later second arms again",
       {Check(), Done(), Advance(1 * Second), Check(), ExpectArmed(), Advance(5 * Second), Done()},
       1},
      {"a new period after the last one returned",
       {Check(), Advance(6 * Second), Done(), Check(), Advance(6 * Second), Done()},
       2},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<vdtest::FakeClock>();
    // Declared before w so that it is destroyed after it: the watchdog keeps only a reference to
    // its clock.
    const vdtime::DefaultClock dc(clock);
    int probes = 0;
    int64_t in_flight_at_probe = -1;
    // Declared ahead of New because the probe callback captures it by reference; the callback
    // first runs from an Advance, when w is already set.
    std::shared_ptr<lockWatchdog> w;
    w = lockWatchdog::New(dc, logger::DiscardLogf(), [&] {
      ++probes;
      // InFlight reads an atomic and takes no lock, which matters here because the probe runs with
      // deadlockTimerMu held.
      in_flight_at_probe = w->InFlight();
    });
    std::vector<std::function<void()>> dones;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::kCheck:
          dones.push_back(w->CheckDeadlocks());
          break;
        case Op::kDone:
          ASSERT_FALSE(dones.empty()) << c.name;
          // The latest check is finished first, but the order makes no difference: each done
          // function lowers the same count.
          dones.back()();
          dones.pop_back();
          break;
        case Op::kAdvance:
          // Due timers run on the thread that advances the clock, so probes needs no
          // synchronization and is up to date when this returns.
          clock->Advance(s.d);
          break;
        case Op::kExpectArmed:
          EXPECT_EQ(clock->PendingTimers(), 1u) << c.name << ", step " << i;
          break;
        case Op::kExpectIdle:
          EXPECT_EQ(clock->PendingTimers(), 0u) << c.name << ", step " << i;
          break;
      }
    }
    EXPECT_EQ(probes, c.want_probes) << c.name;
    // Without a probe in_flight_at_probe is still -1, so it is compared only after one ran.
    if (probes > 0) {
      EXPECT_GT(in_flight_at_probe, 0) << c.name;
    }
    EXPECT_EQ(w->InFlight(), 0) << c.name;
    EXPECT_EQ(clock->PendingTimers(), 0u) << c.name;
  }
}

TEST(LockWatchdogTest, ADoneWithoutItsCheckStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first done takes the count from 1 to 0 and stops the probe timer; the second takes it to
  // -1, which is fatal.
  EXPECT_DEATH(
      {
        const vdtime::DefaultClock clock;
        auto w = lockWatchdog::New(clock, logger::DiscardLogf(), [] {});
        std::function<void()> done = w->CheckDeadlocks();
        done();
        done();
      },
      "ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
}

class WatchdogBackendTest : public BackendTest {};

// With the locks free the probe reaches every registered component and the
// backend stays up.
TEST_F(WatchdogBackendTest, AProbeWithTheLocksFreeTakesEachComponentsLocks) {
  Make();
  node.engine->Log().Allow("ProbeLocks");
  node.conn->Log().Allow("ProbeLocks");
  {
    // The check must still be in flight when the clock passes 5 s, or the probe would return
    // before taking a lock; its done function runs at the closing brace.
    const deadlockCheckScope check(b->CheckDeadlocks());
    clock->Advance(6 * Second);
  }
  EXPECT_EQ(node.engine->Log().Count("ProbeLocks"), 1);
  EXPECT_EQ(node.conn->Log().Count("ProbeLocks"), 1);
  // A report armed at 5 s would have 29 s left at 6 s, so finding no such timer shows that the
  // finished probe stopped it.
  EXPECT_FALSE(clock->HasTimerIn(kDeadlockReportDelay - Second));
}

// A backend whose mutex another thread holds for good while an entry point
// is in flight; the fake clock is moved past the probe and the report.
void WedgeTheBackend() {
  FakeNode node;
  node.sys->Set(node.store);
  // Log lines go to stderr, where the death test looks for the report and the stacks.
  auto made = LocalBackend::NewLocalBackend(logger::Logf::FromLines([](std::string_view line) {
                                              std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()),
                                                           line.data());
                                            }),
                                            logid::PublicID(), *node.sys, LoginLocalBackendOSNeutral);
  // An early return leaves the process alive, which fails the death test.
  if (!made.ok()) return;
  std::shared_ptr<LocalBackend> b = *made;
  auto clock = std::make_shared<vdtest::FakeClock>();
  b->SetClockForTest(clock);
  LocalBackendPeer peer(*b);

  platform::Event held, never;
  std::thread holder([&] {
    peer.WithLock([&] {
      held.Set();
      never.Wait();
    });
  });
  // The holder never finishes, so joining it would hang.
  holder.detach();
  // Without this wait the probe could take the mutex before the holder does, and nothing would
  // block.
  held.Wait();

  const std::function<void()> done = b->CheckDeadlocks();
  // The probe runs on the thread that moves the clock past its deadline,
  // and blocks there on the held mutex with the report armed.
  std::thread prober([&] { clock->Advance(kDeadlockProbeDelay); });
  prober.detach();
  // The report timer exists only once the probe has started on the other thread; advancing earlier
  // would not fire it.
  if (!vdtest::WaitUntil([&] { return clock->HasTimerIn(kDeadlockReportDelay); })) return;
  // Fires the report on this thread, which ends the process before done is reached.
  clock->Advance(kDeadlockReportDelay);
  done();
}

// With mu held by another task for more than 35 s while an entry point is
// in flight, the stacks are logged, then the process ends.
TEST(WatchdogDeathTest, TheBackendLockHeldPastTheReportEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WedgeTheBackend(),
               "the lock probe has not finished in 30s; stacks of all threads:\nthread [0-9]+.*"
               "fatal: ipnlocal: watchdog timeout");
}

}  // namespace
}  // namespace vd::ipnlocal
