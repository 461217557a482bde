// Rate-limited and change-only log functions.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/context/context.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"

namespace vd::logger {

using TimeNow = std::function<platform::Time()>;

// A token bucket: holds up to max tokens, earns one per tick. Not locked.
struct TokenBucket {
  TokenBucket(platform::Duration tick, int64_t max, platform::Time now)
      : remaining(max), max(max), tick(tick), t(now) {}
  // Takes a token when one is left.
  bool Get();
  // Credits the whole ticks elapsed since t; a partial tick carries over.
  void AdvanceTo(platform::Time now);
  // Adds n tokens, never beyond max.
  void Refund(int64_t n);

  int64_t remaining;
  int64_t max;
  platform::Duration tick;
  platform::Time t;
};

// Limits each format (the format text, not the formatted line) to a burst of
// lines and then one line per interval, remembering at most max_cache
// formats (the least recently used is forgotten). A format is announced with
// "[RATELIMIT] format(%q)" when it uses its last token, and the number of
// lines dropped meanwhile with "[RATELIMIT] format(%q) (%d dropped)" once two
// tokens have accumulated. A few formats are always logged. When the knob
// VD_DEBUG_LOG_RATE is "all" at creation, logf itself is returned.
Logf RateLimitedFn(Logf logf, platform::Duration interval, int64_t burst, int64_t max_cache);
Logf RateLimitedFnWithClock(Logf logf, platform::Duration interval, int64_t burst, int64_t max_cache,
                            TimeNow time_now);

// One token bucket for all lines (a burst, then one line per interval). A
// caller that finds no token waits, on a real-time timer of 2 x interval, and
// callers queue behind it: the lock is held for the whole call, the write
// included. Lines are dropped once ctx has ended, including while waiting.
Logf SlowLoggerWithClock(platform::Context ctx, Logf logf, platform::Duration interval, int64_t burst,
                         TimeNow time_now);

// Drops a line whose formatted text equals the previous written line's when
// less than max_interval has passed since that line was written. At creation
// the previous text is empty (and its time is now).
Logf LogOnChange(Logf logf, platform::Duration max_interval, TimeNow time_now);

}  // namespace vd::logger
