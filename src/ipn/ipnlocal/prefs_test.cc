#include <atomic>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "ipn/ipnlocal/prefs_check.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace vd::ipnlocal {
namespace {

using syspolicy::policyclient::Answer;
using syspolicy::policyclient::Key;

// A policy client whose only setting is "ReconnectAfter".
class ReconnectAfterPolicy final : public syspolicy::policyclient::Client {
 public:
  explicit ReconnectAfterPolicy(platform::Duration d) : d_(d) {}
  // Hands back the caller's default, as the other typed getters do for settings this client lacks,
  // so the backend's own defaults apply.
  Answer<bool> GetBoolean(const Key&, bool def) const override { return {def, {}}; }
  Answer<platform::Duration> GetDuration(const Key& key, platform::Duration def) const override {
    return {key == "ReconnectAfter" ? d_ : def, {}};
  }
  Answer<std::shared_ptr<const syspolicy::setting::Snapshot>> GetPolicySnapshot(std::string_view) const override {
    return {nullptr, {}};
  }
  Answer<syspolicy::setting::PreferenceOption> GetPreferenceOption(
      const Key&, syspolicy::setting::PreferenceOption def) const override {
    return {def, {}};
  }
  Answer<std::string> GetString(const Key&, std::string def) const override { return {std::move(def), {}}; }
  Answer<std::vector<std::string>> GetStringArray(const Key&, std::vector<std::string> def) const override {
    return {std::move(def), {}};
  }
  Answer<uint64_t> GetUint64(const Key&, uint64_t def) const override { return {def, {}}; }
  Answer<syspolicy::setting::Visibility> GetVisibility(const Key&) const override {
    return {syspolicy::setting::Visibility(syspolicy::setting::Visibility::kVisible), {}};
  }
  Answer<bool> HasAnyOf(const std::vector<Key>&) const override { return {false, {}}; }
  // Never calls back, as the no-policy client.
  Answer<std::function<void()>> RegisterChangeCallback(
      std::string_view uid, std::function<void(const syspolicy::policyclient::PolicyChange&)> cb) const override {
    return none_.RegisterChangeCallback(uid, std::move(cb));
  }
  void SetDebugLoggingEnabled(bool) const override {}

 private:
  const platform::Duration d_;
  const syspolicy::policyclient::NoPolicyClient none_;
};

// Both members are needed: the Set flag says that the edit covers WantRunning, the value says
// which way. With on = false the edit still names the field, which is how a test asks for
// switching off and not for nothing.
ipn::MaskedPrefs wantRunning(bool on) {
  ipn::MaskedPrefs mp;
  mp.WantRunningSet = true;
  mp.Prefs.WantRunning = on;
  return mp;
}

// Adds no set-up of its own, so each test prepares the store and calls Make and Start itself;
// ReconnectTest does this in SetUp.
class PrefsTest : public BackendTest {};

// A store over another whose writes fail while it is full, as on a full
// disk; reads go on.
class FullableStore final : public ipn::StateStore {
 public:
  explicit FullableStore(std::shared_ptr<ipn::StateStore> inner) : inner_(std::move(inner)) {}
  platform::Result<std::string> ReadState(const ipn::StateKey& id) override { return inner_->ReadState(id); }
  platform::Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override {
    // The check comes before the inner store is touched, so a refused write leaves the old value
    // readable. A removal, which arrives as nullopt, is refused too. The store test compares this
    // text in full, so the two must change together.
    if (full.load()) return platform::NewError("write veldrosind.state.tmp1: no space left on device");
    return inner_->WriteState(id, bs);
  }
  // The test flips this while the backend holds the store; as an atomic it causes no data race
  // even if a write runs on another thread.
  std::atomic<bool> full{false};

