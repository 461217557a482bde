// The intake's pure steps: what a status does to the login flags, the
// preferences and the watchers, as tables of inputs and outcomes.

#include "ipn/ipnlocal/intake_step.h"

#include <gtest/gtest.h>

#include "control/controlclient/map_poll.h"
#include "ipn/ipnlocal/logauth.h"
#include "platform/fmt/fmt.h"
#include "platform/io/io.h"
#include "util/vizerror/vizerror.h"

namespace vd::ipnlocal {
namespace {

using platform::Hour;

// A fixed instant handed to the step as now, so rows that place an expiry an hour before or after
// it give the same result on each run.
const platform::Time kNow = platform::Time::FromUnixNano(1'700'000'000'000'000'000);

// A map whose self node's key expires at expiry (zero: never).
std::shared_ptr<netmap::NetworkMap> MapExpiring(platform::Time expiry) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.KeyExpiry = expiry;
  nm->SelfNode = platform::json::NewView(std::move(self));
  return nm;
}

// The input of a status and map at kNow; a row sets the rest.
intakeInput Input(const controlclient::Status& st, const netmap::NetworkMap* nm = nullptr) {
  // Preferences, profile and default URL stay unset, so a test that sets none of them exercises
  // the step's null handling. The input keeps bare pointers: st and nm must outlive it.
  intakeInput in;
  in.st = &st;
  in.nm = nm;
  in.effective = nm;
  in.now = kNow;
  return in;
}

veldcfg::NodeView Peer(int64_t id) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  return platform::json::NewView(std::move(n));
}

// Two calls with the same login give equal values in separate objects, which lets a row check that
// login state is compared by content.
persist::PersistView PersistOf(const std::string& login) {
  persist::Persist p;
  p.UserProfile.LoginName = login;
  return platform::json::NewView(std::move(p));
}

