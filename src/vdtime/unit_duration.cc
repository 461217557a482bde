/*
 * Parses unit text into a duration, and draws a random duration by adding a random offset to the
 * lower bound.
 */
#include "vdtime/unit_duration.h"

#include "util/rands/rands.h"

namespace vd::vdtime {

platform::Error UnitDuration::UnmarshalText(std::string_view text) {
  platform::Result<platform::Duration> d = platform::ParseDuration(text);
  if (!d.ok()) return d.error();
  Duration = *d;
  return platform::Error();
}

platform::Duration RandomDurationBetween(platform::Duration min, platform::Duration max) {
  if (max < min) platform::Fatal("vdtime: RandomDurationBetween with max below min");
  // Equal bounds return here, so Uint64N is never asked for a number out of an empty range.
  if (min == max) return min;
  const auto span = static_cast<uint64_t>((max - min).Nanoseconds());
  return min + platform::Duration(static_cast<int64_t>(rands::Uint64N(span)));
}

}  // namespace vd::vdtime
