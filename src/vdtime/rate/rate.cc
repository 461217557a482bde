#include "vdtime/rate/rate.h"

#include <algorithm>

namespace vd::rate {

bool Limiter::AllowAt(mono::Time now) {
  if (now.Before(next_.Load())) return false;
  platform::MutexLock lock(mu_);
  // A fresh limiter's last is 0: the elapsed time is the whole mono offset,
  // so the first call finds the bucket full.
  const int64_t elapsed_ns = now.Sub(std::min(now, last_)).Nanoseconds();
  const double elapsed = static_cast<double>(elapsed_ns / 1000000000) +
                         static_cast<double>(elapsed_ns % 1000000000) / 1e9;
  const double t = std::min(burst_, tokens_ + elapsed * limit_) - 1;
  if (t >= 0) {
    last_ = now;
    tokens_ = t;
    next_.Store(mono::Time());
    return true;
  }
  next_.Store(now.Add(platform::Duration(static_cast<int64_t>(-t / limit_ * 1e9))));
  return false;
}

}  // namespace vd::rate
