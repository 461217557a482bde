/*
 * Feeds the limiter chosen instants, so that refills can be worked out exactly and no test has to
 * sleep; only the threaded test lets Allow read the clock itself.
 */
#include "vdtime/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vd::rate {
namespace {

using platform::Second;

TEST(LimiterTest, BurstThenRefusedUntilNext) {
  Limiter l(0.1, 3);
  const mono::Time t0 = mono::Now();
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_TRUE(l.Next().IsZero());
  EXPECT_FALSE(l.AllowAt(t0));
  // One missing token at 0.1 per second takes 1 / 0.1 = 10 s.
  EXPECT_EQ(l.Next(), t0.Add(10 * Second));
  EXPECT_FALSE(l.AllowAt(t0.Add(5 * Second)));  // before next: no lock taken
  EXPECT_EQ(l.Next(), t0.Add(10 * Second));
  EXPECT_TRUE(l.AllowAt(t0.Add(10 * Second)));
  EXPECT_FALSE(l.AllowAt(t0.Add(10 * Second)));
}

TEST(LimiterTest, LongIdleRefillsOnlyToBurst) {
  Limiter l(0.2, 10);
  const mono::Time t0 = mono::Now();
  ASSERT_TRUE(l.AllowAt(t0));
  const mono::Time later = t0.Add(3600 * Second);
  int passed = 0;
  while (l.AllowAt(later)) ++passed;
  // The hour would bring 3600 * 0.2 = 720 tokens, but the bucket holds 10.
  EXPECT_EQ(passed, 10);
}

TEST(LimiterTest, ConcurrentCallersNeverExceedBurst) {
  // A sixth token needs 1000 s, so 800 quick calls share the first five.
  Limiter l(0.001, 5);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) allowed += l.Allow();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 5);
}

}  // namespace
}  // namespace vd::rate
