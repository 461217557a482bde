/*
 * Keeps the login profiles and the preferences of the current one, in memory and in the state
 * store. At start the saved list and a start entry choose the first profile; a login gives a blank
 * profile its ID and store key, and a switch loads the preferences saved under the target's key.
 * The current profile, its preferences, the current user and the known profiles are shared by
 * nearly all methods, and changes are reported through StateChangeHook and the extension host.
 * Nothing here takes a lock; the backend's profile operations call in while holding their own.
 */
#include "ipn/ipnlocal/profiles.h"

#include <algorithm>

#include "feature/feature.h"
#include "ipn/ipnlocal/ext_host.h"
#include "ipn/ipnlocal/package.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/log/bug.h"
#include "util/rands/rands.h"

namespace vd::ipnlocal {

// The backend's DeleteProfile compares with this value by == and treats it as success, so the
// delete path has to return it unwrapped.
const platform::Error errProfileNotFound = platform::NewError("profile not found");
const platform::Error errProfileAccessDenied = platform::NewError("profile access denied");

namespace {

constexpr std::string_view kWindows = "windows";
constexpr std::string_view kUserPrefix = "user-";

// Stands in for an attestation key that saved preferences name but this
// platform cannot hold: it reads any JSON, writes none and is always zero.
class noopAttestationKey final : public key::HardwareAttestationKey {
 public:
  std::shared_ptr<key::HardwareAttestationKey> Clone() const override {
    return std::make_shared<noopAttestationKey>();
  }
  platform::Error Close() override { return {}; }
  // Callers must ask this before using the key: Public and Sign end the process.
  bool IsZero() const override { return true; }
  void MarshalJSON(platform::json::Writer&) const override {}
  key::PlatformPublicKey Public() const override {
    platform::Fatal("noopAttestationKey.Public should not be called; missing IsZero check somewhere?");
  }
  platform::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>) override {
    platform::Fatal("noopAttestationKey.Sign should not be called; missing IsZero check somewhere?");
  }
  platform::Error UnmarshalJSON(const platform::json::Node&) override { return {}; }
};

// A Persist alone proves nothing, since savedPrefsBase always makes an empty one; a node ID and a
// login name must both be there. The answer decides whether SetPrefs looks for a matching profile
// and whether a profile gets an ID.
bool loggedIn(const ipn::Prefs& p) {
  return p.Persist && !p.Persist->NodeID.IsEmpty() && !p.Persist->UserProfile.LoginName.empty();
}

// Fresh preferences to decode a saved profile over: members the saved JSON
// lacks keep these values.
ipn::Prefs savedPrefsBase(std::shared_ptr<key::HardwareAttestationKey> attestation_key) {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = false;
  // The opposite of defaultPrefs: saved preferences that do not mention LoggedOut are read as not
  // logged out.
  p.LoggedOut = false;
  p.Persist = std::make_shared<persist::Persist>();
  p.Persist->AttestationKey = persist::AttestationKeyRef(std::move(attestation_key));
  return p;
}

}  // namespace

ipn::PrefsView defaultPrefs() {
  // Built on the first call and shared from then on. SwitchToProfile compares against it to tell
  // whether a blank profile has been edited.
  static const ipn::PrefsView v = [] {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = false;
    p.LoggedOut = true;
    return json::NewView(std::move(p));
  }();
  return v;
}

