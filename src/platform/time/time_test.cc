/*
 * Checks the duration and time code with tables of inputs and exact expected results, including
 * the full text of parse errors. Formatting tables are also run back through the parsers, so a
 * change to one direction that the other does not follow shows up here. Other cases sit at the
 * limits: the ends of the int64_t range, leap days, the first instant of year 1 and the last
 * second of 9999. The Local test changes the process-wide TZ variable and restores it before
 * checking its results.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vd::platform {
namespace {

// The table steps through each unit boundary of Duration::AppendTo. 999 stays in nanoseconds while
// 1100 moves to microseconds, and 72 hours keeps its zero minutes and seconds. INT64_MIN matters
// because its magnitude has no positive int64_t form.
TEST(DurationTest, String) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {3300000000, "3.3s"},
      {(4 * Minute + 5 * Second).Nanoseconds(), "4m5s"},
      {(4 * Minute + 5001 * Millisecond).Nanoseconds(), "4m5.001s"},
      {(5 * Hour + 6 * Minute + 7001 * Millisecond).Nanoseconds(), "5h6m7.001s"},
      {(8 * Minute + Nanosecond).Nanoseconds(), "8m0.000000001s"},
      {(Hour + 2 * Minute + 3500 * Millisecond).Nanoseconds(), "1h2m3.5s"},
      {(-(Minute + 30 * Second)).Nanoseconds(), "-1m30s"},
      {(72 * Hour).Nanoseconds(), "72h0m0s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
    // Parses the expected text rather than the produced one, so a formatting failure does not hide
    // or cause a parsing failure.
    auto back = ParseDuration(c.want);
    // ASSERT ends the test here, because the next line dereferences the result and needs a value.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(back->Nanoseconds(), c.ns) << c.want;
  }
}

// Covers the optional sign, missing digits on one side of the dot, both micro characters and units
// in any order, as in "10.5s4m". The 2^53 + 1 case would lose its last digit if whole numbers
// passed through a double. In "0.100000000000000000000h" the fraction stops growing at 10^18 with
// scale 10^19, and the remaining zeros are skipped, leaving exactly 6 minutes.
TEST(DurationTest, ParseAccepts) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", 5 * Second},
      {"-5s", -5 * Second},
      {"+5s", 5 * Second},
      {"5.6s", 5 * Second + 600 * Millisecond},
      {"5.s", 5 * Second},
      {".5s", 500 * Millisecond},
      {"1.004s", Second + 4 * Millisecond},
      {"100.00100s", 100 * Second + Millisecond},
      {"10ns", 10 * Nanosecond},
      {"11us", 11 * Microsecond},
      {"12\u00b5s", 12 * Microsecond},
      {"12\u03bcs", 12 * Microsecond},
      {"13ms", 13 * Millisecond},
      {"15m", 15 * Minute},
      {"16h", 16 * Hour},
      {"3h30m", 3 * Hour + 30 * Minute},
      {"10.5s4m", 4 * Minute + 10 * Second + 500 * Millisecond},
      {"-2m3.4s", -(2 * Minute + 3 * Second + 400 * Millisecond)},
      {"1h2m3s4ms5us6ns", Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond},
      {"0.3333333333333333333h", 20 * Minute},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"9223372036854775.807us", Duration(INT64_MAX)},
      {"9223372036s854ms775us807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
      {"0.100000000000000000000h", 6 * Minute},
      {"0.830103483285477580700h", 49 * Minute + 48 * Second + Duration(372539827)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    // Compares raw nanosecond counts, so a failure prints plain integers.
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.in;
  }
}

// Each kind of error has its own wording: invalid, missing unit or unknown unit.
// "9223372036854ms775us808ns" has parts that fit one by one but add up to 2^63, one more than a
// positive Duration holds. The literal "\xff" "ff" is split because a hex escape takes in every
// hex digit that follows it.
TEST(DurationTest, ParseRefuses) {
  struct Case {
    const char* in;
    // The expected messages are raw strings, so \x85 in them is four visible characters: the error
    // text must show such bytes escaped.
    const char* err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"5\xffs", R"(time: unknown unit "\xffs" in duration "5\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// 1499 ms and 1500 ms lie on either side of the halfway point, and the negative pair shows that
// halves move away from zero. A zero or negative m returns d unchanged. INT64_MAX is 47m16s past a
// whole hour, so rounding to hours would go up past the limit and saturates instead.
TEST(DurationTest, RoundAndTruncate) {
  struct Case {
    Duration d, m, round, trunc;
  } cases[] = {
      {Duration(0), Second, Duration(0), Duration(0)},
      {1499 * Millisecond, Second, Second, Second},
      {1500 * Millisecond, Second, 2 * Second, Second},
      {-1500 * Millisecond, Second, -2 * Second, -Second},
      {-1499 * Millisecond, Second, -Second, -Second},
      {Hour + 29 * Minute, Hour, Hour, Hour},
      {Hour + 30 * Minute, Hour, 2 * Hour, Hour},
      {7 * Nanosecond, Duration(0), 7 * Nanosecond, 7 * Nanosecond},
      {7 * Nanosecond, Duration(-1), 7 * Nanosecond, 7 * Nanosecond},
      {Duration(INT64_MAX), Hour, Duration(INT64_MAX), Duration(INT64_MAX) - Duration(INT64_MAX) % Hour},
      {Duration(INT64_MIN), Hour, Duration(INT64_MIN), Duration(INT64_MIN) - Duration(INT64_MIN) % Hour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.Round(c.m), c.round) << c.d.String() << " / " << c.m.String();
    EXPECT_EQ(c.d.Truncate(c.m), c.trunc) << c.d.String() << " / " << c.m.String();
  }
}

TEST(TimeTest, Local) {
  // A rule-based zone needs no zone files: US Eastern, daylight time from the
  // second Sunday of March to the first Sunday of November.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // localtime_r is not required to reread TZ by itself, so tzset makes the new zone take effect.
  tzset();
  // Both conversions must run before TZ is restored below; afterwards the offsets are fixed in the
  // Time values and the checks no longer depend on the zone.
  const Time winter = Time::FromUnix(1700000000, 5).Local();  // 2023-11-14T22:13:20Z
  const Time summer = Time::FromUnix(1690000000).Local();     // 2023-07-22T04:26:40Z
  // Tests the pointer rather than the saved string, because an unset TZ and an empty one are
  // different settings.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Only the offset may change: the instant and its 5 nanoseconds must come through as they were.
  EXPECT_TRUE(winter.Equal(Time::FromUnix(1700000000, 5)));
  EXPECT_EQ(winter.Nanosecond(), 5);
  EXPECT_EQ(winter.OffsetSeconds(), -5 * 3600);
  // 22:13:20 UTC less five hours is 17:13:20; the summer time below is four hours behind, 04:26:40
  // becoming 00:26:40.
  EXPECT_EQ(FormatRFC3339(winter), "2023-11-14T17:13:20-05:00");
  EXPECT_EQ(summer.OffsetSeconds(), -4 * 3600);
  EXPECT_EQ(FormatRFC3339(summer), "2023-07-22T00:26:40-04:00");
}

// Each row is checked in both directions: from seconds to fields through the getters, and from
// fields back to seconds through Date. The row at -1 needs division that rounds down, landing on
// day -1, second 86399, which reads 1969-12-31 23:59:59. The rows with an offset show that fields
// are local: 22:04:05 UTC at -7 hours reads 15:04:05.
TEST(TimeTest, CivilFieldsAndDate) {
  struct Case {
    int64_t unix;
    int32_t offset;
    int year, month, day, hour, minute, second, yday, wday;
  } cases[] = {
      {0, 0, 1970, 1, 1, 0, 0, 0, 1, 4},
      {-1, 0, 1969, 12, 31, 23, 59, 59, 365, 3},
      {951782400, 0, 2000, 2, 29, 0, 0, 0, 60, 2},
      {1136239445, -7 * 3600, 2006, 1, 2, 15, 4, 5, 2, 1},
      {-kUnixToYear1Seconds, 0, 1, 1, 1, 0, 0, 0, 1, 1},
      {253402300799, 0, 9999, 12, 31, 23, 59, 59, 365, 5},
      {1709164800, 3600, 2024, 2, 29, 1, 0, 0, 60, 4},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnix(c.unix, 0, c.offset);
    EXPECT_EQ(t.Year(), c.year) << c.unix;
    EXPECT_EQ(t.Month(), c.month) << c.unix;
    EXPECT_EQ(t.Day(), c.day) << c.unix;
    EXPECT_EQ(t.Hour(), c.hour) << c.unix;
    EXPECT_EQ(t.Minute(), c.minute) << c.unix;
    EXPECT_EQ(t.Second(), c.second) << c.unix;
    EXPECT_EQ(t.YearDay(), c.yday) << c.unix;
    EXPECT_EQ(t.Weekday(), c.wday) << c.unix;
    Time d = Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, c.offset);
    // Uses ==, so the offset must match as well as the instant.
    EXPECT_EQ(d, t) << c.unix;
  }
  EXPECT_TRUE(Time::Date(1, 1, 1).IsZero());
  // Out-of-range fields carry into the next unit, as a calendar does.
  EXPECT_TRUE(Time::Date(2023, 13, 1).Equal(Time::Date(2024, 1, 1)));
  // Day 0 is one day before the first of March, which in 2023 is February 28.
  EXPECT_TRUE(Time::Date(2023, 3, 0).Equal(Time::Date(2023, 2, 28)));
  // A nanosecond count of -1 borrows one second, leaving 999999999 and crossing back over the year
  // boundary.
  EXPECT_TRUE(Time::Date(2023, 1, 1, 0, 0, 0, -1).Equal(Time::Date(2022, 12, 31, 23, 59, 59, 999999999)));
  // Years divisible by 100 are leap years only when divisible by 400 too, hence 28 days for 1900
  // and 29 for 2000.
  EXPECT_EQ(DaysIn(1900, 2), 28);
  EXPECT_EQ(DaysIn(2000, 2), 29);
  EXPECT_EQ(DaysIn(2023, 2), 28);
  EXPECT_EQ(DaysIn(2024, 2), 29);
  EXPECT_EQ(DaysIn(2024, 4), 30);
}

TEST(TimeTest, String) {
  // The year is padded to four digits, and offset 0 takes a plus sign.
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(2009, 11, 10, 23, 0, 0).String(), "2009-11-10 23:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5, 999999999, -7 * 3600).String(),
            "2006-01-02 15:04:05.999999999 -0700 -0700");
  // 19800 seconds is 330 minutes, shown as 0530. It appears twice because the offset also stands
  // in for the zone name.
  EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5, 120000000, 5 * 3600 + 1800).String(),
            "2006-01-02 15:04:05.12 +0530 +0530");
  // The monotonic reading is not part of the text.
  Time now = Time::Now();
  EXPECT_EQ(now.String(), now.StripMonotonic().String());
}

// The seconds form cuts the fraction off and does not round: 23:59:59.999999999 at the end of 9999
// must stay in that year. The fraction 100 prints as ".0000001", keeping its leading zeros and
// losing its trailing ones.
TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    const char* sec;
    const char* nano;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 500000000, -7 * 3600), "2006-01-02T15:04:05-07:00",
       "2006-01-02T15:04:05.5-07:00"},
      {Time::Date(2023, 6, 30, 23, 59, 59, 123456789), "2023-06-30T23:59:59Z", "2023-06-30T23:59:59.123456789Z"},
      {Time::Date(2023, 6, 30, 23, 59, 59, 1), "2023-06-30T23:59:59Z", "2023-06-30T23:59:59.000000001Z"},
      {Time::Date(2023, 6, 30, 23, 59, 59, 100, 5 * 3600 + 45 * 60), "2023-06-30T23:59:59+05:45",
       "2023-06-30T23:59:59.0000001+05:45"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z"},
      {Time::Date(2000, 2, 29, 12, 0, 0, 0, -(9 * 3600 + 30 * 60)), "2000-02-29T12:00:00-09:30",
       "2000-02-29T12:00:00-09:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.sec);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    // Round trip: the same instant and the same offset.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error().Message();
    // The comparison includes the monotonic reading, which a parsed time does not have, so it is
    // stripped from the expected side.
    EXPECT_EQ(*back, c.t.StripMonotonic()) << c.nano;
  }
}

// A comma is accepted as the fraction separator, and digits after the ninth are read but ignored.
// "-00:30" has a zero hour, so its sign has to come from the character and not from the hour's
// value: 30 * 60 * -1 = -1800.
TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", Time::Date(2006, 1, 2, 15, 4, 5)},
      {"2006-01-02T15:04:05.1234567891234Z", Time::Date(2006, 1, 2, 15, 4, 5, 123456789)},
      {"2006-01-02T15:04:05,5Z", Time::Date(2006, 1, 2, 15, 4, 5, 500000000)},
      {"2006-01-02T15:04:05.000+00:00", Time::Date(2006, 1, 2, 15, 4, 5)},
      {"2006-01-02T15:04:05-00:30", Time::Date(2006, 1, 2, 15, 4, 5, 0, -1800)},
      {"2006-01-02T15:04:05+23:59", Time::Date(2006, 1, 2, 15, 4, 5, 0, 23 * 3600 + 59 * 60)},
      {"2024-02-29T00:00:00Z", Time::Date(2024, 2, 29)},
      {"0001-01-01T00:00:00Z", Time()},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  Time t = *ParseRFC3339("2006-01-02T15:04:05+01:00");
  // One hour east of UTC, 15:04:05 is the instant 14:04:05 UTC, while Hour() below still reports
  // the local 15.
  EXPECT_EQ(t.UnixNano(), Time::Date(2006, 1, 2, 14, 4, 5).UnixNano());
  EXPECT_EQ(t.OffsetSeconds(), 3600);
  EXPECT_EQ(t.Hour(), 15);
}

// The messages come in three shapes: an element that cannot be parsed, a field out of range, and
// extra text. February 29 of 2023 passes the first check of 1 to 31 and is refused by the month
// length. In "2024-01-01T1:00:00Z" the two-digit read meets "1:", consumes nothing, and the error
// quotes from that 1.
TEST(TimeTest, ParseRFC3339Refuses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"garbage", R"(parsing time "garbage" as "2006-01-02T15:04:05Z07:00": cannot parse "garbage" as "2006")"},
      {"2006-13-01T00:00:00Z", R"(parsing time "2006-13-01T00:00:00Z": month out of range)"},
      {"2006-00-01T00:00:00Z", R"(parsing time "2006-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-02-30T00:00:00Z", R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-32T00:00:00Z", R"(parsing time "2024-01-32T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T1:00:00Z",
       R"(parsing time "2024-01-01T1:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1:00:00Z" as "15")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z",
       R"(parsing time "2024-01-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100",
       R"(parsing time "2024-01-01T00:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00+24:00", R"(parsing time "2024-01-01T00:00:00+24:00": timezone hour out of range)"},
      {"2024-01-01T00:00:00+01:60", R"(parsing time "2024-01-01T00:00:00+01:60": timezone minute out of range)"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00z",
       R"(parsing time "2024-01-01T00:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-01-01T00:00:00\xff",
       R"(parsing time "2024-01-01T00:00:00\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "Z07:00")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    // The next line reads error(), so the test stops here if the parse succeeded.
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Every prefix of a valid text is refused without reading past its end.
  const std::string full = "2006-01-02T15:04:05.123+07:00";
  // Stops before the full length, since the complete text is valid. Even the longest cut, 28 of 29
  // characters, fails because the zone minute needs both digits.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string cut = full.substr(0, n);
    EXPECT_FALSE(ParseRFC3339(cut).ok()) << cut;
  }
}

}  // namespace
}  // namespace vd::platform
