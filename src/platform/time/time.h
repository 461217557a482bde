// Durations and wall-clock times.
//
// Duration is a signed count of nanoseconds (about ±292 years). Time is an
// instant with nanosecond precision and a fixed UTC offset, able to hold year 1:
// the zero Time is 0001-01-01T00:00:00Z, the value every record's "unset time"
// encodes to. A Time taken by Now also carries a monotonic reading: Sub, Before
// and After between two such times use it, so they are immune to wall-clock
// steps. UTC, In and StripMonotonic drop the reading; Add shifts it.
//
// Text forms: Duration::String gives "1h2m3.5s", "1.5µs", "0s" and
// ParseDuration reads them back (plus "300ms", "-1.5h", "2h45m", units ns us
// µs ms s m h). FormatRFC3339 / FormatRFC3339Nano / ParseRFC3339 handle the
// wire form of times, for years 0000..9999.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::platform {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }

  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t n) const { return Duration(ns_ * n); }
  constexpr Duration operator/(int64_t n) const { return Duration(ns_ / n); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { return ns_ += o.ns_, *this; }
  constexpr Duration& operator-=(Duration o) { return ns_ -= o.ns_, *this; }
  friend constexpr Duration operator*(int64_t n, Duration d) { return d * n; }
  constexpr auto operator<=>(const Duration&) const = default;

  // d rounded toward zero to a multiple of m (d itself when m <= 0).
  constexpr Duration Truncate(Duration m) const { return m.ns_ <= 0 ? *this : Duration(ns_ - ns_ % m.ns_); }
  // d rounded to the nearest multiple of m, halfway values away from zero,
  // saturating at the Duration limits (d itself when m <= 0).
  constexpr Duration Round(Duration m) const {
    if (m.ns_ <= 0) return *this;
    int64_t r = ns_ % m.ns_;
    auto less_than_half = [](int64_t x, int64_t y) {
      return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
    };
    if (ns_ < 0) {
      r = -r;
      if (less_than_half(r, m.ns_)) return Duration(ns_ + r);
      if (ns_ >= INT64_MIN + (m.ns_ - r)) return Duration(ns_ - (m.ns_ - r));
      return Duration(INT64_MIN);
    }
    if (less_than_half(r, m.ns_)) return Duration(ns_ - r);
    if (ns_ <= INT64_MAX - (m.ns_ - r)) return Duration(ns_ + m.ns_ - r);
    return Duration(INT64_MAX);
  }

  // "72h3m0.5s", "1.5µs" (U+00B5), "-1m30s", "100ms", "0s": the largest unit
  // first, fractions without trailing zeros.
  std::string String() const;
  // Appends String() to out without a temporary.
  void AppendTo(std::string& out) const;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit: "300ms", "-1.5h", "2h45m", "1µs". Units: ns, us, µs (U+00B5 or
// U+03BC), ms, s, m, h. A lone "0" needs no unit. Values beyond the Duration
// range are refused. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
inline constexpr int64_t kUnixToYear1Seconds = 62135596800LL;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0) {
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    return Time(sec + kUnixToYear1Seconds, static_cast<int32_t>(nsec), offset_seconds);
  }
  static constexpr Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

  // The current wall-clock time with its monotonic reading.
  static Time Now();

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  constexpr int64_t Unix() const { return sec_ - kUnixToYear1Seconds; }
  constexpr int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
  constexpr int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // The fixed UTC offset the time is shown in, in seconds east of UTC.
  constexpr int32_t OffsetSeconds() const { return offset_; }
  constexpr Time UTC() const { return Time(sec_, nsec_, 0); }
  // The same instant at the machine's local UTC offset for that instant.
  Time Local() const;
  constexpr Time In(int32_t offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }
  // The time without its monotonic reading.
  constexpr Time StripMonotonic() const { return Time(sec_, nsec_, offset_); }
  constexpr bool HasMonotonic() const { return mono_ != 0; }

  constexpr Time Add(Duration d) const {
    Time t = FromUnix(Unix() + d.Nanoseconds() / 1000000000, nsec_ + d.Nanoseconds() % 1000000000, offset_);
    if (mono_ != 0) t.mono_ = mono_ + d.Nanoseconds();
    return t;
  }
  // t - u, saturating at the Duration limits; by the monotonic readings when
  // both times have one.
  constexpr Duration Sub(Time u) const {
    if (mono_ != 0 && u.mono_ != 0) return Duration(mono_ - u.mono_);
    __int128 ns = (static_cast<__int128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
    if (ns > INT64_MAX) return Duration(INT64_MAX);
    if (ns < INT64_MIN) return Duration(INT64_MIN);
    return Duration(static_cast<int64_t>(ns));
  }
  constexpr bool Before(Time u) const {
    if (mono_ != 0 && u.mono_ != 0) return mono_ < u.mono_;
    return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
  }
  constexpr bool After(Time u) const { return u.Before(*this); }
  // The same instant (offsets may differ).
  constexpr bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  // Same instant, same offset and same monotonic reading (use Equal to
  // compare instants).
  constexpr bool operator==(const Time&) const = default;

  // Seconds since year 1, UTC.
  constexpr int64_t SecondsSinceYear1() const { return sec_; }

  // The time at the given civil date and clock in the zone offset_seconds east
  // of UTC. Values out of their range are normalised (month 13 is January of
  // the next year, day 0 is the last day of the previous month).
  static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int nsec = 0,
                   int32_t offset_seconds = 0);

  // Civil fields in the time's own offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 = Sunday

  // "2006-01-02 15:04:05.999999999 -0700 UTC"-like: fraction without trailing
  // zeros (none when whole), the numeric offset, then the zone's name, which is
  // "UTC" at offset 0 and the numeric offset again otherwise (a fixed zone has
  // no name). The monotonic reading is not shown.
  std::string String() const;
  void AppendTo(std::string& out) const;

 private:
  friend class WallTime;
  constexpr Time(int64_t sec, int32_t nsec, int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
  int64_t mono_ = 0;  // CLOCK_MONOTONIC nanoseconds + 1; 0 = no reading
};

// A wall-clock instant as records hold it: a Time without its monotonic
// reading, in 16 bytes instead of 24 (a network map holds three for each of
// its peers). It converts to and from Time implicitly, keeping the instant
// and the UTC offset; a monotonic reading is dropped on the way in, so
// differences and order come from the wall clock. JSON reads and writes it
// as a Time.
class WallTime {
 public:
  constexpr WallTime() = default;
  constexpr WallTime(Time t) : sec_(t.sec_), nsec_(t.nsec_), offset_(t.offset_) {}  // NOLINT: reads as a Time
  constexpr operator Time() const { return Time(sec_, nsec_, offset_); }              // NOLINT
  constexpr Time time() const { return *this; }

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  constexpr int64_t Unix() const { return time().Unix(); }
  constexpr int64_t UnixNano() const { return time().UnixNano(); }
  constexpr bool Before(Time u) const { return time().Before(u); }
  constexpr bool After(Time u) const { return time().After(u); }
  constexpr bool Equal(Time u) const { return time().Equal(u); }
  constexpr Duration Sub(Time u) const { return time().Sub(u); }
  constexpr Time Add(Duration d) const { return time().Add(d); }
  std::string String() const { return time().String(); }

  // Same instant and offset (use Equal to compare instants).
  constexpr bool operator==(const WallTime&) const = default;
  // Against a Time: as that Time's own comparison (a Time with a monotonic
  // reading equals no WallTime).
  friend constexpr bool operator==(const WallTime& a, const Time& b) { return a.time() == b; }

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// Days in month (1..12) of year in the proleptic Gregorian calendar.
int DaysIn(int year, int month);

// "2006-01-02T15:04:05Z07:00": seconds only, "Z" at offset 0, else "+hh:mm".
std::string FormatRFC3339(Time t);
// As FormatRFC3339 with up to nine fraction digits, trailing zeros removed
// ("2006-01-02T15:04:05.5Z"; no dot when the fraction is zero).
std::string FormatRFC3339Nano(Time t);
void AppendRFC3339(std::string& out, Time t, bool nano);

// Parses "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)"; the time keeps its
// offset. Fraction digits beyond nine are dropped. Dates that do not exist
// (month 13, February 30) and out-of-range fields are refused.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace vd::platform
