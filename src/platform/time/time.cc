#include "platform/time/time.h"

#include <ctime>

namespace vd::platform {

Time Time::Now() {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Time t = FromUnix(wall.tv_sec, wall.tv_nsec);
  t.mono_ = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec + 1;
  return t;
}

}  // namespace vd::platform
