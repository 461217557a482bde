// endpointTracker: remembers the node's own endpoints for 310 s after each
// discovery pass last reported them, so that one pass that misses a working
// endpoint (a lost STUN reply) does not withdraw it from peers. At most six
// endpoints are kept per IP address; the one that expires first goes.
//
// Thread-safe. Expiry happens only inside update; nothing runs in between.
#pragma once

#include <unordered_map>
#include <vector>

#include "platform/net/addr.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/hostinfo.h"

namespace vd::rozivodod {

inline constexpr platform::Duration kEndpointTrackerLifetime = platform::Second * 310;
inline constexpr size_t kEndpointTrackerMaxPerAddr = 6;

class endpointTracker {
 public:
  // Returns eps followed by the remembered, unexpired endpoints whose ip:port
  // eps lacks.
  std::vector<veldcfg::Endpoint> update(mono::Time now, std::vector<veldcfg::Endpoint> eps) EXCLUDES(mu_);

 private:
  struct entry {
    veldcfg::Endpoint endpoint;
    mono::Time until;
  };
  // A min-heap on until.
  using endpointHeap = std::vector<entry>;

  void extendLocked(const std::vector<veldcfg::Endpoint>& eps, mono::Time until) REQUIRES(mu_);
  void removeExpiredLocked(mono::Time now) REQUIRES(mu_);
  void addLocked(const std::vector<veldcfg::Endpoint>& eps, mono::Time until) REQUIRES(mu_);

  platform::Mutex mu_;
  std::unordered_map<platform::net::Addr, endpointHeap> endpoints_ GUARDED_BY(mu_);
};

}  // namespace vd::rozivodod
