// expiryManager: compares key expiry times against local time corrected by
// the clock difference to the control server, which it learns from the
// control server's time.
#pragma once

#include <atomic>
#include <memory>
#include <set>

#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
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

  // Replaces, in nm's peer list, each peer whose key has expired by the
  // corrected time now + clockDelta() (and that the control plane has not
  // marked itself) with a copy marked Expired, without endpoints or home
  // relay and with its key overwritten, so that it can never be used. Each
  // expiry is logged once. Nothing changes when the corrected time is
  // before a fixed epoch, as the local clock is then plainly broken.
  void flagExpiredPeers(netmap::NetworkMap& nm, platform::Time now);
  // The next key expiry among the peers (unexpired ones) and the self node,
  // or the zero time for none. An expiry that the corrected time still has
  // ahead but local time already passed (clock skew) gives now + 30 s.
  platform::Time nextPeerExpiry(const netmap::NetworkMap* nm, platform::Time now);

  // Closes the bus client; no event reaches the manager afterwards.
  void close();

 private:
  const logger::Logf logf_;
  const vdtime::DefaultClock clock_;
  std::atomic<int64_t> clockDelta_{0};
  // Peers whose expiry was logged; touched only under the backend's mutex.
  std::set<veldcfg::StableNodeID> previouslyExpired_;
  std::shared_ptr<eventbus::Client> eventClient_;
};

}  // namespace vd::ipnlocal
