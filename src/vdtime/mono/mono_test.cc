#include "vdtime/mono/mono.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace vd::mono {
namespace {

using platform::Duration;
using platform::Second;

TEST(MonoTest, NowIsOffsetAndIncreasing) {
  const Time a = Now();
  EXPECT_FALSE(a.IsZero());
  EXPECT_GT(a.Value(), kOffset);
  EXPECT_LT(a.Value() - kOffset, int64_t{3600} * 1000000000);  // the process's age, well under an hour
  const Time b = Now();
  EXPECT_GE(b.Value(), a.Value());
  EXPECT_GE(Since(a), Duration());
  EXPECT_TRUE(a.Add(Second).After(a));
  EXPECT_TRUE(a.Before(a.Add(Second)));
  EXPECT_EQ(a.Add(Second).Sub(a), Second);
  // Now minus a long duration is still later than unset.
  EXPECT_TRUE(Now().Add(-Duration(kOffset - 1)).After(Time()));
}

TEST(MonoTest, WallTimeTracksTheWallClock) {
  const platform::Time before = platform::Time::Now();
  const platform::Time wall = Now().WallTime();
  const platform::Time after = platform::Time::Now();
  EXPECT_FALSE(wall.HasMonotonic());
  // Within a few milliseconds of the real wall clock (both clocks tick at
  // the same rate over so short a run).
  EXPECT_LT(std::abs(wall.Sub(before.StripMonotonic()).Nanoseconds()), 50000000);
  EXPECT_LT(std::abs(after.StripMonotonic().Sub(wall).Nanoseconds()), 50000000);
}

TEST(MonoTest, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero.WallTime().IsZero());
  EXPECT_EQ(platform::json::Marshal(zero), "\"0001-01-01T00:00:00Z\"");
  Time back(123);
  ASSERT_FALSE(platform::json::Unmarshal("\"0001-01-01T00:00:00Z\"", back));
  EXPECT_TRUE(back.IsZero());
  back = Time(5);
  ASSERT_FALSE(platform::json::Unmarshal("null", back));
  EXPECT_TRUE(back.IsZero());
}

TEST(MonoTest, JSONRoundTrip) {
  const Time t = Now().Add(-3 * Second);
  const std::string text = platform::json::Marshal(t);
  Time back;
  ASSERT_FALSE(platform::json::Unmarshal(text, back)) << text;
  // Nanosecond text, wall-clock arithmetic: exact up to the wall clock's
  // resolution.
  EXPECT_LT(std::abs(back.Sub(t).Nanoseconds()), 1000) << text;
  Time bad;
  EXPECT_TRUE(platform::json::Unmarshal("\"yesterday\"", bad));
  EXPECT_TRUE(platform::json::Unmarshal("12", bad));
}

TEST(MonoTest, StringNamesBothForms) {
  const Time t(kOffset + 42);
  const std::string s = t.String();
  EXPECT_EQ(s.rfind("mono.Time(ns=36028797018964010, estimated wall=", 0), 0u) << s;
  EXPECT_EQ(s.back(), ')');
}

TEST(AtomicTimeTest, LoadStore) {
  AtomicTime a;
  EXPECT_TRUE(a.Load().IsZero());
  const Time t = Now();
  a.Store(t);
  EXPECT_EQ(a.Load(), t);
}

}  // namespace
}  // namespace vd::mono