// A missing store entry is normal and counts as empty. Any other read error ends the construction:
// going on with an empty profile list would let the next writeKnownProfiles overwrite the saved
// one.
platform::Result<std::unique_ptr<profileManager>> profileManager::newProfileManagerWithGOOS(
    std::shared_ptr<ipn::StateStore> store, logger::Logf logf, health::Tracker health, std::string goos,
    std::shared_ptr<const vdtime::Clock> clock, DeletedFunc on_deleted) {
  std::unique_ptr<profileManager> pm(new profileManager());
  pm->onDeleted_ = std::move(on_deleted);
  pm->goos_ = std::move(goos);
  pm->store_ = std::move(store);
  pm->logf_ = logger::WithPrefix(std::move(logf), "pm: ");
  pm->health_ = std::move(health);
  pm->clock_.clock = std::move(clock);

  // On Windows the start profile is the one recorded by setUnattendedModeAsConfigured, which keeps
  // an entry only for ForceDaemon. Without that entry the manager starts with a blank profile that
  // belongs to no user.
  const ipn::StateKey start_key_name(pm->goos_ == kWindows ? ipn::kServerModeStartKey : ipn::kCurrentProfileStateKey);
  std::string start_key;
  if (auto r = pm->store_->ReadState(start_key_name); r.ok()) {
    start_key = *r;
  } else if (!platform::Is(r.error(), ipn::ErrNoSuchState)) {
    return platform::Errorf("calling ReadState on state store: %w", r.error());
  }

  if (auto r = pm->store_->ReadState(ipn::StateKey(ipn::kKnownProfilesStateKey)); r.ok()) {
    json::Map<ipn::ProfileID, ipn::LoginProfile> known;
    if (platform::Error err = json::Unmarshal(*r, known)) {
      return platform::Errorf("unmarshaling known profiles: %w", err);
    }
    for (auto& [id, lp] : known) pm->knownProfiles_[id] = json::NewView(std::move(lp));
  } else if (!platform::Is(r.error(), ipn::ErrNoSuchState)) {
    return platform::Errorf("calling ReadState on state store: %w", r.error());
  }
  metrics().profiles_count->Set(static_cast<int64_t>(pm->knownProfiles_.size()));

  ipn::LoginProfileView initial;
  // The empty user ID searches the profiles of all users; the current user is not known until the
  // switch below sets it.
  if (!start_key.empty()) initial = pm->findProfileByKey({}, start_key);
  if (!initial.valid()) {
    ipn::WindowsUserID uid;
    // A start key that matches no saved profile can still name the user: "user-alice" gives a
    // blank profile owned by "alice".
    if (start_key.starts_with(kUserPrefix)) uid = start_key.substr(kUserPrefix.size());
    initial = pm->newInMemoryProfile(uid);
  }
  // No profile is current yet, so the early returns of SwitchToProfile do not apply and it sets
  // the first profile, preferences and user. If the saved preferences cannot be loaded, no manager
  // is returned.
  if (auto [_, changed, err] = pm->SwitchToProfile(initial); err) return err;
  return pm;
}

// Without a current user every profile is accessible. With one, only that user's own are, so a
// profile with an empty LocalUserID is refused.
bool profileManager::accessibleLocked(const ipn::LoginProfileView& p) const {
  return currentUserID_.empty() || p.LocalUserID() == currentUserID_;
}

platform::Error profileManager::checkProfileAccess(const ipn::LoginProfileView& p) const {
  return accessibleLocked(p) ? platform::Error() : errProfileAccessDenied;
}

// Goes straight to the store even while a batch is being collected, unlike writeState.
platform::Error profileManager::WriteState(const ipn::StateKey& key, std::optional<std::string_view> bs) {
  return ipn::WriteState(*store_, key, bs);
}

// Writes at once, or queues while SetPrefs has set batch_. A queued write reports success here; a
// failure shows only when the whole batch is written. A second write to the same key replaces the
// queued value, so the batch holds one entry for each key, in the order of first use.
platform::Error profileManager::writeState(const ipn::StateKey& key, std::optional<std::string_view> bs) {
  if (!batch_) return ipn::WriteState(*store_, key, bs);
  // Copied because the bytes may be a local of the caller, as in writePrefsToStore, and gone
  // before the batch is written.
  std::optional<std::string> value = bs ? std::optional<std::string>(*bs) : std::nullopt;
  for (ipn::StateWrite& w : *batch_) {
    if (w.id == key) {
      w.bs = std::move(value);
      return {};
    }
  }
  batch_->push_back(ipn::StateWrite{key, std::move(value)});
  return {};
}

