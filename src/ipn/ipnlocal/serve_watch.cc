// The serve configuration's view of the notification watchers: a
// foreground configuration is kept only while the watch session named by
// its key runs, and an update that drops one ends that watch. This backend
// keeps no watch sessions by ID yet, so no session runs and nothing is
// cancelled; these two are where the session table answers once it exists.

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

bool LocalBackend::hasWatchSessionLocked(const std::string&) { return false; }

void LocalBackend::cancelWatchSessionsLocked(const std::string&) {}

}  // namespace vd::ipnlocal
