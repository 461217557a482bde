// rate::Limiter: a token bucket on mono time (the packet filter limits its
// log lines with one). A caller refused while the bucket is empty is refused
// again, without taking the lock, until the instant a token will be there.
#pragma once

#include <cstdint>

#include "platform/sync/mutex.h"
#include "vdtime/mono/mono.h"

namespace vd::rate {

// Events per second.
using Limit = double;

class Limiter {
 public:
  // Refills limit tokens per second up to burst; full at its first call.
  Limiter(Limit limit, int burst) : limit_(limit), burst_(static_cast<double>(burst)) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes a token at mono::Now() when one is there.
  bool Allow() { return AllowAt(mono::Now()); }
  // The same at a given instant (the core Allow runs on).
  bool AllowAt(mono::Time now) EXCLUDES(mu_);

  // The instant before which every call is refused without locking; unset
  // while tokens remain.
  mono::Time Next() const { return next_.Load(); }

 private:
  const Limit limit_;
  const double burst_;
  mono::AtomicTime next_;
  platform::Mutex mu_;
  double tokens_ GUARDED_BY(mu_) = 0;
  mono::Time last_ GUARDED_BY(mu_);
};

}  // namespace vd::rate
