// Profile operations for the front ends: list, switch, create, delete, and
// forget the whole login. Whenever the current profile changes the backend
// throws away everything of the old one (network map, node view, control
// client, serve configuration, suggestion) and starts again from the new
// profile's preferences in NoState.

#include <filesystem>
#include <system_error>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/store.h"

namespace vd::ipnlocal {

std::vector<ipn::LoginProfileView> LocalBackend::ListProfiles() {
  backendLock lock(mu);
  return pm->allProfilesFor(pm->CurrentUserID());
}

ipn::LoginProfileView LocalBackend::CurrentProfile() {
  backendLock lock(mu);
  return pm->CurrentProfile();
}

platform::Error LocalBackend::SwitchProfile(const ipn::ProfileID& id) {
  backendLock lock(mu);
  const std::string old_url = pm->CurrentPrefs().get()->ControlURLOrDefault(*polc);
  auto [_, changed, err] = pm->SwitchToProfileByID(id);
  if (err) return err;
  if (!changed) return {};
  if (pm->CurrentPrefs().get()->ControlURLOrDefault(*polc) != old_url) resetDialPlan();
  return resetForProfileChangeLocked();
}

platform::Error LocalBackend::NewProfile() {
  if (health.IsUnhealthy(ipn::StateStoreHealth())) {
    return platform::NewError("cannot log in when state store is unhealthy");
  }
  backendLock lock(mu);
  pm->SwitchToNewProfile();
  resetDialPlan();
  return resetForProfileChangeLocked();
}

platform::Error LocalBackend::DeleteProfile(const ipn::ProfileID& id) {
  backendLock lock(mu);
  const bool was_current = pm->CurrentProfile().valid() && pm->CurrentProfile().ID() == id;
  if (platform::Error err = pm->DeleteProfile(id)) {
    if (err == errProfileNotFound) return {};
    return err;
  }
  if (!was_current) return {};
  return resetForProfileChangeLocked();
}

void LocalBackend::profileDeletedLocked(const ipn::LoginProfileView& profile) {
  const std::string id(profile.ID());
  for (const ipn::StateKey& key : {ipn::ServeConfigKey(id), routeInfoStateKey(profile.Key())}) {
    if (platform::Error err = ipn::WriteState(*store, key, std::nullopt)) {
      logf("warning: removing %q of deleted profile %q: %v", key, id, err);
    }
  }
  // Nothing may write into the directories once they are gone: the disk
  // cache and the key authority of the profile are closed first.
  const std::string data = profileDataPathLocked(id, "");
  if (!data.empty() && diskCache.cache && diskCache.dir.starts_with(data + "/")) {
    closeDiskCacheLocked();
    diskCache.cache.reset();
    diskCache.dir.clear();
  }
  if (vka && vka->profile == id) vka.reset();
  // No data path: no state directory, or an ID that cannot name a folder.
  if (data.empty()) return;
  for (const std::string& dir : {data, varRoot + "/vka-profiles/" + id}) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) logf("warning: removing %q of deleted profile %q: %v", dir, id, ec.message());
  }
}

platform::Error LocalBackend::ResetAuth() {
  backendLock lock(mu);
  if (std::shared_ptr<controlclient::Client> old = resetControlClientLocked()) shutdownControlClientAsync(old);
  if (platform::Error err = clearMachineKeyLocked()) return err;
  if (platform::Error err = pm->DeleteAllProfilesForUser()) return err;
  resetDialPlan();
  return resetForProfileChangeLocked();
}

void LocalBackend::resetDialPlan() {
  if (dialPlan->Load()) {
    dialPlan->Store(nullptr);
    logf("resetDialPlan: did reset");
  }
}

platform::Error LocalBackend::resetForProfileChangeLocked() {
  if (shutdownCalled) return {};
  closeDiskCacheLocked();
  diskCache.cache.reset();
  diskCache.dir.clear();

  // A fresh node view; the old one stops hearing anything once swapped out.
  std::shared_ptr<nodeBackend> old = currentNode();
  std::vector<key::NodePublic> old_peers;
  for (const veldcfg::NodeView& p : old->Peers()) old_peers.push_back(p.Key());
  std::shared_ptr<nodeBackend> fresh = nodeBackend::newNodeBackend(ctx, logf, bus);
  currentNodeAtomic.Store(fresh);
  old->shutdown(platform::NewError("profile changed"));
  struct readyOnReturn {
    nodeBackend& nb;
    ~readyOnReturn() { nb.ready(); }
  } ready_on_return{*fresh};

  setNetMapLocked(nullptr);
  for (const key::NodePublic& k : old_peers) e->SyncDevicePeer(k);
  updateFilterLocked(ipn::PrefsView());
  e->SetSelfNode(veldcfg::NodeView());
  if (std::shared_ptr<controlclient::Client> client = resetControlClientLocked()) shutdownControlClientAsync(client);
  const platform::Error vka_err = initVKALocked();

  serveConfig = ipn::ServeConfigView();
  lastSuggestedExitNode = {};
  keyExpired = false;
  setNodeRemovedLocked(false);
  resetAlwaysOnOverrideLocked();
  extHost->NotifyProfileChange(pm->CurrentProfile(), pm->CurrentPrefs(), false);
  setAtomicValuesFromPrefsLocked(pm->CurrentPrefs());
  enterStateLocked(ipn::State::NoState);
  if (vka_err) return vka_err;
  return startLocked(ipn::Options{});
}

}  // namespace vd::ipnlocal
