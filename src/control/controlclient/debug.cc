#include "control/controlclient/debug.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "envknob/envknob.h"
#include "logtail/logtail.h"
#include "platform/chan/select.h"

namespace vd::controlclient {

platform::Duration durationFromSeconds(double seconds) {
  const double ns = seconds * 1e9;
  // 2^63 is the first double beyond the range; NaN compares false both ways.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(ns < kLimit)) return ns > 0 ? platform::Duration(std::numeric_limits<int64_t>::max()) : platform::Duration();
  if (!(ns > -kLimit)) return platform::Duration(std::numeric_limits<int64_t>::min());
  return platform::Duration(static_cast<int64_t>(ns));
}

platform::Error handleDebugMessage(const platform::Context& ctx, const veldcfg::Debug& d, const logger::Logf& logf,
                                   const vdtime::Clock& clock) {
  if (d.Exit) {
    logf("exiting process with status %v per controlplane", *d.Exit);
    // At once, as asked: nothing is shut down, no exit handler runs.
    std::_Exit(*d.Exit);
  }
  if (d.DisableLogZoda) {
    logtail::Disable();
    envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "true");
  }
  if (const platform::Duration sleep = durationFromSeconds(d.SleepSeconds); sleep > platform::Duration()) {
    return sleepAsRequested(ctx, logf, sleep, clock);
  }
  return {};
}

platform::Error sleepAsRequested(const platform::Context& ctx, const logger::Logf& logf, platform::Duration d,
                                 const vdtime::Clock& clock) {
  if (d > kMaxDebugSleep) {
    logf("sleeping for %v, capped from server-requested %v ...", kMaxDebugSleep, d);
    d = kMaxDebugSleep;
  } else {
    logf("sleeping for server-requested %v ...", d);
  }
  auto [timer, fired] = clock.NewTimer(d);
  platform::Error err;
  platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }));
  (void)timer->Stop();  // fired, or no longer wanted
  return err;
}

}  // namespace vd::controlclient
