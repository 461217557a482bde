// Logout: switches the node off and logged out, logs it out at the control
// plane (off mu), deletes the current profile and starts again from the
// profile that is then current.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace vd::ipnlocal {

platform::Error LocalBackend::Logout(const platform::Context& ctx, const ipnauth::Actor& actor) {
  std::shared_ptr<controlclient::Client> client;
  ipn::ProfileID profile_id;
  {
    backendLock lock(mu);
    if (!hasNodeKeyLocked()) return {};
    client = cc;
    profile_id = std::string(pm->CurrentProfile().ID());
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.LoggedOutSet = true;
    mp.Prefs.WantRunning = false;
    mp.Prefs.LoggedOut = true;
    auto edited = editPrefsLocked(actor, mp);
    if (!edited.ok()) return edited.error();
  }
  resetDialPlan();
  if (!client) return platform::NewError("no controlclient");
  if (platform::Error err = client->Logout(ctx)) return err;

  backendLock lock(mu);
  if (platform::Error err = pm->DeleteProfile(profile_id)) {
    logf("error deleting profile: %v", err);
    return err;
  }
  return resetForProfileChangeLocked();
}

}  // namespace vd::ipnlocal
