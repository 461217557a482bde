// How notifications leave the backend: the watch sessions that receive
// them, the targets that pick sessions, and the key-stripped preferences
// they carry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipn/backend.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnext/host.h"
#include "ipn/prefs.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"

namespace vd::ipnlocal {

// A copy of the preferences whose persisted login state has its node keys,
// network-lock key and attestation key blanked; the view itself when there
// is no persisted state to strip (or no preferences).
ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p);

// How many notifications a watcher may leave unread before it counts as
// fallen behind.
inline constexpr size_t kWatchQueueSize = 128;

using NotifyPtr = std::shared_ptr<const ipn::Notify>;

// One watcher. Made and ended by WatchNotificationsAs; everything but the
// queue (which is thread-safe) is read and written only under the
// backend's mutex.
struct watchSession final : ipnext::WatchSession {
  platform::Chan<NotifyPtr> ch{kWatchQueueSize};
  platform::Context ctx;
  // Null for an anonymous watch; the caller keeps it alive for the watch.
  const ipnauth::Actor* owner = nullptr;
  std::string sessionID;
  platform::CancelFunc cancel;
  ipn::NotifyWatchOpt mask;
  // Copies of the profiles delivered so far; absent until the first one.
  std::optional<std::map<veldcfg::UserID, veldcfg::UserProfile>> lastSentUserProfile;
  std::shared_ptr<const veldcfg::Node> lastSentSelf;
  std::string policyUID;
  std::shared_ptr<const syspolicy::setting::Snapshot> policy;
  bool suspended = false;

  std::shared_ptr<const syspolicy::setting::Snapshot> Policy() override { return policy; }
};

// Which watchers a notification is for: the zero target (broadcast) is for
// every session; otherwise the sessions of one user (any user when empty)
// and, when set, one client of that user.
struct notificationTarget {
  ipn::WindowsUserID userID;
  ipnauth::ClientID clientID;

  bool isBroadcast() const { return userID.empty() && clientID == ipnauth::ClientID(); }
  // Whether a session owned by owner (null: anonymous) receives it.
  bool match(const ipnauth::Actor* owner) const;
};

// The target of that caller alone; broadcast for no caller.
notificationTarget toNotificationTarget(const ipnauth::Actor* actor);

// A copy of n in which every warning with a primary action has the action
// folded into its text ("<text> <label>: <url>") and no action; n itself
// when it carries no warnings.
NotifyPtr appendHealthActions(const NotifyPtr& n);

}  // namespace vd::ipnlocal