// The result is a separate list, so a caller may erase from knownProfiles_ while walking it, as
// DeleteAllProfilesForUser does. An empty uid selects the profiles of all users.
std::vector<ipn::LoginProfileView> profileManager::allProfilesFor(const ipn::WindowsUserID& uid) const {
  std::vector<ipn::LoginProfileView> out;
  for (const auto& [id, p] : knownProfiles_) {
    if (uid.empty() || p.LocalUserID() == uid) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const ipn::LoginProfileView& a, const ipn::LoginProfileView& b) {
    // Oldest first. The finders take the front entry, so among duplicates the oldest profile wins,
    // and SetPrefs keeps that one and removes the others.
    if (!a.Created().Equal(b.Created())) return a.Created().Before(b.Created());
    if (a.Name() != b.Name()) return a.Name() < b.Name();
    return a.get()->NetworkProfile.DomainName < b.get()->NetworkProfile.DomainName;
  });
  return out;
}

std::vector<ipn::LoginProfileView> profileManager::matchingProfiles(
    const ipn::WindowsUserID& uid, const std::function<bool(const ipn::LoginProfileView&)>& pred) const {
  std::vector<ipn::LoginProfileView> out;
  for (const ipn::LoginProfileView& p : allProfilesFor(uid)) {
    if (pred(p)) out.push_back(p);
  }
  return out;
}

ipn::LoginProfileView profileManager::findProfileByName(const ipn::WindowsUserID& uid, const std::string& name) const {
  auto found = matchingProfiles(uid, [&](const ipn::LoginProfileView& p) { return p.Name() == name; });
  // Duplicates are reported but not treated as a failure; the oldest is returned.
  if (found.size() > 1) platform::log::Bug(logf_, "ipnlocal.profiles.sameName", "multiple profiles with the same name");
  return found.empty() ? ipn::LoginProfileView() : found.front();
}

ipn::LoginProfileView profileManager::findProfileByKey(const ipn::WindowsUserID& uid, const ipn::StateKey& key) const {
  auto found = matchingProfiles(uid, [&](const ipn::LoginProfileView& p) { return p.Key() == key; });
  if (found.size() > 1) platform::log::Bug(logf_, "ipnlocal.profiles.sameKey", "multiple profiles with the same key");
  return found.empty() ? ipn::LoginProfileView() : found.front();
}

ipn::ProfileID profileManager::ProfileIDForName(const std::string& name) const {
  ipn::LoginProfileView p = findProfileByName(currentUserID_, name);
  return p.valid() ? ipn::ProfileID(p.ID()) : ipn::ProfileID();
}

// Without an ID or a key the profile exists in memory only, until a login in setProfilePrefs gives
// it both.
ipn::LoginProfileView profileManager::newInMemoryProfile(const ipn::WindowsUserID& uid) const {
  ipn::LoginProfile lp;
  lp.LocalUserID = uid;
  return json::NewView(std::move(lp));
}

// Draws again until the ID is unused. The ID becomes part of the store key, so a repeated one
// would overwrite the preferences of another profile.
ipn::ProfileID profileManager::newProfileID() const {
  for (;;) {
    ipn::ProfileID id = rands::HexString(4);
    if (!knownProfiles_.contains(id)) return id;
  }
}