 private:
  const std::shared_ptr<ipn::StateStore> inner_;
};

// All cases run in order on one backend, so what a case leaves behind reaches the next one unless
// its teardown undoes it. The accepted edit stays in force, and the last case switches the profile
// without a teardown; a case added after it would start from that other profile.
TEST_F(PrefsTest, RefusedEditsNameEveryProblemAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ipn::MaskedPrefs&)> edit;
    std::string want;  // empty: accepted
    std::function<void()> setup = nullptr;
    std::function<void()> teardown = nullptr;
  };
  const auto prefix = [](const char* s) { return platform::net::MustParsePrefix(s); };
  // The wanted text is compared with the whole message, so an edit with several problems lists
  // them in order, joined by newlines. The first two cases send the same edit: once the knob is
  // set, the administrator's message replaces the platform's.
  const Case cases[] = {
      {"SSH on this platform", [](auto& mp) { mp.RunSSHSet = true, mp.Prefs.RunSSH = true; },
       "The Veldrosin SSH server is not supported on windows"},
      {"SSH switched off by the administrator", [](auto& mp) { mp.RunSSHSet = true, mp.Prefs.RunSSH = true; },
       "Veldrosin SSH server administratively disabled", [] { envknob::Setenv("VD_DISABLE_SSH_SERVER", "true"); },
       [] { envknob::Setenv("VD_DISABLE_SSH_SERVER", ""); }},
      {"using and advertising an exit node",
       [&](auto& mp) {
         mp.ExitNodeIDSet = true, mp.Prefs.ExitNodeID = veldcfg::StableNodeID("nExit");
         mp.AdvertiseRoutesSet = true, mp.Prefs.AdvertiseRoutes = {prefix("0.0.0.0/0"), prefix("::/0")};
       },
       "Cannot advertise an exit node and use an exit node at the same time."},
      {"an exit node by address with the IPv4 default route only",
       [&](auto& mp) {
         // Differs from the case before in two points: the exit node is given by address, and ::/0
         // is missing from the routes. This one has to be accepted.
         mp.ExitNodeIPSet = true, mp.Prefs.ExitNodeIP = platform::net::MustParseAddr("100.64.0.9");
         mp.AdvertiseRoutesSet = true, mp.Prefs.AdvertiseRoutes = {prefix("0.0.0.0/0")};
       },
       ""},
      {"automatic updates", [](auto& mp) { mp.AutoUpdateSet.ApplySet = true, mp.Prefs.AutoUpdate.Apply.Set(true); },
       "Auto-updates are not supported on this platform."},
      {"the test host name", [](auto& mp) { mp.HostnameSet = true, mp.Prefs.Hostname = std::string(kTestHostname); },
       "bad hostname [test]"},
      {"shields up under Devivi and routes with host bits",
       [&](auto& mp) {
         mp.ShieldsUpSet = true, mp.Prefs.ShieldsUp = true;
         mp.AdvertiseRoutesSet = true, mp.Prefs.AdvertiseRoutes = {prefix("10.0.0.1/24"), prefix("fd00::1/64")};
       },
       "Cannot enable shields-up when Devivi is enabled.\n"
       "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24\n"
       "route fd00::1/64 has non-address bits set; expected fd00::/64",
       [this] {
         // Shields-up is refused only in the presence of an AllowDevivi entry, so one is put in
         // first; the teardown replaces the whole serve configuration.
         ipn::ServeConfig sc;
         sc.AllowDevivi[ipn::HostPort("node.example:443")] = true;
         peer->SetServeConfig(sc);
       },
       [this] { peer->SetServeConfig(ipn::ServeConfig{}); }},
      {"an internal member", [](auto& mp) { mp.InternalExitNodePriorSet = true; }, "can't set Internal fields"},
      {"the name of another saved profile", [](auto& mp) { mp.ProfileNameSet = true, mp.Prefs.ProfileName = "work"; },
       "profile name \"work\" already in use",
       [this] {
         // SetPrefs saves a logged-in profile called "work", then the switch moves to a blank one.
         // Without the switch the edit would only give the current profile the name it already
         // has.
         peer->WithProfiles([](profileManager& pm) {
           ipn::Prefs p = LoggedInPrefs(false);
           p.ProfileName = "work";
           EXPECT_FALSE(pm.SetPrefs(json::NewView(std::move(p)), {}));
           auto [_, changed, err] = pm.SwitchToProfile(json::NewView(ipn::LoginProfile{}));
           EXPECT_TRUE(changed && !err);
           return 0;
         });
       }},
  };
  Make();
  ASSERT_FALSE(b->Start({}));
  for (const Case& c : cases) {
    if (c.setup) c.setup();
    // Taken after the setup, because a setup may itself change the preferences, as the profile
    // switch does.
    const ipn::PrefsView before = b->Prefs();
    log.Clear();
    ipn::MaskedPrefs mp;
    c.edit(mp);
    auto r = b->EditPrefsAs(mp, ipnauth::Unrestricted());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      EXPECT_TRUE(b->Prefs().Equal(before)) << c.name;
      // An accepted edit is logged with this prefix, as a later test expects, so its absence shows
      // that the refusal came before that point.
      EXPECT_FALSE(log.Has("EditPrefs: ")) << c.name;
    }
    if (c.teardown) c.teardown();
  }
}

