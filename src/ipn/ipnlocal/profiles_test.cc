/*
 * Checks how login profiles are created, found again, switched, deleted and reloaded, mostly by
 * comparing the manager's answers with the entries left in the state store. Plain tests build a
 * manager straight over a store, while the fixture tests run a backend over a real state file and
 * read that file back. Two small stores wrap the memory store, one to refuse chosen writes and one
 * to record how writes are grouped. Saved profiles and the start entry must be in the store before
 * the manager or backend is made, because construction is what reads them.
 */
#include "ipn/ipnlocal/profiles.h"

#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"
#include "ipn/ipnlocal/package.h"
#include "vdtest/ipnlocal/watcher.h"
#include "ipn/store/store.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::ipnlocal {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
// construction therefore comes back as null, and callers must check for it before using the
// manager. The empty default OS name keeps the entry meant for "windows" out of play.
std::unique_ptr<profileManager> newManager(std::shared_ptr<ipn::StateStore> st, std::string goos = "") {
  auto pm = profileManager::newProfileManagerWithGOOS(std::move(st), logger::DiscardLogf(), health::Tracker(),
                                                      std::move(goos));
  EXPECT_TRUE(pm.ok()) << pm.error().Message();
  return pm.ok() ? std::move(*pm) : nullptr;
}

// Folds a read error into the text in angle brackets, so one string comparison covers both cases:
// a deleted entry reads as "<no state with given ID>".
std::string read(ipn::StateStore& st, const std::string& key) {
  auto r = st.ReadState(key);
  return r.ok() ? *r : "<" + r.error().Message() + ">";
}

// A saved profile as an earlier run wrote it.
ipn::LoginProfile savedProfile(const std::string& id, const std::string& login, int64_t user, platform::Time created,
                               const std::string& local_user = "") {
  ipn::LoginProfile lp;
  lp.LocalUserID = local_user;
  lp.ID = id;
  lp.Name = login;
  // The key names the entry that holds the preferences, and the start entry carries the same text:
  // ID "aaaa" gives "profile-aaaa".
  lp.Key = "profile-" + id;
  lp.UserProfile.ID = veldcfg::UserID{user};
  lp.UserProfile.LoginName = login;
  lp.UserProfile.DisplayName = login;
  // Differs for each ID, so a login under another node ID can match a saved profile through its
  // user but not through its node.
  lp.NodeID = veldcfg::StableNodeID("n-" + id);
  lp.Created = created;
  return lp;
}

// An ASSERT that fails in here ends this helper but not the calling test, which would go on with a
// partly filled store.
void writeProfiles(ipn::StateStore& st, const std::vector<ipn::LoginProfile>& profiles) {
  json::Map<ipn::ProfileID, ipn::LoginProfile> known;
  for (const auto& p : profiles) {
    // Keyed by ID, so two profiles given with the same ID would leave the later one in the list.
    known[p.ID] = p;
    // Gives every profile logged-in preferences under its own key. A test that needs other
    // preferences overwrites that entry after this call.
    ASSERT_FALSE(st.WriteState(p.Key, LoggedInPrefs(true, p.UserProfile.LoginName).ToBytes()));
  }
  ASSERT_FALSE(st.WriteState(std::string(ipn::kKnownProfilesStateKey), json::Marshal(known)));
}

TEST(ProfileManagerTest, EmptyStoreGivesAnInMemoryProfileAndWritesNothing) {
  vdtest::TempDir dir;
  auto st = store::NewFileStore(logger::DiscardLogf(), dir.Path("veldrosind.state"));
  ASSERT_TRUE(st.ok());
  // The counter is reached through a free function and not through the manager, so the test
  // measures the increase from here rather than an absolute value.
  const int64_t new_before = metrics().profiles_new->Value();
  auto pm = newManager(*st);
  ASSERT_NE(pm, nullptr);
  EXPECT_TRUE(pm->CurrentProfile().ID().empty());
  EXPECT_TRUE(pm->CurrentUserID().empty());
  EXPECT_TRUE(pm->CurrentPrefs().get()->LoggedOut);
  EXPECT_TRUE(pm->CurrentPrefs().Equal(defaultPrefs()));
  EXPECT_TRUE(pm->allProfilesFor("").empty());
  // The file holds an empty object: neither the in-memory profile nor a start entry was written by
  // construction.
  EXPECT_EQ(dir.ReadFile("veldrosind.state"), "{}");
  EXPECT_EQ(metrics().profiles_new->Value(), new_before + 1);

  // Switching to an equal in-memory profile while the preferences are the
  // defaults changes nothing and counts nothing.
  auto [cur, changed, err] = pm->SwitchToProfile(json::NewView(ipn::LoginProfile{}));
  EXPECT_FALSE(err);
  EXPECT_FALSE(changed);
  EXPECT_EQ(metrics().profiles_new->Value(), new_before + 1);
}