// Returns the current profile, whether it changed, and an error. No member is touched until the
// target's preferences are loaded, so a failed switch leaves the old profile in force. A profile
// without an ID, or an invalid view, leads to a blank start with default preferences.
std::tuple<ipn::LoginProfileView, bool, platform::Error> profileManager::SwitchToProfile(
    const ipn::LoginProfileView& profile) {
  ipn::PrefsView prefs = defaultPrefs();
  if (currentProfile_.valid()) {
    if (profile.valid() && profile.get() == currentProfile_.get()) return {currentProfile_, false, {}};
    if (profile.valid() && !profile.ID().empty() && profile.ID() == currentProfile_.ID()) {
      return {currentProfile_, false, {}};
    }
    // Asking for a blank profile while an equal one is current and still has the default
    // preferences changes nothing. Once those preferences have been edited, the same request does
    // switch and drops the edits.
    if (profile.valid() && profile.ID().empty() && profile.get()->Equals(*currentProfile_.get()) &&
        prefs_.Equal(defaultPrefs())) {
      return {currentProfile_, false, {}};
    }
  }

  ipn::LoginProfileView target;
  if (profile.valid() && !profile.ID().empty()) {
    auto it = knownProfiles_.find(ipn::ProfileID(profile.ID()));
    if (it == knownProfiles_.end()) {
      // Our callers pass a known profile or one without an ID.
      return {currentProfile_, false,
              platform::log::BugError(logf_, "ipnlocal.profiles.switchUnknown", "%w: %s (%s)", errProfileNotFound,
                                      profile.Name(), profile.ID())};
    }
    // The known entry is used, not the argument, which may be an older view of the same profile.
    target = it->second;
    auto loaded = loadSavedPrefs(ipn::StateKey(target.Key()));
    if (!loaded.ok()) {
      return {currentProfile_, false,
              platform::Errorf("failed to load profile prefs for %s (%s): %w", target.Name(), target.ID(),
                               loaded.error())};
    }
    prefs = *loaded;
    metrics().profiles_switch->Add(1);
  } else {
    // Cloned so that the current profile does not share an object with the caller.
    target = profile.valid() ? json::NewView(profile.get()->Clone()) : newInMemoryProfile({});
    metrics().profiles_new->Add(1);
  }

  prefs_ = prefs;
  updateHealth();
  currentProfile_ = target;
  // The user follows the profile, and this has to come before setProfileAsUserDefault, which uses
  // the user both for its access check and to choose the store key. Access is not checked here;
  // SwitchToProfileByID does that beforehand through ProfileByID.
  currentUserID_ = std::string(target.LocalUserID());
  if (platform::Error err = setProfileAsUserDefault(target)) {
    // Only logged: the switch is already in force, and the start entry matters again at the next
    // start.
    logf_("failed to set %s (%s) as the default profile: %v", target.Name(), target.ID(), err);
  }
  // The extension host is not told here; the backend does that in resetForProfileChangeLocked,
  // after it has replaced its node view.
  if (StateChangeHook) StateChangeHook(currentProfile_, prefs_, false);
  return {currentProfile_, true, {}};
}

std::tuple<ipn::LoginProfileView, bool, platform::Error> profileManager::SwitchToProfileByID(
    const ipn::ProfileID& id) {
  // A blank current profile has an empty ID, so an empty id counts as already current.
  if (currentProfile_.valid() && id == currentProfile_.ID()) return {currentProfile_, false, {}};
  auto p = ProfileByID(id);
  if (!p.ok()) return {currentProfile_, false, p.error()};
  return SwitchToProfile(*p);
}

platform::Result<ipn::LoginProfileView> profileManager::ProfileByID(const ipn::ProfileID& id) const {
  ipn::LoginProfileView p;
  if (currentProfile_.valid() && id == currentProfile_.ID()) {
    p = currentProfile_;
  } else if (auto it = knownProfiles_.find(id); it != knownProfiles_.end()) {
    p = it->second;
  } else {
    return errProfileNotFound;
  }
  if (platform::Error err = checkProfileAccess(p)) return err;
  return p;
}

platform::Result<ipn::PrefsView> profileManager::loadSavedPrefs(const ipn::StateKey& key) {
  auto stored = store_->ReadState(key);
  if (!stored.ok()) {
    // Only a missing entry turns into defaults. Other read errors are passed on, so that a switch
    // fails instead of running a saved profile with default preferences.
    if (platform::Is(stored.error(), ipn::ErrNoSuchState)) return defaultPrefs();
    return stored.error();
  }
  if (stored->empty()) return defaultPrefs();

  std::shared_ptr<key::HardwareAttestationKey> empty_key;
  // Where no hardware key can be made the pointer stays null and the first parse runs without a
  // key object.
  if (auto k = key::NewEmptyHardwareAttestationKey(); k.ok()) empty_key = *k;
  auto p = std::make_shared<ipn::Prefs>(savedPrefsBase(empty_key));
  // The first parse may fail only because of an attestation key this platform cannot read. The
  // second starts from a fresh base, dropping whatever the first one had filled in, with a key
  // that accepts any JSON. If that fails too, the fault lies elsewhere in the saved data and the
  // second error is returned.
  if (platform::Error err = ipn::PrefsFromBytes(*stored, *p)) {
    *p = savedPrefsBase(std::make_shared<noopAttestationKey>());
    if (platform::Error retry = ipn::PrefsFromBytes(*stored, *p)) return platform::Errorf("parsing saved prefs: %w", retry);
    logf_("failed to parse savedPrefs with attestation key (error: %v) but parsing without the attestation key "
          "succeeded; will proceed without using the old attestation key",
          err);
  }
  logf_("using backend prefs for %q: %v", key, p->Pretty());

  // A saved login URL stands for the default server, so it is replaced by an empty ControlURL. If
  // the default control and login URLs are the same, nothing is cleared.
  if (!p->ControlURL.empty() && p->ControlURL != ipn::kDefaultControlURL && p->ControlURL == ipn::kDefaultLoginURL) {
    p->ControlURL.clear();
  }
  // Becomes unset and not false: the platform cannot update itself, which is not a choice made by
  // the user.
  if (p->AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) p->AutoUpdate.Apply = opt::Bool();
  return ipn::PrefsView(std::shared_ptr<const ipn::Prefs>(std::move(p)));
}

