/*
 * Checks the text and JSON forms of UnitDuration, the range of RandomDurationBetween, and how
 * Sleep ends. The sleep tests use real time: waits meant to finish last milliseconds, while those
 * meant to be cut short ask for an hour, so a missed cancel shows as a hang.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/json/json.h"
#include "vdtime/sleep.h"
#include "vdtime/unit_duration.h"

namespace vd::vdtime {
namespace {

using platform::Duration;
using platform::Hour;
using platform::Millisecond;
using platform::Minute;
using platform::Second;

TEST(UnitDurationTest, Text) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {Duration(), "0s"},        {90 * Second, "1m30s"},        {Hour, "1h0m0s"},
      {Second + Second / 2, "1.5s"}, {Duration(1500), "1.5\xc2\xb5s"}, {100 * Millisecond, "100ms"},
      {-90 * Second, "-1m30s"},
  };
  // The microsecond case expects the micro sign (U+00B5) in the output; the parse test below feeds
  // the Greek letter mu (U+03BC) instead.
  for (const Case& c : cases) EXPECT_EQ(UnitDuration{c.d}.MarshalText(), c.text);
  std::string out = "x=";
  UnitDuration{Minute}.AppendText(out);
  EXPECT_EQ(out, "x=1m0s");
}

TEST(UnitDurationTest, Parse) {
  UnitDuration u;
  ASSERT_FALSE(u.UnmarshalText("1h15m30.5s"));
  EXPECT_EQ(u.Duration, Hour + 15 * Minute + 30 * Second + 500 * Millisecond);
  ASSERT_FALSE(u.UnmarshalText("3\xce\xbcs"));  // Greek mu
  EXPECT_EQ(u.Duration, Duration(3000));
  // In turn: no unit, no text, an unknown unit, and about 3.6e22 ns, which is beyond the 9.2e18
  // that a signed 64-bit count can hold.
  for (const char* bad : {"15", "", "1x", "9999999999h"}) {
    UnitDuration keep{Second};
    EXPECT_TRUE(keep.UnmarshalText(bad)) << bad;
    EXPECT_EQ(keep.Duration, Second) << bad;
  }
}

TEST(UnitDurationTest, JSONIsText) {
  // UnitDuration declares no JSON methods, so its JSON form comes from the text methods.
  EXPECT_EQ(platform::json::Marshal(UnitDuration{90 * Second}), "\"1m30s\"");
  UnitDuration u;
  ASSERT_FALSE(platform::json::Unmarshal("\"2m\"", u));
  EXPECT_EQ(u.Duration, 2 * Minute);
}

TEST(RandomDurationBetweenTest, Range) {
  EXPECT_EQ(RandomDurationBetween(5 * Second, 5 * Second), 5 * Second);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    Duration d = RandomDurationBetween(Second, Second + Duration(4));
    ASSERT_GE(d, Second);
    ASSERT_LT(d, Second + Duration(4));  // max itself never
    seen.insert(d.Nanoseconds());
  }
  // The range holds four values, 1 s plus 0 to 3 ns; 2000 even draws practically never miss one.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(RandomDurationBetweenDeathTest, MaxBelowMin) {
  EXPECT_DEATH(RandomDurationBetween(2 * Second, Second), "max below min");
}

TEST(SleepTest, EndedContextReturnsFalseAtOnce) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  EXPECT_FALSE(Sleep(ctx, Hour));
}

TEST(SleepTest, ZeroAndShortDurations) {
  EXPECT_TRUE(Sleep(platform::Background(), Duration()));
  const platform::Time start = platform::Time::Now();
  EXPECT_TRUE(Sleep(platform::Background(), 5 * Millisecond));
  EXPECT_GE(platform::Time::Now().Sub(start), 5 * Millisecond);
}

TEST(SleepTest, CancelCutsTheWaitShort) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  bool full = true;
  // ctx is copied into the thread, while full is shared by reference and may be read only after
  // join.
  std::thread sleeper([&, ctx = ctx] { full = Sleep(ctx, Hour); });
  // This may run before or after Sleep begins; the early check and the wait both lead to false.
  cancel();
  sleeper.join();  // an uncut hour would hit the test's time-out
  EXPECT_FALSE(full);
}

}  // namespace
}  // namespace vd::vdtime