TEST(ProfileManagerTest, StartKeyChoosesTheOwner) {
  struct Case {
    const char* start_key;
    std::string want_user;
  };
  // "user-bob" names a local user, so the new profile belongs to "bob". "profile-none" has the
  // form of a profile key but no such profile is known, so the new profile has no owner. Neither
  // case finds a saved profile, hence the empty ID in both.
  for (const Case& c : {Case{"user-bob", "bob"}, Case{"profile-none", ""}}) {
    auto st = std::make_shared<store::mem::Store>();
    ASSERT_FALSE(st->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view(c.start_key)));
    auto pm = newManager(st);
    ASSERT_NE(pm, nullptr);
    EXPECT_TRUE(pm->CurrentProfile().ID().empty()) << c.start_key;
    EXPECT_EQ(pm->CurrentUserID(), c.want_user) << c.start_key;
  }
}

class ProfilesOnStateFileTest : public BackendTest {
 protected:
  // Stops short of making the backend, so that each test can fill the store first and then call
  // Make. The store has to be in the node by then for the backend to work on this file.
  void SetUp() override {
    auto st = store::NewFileStore(logger::DiscardLogf(), dir.Path("veldrosind.state"));
    ASSERT_TRUE(st.ok());
    node.store = *st;
  }
  // Reads the file itself and not the open store, so the tests see what reached the disk. A read
  // error gives an empty map besides the recorded failure, and a following at() would then throw.
  std::map<ipn::StateKey, std::string> fileEntries() {
    auto entries = store::ReadStateFile(dir.Path("veldrosind.state"));
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::map<ipn::StateKey, std::string>{};
  }
  vdtest::TempDir dir;
};

TEST_F(ProfilesOnStateFileTest, FirstLoginSavesTheProfileAndARestartLoadsIt) {
  Make(LoginLocalBackendOSNeutral);
  const ipn::Prefs p = LoggedInPrefs(true);
  // A clone is handed over, which leaves p untouched for the comparisons below.
  ASSERT_FALSE(peer->WithProfiles(
      [&](profileManager& pm) { return pm.SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{}); }));

  const auto entries = fileEntries();
  ASSERT_TRUE(entries.contains("_profiles"));
  ASSERT_TRUE(entries.contains("_current-profile"));
  EXPECT_FALSE(entries.contains("server-mode-start-key"));
  const std::string key = entries.at("_current-profile");
  // A new profile ID is four lowercase hex digits. It is generated, so the test can check its form
  // but has to take the value from the start entry.
  EXPECT_TRUE(std::regex_match(key, std::regex("profile-[0-9a-f]{4}"))) << key;
  ASSERT_TRUE(entries.contains(key));
  // "profile-" has 8 characters, so "profile-1a2f" gives the ID "1a2f".
  const std::string id = key.substr(8);
  json::Map<ipn::ProfileID, ipn::LoginProfile> known;
  ASSERT_FALSE(json::Unmarshal(entries.at("_profiles"), known));
  ASSERT_TRUE(known.contains(id));
  EXPECT_EQ(known.at(id).Name, "alice@example.com");
  EXPECT_EQ(known.at(id).Key, key);
  EXPECT_EQ(known.at(id).NodeID, p.Persist->NodeID);
  ipn::Prefs stored = ipn::NewPrefs();
  // Decodes over fresh defaults, so a field missing from the stored bytes would keep its default.
  ASSERT_FALSE(ipn::PrefsFromBytes(entries.at(key), stored));
  EXPECT_TRUE(stored.Persist->PrivateNodeKey.Equal(p.Persist->PrivateNodeKey));

  // A new backend over the same file starts with that profile.
  b->Shutdown();
  // Opened after the shutdown, so that the old backend is no longer at work on the file. A fresh
  // store object also proves that the profile comes from the disk and not from memory.
  auto again = store::NewFileStore(logger::DiscardLogf(), dir.Path("veldrosind.state"));
  ASSERT_TRUE(again.ok());
  auto pm = newManager(*again);
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->CurrentProfile().ID(), id);
  EXPECT_EQ(pm->CurrentProfile().Name(), "alice@example.com");
  EXPECT_TRUE(pm->CurrentPrefs().get()->WantRunning);
  EXPECT_FALSE(pm->CurrentPrefs().get()->LoggedOut);
  EXPECT_TRUE(pm->CurrentPrefs().get()->Persist->PrivateNodeKey.Equal(p.Persist->PrivateNodeKey));
}