// Stores new preferences and finds the profile they belong to. Memory is changed before the store
// is written and is not put back on an error; SetPrefsOrKeep does that.
platform::Error profileManager::SetPrefs(const ipn::PrefsView& prefs_in, const ipn::NetworkProfile& np) {
  const ipn::Prefs& prefs = *prefs_in.get();
  auto copy = [&] { return json::NewView(prefs.Clone()); };
  // Without a login there is nothing to match: the preferences go to the current profile, np is
  // ignored, and a blank profile stays blank.
  if (!loggedIn(prefs)) return setProfilePrefsNoPermCheck(currentProfile_, copy());

  const persist::Persist& ps = *prefs.Persist;
  std::vector<ipn::LoginProfileView> matches =
      matchingProfiles(currentUserID_, [&](const ipn::LoginProfileView& p) {
        // The same user on the same control server is the same profile even with a new node ID, so
        // logging in again does not add a second one. The same node ID matches whatever the server
        // or user.
        return (p.ControlURL() == prefs.ControlURL && p.get()->UserProfile.ID == ps.UserProfile.ID) ||
               p.NodeID() == ps.NodeID;
      });
  // The oldest match is kept. Another one is forgotten only if its preferences could be removed
  // from the store; otherwise it stays known and is tried again at the next login.
  for (size_t i = 1; i < matches.size(); ++i) {
    if (ipn::WriteState(*store_, ipn::StateKey(matches[i].Key()), std::nullopt).ok()) {
      forgetDeletedProfile(matches[i]);
    }
  }
  // With no match the current profile takes the login and, if it is blank, gets its ID in
  // setProfilePrefs.
  ipn::LoginProfileView cp = matches.empty() ? currentProfile_ : matches.front();
  if (!cp.get()->Equals(*currentProfile_.get())) {
    currentProfile_ = cp;
    prefs_ = copy();
    if (StateChangeHook) StateChangeHook(cp, prefs_, false);
    notifyProfileChange(cp, prefs_, false);
  }

  // The profile list, the preferences and the start profile of a login go
  // to the store in one write: a state file is rewritten whole, with its
  // sync to the disk, for each write, and a login waits for them.
  std::vector<ipn::StateWrite> writes;
  // While this is set, writeState queues into the local vector. It has to be cleared before any
  // return, or later writes would go to a vector that no longer exists; hence the error of
  // setProfilePrefs is looked at only after the reset.
  batch_ = &writes;
  auto saved = setProfilePrefs(nullptr, prefs_in, np);
  platform::Error start_err;  // refused access; the writes cannot fail yet
  // Comes after setProfilePrefs because a profile new to the store has no key before that.
  if (saved.ok()) start_err = setProfileAsUserDefault(*saved);
  batch_ = nullptr;
  if (!saved.ok()) return saved.error();
  if (platform::Error err = ipn::WriteStates(*store_, writes)) {
    logf_("WriteState(%q): %v", saved->Key(), err);
    return err;
  }
  return start_err;
}