TEST_F(PrefsTest, AnEditThatChangesNothingReturnsTheCurrentPrefsQuietly) {
  Make();
  ASSERT_FALSE(b->Start({}));
  // Start may already have configured the engine, so the count is taken here and only the
  // difference matters.
  const size_t reconfigs = node.engine->Log().Calls().size();
  log.Clear();
  // No profile was seeded, so WantRunning is still false: the edit names a field but gives it the
  // value it has.
  auto r = b->EditPrefsAs(wantRunning(false), ipnauth::Unrestricted());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Equal(b->Prefs()));
  // Health changes are logged as the bus delivers them, whenever that is.
  for (const std::string& line : log.Lines()) EXPECT_TRUE(line.starts_with("health(")) << line;
  EXPECT_EQ(node.engine->Log().Calls().size(), reconfigs);
}

TEST_F(PrefsTest, AcceptedEditsComeBackWithoutPrivateKeys) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  ASSERT_FALSE(b->Start({}));
  ipn::MaskedPrefs mp;
  mp.HostnameSet = true;
  mp.Prefs.Hostname = "laptop";
  auto r = b->EditPrefsAs(mp, ipnauth::Unrestricted());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Hostname(), "laptop");
  EXPECT_TRUE(r->get()->Persist->PrivateNodeKey.IsZero());
  // The key may be blanked only in what is handed out. If it were zero here too, the checks on the
  // returned views would pass although the node had lost its key.
  EXPECT_FALSE(b->unsanitizedPersist()->PrivateNodeKey.IsZero());
  EXPECT_TRUE(b->Prefs().get()->Persist->PrivateNodeKey.IsZero());
  EXPECT_TRUE(log.Has("EditPrefs: "));
  // The new host name reaches the control client with the record.
  ASSERT_FALSE(clients->Last()->Hostinfos().empty());
  EXPECT_EQ(clients->Last()->Hostinfos().back().Hostname, "laptop");
}

TEST_F(PrefsTest, SwitchingOnRunsTheStateMachineAndLogsIn) {
  // Logged in but not meant to run, so the backend settles in Stopped and the edit is what brings
  // about the next login.
  SeedProfile(node.store, LoggedInPrefs(false));
  Make();
  ASSERT_FALSE(b->Start({}));
  ASSERT_EQ(ipn::String(peer->State()), "Stopped");
  const size_t logins = clients->Last()->Logins().size();
  ASSERT_TRUE(b->EditPrefsAs(wantRunning(true), ipnauth::Unrestricted()).ok());
  EXPECT_TRUE(log.Has("transitioning to running; doing Login..."));
  EXPECT_EQ(clients->Last()->Logins().size(), logins + 1);
  EXPECT_TRUE(log.Has("Switching ipn state Stopped -> Starting (WantRunning=true, nm=false)"));
  EXPECT_EQ(ipn::String(peer->State()), "Starting");
}

