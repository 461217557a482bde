// Notifications to watchers, and the key-stripped preferences they carry.

#include "ipn/ipnlocal/notify.h"

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p) {
  if (!p.valid() || !p.get()->Persist) return p;
  auto stripped = std::make_shared<ipn::Prefs>(p.get()->Clone());
  persist::Persist& ps = *stripped->Persist;
  ps.PrivateNodeKey = key::NodePrivate();
  ps.OldPrivateNodeKey = key::NodePrivate();
  ps.NetworkLockKey = key::VLPrivate();
  ps.AttestationKey = persist::AttestationKeyRef();
  return ipn::PrefsView(std::shared_ptr<const ipn::Prefs>(std::move(stripped)));
}

// No watcher can subscribe yet, so a notification reaches no one.
void LocalBackend::send(ipn::Notify) {}
void LocalBackend::sendLocked(ipn::Notify) {}

}  // namespace vd::ipnlocal
