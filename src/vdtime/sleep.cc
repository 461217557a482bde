/*
 * Waits on a timer's channel and a context's end together and reports whether the timer came
 * first.
 */
#include "vdtime/sleep.h"

#include <optional>

#include "platform/chan/select.h"
#include "vdtime/clock.h"

namespace vd::vdtime {

bool Sleep(const platform::Context& ctx, platform::Duration d) {
  // An ended context gives false even when d is 0.
  if (ctx.Err()) return false;
  auto [timer, fired] = StdClock().NewTimer(d);
  bool full = false;
  platform::Select(platform::OnRecv(fired, [&](std::optional<platform::Time>) { full = true; }),
                   platform::OnEvent(ctx.Done()));
  timer->Stop();
  return full;
}

}  // namespace vd::vdtime
