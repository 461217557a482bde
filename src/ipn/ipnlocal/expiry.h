// expiryManager: compares key expiry times against local time corrected by
// the clock difference to the control server, which it learns from the
// control server's time.
#pragma once

#include <atomic>
#include <memory>

#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "vdtime/clock.h"

namespace vd::ipnlocal {

class expiryManager {
 public:
  // Opens the bus client "ipnlocal.expiryManager" (none without a bus).
  expiryManager(logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus,
                std::shared_ptr<const vdtime::Clock> clock = nullptr);

  // A new reading of the control server's time: the difference to local
  // time is kept when it exceeds 60 s either way, else forgotten.
  void onControlTime(platform::Time control_time);
  // Control time minus local time; zero when the two agree within 60 s.
  platform::Duration clockDelta() const { return platform::Duration(clockDelta_.load()); }
  // Closes the bus client; no event reaches the manager afterwards.
  void close();

 private:
  const logger::Logf logf_;
  const vdtime::DefaultClock clock_;
  std::atomic<int64_t> clockDelta_{0};
  std::shared_ptr<eventbus::Client> eventClient_;
};

}  // namespace vd::ipnlocal
