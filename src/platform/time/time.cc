/*
 * Converts durations and times between integer counts and text, and between second counts and
 * calendar fields. Calendar work goes through a day number: DaysFromCivil and CivilFromDays count
 * days from 1970-01-01, while a Time counts seconds from year 1, so callers of CivilFromDays
 * subtract kUnixToYear1Days first. LocalClockOf applies the offset and splits off the time of day
 * for the getters and the formatters. The parsers consume a string_view from the front and return
 * an error when the text does not fit, and ParseRFC3339 hands its checked fields to Time::Date.
 */
#include "platform/time/time.h"

#include <ctime>

#include "platform/quote/quote.h"

namespace vd::platform {

using quote::QuoteBytes;

Time Time::Now() {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Time t = FromUnix(wall.tv_sec, wall.tv_nsec);
  // The extra 1 keeps a clock reading of 0 apart from mono_ == 0, which means no reading. Both
  // operands of Sub carry it, so it cancels out.
  t.mono_ = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec + 1;
  return t;
}

Time Time::Local() const {
  const time_t unix = static_cast<time_t>(Unix());
  tm local{};
  // If the zone lookup fails, the same instant is returned at offset 0.
  if (localtime_r(&unix, &local) == nullptr) return In(0);
  return In(static_cast<int32_t>(local.tm_gmtoff));
}

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToYear1Days = kUnixToYear1Seconds / kSecondsPerDay;

// Rounds toward negative infinity, where plain division rounds toward zero. FloorDiv(-1, 12)
// computes 0, sees a remainder of -1 with differing signs, and returns -1. Dates before an epoch
// depend on this.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end of the counted year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1, so yoe
  // is 399 and stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, with March as month 0. April is month 1: (153 + 2) / 5 = 31, the length
  // of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the number from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil, with the same March-based year and 400-year eras; the two must change
// together.
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days so that dividing by 365 gives the year of the era. For the
  // last day, 146096, it is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Day 31 of the March-based year gives (155 + 2) / 153 = 1, which is April, and the next line
  // makes it day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// These tie the 719468 shift to both epochs at compile time, so changing it in DaysFromCivil alone
// breaks the build.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) == -kUnixToYear1Days);

// Writes v in decimal, zero-padded to width digits.
void AppendInt(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negating as unsigned is defined for INT64_MIN too, whose magnitude does not fit in int64_t.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  // The sign is not counted in width: -5 at width 4 becomes "-0005".
  if (v < 0) out += '-';
  while (n > 0) out += buf[--n];
}

// ".123" for a nanosecond count without trailing zeros; nothing for zero.
void AppendFraction(std::string& out, int32_t nsec) {
  // Besides omitting the dot, this guarantees a non-zero digit that stops the zero-trimming loop
  // below.
  if (nsec == 0) return;
  char buf[9];
  // All nine positions are filled, so leading zeros survive: 1 becomes ".000000001", and 120000000
  // becomes ".12".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (buf[n - 1] == '0') --n;
  out += '.';
  out.append(buf, n);
}

}  // namespace

// ---- Duration text ----

