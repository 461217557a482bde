// Retries of an operation that may fail for a moment: a deadline that
// passed, or a server error (status 500 or above) of the administration API
// or of its OAuth token endpoint. Every other failure is final.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "util/backoff/backoff.h"
#include "vdtime/clock.h"

namespace vd::authretry {

// Whether err is worth another try.
bool IsRetriable(const platform::Error& err);

struct Options {
  vdtime::DefaultClock clock;  // of the waits
  logger::Logf logf;           // unset: the process's standard logger
};

// Runs op up to attempts times (fewer than 2: once, no waiting), until it
// succeeds or fails for good. After each retriable failure but the last it
// logs "%s: transient error (attempt %d/%d), retrying: %v" and waits with a
// back-off named name (1 s units, at most 30 s, ±50%); an end of ctx meanwhile
// is the result.
template <class T>
platform::Result<T> RetryOnTransientFailure(const platform::Context& ctx, std::string_view name, int attempts,
                                            const std::function<platform::Result<T>()>& op, Options opts = {}) {
  if (attempts < 2) return op();
  const logger::Logf logf = opts.logf ? opts.logf : logger::StdLogf();
  backoff::Backoff b(std::string(name), logf, 30 * platform::Second,
                     {backoff::WithInitialBackoff(platform::Second)});
  b.Clock = opts.clock;
  for (int i = 1;; ++i) {
    platform::Result<T> r = op();
    if (r.ok() || i >= attempts || !IsRetriable(r.error())) return r;
    logf("%s: transient error (attempt %d/%d), retrying: %v", name, i, attempts, r.error());
    b.BackOff(ctx, r.error());
    if (platform::Error err = ctx.Err()) return err;
  }
}

}  // namespace vd::authretry
