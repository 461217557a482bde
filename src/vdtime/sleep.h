// Sleep: a wait that a context cuts short.
#pragma once

#include "platform/context/context.h"
#include "platform/time/time.h"

namespace vd::vdtime {

// Waits until d has passed (real time) or ctx ends, whichever is first: true
// when the full duration passed. The timer is stopped on return.
bool Sleep(const platform::Context& ctx, platform::Duration d);

}  // namespace vd::vdtime
