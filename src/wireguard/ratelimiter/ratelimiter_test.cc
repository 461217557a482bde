#include "wireguard/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ratelimiter {
namespace {

using platform::Duration;
using platform::net::Addr;

constexpr Duration kMillisecond = Duration(1000000);

struct Fixture {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  Ratelimiter rl;
  Fixture() {
    rl.timeNow = vdtime::DefaultClock(clock);
    rl.Init();
  }
};

Addr A(const char* s) { return *platform::net::ParseAddr(s); }

TEST(Ratelimiter, BurstThenOnePer50ms) {
  Fixture f;
  Addr ip = A("192.0.2.1");
  // Credit 200, 150, 100, 50 (millions of ns) after the first four; the
  // fifth finds exactly one packet's cost, which is not enough.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.rl.Allow(ip)) << i;
  EXPECT_FALSE(f.rl.Allow(ip));
  f.clock->Advance(50 * kMillisecond);
  EXPECT_TRUE(f.rl.Allow(ip));
  EXPECT_FALSE(f.rl.Allow(ip));
  // Other addresses, zones included, have their own buckets.
  EXPECT_TRUE(f.rl.Allow(A("192.0.2.2")));
  EXPECT_TRUE(f.rl.Allow(A("fe80::1%eth0")));
  EXPECT_TRUE(f.rl.Allow(A("fe80::1%eth1")));
  EXPECT_EQ(f.rl.Len(), 4u);
}

TEST(Ratelimiter, AMovingClockLetsFiveThrough) {
  Fixture f;
  Addr ip = A("2001:db8::1");
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(f.rl.Allow(ip)) << i;
    f.clock->Advance(Duration(3));
  }
  EXPECT_FALSE(f.rl.Allow(ip));
}

TEST(Ratelimiter, IdleAddressIsSweptAndStartsAgain) {
  Fixture f;
  Addr idle = A("198.51.100.7");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.rl.Allow(idle));
  ASSERT_FALSE(f.rl.Allow(idle));
  // The first entry woke the cleaner, which arms its ticker.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() > 0; }));
  // Time moves on in steps until a sweep has found the entry idle for more
  // than a second (bounded: a failing test stops at the wait's time-out).
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    f.clock->Advance(100 * kMillisecond);
    return f.rl.Len() == 0;
  }));
  // With the table empty the cleaner stops ticking.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() == 0; }));
  // A new first allowance, and the cleaner is woken again.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.rl.Allow(idle)) << i;
  EXPECT_FALSE(f.rl.Allow(idle));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() > 0; }));
}

TEST(Ratelimiter, BusyAddressSurvivesTheSweep) {
  Fixture f;
  Addr busy = A("203.0.113.9");
  ASSERT_TRUE(f.rl.Allow(busy));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() > 0; }));
  for (int i = 0; i < 30; ++i) {
    f.clock->Advance(100 * kMillisecond);
    EXPECT_TRUE(f.rl.Allow(busy)) << i;  // refilled by 100 ms each time
  }
  EXPECT_EQ(f.rl.Len(), 1u);
}

TEST(Ratelimiter, CloseAndInitAgain) {
  Ratelimiter rl;
  rl.Init();
  EXPECT_TRUE(rl.Allow(A("10.0.0.1")));
  rl.Init();  // ends the first cleaner, empties the table
  EXPECT_EQ(rl.Len(), 0u);
  rl.Close();
  rl.Close();
  EXPECT_TRUE(rl.Allow(A("10.0.0.1")));  // still answers; no cleaner to wake
}

}  // namespace
}  // namespace vd::ratelimiter