TEST_F(ProfilesOnStateFileTest, ASecondLoginReusesTheFirstProfileAndDropsYoungerDuplicates) {
  const platform::Time t0 = platform::Time::Date(2025, 1, 1);
  // "aaaa" is an hour younger than "bbbb" although its ID sorts first. Picking the first match in
  // ID order would keep "aaaa", so the result below shows that the older creation time decides. No
  // start entry is written, so the login begins from a new in-memory profile.
  writeProfiles(*node.store, {savedProfile("aaaa", "alice@example.com", 7, t0.Add(platform::Hour)),
                              savedProfile("bbbb", "alice@example.com", 7, t0),
                              savedProfile("cccc", "carol@example.com", 9, t0)});
  // Kept under the duplicate by another part of the backend. It is not one of the manager's own
  // entries, so its removal shows that the deletion callback also runs for duplicates dropped
  // during a login.
  ASSERT_FALSE(node.store->WriteState(ipn::ServeConfigKey("aaaa"), std::string_view("{}")));
  Make(LoginLocalBackendOSNeutral);
  // The same user on the same server again, as a node of another ID.
  const ipn::Prefs p = LoggedInPrefs(true, "alice@example.com", 7, "nOther");
  ASSERT_FALSE(peer->WithProfiles(
      [&](profileManager& pm) { return pm.SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{}); }));

  const auto entries = fileEntries();
  // The login is stored under the older profile's existing key instead of a new one, and that
  // profile becomes the one to start with.
  EXPECT_EQ(entries.at("_current-profile"), "profile-bbbb");
  EXPECT_FALSE(entries.contains("profile-aaaa"));
  EXPECT_FALSE(entries.contains("_serve/aaaa"));  // the dropped duplicate's too
  EXPECT_TRUE(entries.contains("profile-bbbb"));
  EXPECT_TRUE(entries.contains("profile-cccc"));
  json::Map<ipn::ProfileID, ipn::LoginProfile> known;
  ASSERT_FALSE(json::Unmarshal(entries.at("_profiles"), known));
  EXPECT_EQ(known.size(), 2u);
  EXPECT_FALSE(known.contains("aaaa"));
  // The reused profile keeps its ID but takes over the node ID of the new login, replacing
  // "n-bbbb".
  EXPECT_EQ(known.at("bbbb").NodeID.v, "nOther");
}

TEST_F(ProfilesOnStateFileTest, SavedPrefsLoadOverTheDefaults) {
  struct Case {
    const char* name;
    std::string json;
    bool route_all;
    std::string control_url;
  };
  // Each case gives the raw bytes of the preferences entry and what loading must make of them. The
  // last one shows that a key the platform cannot use is discarded without failing the load of the
  // rest.
  const Case cases[] = {
      {"missing RouteAll is true", R"({"WantRunning": true})", true, ""},
      {"stored RouteAll false stays", R"({"RouteAll": false})", false, ""},
      {"legacy login server is cleared", R"({"ControlURL": "https://login.veldrosin.net"})", true, ""},
      {"default server is kept", R"({"ControlURL": "https://controlplane.veldrosin.net"})", true,
       "https://controlplane.veldrosin.net"},
      {"an attestation key this platform cannot hold is dropped",
       R"({"Config": {"AttestationKey": {"any": "thing"}}})", true, ""},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<store::mem::Store>();
    writeProfiles(*st, {savedProfile("abcd", "alice@example.com", 7, platform::Time::Date(2025, 1, 1))});
    // Replaces the logged-in preferences that writeProfiles has just stored, so this write must
    // come after it.
    ASSERT_FALSE(st->WriteState("profile-abcd", c.json));
    ASSERT_FALSE(st->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view("profile-abcd")));
    auto pm = newManager(st);
    ASSERT_NE(pm, nullptr) << c.name;
    EXPECT_EQ(pm->CurrentProfile().ID(), "abcd") << c.name;
    const ipn::Prefs& p = *pm->CurrentPrefs().get();
    EXPECT_EQ(p.RouteAll, c.route_all) << c.name;
    EXPECT_EQ(p.ControlURL, c.control_url) << c.name;
    // No case stores LoggedOut or CorpDNS, so these two lines show the values that loading starts
    // from. LoggedOut is false here, unlike in defaultPrefs(), which is for a profile without
    // saved preferences.
    EXPECT_FALSE(p.LoggedOut) << c.name;
    EXPECT_TRUE(p.CorpDNS) << c.name;
  }
}