// The wrapped rows show that the step looks through the error chain: "poll: quota" yields the
// message "quota" without its prefix. In "removed again" the flag is already set, so the same
// error reports nothing new. The last row copies only the text of ErrNodeRemoved and must not
// remove the node.
TEST(IntakeErrorStep, OnlyTheControlClientsOwnRemovalErrorRemovesTheNodeAndOnlyOnce) {
  struct Case {
    const char* name;
    platform::Error err;
    bool node_removed;  // before
    bool eof;
    std::optional<std::string> message;
    bool removes;
  } cases[] = {
      {"eof", platform::io::ErrEOF, false, true, std::nullopt, false},
      {"wrapped eof", platform::Errorf("reading: %w", platform::io::ErrEOF), false, true, std::nullopt, false},
      {"plain", platform::NewError("dial failed"), false, false, std::nullopt, false},
      {"user-visible", vizerror::New("key expired"), false, false, "key expired", false},
      {"wrapped user-visible", platform::Errorf("poll: %w", vizerror::New("quota")), false, false, "quota", false},
      {"removed", platform::Errorf("PollNetMap: %w", controlclient::ErrNodeRemoved), false, false, std::nullopt, true},
      {"removed again", controlclient::ErrNodeRemoved, true, false, std::nullopt, false},
      {"same text, other error", platform::NewError(controlclient::ErrNodeRemoved.Message()), false, false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const intakeErrorOutcome out = intakeErrorStep(c.err, c.node_removed);
    EXPECT_EQ(out.eof, c.eof);
    EXPECT_EQ(out.errMessage, c.message);
    EXPECT_EQ(out.nodeRemoved, c.removes);
  }
}

// The key's expiry, engine blocking and login completion, each read from
// the flags as they were before the status.
TEST(IntakeStep, KeyExpiryAndLoginCompletionUnblockTheEngineOncePerCause) {
  // Which map the status brings: none, or one whose self key never expires, expired an hour before
  // kNow, or expires an hour after it. kNoMap differs from kNever because any map, even one
  // without an expiry, rewrites keyExpired and nodeRemoved.
  enum class Self { kNoMap, kNever, kPast, kFuture };
  struct Case {
    const char* name;
    Self self;
    intakeFlags before;
    bool url_pending;
    bool logged_in;
    intakeFlags after;
    // Counts causes, not changes of the flag: with blocked and keyExpired set, a future expiry
    // adds one and a finished login another, giving 2 although blocked is cleared just once.
    int unblocks;
    bool login_finished;
    bool clear_url;
  } cases[] = {
      {"nothing", Self::kNoMap, {}, false, false, {}, 0, false, false},
      {"map keeps the removal flag only without a map", Self::kNoMap, {.nodeRemoved = true}, false, false,
       {.nodeRemoved = true}, 0, false, false},
      {"any map clears removal", Self::kNever, {.nodeRemoved = true}, false, false, {}, 0, false, false},
      {"expired key", Self::kPast, {}, false, false, {.keyExpired = true}, 0, false, false},
      {"expired while blocked stays blocked", Self::kPast, {.blocked = true, .keyExpired = true}, false, false,
       {.blocked = true, .keyExpired = true}, 0, false, false},
      {"extended while blocked", Self::kFuture, {.blocked = true, .keyExpired = true}, false, false, {}, 1, false,
       false},
      {"extended, not blocked", Self::kFuture, {.keyExpired = true}, false, false, {}, 0, false, false},
      {"login with a URL shown", Self::kNoMap, {}, true, true, {}, 0, true, true},
      {"login while blocked", Self::kNoMap, {.blocked = true}, false, true, {}, 1, true, false},
      {"login and extension both unblock", Self::kFuture, {.blocked = true, .keyExpired = true}, true, true, {}, 2,
       true, true},
      {"logged in, nothing pending", Self::kNever, {}, false, true, {}, 0, false, false},
      {"URL shown, not logged in", Self::kNoMap, {}, true, false, {}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<netmap::NetworkMap> nm;
    if (c.self == Self::kNever) nm = MapExpiring({});
    if (c.self == Self::kPast) nm = MapExpiring(kNow.Add(-Hour));
    if (c.self == Self::kFuture) nm = MapExpiring(kNow.Add(Hour));
    controlclient::Status st;
    st.LoggedIn = c.logged_in;
    const ipn::Prefs prefs = ipn::NewPrefs();
    intakeInput in = Input(st, nm.get());
    in.flags = c.before;
    in.authURLPending = c.url_pending;
    in.prefs = &prefs;
    const intakeOutcome out = intakeStep(in, true);
    EXPECT_EQ(out.flags, c.after);
    EXPECT_EQ(out.unblocks, c.unblocks);
    EXPECT_EQ(out.loginFinished, c.login_finished);
    EXPECT_EQ(out.clearAuthURL, c.clear_url);
    // Holds in each row because noLogsNoSupport stays false, so no map is refused whatever happens
    // to the flags.
    EXPECT_TRUE(out.runStateMachine);
    EXPECT_TRUE(out.reconfigure);
  }
}

// Each row edits the stored preferences and the status, then checks the resulting preferences
// apart from the decision to save them. The starting state needs no save, as the first row proves,
// so a true save comes from the row's own edit.
TEST(IntakeStep, PreferencesChangeOnlyWhereTheStatusSaysSoAndAreSavedWithTheMapsNames) {
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> stored;
    std::function<void(controlclient::Status&, bool& url_pending)> status;
    // With a map: whether the profile already has names, and the map's
    // display name among them.
    bool with_map;
    // Without it the profile's names are all empty, which the step takes as not yet named. With it
    // the domain is set, so only a differing display name can ask for a save.
    bool named;
    bool same_display_name;
    std::function<bool(const ipn::Prefs&)> check;
    bool save;
  } cases[] = {
      {"nothing to change", nullptr, nullptr, false, false, false,
       [](const ipn::Prefs& p) { return p.ControlURL == "stored"; }, false},
      {"an empty control URL gets the default", [](ipn::Prefs& p) { p.ControlURL.clear(); }, nullptr, false, false,
       false,
       [](const ipn::Prefs& p) { return p.ControlURL == "https://default"; }, true},
      {"a new login state replaces the stored one", nullptr,
       [](controlclient::Status& st, bool&) { st.Persist = PersistOf("bob"); }, false, false, false,
       [](const ipn::Prefs& p) { return p.Persist && p.Persist->UserProfile.LoginName == "bob"; }, true},
      {"the same login state changes nothing",
       [](ipn::Prefs& p) { p.Persist = std::make_shared<persist::Persist>(PersistOf("bob").get()->Clone()); },
       [](controlclient::Status& st, bool&) { st.Persist = PersistOf("bob"); }, false, false, false,
       [](const ipn::Prefs& p) { return p.Persist->UserProfile.LoginName == "bob"; }, false},
      {"a finished login wants to run", [](ipn::Prefs& p) { p.WantRunning = false; },
       [](controlclient::Status& st, bool& url) {
         // Both are needed: WantRunning is turned on only by a logged-in status that arrives while
         // a URL is pending. The next row sets LoggedIn alone and expects no save.
         st.LoggedIn = true;
         url = true;
       },
       false, false, false, [](const ipn::Prefs& p) { return p.WantRunning; }, true},
      {"logged in without a shown URL leaves WantRunning", [](ipn::Prefs& p) { p.WantRunning = false; },
       [](controlclient::Status& st, bool&) { st.LoggedIn = true; }, false, false, false,
       [](const ipn::Prefs& p) { return !p.WantRunning; }, false},
      {"logged in clears LoggedOut", [](ipn::Prefs& p) { p.LoggedOut = true; },
       [](controlclient::Status& st, bool&) { st.LoggedIn = true; }, false, false, false,
       [](const ipn::Prefs& p) { return !p.LoggedOut; }, true},
      {"a profile without names takes the map's", nullptr, nullptr, true, false, false, nullptr, true},
      {"a profile with the map's names keeps them", nullptr, nullptr, true, true, true, nullptr, false},
      {"a new display name is saved", nullptr, nullptr, true, true, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipn::Prefs stored = ipn::NewPrefs();
    // Must not be empty: the step fills an empty ControlURL with the default and counts that as a
    // change, which would make each row save.
    stored.ControlURL = "stored";
    if (c.stored) c.stored(stored);
    controlclient::Status st;
    bool url_pending = false;
    if (c.status) c.status(st, url_pending);
    std::shared_ptr<netmap::NetworkMap> nm;
    if (c.with_map) {
      nm = MapExpiring({});
      nm->Domain = "example.com";
    }
    ipn::LoginProfile profile;
    if (nm && c.named) {
      // The old display name differs from the map's, and that alone asks for the save, unless the
      // row has it replaced by the map's own name below.
      profile.NetworkProfile = {.VeldDNSName = "", .DomainName = "example.com", .DisplayName = "Old name"};
    }
    if (nm && c.same_display_name) profile.NetworkProfile.DisplayName = nm->VeldnetDisplayName();
    intakeInput in = Input(st, nm.get());
    in.authURLPending = url_pending;
    in.prefs = &stored;
    in.defaultControlURL = "https://default";
    in.profile = &profile;
    const intakeOutcome out = intakeStep(in, true);
    if (c.check) {
      EXPECT_TRUE(c.check(out.prefs));
    }
    EXPECT_EQ(out.savePrefs, c.save);
    EXPECT_EQ(out.networkProfile, networkProfileOf(nm.get()));
    if (nm) {
      EXPECT_EQ(out.networkProfile.DomainName, "example.com");
    }
  }
}

// The input's prefs stay null, so the step begins with NewPrefs. With no map, login or profile
// here, the empty ControlURL is the one change that can ask for a save.
TEST(IntakeStep, WithoutStoredPreferencesTheStepStartsFromNewOnes) {
  controlclient::Status st;
  intakeInput in = Input(st);
  in.defaultControlURL = "https://default";
  const intakeOutcome out = intakeStep(in, true);
  EXPECT_EQ(out.prefs.ControlURL, "https://default");
  EXPECT_TRUE(out.savePrefs);
  EXPECT_EQ(out.networkProfile, ipn::NetworkProfile{});
}

// A network that requires flow logs refuses a node without them; the state
// machine then does not run, and the node reconfigures only for a login
// that finished with the same status.
TEST(IntakeStep, AMapRequiringLogsOnANodeWithoutThemStopsBeforeTheStateMachine) {
  // The first two rows differ only in the login: both are refused, but the second still
  // reconfigures because loginFinished is enough for that. The others drop the capability, the
  // no-logs setting or the map in turn, and lacking any one of these lets the state machine run.
  struct Case {
    bool no_logs;
    bool audit_cap;
    bool with_map;
    bool login_finished;
    bool refused;
    bool reconfigure;
  } cases[] = {
      {true, true, true, false, true, false},   {true, true, true, true, true, true},
      {true, false, true, false, false, true},  {false, true, true, false, false, true},
      {true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Sprintf("no_logs=%v cap=%v map=%v login=%v", c.no_logs, c.audit_cap, c.with_map,
                                   c.login_finished));
    std::shared_ptr<netmap::NetworkMap> nm;
    if (c.with_map) nm = MapExpiring({});
    if (nm && c.audit_cap) nm->AllCaps.Add(std::string(kNodeAttrDataPlaneAuditLogs));
    controlclient::Status st;
    // LoggedIn alone does not finish a login; the step also needs a blocked engine or a pending
    // URL, so the row's flag drives authURLPending as well.
    st.LoggedIn = c.login_finished;
    intakeInput in = Input(st, nm.get());
    in.authURLPending = c.login_finished;
    in.noLogsNoSupport = c.no_logs;
    const intakeOutcome out = intakeStep(in, true);
    EXPECT_EQ(out.refuseForNoLogs, c.refused);
    EXPECT_EQ(out.runStateMachine, !c.refused);
    EXPECT_EQ(out.reconfigure, c.reconfigure);
  }
}

// The first row meets every condition: no client, a cached map and home region 5. Each later row
// breaks just one of them, the last with region 0, which counts as having no home relay.
TEST(IntakeStep, OnlyACachedMapAtStartWithAHomeRegionKeepsItsRelayWithoutAProbe) {
  struct Case {
    bool has_client;
    bool cached;
    int home;
    bool keep;
  } cases[] = {
      {false, true, 5, true},
      {true, true, 5, false},
      {false, false, 5, false},
      {false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Sprintf("client=%v cached=%v home=%d", c.has_client, c.cached, c.home));
    auto nm = MapExpiring({});
    nm->Cached = c.cached;
    veldcfg::Node self = nm->SelfNode.get()->Clone();
    self.HomeDERP = c.home;
    nm->SelfNode = platform::json::NewView(std::move(self));
    // Added in each row to show that the TCP 443 restriction follows the capability alone,
    // whatever the client, cache and region are.
    nm->AllCaps.Add("only-tcp-443");
    controlclient::Status st;
    const intakeOutcome out = intakeStep(Input(st, nm.get()), c.has_client);
    EXPECT_EQ(out.keepCachedHomeRelay, c.keep);
    EXPECT_TRUE(out.onlyTCP443);
  }
}

TEST(NewMapNotify, WatchersOfPeerChangesGetEveryPeerInOrderAndWhoLeftOthersOnlyTheSelfNode) {
  auto nm = MapExpiring({});
  nm->Peers = {Peer(3), Peer(4)};
  veldcfg::UserProfile u;
  u.LoginName = "alice";
  nm->UserProfiles[veldcfg::UserID(7)] = platform::json::NewView(std::move(u));
  // Old peers 2 and 3 against new peers 3 and 4: 2 is reported as removed, 3 and 4 as changed.
  // Peer 3 is listed although it stayed, since the step sends the map's peers without comparing
  // them to their former state.
  const std::vector<veldcfg::NodeView> old = {Peer(2), Peer(3)};

  // A null list stands for a watcher that did not ask for peers; it gets no user profiles either,
  // though the map holds one.
  const ipn::Notify plain = newMapNotify(*nm, nullptr);
  ASSERT_TRUE(plain.SelfChange);
  EXPECT_EQ(plain.SelfChange->ID, veldcfg::NodeID(1));
  EXPECT_TRUE(plain.PeersChanged.empty());
  EXPECT_TRUE(plain.PeersRemoved.empty());
  EXPECT_TRUE(plain.UserProfiles.empty());

  const ipn::Notify peers = newMapNotify(*nm, &old);
  ASSERT_EQ(peers.PeersChanged.size(), 2u);
  EXPECT_EQ(peers.PeersChanged[0]->ID, veldcfg::NodeID(3));
  EXPECT_EQ(peers.PeersChanged[1]->ID, veldcfg::NodeID(4));
  ASSERT_EQ(peers.PeersRemoved.size(), 1u);
  EXPECT_EQ(peers.PeersRemoved[0], veldcfg::NodeID(2));
  EXPECT_EQ(peers.UserProfiles.size(), 1u);

  // The copies are the notification's own.
  EXPECT_NE(peers.PeersChanged[0].get(), nm->Peers[0].get());
}

}  // namespace
}  // namespace vd::ipnlocal
