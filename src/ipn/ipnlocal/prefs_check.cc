// Validation of a whole set of preferences before the backend accepts it.

#include "feature/feature.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/prefs_check.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnlocal {

// Decides whether a complete set of preferences may take effect. Once past the config file gate,
// the checks run independently and their errors are joined, so a caller learns of several problems
// at once. Nothing here changes state. editPrefsLocked runs the same checks on the merged result
// of an edit, before setPrefsLocked stores it.
platform::Error checkAdvertiseRoutes(const ipn::Prefs& p) {
  std::vector<platform::Error> errs;
  for (const platform::net::Prefix& route : p.AdvertiseRoutes) {
    const platform::net::Prefix masked = route.Masked();
    if (route != masked) {
      errs.push_back(platform::Errorf("route %s has non-address bits set; expected %s", route, masked));
    }
  }
  return platform::Join(std::move(errs));
}

platform::Error LocalBackend::CheckPrefs(const ipn::Prefs& p) {
  // checkPrefsLocked reads conf, pm and serveConfig, so mu must be held; editPrefsLocked already
  // holds it and calls that method directly.
  backendLock lock(mu);
  return checkPrefsLocked(p);
}

platform::Error LocalBackend::checkPrefsLocked(const ipn::Prefs& p) {
  // A configuration file that does not say it may be changed owns the
  // preferences: nothing else is checked.
  if (conf && conf->Parsed.Locked.str() != "false") {
    return platform::NewError("can't reconfigure veldrosind when using a config file; config file is locked");
  }
  std::vector<platform::Error> errs;
  if (p.Hostname == kTestHostname) errs.push_back(platform::NewError("bad hostname [test]"));
  // A check that passes still appends an empty error, so the result relies on Join skipping those.
  errs.push_back(checkProfileNameLocked(p));
  errs.push_back(checkSSHPrefsLocked(p));
  errs.push_back(checkExitNodePrefsLocked(p));
  if (p.ShieldsUp && serveConfig.valid() && serveConfig.get()->IsDeviviOn()) {
    errs.push_back(platform::NewError("Cannot enable shields-up when Devivi is enabled."));
  }
  errs.push_back(checkAutoUpdatePrefsLocked(p));
  errs.push_back(checkAdvertiseRoutes(p));
  return platform::Join(std::move(errs));
}

platform::Error LocalBackend::checkProfileNameLocked(const ipn::Prefs& p) {
  if (p.ProfileName.empty()) return {};
  const ipn::ProfileID id = pm->ProfileIDForName(p.ProfileName);
  // Keeping one's own name is no clash: if "work" belongs to profile A, it passes while A is
  // current and fails while B is.
  if (!id.empty() && id != pm->CurrentProfile().ID()) {
    return platform::Errorf("profile name %q already in use", p.ProfileName);
  }
  return {};
}

platform::Error LocalBackend::checkSSHPrefsLocked(const ipn::Prefs& p) {
  if (!p.RunSSH) return {};
  // The platform this node runs as has no SSH server.
  return platform::NewError("The Veldrosin SSH server is not supported on windows");
}

platform::Error LocalBackend::checkExitNodePrefsLocked(const ipn::Prefs& p) {
  // Either field counts, because an edit may name the exit node by address alone and the commit
  // resolves it only later.
  if (!p.ExitNodeIP.IsValid() && p.ExitNodeID.IsEmpty()) return {};
  if (p.AdvertisesExitNode()) {
    return platform::NewError("Cannot advertise an exit node and use an exit node at the same time.");
  }
  return {};
}

platform::Error LocalBackend::checkAutoUpdatePrefsLocked(const ipn::Prefs& p) {
  // Only an explicit true is refused; an unset or false Apply passes on every platform.
  if (p.AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) {
    return platform::NewError("Auto-updates are not supported on this platform.");
  }
  return {};
}

}  // namespace vd::ipnlocal