TEST(ProfileManagerTest, DeletingAndListing) {
  auto st = std::make_shared<store::mem::Store>();
  const platform::Time t0 = platform::Time::Date(2025, 1, 1);
  // "zed" was saved first: it lists first although its name sorts last.
  writeProfiles(*st, {savedProfile("aaaa", "zed@example.com", 1, t0), savedProfile("bbbb", "amy@example.com", 2,
                                                                                   t0.Add(platform::Minute))});
  ASSERT_FALSE(st->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view("profile-aaaa")));
  auto pm = newManager(st);
  ASSERT_NE(pm, nullptr);
  auto listed = pm->allProfilesFor("");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID(), "aaaa");
  EXPECT_EQ(listed[1].ID(), "bbbb");

  // An unknown ID is an error at this level and leaves the list as it was.
  EXPECT_EQ(pm->DeleteProfile("none").Message(), "profile not found");
  EXPECT_EQ(pm->allProfilesFor("").size(), 2u);

  ASSERT_FALSE(pm->DeleteProfile("aaaa"));
  // The deleted profile was current. Since one profile must be current at every moment, a new
  // in-memory one takes its place, and having no ID it does not appear in the list.
  EXPECT_TRUE(pm->CurrentProfile().ID().empty());
  EXPECT_EQ(read(*st, "profile-aaaa"), "<no state with given ID>");
  EXPECT_EQ(pm->allProfilesFor("").size(), 1u);
  json::Map<ipn::ProfileID, ipn::LoginProfile> known;
  // The stored list must be rewritten too, or a restart would bring back a profile whose
  // preferences are gone.
  ASSERT_FALSE(json::Unmarshal(read(*st, "_profiles"), known));
  EXPECT_FALSE(known.contains("aaaa"));
}

TEST(ProfileManagerTest, UndecodableKnownProfilesFailConstruction) {
  auto st = std::make_shared<store::mem::Store>();
  ASSERT_FALSE(st->WriteState(std::string(ipn::kKnownProfilesStateKey), std::string_view("{nope")));
  // Calls the factory directly, because newManager would record the expected error as a test
  // failure. Construction has to fail here: going on with an empty list would let the next write
  // of the list replace the damaged entry.
  auto pm = profileManager::newProfileManagerWithGOOS(st, logger::DiscardLogf(), health::Tracker(), "");
  ASSERT_FALSE(pm.ok());
  EXPECT_TRUE(pm.error().Message().starts_with("unmarshaling known profiles: ")) << pm.error().Message();
}

// A store whose writes of the keys that fail says fail (a full disk that
// takes some writes and not others).
class RefusingStore final : public ipn::StateStore {
 public:
  platform::Result<std::string> ReadState(const ipn::StateKey& id) override { return inner_.ReadState(id); }
  platform::Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override {
    // Refuses before the inner store is touched, so the entry keeps its old value. An empty
    // function refuses nothing.
    if (fails && fails(id)) return platform::NewError("no space left on device");
    return inner_.WriteState(id, bs);
  }
  // Set after the manager is built, so that construction itself meets a working store.
  std::function<bool(const ipn::StateKey&)> fails;

 private:
  store::mem::Store inner_;
};

