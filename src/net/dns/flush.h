// Running the program that flushes the system's DNS cache. Flush (manager.h)
// always runs the system's own resolvectl; the path is a parameter here only
// so that tests can run a stand-in.
#pragma once

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::dns {

// How long a flush may take: longer than the tool's own time-out for its
// message-bus call (25 s), so a tool that gives up is never killed, only one
// that hangs.
inline constexpr platform::Duration kFlushTimeout = 30 * platform::Second;

// Runs path with the arguments "resolvectl flush-caches": in a session of
// its own, standard streams on /dev/null, no signal blocked and every signal
// at its default action (whatever the calling thread blocks or the process
// ignores). Waits at most timeout for it to exit; then kills its process
// group and reports so. Success means exit status 0.
platform::Error RunFlushTool(const char* path, platform::Duration timeout);

}  // namespace vd::dns
