#include "vdtime/mono/mono.h"

#include <time.h>

#include "platform/fmt/fmt.h"

namespace vd::mono {
namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Recorded once, at start-up (see below), and read without locks after.
struct Start {
  int64_t mono_base;         // the monotonic clock when the process started
  platform::Time wall;       // the wall clock then, with its monotonic reading
  int64_t value;             // the mono::Time of that wall reading
};

const Start& GetStart() {
  static const Start s = [] {
    const int64_t base = MonotonicNanos();
    const platform::Time wall = platform::Time::Now();
    return Start{base, wall, kOffset + (MonotonicNanos() - base)};
  }();
  return s;
}

// Takes the start-up reading while the process starts, not at first use.
[[maybe_unused]] const Start& start_at_load = GetStart();

}  // namespace

Time Now() { return Time(kOffset + (MonotonicNanos() - GetStart().mono_base)); }

platform::Time Time::WallTime() const {
  if (v_ == 0) return platform::Time();
  const Start& s = GetStart();
  return s.wall.Add(platform::Duration(v_ - s.value)).StripMonotonic();
}

std::string Time::String() const {
  const Start& s = GetStart();
  const platform::Time wall = s.wall.Add(platform::Duration(v_ - s.value)).StripMonotonic().Local();
  return platform::Sprintf("mono.Time(ns=%d, estimated wall=%v)", v_, wall);
}

void Time::MarshalJSON(platform::json::Writer& w) const {
  const platform::Time wall = v_ == 0 ? platform::Time() : WallTime().Local();
  w.String(platform::FormatRFC3339Nano(wall));
}

platform::Error Time::UnmarshalJSON(const platform::json::Node& n) {
  if (n.IsNull()) {
    v_ = 0;
    return platform::Error();
  }
  if (n.kind() != platform::json::Kind::kString) {
    return platform::Errorf("mono.Time: cannot unmarshal %s", platform::json::KindName(n.kind()));
  }
  platform::Result<platform::Time> t = platform::ParseRFC3339(n.Text());
  if (!t.ok()) return t.error();
  if (t->IsZero()) {
    v_ = 0;
    return platform::Error();
  }
  // Measured on the wall clock: the parsed time has no monotonic reading.
  const Start& s = GetStart();
  v_ = t->Sub(s.wall.StripMonotonic()).Nanoseconds() + s.value;
  return platform::Error();
}

}  // namespace vd::mono