// Runs SetPrefs and, if it fails, puts the old profile, preferences and profile list back in
// memory. The current user needs no copy, since SetPrefs does not change it.
platform::Error profileManager::SetPrefsOrKeep(const ipn::PrefsView& prefs, const ipn::NetworkProfile& np) {
  const ipn::LoginProfileView old_profile = currentProfile_;
  const ipn::PrefsView old_prefs = prefs_;
  const std::map<ipn::ProfileID, ipn::LoginProfileView> old_known = knownProfiles_;
  const platform::Error err = SetPrefs(prefs, np);
  if (!err) return {};
  if (!currentProfile_.Key().empty()) {
    // A write after that of the preferences failed (the profile list, the
    // start profile): the preferences are stored, so they stay in force.
    auto stored = store_->ReadState(ipn::StateKey(currentProfile_.Key()));
    // writePrefsToStore writes these same ToBytes, so equal bytes show that the new preferences
    // did reach the store. The key is that of the profile SetPrefs ended on, which may not be the
    // old one.
    if (stored.ok() && *stored == prefs.get()->ToBytes()) {
      logf_("preferences stored, but not all of their profile: %v", err);
      return {};
    }
  }
  const ipn::LoginProfileView new_profile = currentProfile_;
  const ipn::PrefsView new_prefs = prefs_;
  knownProfiles_ = old_known;
  currentProfile_ = old_profile;
  prefs_ = old_prefs;
  updateHealth();
  // SetPrefs has already announced the new values, so listeners are told again, now with the old
  // ones as the current state.
  if (!new_profile.get()->Equals(*old_profile.get())) {
    if (StateChangeHook) StateChangeHook(old_profile, old_prefs, false);
    notifyProfileChange(old_profile, old_prefs, false);
  } else if (!new_prefs.Equal(old_prefs)) {
    if (StateChangeHook) StateChangeHook(old_profile, old_prefs, true);
    // The arguments are profile, before, after: seen from the listener, the refused preferences
    // are the earlier ones.
    if (extHost_) extHost_->NotifyProfilePrefsChanged(old_profile, new_prefs, old_prefs);
  }
  return err;
}

// Brings the profile's details in line with the preferences and saves both. A null lp, or one with
// the current profile's ID, means the current profile. The result is the profile as saved, with
// the ID and key it may just have been given.
platform::Result<ipn::LoginProfileView> profileManager::setProfilePrefs(const ipn::LoginProfileView* lp,
                                                                         const ipn::PrefsView& prefs_in,
                                                                         const ipn::NetworkProfile& np) {
  const ipn::Prefs& prefs = *prefs_in.get();
  const bool is_current = lp == nullptr || (!lp->ID().empty() && lp->ID() == currentProfile_.ID());
  ipn::LoginProfile target = is_current ? currentProfile_.get()->Clone() : lp->get()->Clone();
  // Checked before any member changes, so a refusal leaves everything as it was. The view only
  // borrows target, which is still a local here.
  if (platform::Error err = checkProfileAccess(ipn::LoginProfileView(&target))) return err;

  // Given once, at the first login. Later logins keep the ID and with it the key, so the
  // preferences stay under the same store entry.
  if (target.ID.empty() && loggedIn(prefs)) {
    target.ID = newProfileID();
    target.Key = std::string(ipn::kProfileKeyPrefix) + target.ID;
    target.Created = clock_.Now();
  }
  if (target.LocalUserID.empty()) target.LocalUserID = currentUserID_;
  if (prefs.Persist) {
    target.UserProfile = prefs.Persist->UserProfile.Clone();
    if (target.UserProfile.DisplayName.empty()) target.UserProfile.DisplayName = target.UserProfile.LoginName;
    target.NodeID = prefs.Persist->NodeID;
  } else {
    target.UserProfile = veldcfg::UserProfile();
    target.NodeID = {};
  }
  target.Name = !prefs.ProfileName.empty() ? prefs.ProfileName : target.UserProfile.LoginName;
  target.ControlURL = prefs.ControlURL;
  target.NetworkProfile = np;

  ipn::LoginProfileView profile = json::NewView(std::move(target));
  if (is_current) {
    const bool changed = !profile.get()->Equals(*currentProfile_.get());
    // Replaced even when the contents are equal: setProfilePrefsNoPermCheck recognises the current
    // profile by its pointer, and profile is a new object.
    currentProfile_ = profile;
    if (changed) {
      // Set before the listeners are called. It also makes setProfilePrefsNoPermCheck find no
      // difference, so the same edit is not announced a second time as a change of preferences.
      prefs_ = json::NewView(prefs.Clone());
      if (StateChangeHook) StateChangeHook(profile, prefs_, true);
      notifyProfileChange(profile, prefs_, true);
    }
  }
  // A profile without an ID is not listed and not stored.
  if (!profile.ID().empty()) {
    knownProfiles_[ipn::ProfileID(profile.ID())] = profile;
    if (platform::Error err = writeKnownProfiles()) return err;
    if (platform::Error err = setProfilePrefsNoPermCheck(profile, json::NewView(prefs.Clone()))) return err;
  }
  return profile;
}

