// profileManager: the node's login profiles and the current profile's
// preferences, kept in the state store.
//
// Store entries: "_profiles" (every known profile, by ID), "profile-<id>"
// (that profile's preferences), "_current-profile" or "_current/<user>"
// (the profile to start with) and, for the "windows" OS name only,
// "server-mode-start-key" (the profile to start unattended). Deleting a
// profile removes its entries; what other parts keep under it goes through
// the deletion callback.
//
// The manager has no lock of its own: every operation but construction runs
// under the backend's mutex. Exactly one profile is current at every moment;
// a current profile without ID is new and lives in memory until preferences
// that are logged in are stored for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "health/health.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/store.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::ipnlocal {

namespace json = platform::json;

class ExtensionHost;

// "profile not found" and "profile access denied".
extern const platform::Error errProfileNotFound;
extern const platform::Error errProfileAccessDenied;

class profileManager {
 public:
  // Called with each profile deleted, once its preferences entry is gone
  // and it is no longer known, under the backend's mutex: for what other
  // parts of the backend keep under the profile. It reports its own
  // failures; the deletion stands.
  using DeletedFunc = std::function<void(const ipn::LoginProfileView&)>;

  // Reads the auto-start key and the known profiles and switches to the
  // auto-start profile, or to a new in-memory one. on_deleted may be empty.
  static platform::Result<std::unique_ptr<profileManager>> newProfileManagerWithGOOS(
      std::shared_ptr<ipn::StateStore> store, logger::Logf logf, health::Tracker health, std::string goos,
      std::shared_ptr<const vdtime::Clock> clock = nullptr, DeletedFunc on_deleted = nullptr);

  // Called with (profile, prefs, same-node) on the events the operations
  // name; nothing installs it in this system.
  std::function<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool)> StateChangeHook;
  // Told of profile and preference changes; may be null.
  void SetExtensionHost(ExtensionHost* host) { extHost_ = host; }

  ipn::PrefsView CurrentPrefs() const { return prefs_; }
  const ipn::LoginProfileView& CurrentProfile() const { return currentProfile_; }
  const ipn::WindowsUserID& CurrentUserID() const { return currentUserID_; }

  // Writes one entry (skipping bytes already stored).
  platform::Error WriteState(const ipn::StateKey& key, std::optional<std::string_view> bs);

  // (current profile, changed, error).
  std::tuple<ipn::LoginProfileView, bool, platform::Error> SwitchToProfile(const ipn::LoginProfileView& profile);
  std::tuple<ipn::LoginProfileView, bool, platform::Error> SwitchToProfileByID(const ipn::ProfileID& id);
  platform::Result<ipn::LoginProfileView> ProfileByID(const ipn::ProfileID& id) const;
  // The current user's profile of that name; empty when none.
  ipn::ProfileID ProfileIDForName(const std::string& name) const;
  // The profiles accessible to uid (all for an empty uid), sorted by
  // creation time, name and network domain.
  std::vector<ipn::LoginProfileView> allProfilesFor(const ipn::WindowsUserID& uid) const;

  // Stores the current profile's preferences after a change; after a login
  // creates the profile or re-finds the one of the same login. Memory
  // follows even when a write fails.
  platform::Error SetPrefs(const ipn::PrefsView& prefs, const ipn::NetworkProfile& np);
  // SetPrefs for an edit, whose result must not be in force unless stored:
  // when the store did not take the preferences, the current profile, its
  // preferences and the known profiles go back to what they were (listeners
  // are told of the way back) and the write's error is returned. A failure
  // of a write after that of the preferences themselves is only logged.
  platform::Error SetPrefsOrKeep(const ipn::PrefsView& prefs, const ipn::NetworkProfile& np);
  platform::Error DeleteProfile(const ipn::ProfileID& id);
  platform::Error DeleteAllProfilesForUser();
  // Makes a new in-memory profile of the current user current.
  void SwitchToNewProfile() { switchToNewInMemoryProfile(); }

 private:
  profileManager() = default;

  bool accessibleLocked(const ipn::LoginProfileView& p) const;
  platform::Error checkProfileAccess(const ipn::LoginProfileView& p) const;
  std::vector<ipn::LoginProfileView> matchingProfiles(
      const ipn::WindowsUserID& uid, const std::function<bool(const ipn::LoginProfileView&)>& pred) const;
  ipn::LoginProfileView findProfileByName(const ipn::WindowsUserID& uid, const std::string& name) const;
  ipn::LoginProfileView findProfileByKey(const ipn::WindowsUserID& uid, const ipn::StateKey& key) const;
  ipn::LoginProfileView newInMemoryProfile(const ipn::WindowsUserID& uid) const;
  ipn::ProfileID newProfileID() const;

  platform::Result<ipn::LoginProfileView> setProfilePrefs(const ipn::LoginProfileView* lp,
                                                           const ipn::PrefsView& prefs,
                                                           const ipn::NetworkProfile& np);
  platform::Error setProfilePrefsNoPermCheck(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs);
  platform::Error writePrefsToStore(const ipn::StateKey& key, const ipn::PrefsView& prefs);
  platform::Result<ipn::PrefsView> loadSavedPrefs(const ipn::StateKey& key);
  platform::Error setProfileAsUserDefault(const ipn::LoginProfileView& profile);
  platform::Error setUnattendedModeAsConfigured();
  platform::Error writeKnownProfiles();
  void updateHealth();
  platform::Error deleteCurrentProfile();
  platform::Error deleteProfileNoPermCheck(const ipn::LoginProfileView& profile);
  // After a deleted profile's preferences entry is gone: forgets it, removes
  // the entry that names it as the profile to start with, and tells
  // onDeleted_.
  void forgetDeletedProfile(const ipn::LoginProfileView& profile);
  void switchToNewInMemoryProfile();
  void notifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool same_node);
  // Writes one entry, skipping bytes already stored; while batch_ is set it
  // only adds the write there (a later write of the same key replaces it).
  platform::Error writeState(const ipn::StateKey& key, std::optional<std::string_view> bs);

  std::string goos_;
  std::shared_ptr<ipn::StateStore> store_;
  logger::Logf logf_;
  health::Tracker health_;
  ipn::WindowsUserID currentUserID_;
  std::map<ipn::ProfileID, ipn::LoginProfileView> knownProfiles_;
  ipn::LoginProfileView currentProfile_;
  ipn::PrefsView prefs_;
  ExtensionHost* extHost_ = nullptr;
  vdtime::DefaultClock clock_;
  DeletedFunc onDeleted_;
  // The writes SetPrefs gathers to make at once; null outside it.
  std::vector<ipn::StateWrite>* batch_ = nullptr;
};

// The preferences of a profile that has none yet: the defaults of new
// preferences with WantRunning false and LoggedOut true. One shared
// instance.
ipn::PrefsView defaultPrefs();

}  // namespace vd::ipnlocal