void Duration::AppendTo(std::string& out) const {
  // Filled from the end backwards, with w at the first used byte, so units are written before
  // their numbers. The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = ns_ < 0 ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  // Writes the fraction of u / 10^prec without trailing zeros (and without the
  // dot when it is zero) and leaves the integer part in u.
  auto frac = [&](int prec) {
    bool print = false;
    // Digits come lowest first, and zeros are skipped until a non-zero one appears. 1500 at prec 3
    // skips two zeros, writes 5 and then the dot, and leaves 1 in u for integer().
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  if (u < 1000000000) {
    buf[--w] = 's';
    int prec;
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order because the buffer grows downwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    // Minutes appear once there is at least one, and hours bring the zero minutes along: 72 hours
    // gives "72h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (ns_ < 0) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string Duration::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return NewError("time: invalid duration " + QuoteBytes(orig)); };
  // 2^63 is the magnitude of INT64_MIN, so it must be accepted until the sign is applied at the
  // end.
  constexpr uint64_t kMax = uint64_t{1} << 63;

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 + 9 still fits in uint64_t and the check against
      // kMax below sees a true value.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past the precision of 63 bits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        // Digits beyond the precision are still consumed, so that the unit is found after them; f
        // and scale stop changing together.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "5." and ".5" both pass; a lone "." has digits on neither side and is refused.
    if (!pre && !post) return invalid();
    // The unit runs up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return NewError("time: missing unit in duration " + QuoteBytes(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (u == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return NewError("time: unknown unit " + QuoteBytes(u) + " in duration " + QuoteBytes(orig));
    }
    // Dividing the limit avoids an overflowing product. For hours kMax / unit is 2562047, so
    // "3000000h" is refused here.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f * unit / scale is at most 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // With d at 2^63 this yields INT64_MIN, whereas the positive path refuses that value on the next
  // line.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Civil dates ----

int DaysIn(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also keeps the table index below in range.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec,
                int32_t offset_seconds) {
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 has m0 = 12, which carries one year and leaves January; month 0 has m0 = -1, which
  // goes back a year and leaves December.
  const int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added to the first of the month, so day 0 or day 32 moves into the neighbouring
  // month without special handling.
  const int64_t days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + day - 1;
  // The fields are local clock values, so the offset east of UTC is subtracted to reach UTC.
  // FromUnix then carries an out-of-range nsec into the seconds.
  const int64_t unix = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  return FromUnix(unix, nsec, offset_seconds);
}

namespace {

// Days since 0001-01-01 and seconds into that day, in the time's own offset.
struct LocalClock {
  int64_t days;
  int64_t secs;
};

LocalClock LocalClockOf(int64_t sec_since_year1, int32_t offset) {
  const int64_t local = sec_since_year1 + offset;
  // Flooring keeps secs in [0, 86400) even before year 1: a local value of -1 is day -1, second
  // 86399.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  return {days, local - days * kSecondsPerDay};
}

}  // namespace

int Time::Year() const {
  return static_cast<int>(CivilFromDays(LocalClockOf(sec_, offset_).days - kUnixToYear1Days).year);
}
int Time::Month() const { return CivilFromDays(LocalClockOf(sec_, offset_).days - kUnixToYear1Days).month; }
int Time::Day() const { return CivilFromDays(LocalClockOf(sec_, offset_).days - kUnixToYear1Days).day; }
int Time::Hour() const { return static_cast<int>(LocalClockOf(sec_, offset_).secs / 3600); }
int Time::Minute() const { return static_cast<int>(LocalClockOf(sec_, offset_).secs / 60 % 60); }
int Time::Second() const { return static_cast<int>(LocalClockOf(sec_, offset_).secs % 60); }
int Time::YearDay() const {
  const int64_t days = LocalClockOf(sec_, offset_).days - kUnixToYear1Days;
  return static_cast<int>(days - DaysFromCivil(CivilFromDays(days).year, 1, 1) + 1);
}
int Time::Weekday() const {
  // 0001-01-01 was a Monday.
  const int64_t d = LocalClockOf(sec_, offset_).days + 1;
  // With Sunday as 0, the added 1 makes day 0 a Monday. 1970-01-01 is day 719162, and 719163
  // modulo 7 is 4, a Thursday.
  return static_cast<int>(d - FloorDiv(d, 7) * 7);
}

namespace {

// "2006-01-02?15:04:05" with sep between date and clock.
void AppendDateClock(std::string& out, int64_t sec, int32_t offset, char sep) {
  const LocalClock lc = LocalClockOf(sec, offset);
  const Civil c = CivilFromDays(lc.days - kUnixToYear1Days);
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += sep;
  AppendInt(out, lc.secs / 3600, 2);
  out += ':';
  AppendInt(out, lc.secs / 60 % 60, 2);
  out += ':';
  AppendInt(out, lc.secs % 60, 2);
}

// "+hhmm" (colon false) or "+hh:mm"; seconds of the offset are not shown.
void AppendOffset(std::string& out, int32_t offset, bool colon) {
  int32_t minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  // The sign is already written, so the split works on the magnitude: -34200 seconds is 570
  // minutes, giving "-09:30".
  if (minutes < 0) minutes = -minutes;
  AppendInt(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendInt(out, minutes % 60, 2);
}

}  // namespace

void Time::AppendTo(std::string& out) const {
  AppendDateClock(out, sec_, offset_, ' ');
  AppendFraction(out, nsec_);
  out += ' ';
  AppendOffset(out, offset_, false);
  out += ' ';
  if (offset_ == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, offset_, false);
  }
}

std::string Time::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

// ---- RFC 3339 ----

void AppendRFC3339(std::string& out, Time t, bool nano) {
  AppendDateClock(out, t.SecondsSinceYear1(), t.OffsetSeconds(), 'T');
  if (nano) AppendFraction(out, t.Nanosecond());
  if (t.OffsetSeconds() == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, t.OffsetSeconds(), true);
  }
}

std::string FormatRFC3339(Time t) {
  std::string s;
  AppendRFC3339(s, t, false);
  return s;
}

std::string FormatRFC3339Nano(Time t) {
  std::string s;
  AppendRFC3339(s, t, true);
  return s;
}

Result<Time> ParseRFC3339(std::string_view s) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  // The parse position. The helpers below move it only on success, so cannot() quotes the text
  // from the element that failed.
  std::string_view rest = s;
  auto cannot = [&](std::string_view elem) {
    return NewError("parsing time " + QuoteBytes(s) + " as " + QuoteBytes(kLayout) + ": cannot parse " +
                    QuoteBytes(rest) + " as " + QuoteBytes(elem));
  };
  auto range = [&](std::string_view what) {
    return NewError("parsing time " + QuoteBytes(s) + ": " + std::string(what) + " out of range");
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Reads exactly n digits.
  auto number = [&](size_t n, int& v) {
    if (rest.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!is_digit(rest[i])) return false;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!number(2, month)) return cannot("01");
  if (month < 1 || month > 12) return range("month");
  if (!literal('-')) return cannot("-");
  if (!number(2, day)) return cannot("02");
  // A coarse check only; the real length of the month is tested after the whole text has been
  // read.
  if (day < 1 || day > 31) return range("day");
  if (!literal('T')) return cannot("T");
  if (!number(2, hour)) return cannot("15");
  if (hour > 23) return range("hour");
  if (!literal(':')) return cannot(":");
  if (!number(2, minute)) return cannot("04");
  if (minute > 59) return range("minute");
  if (!literal(':')) return cannot(":");
  if (!number(2, second)) return cannot("05");
  if (second > 59) return range("second");

  int nsec = 0;
  // Without a digit after it the separator is left in place, so ".Z" is reported as a bad zone.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && is_digit(rest[1])) {
    size_t i = 1;
    int digits = 0;
    for (; i < rest.size() && is_digit(rest[i]); ++i) {
      if (digits < 9) {
        nsec = nsec * 10 + (rest[i] - '0');
        ++digits;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" reads 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
    rest.remove_prefix(i);
  }

  int32_t offset = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    const std::string_view zone = rest;
    int oh, om;
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return cannot("Z07:00");
    const bool west = rest[0] == '-';
    rest.remove_prefix(1);
    if (!number(2, oh) || !literal(':') || !number(2, om)) {
      // Puts the zone back so that the error quotes all of it: for "+0100" the sign and "01" are
      // already consumed when the colon is missing.
      rest = zone;
      return cannot("Z07:00");
    }
    if (oh > 23) return range("timezone hour");
    if (om > 59) return range("timezone minute");
    offset = (oh * 60 + om) * 60 * (west ? -1 : 1);
  }
  if (!rest.empty()) return NewError("parsing time " + QuoteBytes(s) + ": extra text: " + QuoteBytes(rest));
  if (day > DaysIn(year, month)) return range("day");
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace vd::platform