// An edit the store cannot take is answered with the store's error and puts
// nothing in force: the preferences stay as stored, neither the control
// client nor the data plane hears of it, and a later edit that is stored
// starts from the stored preferences.
TEST_F(PrefsTest, AnEditTheStoreRefusesIsAnsweredWithItsErrorAndChangesNothing) {
  // The wrapper replaces the store before Make, so the backend writes through it. It starts out
  // not full, which lets the seeding and the start go through; the typed pointer is kept to flip
  // the flag later.
  auto full = std::make_shared<FullableStore>(node.store);
  node.store = full;
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  ASSERT_FALSE(b->Start({}));
  struct Case {
    const char* name;
    std::function<void(ipn::MaskedPrefs&)> edit;
  };
  // Each edit has to differ from the seeded preferences, or there would be nothing to save. Seeded
  // with WantRunning true, the last case therefore switches off.
  const Case cases[] = {
      {"host name", [](auto& mp) { mp.HostnameSet = true, mp.Prefs.Hostname = "laptop"; }},
      {"exit node by address",
       [](auto& mp) { mp.ExitNodeIPSet = true, mp.Prefs.ExitNodeIP = platform::net::MustParseAddr("100.64.0.9"); }},
      {"switching off", [](auto& mp) { mp.WantRunningSet = true, mp.Prefs.WantRunning = false; }},
  };
  const ipn::PrefsView stored = b->Prefs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since the accepted edits of the previous round may have added
    // calls.
    const size_t hostinfos = clients->Last()->Hostinfos().size();
    const size_t engine_calls = node.engine->Log().Calls().size();
    const ipn::State state = peer->State();
    log.Clear();
    full->full = true;
    ipn::MaskedPrefs mp;
    c.edit(mp);
    auto r = b->EditPrefsAs(mp, ipnauth::Unrestricted());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "write veldrosind.state.tmp1: no space left on device");
    EXPECT_TRUE(log.Has("failed to save new controlclient state: write veldrosind.state.tmp1: no space left on device"));
    EXPECT_TRUE(b->Prefs().Equal(stored)) << b->Prefs().get()->Pretty();
    EXPECT_EQ(clients->Last()->Hostinfos().size(), hostinfos);
    EXPECT_EQ(node.engine->Log().Calls().size(), engine_calls);
    EXPECT_EQ(peer->State(), state);

    full->full = false;
    auto again = b->EditPrefsAs(mp, ipnauth::Unrestricted());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // An edit that quietly did nothing would have answered with the stored preferences.
    EXPECT_FALSE(again->Equal(stored));
    // Back to the stored preferences for the next case.
    ipn::MaskedPrefs back;
    // The mask has to cover what the cases can change; a case that edits another field needs its
    // flag here, or the comparison below fails. The view in stored has its private key blanked, so
    // nothing outside the mask should be taken from it.
    back.HostnameSet = back.ExitNodeIPSet = back.ExitNodeIDSet = back.WantRunningSet = true;
    back.Prefs = stored.AsStruct();
    ASSERT_TRUE(b->EditPrefsAs(back, ipnauth::Unrestricted()).ok());
    ASSERT_TRUE(b->Prefs().Equal(stored)) << b->Prefs().get()->Pretty();
  }
}

class ReconnectTest : public BackendTest {
 protected:
  void SetUp() override {
    // The policy goes in before Make, and the profile is seeded as running so that switching off
    // is a real change.
    node.sys->Set(std::shared_ptr<const syspolicy::policyclient::Client>(
        std::make_shared<ReconnectAfterPolicy>(30 * platform::Minute)));
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    ASSERT_FALSE(b->Start({}));
  }
};

TEST_F(ReconnectTest, SwitchingOffReconnectsOnceAfterThePolicysTime) {
  ASSERT_TRUE(b->EditPrefsAs(wantRunning(false), ipnauth::Unrestricted()).ok());
  EXPECT_TRUE(log.Has("reconnect for \"alice@example.com\" has been scheduled and will be performed in 30m0s"));
  // At 29 minutes nothing may have happened; the one minute more reaches the policy's 30 and fires
  // the timer.
  clock->Advance(29 * platform::Minute);
  EXPECT_FALSE(b->Prefs().get()->WantRunning);
  clock->Advance(platform::Minute);
  EXPECT_TRUE(b->Prefs().get()->WantRunning);
  EXPECT_EQ(log.Count("automatically reconnected as \"alice@example.com\" after 30m0s"), 1);
  EXPECT_FALSE(peer->HasReconnectTimer());
  // Two hours would hold four more periods of 30 minutes, so an unchanged count shows that the
  // timer does not repeat.
  clock->Advance(2 * platform::Hour);
  EXPECT_EQ(log.Count("automatically reconnected as"), 1);
}

TEST_F(ReconnectTest, SwitchingOnAgainFirstCancelsTheReconnection) {
  ASSERT_TRUE(b->EditPrefsAs(wantRunning(false), ipnauth::Unrestricted()).ok());
  ASSERT_TRUE(peer->HasReconnectTimer());
  ASSERT_TRUE(b->EditPrefsAs(wantRunning(true), ipnauth::Unrestricted()).ok());
  EXPECT_FALSE(peer->HasReconnectTimer());
  ASSERT_TRUE(b->EditPrefsAs(wantRunning(false), ipnauth::Unrestricted()).ok());
  // A profile switch in between makes the timer's firing do nothing.
  peer->WithProfiles([](profileManager& pm) {
    // The switch goes straight to the profile manager and not through the backend's SwitchProfile,
    // so the backend is not restarted in between.
    auto [_, changed, err] = pm.SwitchToProfile(json::NewView(ipn::LoginProfile{}));
    return changed && !err;
  });
  // Twice the policy's 30 minutes, so a reconnection still pending would have happened by now.
  clock->Advance(platform::Hour);
  EXPECT_FALSE(log.Has("automatically reconnected as"));
}

}  // namespace
}  // namespace vd::ipnlocal