// SetPrefs lets memory follow whatever the store did; SetPrefsOrKeep keeps
// the preferences in force only once they are stored, and then keeps them
// even when a later write fails.
TEST(ProfileManagerTest, SetPrefsOrKeepPutsInForceOnlyWhatIsStored) {
  // The lambdas in the table capture these strings by reference, so they must live as long as the
  // cases do.
  const std::string profiles(ipn::kKnownProfilesStateKey), current(ipn::kCurrentProfileStateKey);
  struct Case {
    const char* name;
    bool keep;  // SetPrefsOrKeep, not SetPrefs
    std::function<bool(const ipn::StateKey&)> fails;
    // Two separate results, because an error and the preferences in force do not exclude each
    // other. Plain SetPrefs gives both when every write fails, and a failed start entry gives
    // SetPrefsOrKeep no error although the store refused a write.
    bool want_err, want_in_force;
  };
  const Case cases[] = {
      {"nothing fails", true, nullptr, false, true},
      {"every write fails", true, [](const ipn::StateKey&) { return true; }, true, false},
      {"the profile list fails", true, [&](const ipn::StateKey& k) { return k == profiles; }, true, false},
      {"the preferences fail", true, [](const ipn::StateKey& k) { return k.starts_with("profile-"); }, true, false},
      {"the start profile fails after the preferences", true, [&](const ipn::StateKey& k) { return k == current; },
       false, true},
      {"every write fails, plain SetPrefs", false, [](const ipn::StateKey&) { return true; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<RefusingStore>();
    auto pm = newManager(st);
    ASSERT_NE(pm, nullptr);
    const ipn::PrefsView before = pm->CurrentPrefs();
    const ipn::LoginProfileView before_profile = pm->CurrentProfile();
    // Armed after the starting state is recorded. From here on every refusal belongs to the one
    // call under test.
    st->fails = c.fails;
    const ipn::PrefsView login = json::NewView(LoggedInPrefs(true));
    platform::Error err = c.keep ? pm->SetPrefsOrKeep(login, {}) : pm->SetPrefs(login, {});
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << (err ? err.Message() : "");
    if (c.want_in_force) {
      EXPECT_TRUE(pm->CurrentPrefs().Equal(login));
      EXPECT_FALSE(pm->CurrentProfile().ID().empty());
    } else {
      EXPECT_TRUE(pm->CurrentPrefs().Equal(before));
      // Compares the contents of the profiles, so the test does not depend on the way back
      // restoring the very same object.
      EXPECT_TRUE(pm->CurrentProfile().get()->Equals(*before_profile.get()));
      // The login had added a profile to the known ones, so going back must take it out again as
      // well.
      EXPECT_TRUE(pm->allProfilesFor("").empty());
    }
  }
}

// A store that records the keys of each write it is given: one WriteState
// is a step of one key.
class RecordingStore final : public ipn::StateStore {
 public:
  platform::Result<std::string> ReadState(const ipn::StateKey& id) override { return inner_.ReadState(id); }
  platform::Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override {
    // Recorded before the write, so a step counts even if the inner store then fails.
    steps.push_back({id});
    return inner_.WriteState(id, bs);
  }
  platform::Error WriteStates(std::span<const ipn::StateWrite> writes) override {
    // The reference into steps stays valid through the loop because nothing else is added to steps
    // there. The inner store is called directly, so a batch of three keys counts as one step and
    // not as four.
    std::vector<ipn::StateKey>& keys = steps.emplace_back();
    for (const ipn::StateWrite& w : writes) {
      keys.push_back(w.id);
      if (platform::Error err = inner_.WriteState(w.id, w.bs)) return err;
    }
    return {};
  }
  std::vector<std::vector<ipn::StateKey>> steps;

 private:
  store::mem::Store inner_;
};

// A state file is rewritten whole, with a sync to the disk, for every write:
// the profile list, the preferences and the start profile of a login go to
// the store as one step, and what did not change is not written again.
TEST(ProfileManagerTest, ALoginIsStoredInOneStep) {
  auto st = std::make_shared<RecordingStore>();
  auto pm = newManager(st);
  ASSERT_NE(pm, nullptr);
  // Drops whatever construction may have written, so the steps below belong to the login alone.
  st->steps.clear();
  ipn::Prefs login = LoggedInPrefs(true);
  ASSERT_FALSE(pm->SetPrefs(json::NewView(login.Clone()), {}));
  // The login has just generated the ID, so the key cannot be known before this point.
  const std::string key(pm->CurrentProfile().Key());
  ASSERT_FALSE(key.empty());
  // One inner list is one call to the store. The order inside it is checked too: the profile list,
  // then the preferences, then the entry that names the profile to start with.
  const std::vector<std::vector<ipn::StateKey>> one_step = {
      {std::string(ipn::kKnownProfilesStateKey), key, std::string(ipn::kCurrentProfileStateKey)}};
  EXPECT_EQ(st->steps, one_step);
  EXPECT_EQ(read(*st, key), login.ToBytes());
  EXPECT_EQ(read(*st, std::string(ipn::kCurrentProfileStateKey)), key);

  // The same again writes nothing; a changed preference only its entry.
  ASSERT_FALSE(pm->SetPrefs(json::NewView(login.Clone()), {}));
  EXPECT_EQ(st->steps, one_step);
  login.Hostname = "renamed";
  ASSERT_FALSE(pm->SetPrefs(json::NewView(login.Clone()), {}));
  // One step for the login, none for the repeated preferences and one for the new host name. The
  // list and the start entry have the same bytes as before, so they are skipped.
  ASSERT_EQ(st->steps.size(), 2u);
  EXPECT_EQ(st->steps[1], std::vector<ipn::StateKey>{key});
  EXPECT_EQ(read(*st, key), login.ToBytes());
}

// Profile switching on a started backend over a real state file: aaaa
// (current) and bbbb on the default control server, cccc on another one.
class ProfileSwitchTest : public ProfilesOnStateFileTest {
 protected:
  // The order matters: the base class makes the store, the entries go into it, the backend is made
  // over them, and Start comes last, once the data directory and the allowed calls are set.
  void SetUp() override {
    ProfilesOnStateFileTest::SetUp();
    const platform::Time t0 = platform::Time::Date(2025, 1, 1);
    writeProfiles(*node.store, {savedProfile("aaaa", "alice@example.com", 7, t0),
                                savedProfile("bbbb", "bob@example.com", 8, t0.Add(platform::Hour)),
                                savedProfile("cccc", "carol@example.com", 9, t0.Add(2 * platform::Hour))});
    ipn::Prefs other = LoggedInPrefs(true, "carol@example.com", 9);
    other.ControlURL = "https://control.other.example";
    // Overwrites the preferences that writeProfiles stored for "cccc", which gives this profile a
    // control server of its own.
    ASSERT_FALSE(node.store->WriteState("profile-cccc", other.ToBytes()));
    ASSERT_FALSE(node.store->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view("profile-aaaa")));
    Make(LoginLocalBackendOSNeutral);
    b->SetVarRoot(dir.path());
    // A reset clears the engine's self node and the transport's map.
    node.engine->Log().Allow("SetSelfNode");
    node.conn->Log().Allow("setNetworkMapInternal");
    ASSERT_FALSE(b->Start({}));
  }
  std::string Current() { return std::string(b->CurrentProfile().ID()); }
  // Gives the current control client's dial planner a plan.
  void StoreDialPlan() {
    // An empty plan is enough, because HasDialPlan asks whether there is one and not what it
    // holds.
    clients->Last()->Options().DialPlan->Store(std::make_shared<veldcfg::ControlDialPlan>());
  }
  bool HasDialPlan() { return clients->Last()->Options().DialPlan->Load() != nullptr; }
  // A start makes a new control client, so the number of clients made serves as the number of
  // starts. Tests compare it with an earlier count.
  size_t Starts() { return clients->Made().size(); }
};

TEST_F(ProfileSwitchTest, SwitchingResetsAndRestartsOnlyForAnotherProfile) {
  ASSERT_EQ(Current(), "aaaa");
  StoreDialPlan();
  const size_t starts = Starts();
  // Switching to the profile that is already current succeeds without a restart, so a running
  // connection is not disturbed.
  EXPECT_FALSE(b->SwitchProfile("aaaa"));
  EXPECT_EQ(Starts(), starts);

  // The same control server keeps the dial plan. The old profile's client
  // is shut down off the lock, and a start makes a new one.
  const std::shared_ptr<vdtest::FakeClient> first = clients->Last();
  EXPECT_FALSE(b->SwitchProfile("bbbb"));
  EXPECT_EQ(Current(), "bbbb");
  EXPECT_EQ(Starts(), starts + 1);
  // Waits because the shutdown happens outside the lock and may finish after SwitchProfile has
  // returned.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return first->Log().Count("Shutdown") == 1; }));
  // The last client is now the new profile's, so this reads the plan that the new client was
  // given.
  EXPECT_TRUE(HasDialPlan());
  EXPECT_FALSE(log.Has("resetDialPlan: did reset"));

  // Another one forgets it.
  EXPECT_FALSE(b->SwitchProfile("cccc"));
  EXPECT_EQ(Current(), "cccc");
  EXPECT_FALSE(HasDialPlan());
  EXPECT_TRUE(log.Has("resetDialPlan: did reset"));

  EXPECT_EQ(b->SwitchProfile("zzzz").Message(), "profile not found");
  EXPECT_EQ(Current(), "cccc");
  EXPECT_EQ(b->ListProfiles().size(), 3u);
}

TEST_F(ProfileSwitchTest, DeletingRemovesTheDataAndResetsOnlyForTheCurrentProfile) {
  std::filesystem::create_directories(dir.Path("profile-data/bbbb/netmap-cache"));
  std::filesystem::create_directories(dir.Path("profile-data/aaaa/netmap-cache"));
  // A file inside makes the directory non-empty, so deleting the profile has to remove the whole
  // tree.
  dir.WriteFile("profile-data/bbbb/netmap-cache/73656c66", "{}");
  const size_t starts = Starts();
  EXPECT_FALSE(b->DeleteProfile("bbbb"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("profile-data/bbbb")));
  EXPECT_EQ(Current(), "aaaa");
  // "bbbb" was not current, so its data goes without a reset or a new client.
  EXPECT_EQ(Starts(), starts);

  dir.WriteFile("profile-data/aaaa/netmap-cache/73656c66", "{}");
  // Stopped by the user.
  ipn::MaskedPrefs stop;
  // Marks WantRunning as edited and leaves its value at the default, which asks the backend to
  // stop.
  stop.WantRunningSet = true;
  ASSERT_TRUE(b->EditPrefsAs(stop, ipnauth::Unrestricted()).ok());
  ASSERT_EQ(peer->State(), ipn::State::Stopped);
  // Created after the stop, so that the change to Stopped is not among the states collected below.
  Watcher w(*b, ipn::NotifyWatchOpt{});
  EXPECT_FALSE(b->DeleteProfile("aaaa"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("profile-data/aaaa")));
  EXPECT_EQ(Current(), "");  // a new in-memory profile
  EXPECT_EQ(Starts(), starts + 1);
  // The reset goes through NoState; the new profile then needs a login.
  auto states = [&] {
    std::vector<ipn::State> out;
    // Many notifications carry no state. Keeping those that do gives the sequence of state changes
    // in order of arrival.
    for (const ipn::Notify& n : w.Got()) {
      if (n.State) out.push_back(*n.State);
    }
    return out;
  };
  // Waits for two states before indexing, since notifications can arrive after DeleteProfile has
  // returned.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return states().size() >= 2; }));
  EXPECT_EQ(states()[0], ipn::State::NoState);
  EXPECT_EQ(states()[1], ipn::State::NeedsLogin);
  EXPECT_FALSE(fileEntries().contains("profile-aaaa"));
  // A second delete of the same ID succeeds and does nothing.
  EXPECT_FALSE(b->DeleteProfile("aaaa"));
  EXPECT_EQ(Starts(), starts + 1);
  // "cccc" is left; the current in-memory profile is not listed.
  EXPECT_EQ(b->ListProfiles().size(), 1u);
}

// Everything kept under a profile goes with it, whichever way it is
// deleted: its serve configuration and app-connector routes in the store,
// its data and key-authority directories, and the entry that names it as
// the profile to start with. Each login of the sidecar used to leave its
// serve key and its data directory behind.
TEST_F(ProfileSwitchTest, DeletingAProfileRemovesEverythingKeptUnderIt) {
  auto keep = [&](const std::string& id) {
    ASSERT_FALSE(node.store->WriteState(ipn::ServeConfigKey(id), std::string_view("{}")));
    ASSERT_FALSE(node.store->WriteState("profile-" + id + "||_routeInfo", std::string_view("{}")));
    std::filesystem::create_directories(dir.Path("profile-data/" + id + "/netmap-cache"));
    std::filesystem::create_directories(dir.Path("vka-profiles/" + id));
    dir.WriteFile("profile-data/" + id + "/netmap-cache/73656c66", "{}");
    dir.WriteFile("vka-profiles/" + id + "/chonk", "x");
  };
  // What is still there of the profile.
  auto kept = [&](const std::string& id) {
    std::vector<std::string> out;
    const auto entries = fileEntries();
    for (const auto& [key, value] : entries) {
      // The prefix covers both forms of the start entry, "_current-profile" and "_current/<user>".
      // The value decides whether it names this profile.
      const bool named_to_start = key.starts_with("_current") && value == "profile-" + id;
      // The prefix "profile-aaaa" matches the preferences entry as well as
      // "profile-aaaa||_routeInfo", so both are counted.
      if (key == ipn::ServeConfigKey(id) || key.starts_with("profile-" + id) || named_to_start) out.push_back(key);
    }
    json::Map<ipn::ProfileID, ipn::LoginProfile> known;
    // Unmarshal returns an error that is false on success, so the negation means that the list
    // could be decoded.
    if (entries.contains("_profiles") && !json::Unmarshal(entries.at("_profiles"), known) && known.contains(id)) {
      out.push_back("_profiles");
    }
    for (const char* d : {"profile-data/", "vka-profiles/"}) {
      if (std::filesystem::exists(dir.Path(d + id))) out.push_back(d + id);
    }
    return out;
  };
  for (const char* id : {"aaaa", "bbbb", "cccc"}) keep(id);
  ASSERT_EQ(kept("aaaa").size(), 7u);  // the two above, preferences, start entry, the known profile, two folders

  EXPECT_FALSE(b->DeleteProfile("bbbb"));
  EXPECT_EQ(kept("bbbb"), std::vector<std::string>{});
  EXPECT_EQ(kept("aaaa").size(), 7u);
  // One fewer than for "aaaa", because the start entry names the current profile.
  EXPECT_EQ(kept("cccc").size(), 6u);

  node.engine->Log().Allow("SetSelfNode");
  node.conn->Log().Allow("setNetworkMapInternal");
  // Logging out deletes the current profile, "aaaa", and has to clean up as thoroughly as an
  // explicit delete. "cccc" is untouched by it.
  EXPECT_FALSE(b->Logout(platform::Background(), ipnauth::Unrestricted()));
  EXPECT_EQ(kept("aaaa"), std::vector<std::string>{});
  EXPECT_EQ(kept("cccc").size(), 6u);

  // After the logout the current profile is an in-memory one, so this shows that the reset reaches
  // saved profiles that are not current.
  EXPECT_FALSE(b->ResetAuth());
  EXPECT_EQ(kept("cccc"), std::vector<std::string>{});
}

TEST_F(ProfileSwitchTest, ResetAuthForgetsTheMachineKeyAndTheProfiles) {
  ASSERT_FALSE(node.store->WriteState(std::string(ipn::kMachineKeyStateKey), key::NewMachine().MarshalText()));
  StoreDialPlan();
  const size_t starts = Starts();
  EXPECT_FALSE(b->ResetAuth());
  EXPECT_TRUE(log.Has("machine key cleared"));
  const auto entries = fileEntries();
  // Accepts a removed entry as well as an empty one; either way no key is left.
  EXPECT_TRUE(!entries.contains("_machinekey") || entries.at("_machinekey").empty());
  for (const char* key : {"profile-aaaa", "profile-bbbb", "profile-cccc"}) EXPECT_FALSE(entries.contains(key)) << key;
  EXPECT_TRUE(b->ListProfiles().empty());
  EXPECT_TRUE(log.Has("resetDialPlan: did reset"));
  // The reset restarts the backend once for the new profile, not once for each of the three
  // deleted.
  EXPECT_EQ(Starts(), starts + 1);
}

// Two local users share the state file: 1000 (alice, current) with two
// profiles and 1001 (bob) with one. Forgetting the login forgets only the
// current user's.
TEST_F(ProfilesOnStateFileTest, ResetAuthKeepsOtherLocalUsersProfiles) {
  const platform::Time t0 = platform::Time::Date(2025, 1, 1);
  // The last argument is the local user that owns the profile, and it decides who may list, use or
  // delete it.
  writeProfiles(*node.store, {savedProfile("aaaa", "alice@example.com", 7, t0, "1000"),
                              savedProfile("bbbb", "alice@work.example", 17, t0.Add(platform::Hour), "1000"),
                              savedProfile("cccc", "bob@example.com", 8, t0, "1001")});
  ASSERT_FALSE(node.store->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view("profile-aaaa")));
  ASSERT_FALSE(node.store->WriteState(std::string(ipn::kMachineKeyStateKey), key::NewMachine().MarshalText()));
  Make(LoginLocalBackendOSNeutral);
  b->SetVarRoot(dir.path());
  node.engine->Log().Allow("SetSelfNode");
  node.conn->Log().Allow("setNetworkMapInternal");
  ASSERT_FALSE(b->Start({}));
  ASSERT_EQ(b->CurrentProfile().ID(), "aaaa");
  // The start profile makes "1000" the current user, so two of the three profiles are listed.
  EXPECT_EQ(b->ListProfiles().size(), 2u);
  // Denied and not "profile not found": the profile is known but belongs to the other local user.
  EXPECT_EQ(b->SwitchProfile("cccc").Message(), "profile access denied");

  EXPECT_FALSE(b->ResetAuth());
  const auto entries = fileEntries();
  EXPECT_FALSE(entries.contains("profile-aaaa"));
  EXPECT_FALSE(entries.contains("profile-bbbb"));
  EXPECT_TRUE(entries.contains("profile-cccc"));
  EXPECT_TRUE(!entries.contains("_machinekey") || entries.at("_machinekey").empty());
  json::Map<ipn::ProfileID, ipn::LoginProfile> known;
  // The list is shared by all local users, so it must be rewritten without the two deleted
  // profiles and still hold the third.
  ASSERT_FALSE(json::Unmarshal(entries.at("_profiles"), known));
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known.at("cccc").LocalUserID, "1001");
  // The current user goes on with a new in-memory profile of its own.
  EXPECT_TRUE(b->ListProfiles().empty());
  EXPECT_EQ(b->CurrentProfile().ID(), "");
  // The owner survives the reset. Without it the new profile would no longer belong to the user
  // who asked for the reset.
  EXPECT_EQ(b->CurrentProfile().LocalUserID(), "1000");

  // Bob's profile still starts when it is the one to start with.
  b->Shutdown();
  // Written after the shutdown, so the old backend cannot replace the start entry before the new
  // manager reads it.
  ASSERT_FALSE(node.store->WriteState(std::string(ipn::kCurrentProfileStateKey), std::string_view("profile-cccc")));
  auto pm = newManager(node.store);
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->CurrentProfile().ID(), "cccc");
  // The current user is taken from the owner of the start profile, so starting with "cccc" changes
  // it from "1000" to "1001".
  EXPECT_EQ(pm->CurrentUserID(), "1001");
  EXPECT_EQ(pm->CurrentPrefs().get()->Persist->UserProfile.LoginName, "bob@example.com");
}

TEST_F(ProfileSwitchTest, ANewProfileIsRefusedWhileTheStateStoreIsUnhealthy) {
  peer->Health().SetUnhealthy(ipn::StateStoreHealth(), {{std::string(health::ArgError), "disk gone"}});
  // The refusal comes before any switch, so the saved profile stays current. A login begun now
  // could not be stored.
  EXPECT_EQ(b->NewProfile().Message(), "cannot log in when state store is unhealthy");
  EXPECT_EQ(Current(), "aaaa");
  peer->Health().SetHealthy(ipn::StateStoreHealth());
  EXPECT_FALSE(b->NewProfile());
  // The same call succeeds once the store is healthy again. The new profile has no ID until a
  // login is stored for it.
  EXPECT_EQ(Current(), "");
}

}  // namespace
}  // namespace vd::ipnlocal
