// mono::Time: a compact monotonic instant for hot paths (per-packet activity
// stamps, path timers). A signed 64-bit count of nanoseconds on the
// monotonic clock since the process started, plus 2^55; 0 means unset. The
// offset keeps Now() from ever being 0 and keeps Now() minus any duration
// under 2^55 ns (about 417 days) later than an unset value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace vd::mono {

inline constexpr int64_t kOffset = int64_t{1} << 55;

class Time {
 public:
  constexpr Time() = default;
  constexpr explicit Time(int64_t v) : v_(v) {}

  constexpr int64_t Value() const { return v_; }
  constexpr bool IsZero() const { return v_ == 0; }
  constexpr platform::Duration Sub(Time u) const { return platform::Duration(v_ - u.v_); }
  constexpr Time Add(platform::Duration d) const { return Time(v_ + d.Nanoseconds()); }
  constexpr bool After(Time u) const { return v_ > u.v_; }
  constexpr bool Before(Time u) const { return v_ < u.v_; }
  constexpr auto operator<=>(const Time&) const = default;

  // The wall-clock instant this reading corresponds to (the start wall time
  // plus the elapsed monotonic time), without a monotonic reading; the zero
  // time for an unset value.
  platform::Time WallTime() const;
  // "mono.Time(ns=%d, estimated wall=%v)".
  std::string String() const;

  // The wall time in RFC 3339 with up to nine fraction digits and the local
  // zone offset (the zero time, in UTC, when unset).
  void MarshalJSON(platform::json::Writer& w) const;
  // Such a string or null; null and the zero time give 0.
  platform::Error UnmarshalJSON(const platform::json::Node& n);

 private:
  int64_t v_ = 0;
};

// The current monotonic instant; never 0.
Time Now();
// Now() - t.
inline platform::Duration Since(Time t) { return Now().Sub(t); }

// A Time in one atomic integer: a stamp costs one atomic store.
class AtomicTime {
 public:
  Time Load() const { return Time(v_.load(std::memory_order_relaxed)); }
  void Store(Time t) { v_.store(t.Value(), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

}  // namespace vd::mono
