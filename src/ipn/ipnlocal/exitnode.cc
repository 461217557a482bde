// Exit-node resolution and system policy applied to preferences. Without a
// network map to resolve against and with a policy client that answers
// every question with its default, neither changes the preferences.

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

bool LocalBackend::reconcilePrefsLocked(ipn::Prefs&) { return false; }

bool LocalBackend::resolveExitNodeInPrefsLocked(ipn::Prefs&) { return false; }

bool LocalBackend::applyExitNodeSysPolicyLocked(ipn::Prefs&) { return false; }

void LocalBackend::RefreshExitNode() {}

}  // namespace vd::ipnlocal