platform::Error profileManager::setProfilePrefsNoPermCheck(const ipn::LoginProfileView& profile,
                                                           const ipn::PrefsView& prefs) {
  // Compares the object and not its contents, so the caller must pass the very view held as
  // current for its preferences to take effect in memory.
  const bool is_current = profile.get() == currentProfile_.get();
  if (is_current) {
    const ipn::PrefsView old = prefs_;
    prefs_ = prefs;
    if (!old.Equal(prefs)) {
      if (StateChangeHook) StateChangeHook(profile, prefs, true);
      if (extHost_) extHost_->NotifyProfilePrefsChanged(profile, old, prefs);
    }
    updateHealth();
  }
  if (!profile.Key().empty()) {
    // The memory and the listeners are already up to date here, so a failed write leaves them
    // ahead of the store until the caller restores them.
    if (platform::Error err = writePrefsToStore(ipn::StateKey(profile.Key()), prefs)) return err;
  } else if (!is_current) {
    // Such preferences would be neither in force nor saved, so the call fails instead of losing
    // them quietly.
    return platform::NewError("cannot set prefs for a non-current in-memory profile");
  }
  if (is_current) return setUnattendedModeAsConfigured();
  return {};
}

platform::Error profileManager::writePrefsToStore(const ipn::StateKey& key, const ipn::PrefsView& prefs) {
  const std::string bytes = prefs.get()->ToBytes();
  if (platform::Error err = writeState(key, bytes)) {
    logf_("WriteState(%q): %v", key, err);
    return err;
  }
  return {};
}

// A blank profile leaves the entry alone, so the next start returns to the last saved profile.
// With a current user the entry is that user's own, otherwise the common one.
platform::Error profileManager::setProfileAsUserDefault(const ipn::LoginProfileView& profile) {
  if (profile.Key().empty()) return {};
  if (platform::Error err = checkProfileAccess(profile)) return err;
  const ipn::StateKey k =
      currentUserID_.empty() ? ipn::StateKey(ipn::kCurrentProfileStateKey) : ipn::CurrentProfileKey(currentUserID_);
  return writeState(k, profile.Key());
}

platform::Error profileManager::setUnattendedModeAsConfigured() {
  if (goos_ != kWindows) return {};
  const ipn::StateKey k(ipn::kServerModeStartKey);
  // The entry exists only while the current profile is saved and has ForceDaemon; in other cases
  // it is removed, so that the next start on Windows does not pick up this profile.
  if (!currentProfile_.Key().empty() && prefs_.get()->ForceDaemon) {
    return writeState(k, currentProfile_.Key());
  }
  return writeState(k, std::nullopt);
}

platform::Error profileManager::writeKnownProfiles() {
  std::string bytes;
  {
    json::Map<ipn::ProfileID, ipn::LoginProfileView> known;
    for (const auto& [id, p] : knownProfiles_) known[id] = p;
    if (platform::Error err = json::MarshalTo(bytes, known)) return err;
  }
  // Follows the list in memory, so it is set whether or not the write succeeds.
  metrics().profiles_count->Set(static_cast<int64_t>(knownProfiles_.size()));
  return writeState(ipn::StateKey(ipn::kKnownProfilesStateKey), bytes);
}

// Has to follow a change of prefs_, or the health tracker keeps judging by the old update
// settings.
void profileManager::updateHealth() {
  const ipn::Prefs& p = *prefs_.get();
  health_.SetAutoUpdatePrefs(p.AutoUpdate.Check, p.AutoUpdate.Apply);
}

