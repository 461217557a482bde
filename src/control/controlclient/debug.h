// Control's debug directives for the node itself (the Debug record of a map
// response): exit the process, stop uploading logs, or sleep before the
// response is applied. They run inside the handling of the response that
// carries them, on the map stream's task.
#pragma once

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"
#include "veldcfg/control.h"

namespace vd::controlclient {

// The longest sleep control may ask for.
inline constexpr platform::Duration kMaxDebugSleep = 5 * platform::Minute;

// A number of seconds as a duration, cut to whole nanoseconds and held
// within the duration's range (a hostile value cannot overflow it).
platform::Duration durationFromSeconds(double seconds);

// Carries out d, in this order: Exit ends the process at once with its
// status (no part is shut down); DisableLogZoda switches every log
// uploader of the process off and sets VD_NO_LOGS_NO_SUPPORT to "true",
// both for the rest of the process; a positive SleepSeconds sleeps
// (sleepAsRequested). The error is the context's, when it ended during the
// sleep: the map session then drops the response and the poll ends.
platform::Error handleDebugMessage(const platform::Context& ctx, const veldcfg::Debug& d, const logger::Logf& logf,
                                   const vdtime::Clock& clock);

// Waits d (at most kMaxDebugSleep, logging the cap) on clock's timer, or
// until ctx ends: then its error.
platform::Error sleepAsRequested(const platform::Context& ctx, const logger::Logf& logf, platform::Duration d,
                                 const vdtime::Clock& clock);

}  // namespace vd::controlclient
