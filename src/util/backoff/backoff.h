// Backoff: spaces out the retries of a failing loop, with quadratic growth
// up to a maximum and a random spread of ±50%. One loop owns a Backoff and
// calls BackOff from one task at a time; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::backoff {

class Backoff;
using Option = std::function<void(Backoff&)>;

// Sets the delay unit to d when d > 0 (it stays 10 ms otherwise).
Option WithInitialBackoff(platform::Duration d);

class Backoff {
 public:
  // After n consecutive failures the base delay is min(max, n² × unit); the
  // delay is base × [0.5, 1.5).
  Backoff(std::string name, logger::Logf logf, platform::Duration max_backoff, std::vector<Option> opts = {});

  // err empty: the failure count returns to 0 and BackOff returns at once.
  // Otherwise, unless ctx has ended, counts the failure, logs
  // "%s: [v1] backoff: %d msec" when the delay is at least LogLongerThan,
  // and waits for the delay on Clock or until ctx ends.
  void BackOff(const platform::Context& ctx, const platform::Error& err);
  // The failure count returns to 0.
  void Reset() { n_ = 0; }

  // Timer source; the real clock unless the owner sets one.
  vdtime::DefaultClock Clock;
  // Delays at or above it are logged; 0 logs every delay.
  platform::Duration LogLongerThan;

 private:
  friend Option WithInitialBackoff(platform::Duration d);

  int64_t n_ = 0;
  platform::Duration max_backoff_;
  platform::Duration initial_backoff_ = 10 * platform::Millisecond;
  std::string name_;
  logger::Logf logf_;
};

inline Backoff NewBackoff(std::string name, logger::Logf logf, platform::Duration max_backoff,
                          std::vector<Option> opts = {}) {
  return Backoff(std::move(name), std::move(logf), max_backoff, std::move(opts));
}

}  // namespace vd::backoff