// The blank profile is made for the current user, so the user stays the same across the switch.
void profileManager::switchToNewInMemoryProfile() {
  // A new in-memory profile never fails to become current.
  (void)SwitchToProfile(newInMemoryProfile(currentUserID_));
}

platform::Error profileManager::DeleteProfile(const ipn::ProfileID& id) {
  // Asked first because a blank current profile is not in the known list; an empty id then reaches
  // it.
  if (currentProfile_.valid() && id == currentProfile_.ID()) return deleteCurrentProfile();
  auto it = knownProfiles_.find(id);
  if (it == knownProfiles_.end()) return errProfileNotFound;
  if (platform::Error err = checkProfileAccess(it->second)) return err;
  return deleteProfileNoPermCheck(it->second);
}

platform::Error profileManager::deleteCurrentProfile() {
  if (platform::Error err = checkProfileAccess(currentProfile_)) return err;
  // Nothing of a blank profile is stored, so deleting it means replacing it with a fresh one and
  // dropping its edited preferences.
  if (currentProfile_.ID().empty()) {
    switchToNewInMemoryProfile();
    return {};
  }
  return deleteProfileNoPermCheck(currentProfile_);
}

platform::Error profileManager::deleteProfileNoPermCheck(const ipn::LoginProfileView& profile_in) {
  const ipn::LoginProfileView profile = profile_in;  // survives the switch below
  // Leaves the profile before removing it, so the current profile is never one whose preferences
  // are gone. If the removal then fails, the blank profile stays current while the old one remains
  // known and saved.
  if (profile.get() == currentProfile_.get()) switchToNewInMemoryProfile();
  if (platform::Error err = ipn::WriteState(*store_, ipn::StateKey(profile.Key()), std::nullopt)) return err;
  forgetDeletedProfile(profile);
  metrics().profiles_delete->Add(1);
  return writeKnownProfiles();
}

void profileManager::forgetDeletedProfile(const ipn::LoginProfileView& profile_in) {
  const ipn::LoginProfileView profile = profile_in;  // the caller's may be the known entry erased here
  knownProfiles_.erase(ipn::ProfileID(profile.ID()));
  // A start entry naming a profile that is gone would start a new in-memory
  // profile anyway; it is removed with the profile.
  const ipn::StateKey start =
      currentUserID_.empty() ? ipn::StateKey(ipn::kCurrentProfileStateKey) : ipn::CurrentProfileKey(currentUserID_);
  // Only an entry that names this profile is removed; one for another profile stays. A failure is
  // only logged, since a stale entry does no more than lead to a blank profile.
  if (auto named = store_->ReadState(start); named.ok() && *named == profile.Key()) {
    if (platform::Error err = ipn::WriteState(*store_, start, std::nullopt)) {
      logf_("removing %s, which names deleted profile %s: %v", start, profile.ID(), err);
    }
  }
  // Called last, when the profile is no longer in the known list.
  if (onDeleted_) onDeleted_(profile);
}

// Stops at the first profile whose preferences cannot be removed. Those already removed stay
// deleted, and the list is still written so that it no longer names them.
platform::Error profileManager::DeleteAllProfilesForUser() {
  metrics().profiles_delete_all->Add(1);
  bool current_deleted = false;
  platform::Error failed;
  for (const ipn::LoginProfileView& p : allProfilesFor(currentUserID_)) {
    if (platform::Error err = ipn::WriteState(*store_, ipn::StateKey(p.Key()), std::nullopt)) {
      failed = err;
      break;
    }
    if (p.get() == currentProfile_.get()) current_deleted = true;
    forgetDeletedProfile(p);
  }
  // A blank current profile is not in the known list, so the loop never meets it; it is replaced
  // as well, which drops its preferences.
  if (current_deleted || currentProfile_.ID().empty()) switchToNewInMemoryProfile();
  platform::Error written = writeKnownProfiles();
  // The failed removal comes first, as it is the reason why profiles are left; an error from
  // writing the list is returned only without one.
  if (failed) return failed;
  return written;
}

void profileManager::notifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                                         bool same_node) {
  // The host may be unset, as it is while the constructor runs; the change then goes unreported
  // here.
  if (extHost_) extHost_->NotifyProfileChange(profile, prefs, same_node);
}

}  // namespace vd::ipnlocal
