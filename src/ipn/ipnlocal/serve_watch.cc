// The serve configuration's view of the notification watchers: a
// foreground configuration is kept only while the watch session named by
// its key runs, and an update that drops one ends that watch (whose end
// then finds nothing left to remove).

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/notify.h"

namespace vd::ipnlocal {

bool LocalBackend::hasWatchSessionLocked(const std::string& session_id) {
  return notifyWatchers.contains(session_id);
}

void LocalBackend::cancelWatchSessionsLocked(const std::string& session_id) {
  if (auto it = notifyWatchers.find(session_id); it != notifyWatchers.end() && it->second->cancel) {
    it->second->cancel();
  }
}

}  // namespace vd::ipnlocal
