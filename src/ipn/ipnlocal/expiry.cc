#include "ipn/ipnlocal/expiry.h"

namespace vd::ipnlocal {

namespace {
constexpr platform::Duration kMaxClockSkew = 60 * platform::Second;
}

expiryManager::expiryManager(logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus,
                             std::shared_ptr<const vdtime::Clock> clock)
    : logf_(std::move(logf)), clock_(std::move(clock)) {
  if (bus) eventClient_ = bus->Client("ipnlocal.expiryManager");
}

void expiryManager::onControlTime(platform::Time control_time) {
  const platform::Duration delta = control_time.Sub(clock_.Now());
  if (delta <= kMaxClockSkew && delta >= -kMaxClockSkew) {
    clockDelta_.store(0);
    return;
  }
  logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", delta);
  clockDelta_.store(delta.Nanoseconds());
}

void expiryManager::close() {
  if (eventClient_) eventClient_->Close();
}

}  // namespace vd::ipnlocal
