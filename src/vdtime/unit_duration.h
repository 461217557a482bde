// UnitDuration: a duration whose text form uses units ("1m30s", "100ms",
// "1.5µs", "0s"), as the lifetimes of a peer-relay server endpoint are
// written in JSON.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::vdtime {

struct UnitDuration {
  platform::Duration Duration;

  std::string String() const { return Duration.String(); }
  std::string MarshalText() const { return Duration.String(); }
  void AppendText(std::string& out) const { Duration.AppendTo(out); }
  // An optional sign and decimal numbers with units (1h15m30.5s), or "0".
  // On an error the value is unchanged.
  platform::Error UnmarshalText(std::string_view text);

  friend bool operator==(const UnitDuration&, const UnitDuration&) = default;
};

// A random duration in [min, max) from the process-wide pseudo-random
// source; exactly min when min == max. max below min is a programming error
// that stops the process.
platform::Duration RandomDurationBetween(platform::Duration min, platform::Duration max);

}  // namespace vd::vdtime
