// Watchers of the backend: initial notifications, per-watcher trimming,
// targets, watchers that fall behind, health-action folding and engine
// polling.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/package.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

using platform::Second;
using vdtest::WaitUntil;

// A caller with a user and maybe a client ID.
class TestActor final : public ipnauth::Actor {
 public:
  // With std::nullopt as client the actor has a user but no client ID; the targeting test needs
  // both kinds.
  TestActor(std::string uid, std::optional<std::string> client) : uid_(std::move(uid)), client_(std::move(client)) {}
  // Returns a default Error for every profile and every kind of access, so no result in these
  // tests turns on profile permissions.
  platform::Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                                     const ipnauth::AuditLogFunc&) const override {
    return {};
  }
  std::pair<ipnauth::ClientID, bool> GetClientID() const override {
    // The empty braces value-initialise the pair, giving a zero ClientID and false; a caller tells
    // "no client" by the bool.
    if (!client_) return {};
    return {ipnauth::ClientID(json::Value(*client_)), true};
  }
  platform::Context Context() const override { return platform::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return uid_; }
  platform::Result<std::string> Username() const override { return uid_; }

 private:
  std::string uid_;
  std::optional<std::string> client_;
};

// A notification recognised by its LocalTCPPort alone. The cast keeps the low 16 bits, so tags
// stay distinct only below 65536; the largest used here is 1001.
ipn::Notify Marker(int i) {
  ipn::Notify n;
  n.LocalTCPPort = static_cast<uint16_t>(i);
  return n;
}

// The ID inside the record has to equal the key the caller files it under in UserProfiles, so
// callers pass the same number twice.
veldcfg::UserProfileView Profile(int64_t id, std::string name) {
  veldcfg::UserProfile up;
  up.ID = veldcfg::UserID{id};
  up.LoginName = std::move(name);
  return json::NewView(std::move(up));
}

// Node ID and stable ID are fixed, so two results differ only in the owning user. That lets a test
// change the owner of the self node and nothing else.
std::shared_ptr<veldcfg::Node> SelfNode(int64_t user) {
  auto n = std::make_shared<veldcfg::Node>();
  n->ID = veldcfg::NodeID(1);
  n->StableID = veldcfg::StableNodeID("nSelf");
  n->User = veldcfg::UserID{user};
  return n;
}

class NotifyTest : public BackendTest {
 protected:
  // A backend whose stored profile has logged in (not running).
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(false));
    Make();
  }
  // Installs a map with the self node (ID 1) and peers 2 and 3.
  void InstallNodes() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = json::NewView(*SelfNode(7));
    // Only 2 and 3 become peers. Tests rely on other numbers, such as 99, having no record in the
    // map.
    for (int64_t id : {2, 3}) {
      veldcfg::Node p;
      p.ID = veldcfg::NodeID(id);
      p.StableID = veldcfg::StableNodeID("nPeer" + std::to_string(id));
      p.Key = key::NewNode().Public();
      p.Name = "peer" + std::to_string(id) + ".example.";
      nm->Peers.push_back(json::NewView(std::move(p)));
    }
    (void)b->currentNode()->SetNetMap(nm);  // the change sets matter only to the engine
  }
};

// Each row opens a watch and then sends a marker. The marker is the second notification when the
// mask earns an initial one and the first when it does not, so the front of the list shows which
// happened.
TEST_F(NotifyTest, TheInitialNotificationHoldsWhatTheMaskAsksFor) {
  struct Case {
    uint64_t mask;
    bool initial, state, health, prefs;
  } cases[] = {
      {0x80, false, false, false, false},  // the health state alone asks for nothing
      {0x82, true, true, true, false},
      {0x4, true, false, false, true},
      {0x0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    Watcher w(*b, {c.mask});
    b->SendNotify(Marker(1));
    ASSERT_TRUE(w.WaitCount(c.initial ? 2 : 1));
    const std::vector<ipn::Notify> got = w.Got();
    const ipn::Notify& first = got.front();
    // Only the marker has a port, so a port on the first notification means no initial one came
    // before it.
    EXPECT_EQ(first.LocalTCPPort.has_value(), !c.initial);
    // Marker leaves Version empty, so this also shows that the backend fills it in on ordinary
    // notifications.
    EXPECT_FALSE(first.Version.empty());
    EXPECT_EQ(first.State.has_value(), c.state);
    // The session ID comes with the state: the 0x4 row gets an initial notification with
    // preferences but no ID.
    EXPECT_EQ(!first.SessionID.empty(), c.state);
    if (c.state) {
      EXPECT_EQ(first.SessionID.size(), 16u);
    }
    EXPECT_EQ(first.Health != nullptr, c.health);
    ASSERT_EQ(first.Prefs.has_value(), c.prefs);
    if (c.prefs) {
      // The login name checked next survives, so the persisted state is still delivered and only
      // its key is blanked.
      EXPECT_TRUE(first.Prefs->get()->Persist->PrivateNodeKey.IsZero());
      EXPECT_EQ(first.Prefs->get()->Persist->UserProfile.LoginName, "alice@example.com");
    }
  }
}

// Nobody cancels these watches: the backend has to end them itself after the single error, leaving
// neither a session nor a raised gauge behind.
TEST_F(NotifyTest, InvalidMasksGetOneErrorAndNoWatch) {
  for (uint64_t mask : {0x100, 0x8}) {
    SCOPED_TRACE(mask);
    // Metrics are shared by the whole process, so tests compare against a value read beforehand
    // and not against zero.
    const int64_t gauge = metrics().current_watch_ipn_bus->Value();
    Watcher w(*b, {mask});
    ASSERT_TRUE(w.WaitEnded());
    const auto got = w.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ErrMessage.has_value() && !got[0].ErrMessage->empty());
    EXPECT_FALSE(got[0].Version.empty());
    EXPECT_EQ(peer->Watchers(), 0u);
    EXPECT_EQ(metrics().current_watch_ipn_bus->Value(), gauge);
  }
}

TEST_F(NotifyTest, AWatchIsCountedWhileItLastsAndRemovedWhenItsCallerEndsIt) {
  const int64_t gauge = metrics().current_watch_ipn_bus->Value();
  auto w = std::make_unique<Watcher>(*b, ipn::NotifyInitialState);
  // Read without waiting, so this relies on the Watcher constructor returning only after the
  // session is registered and counted.
  EXPECT_EQ(metrics().current_watch_ipn_bus->Value(), gauge + 1);
  EXPECT_EQ(peer->Watchers(), 1u);
  w->Cancel();
  ASSERT_TRUE(w->WaitEnded());
  EXPECT_EQ(peer->Watchers(), 0u);
  EXPECT_EQ(metrics().current_watch_ipn_bus->Value(), gauge);
}

// A watcher held on its initial notification reads nothing more; the
// backend queues 128 notifications for it, and the next one decides.
TEST_F(NotifyTest, AWatcherThatFallsBehindIsClosed) {
  const int64_t closed = metrics().watch_ipn_bus_behind_closed->Value();
  Watcher w(*b, ipn::NotifyInitialState, nullptr, /*held=*/true);
  ASSERT_TRUE(w.WaitCount(1));
  const std::string id = w.Got()[0].SessionID;
  // Markers 0 to 127 fill the 128 places exactly. The counter must not have moved yet, which pins
  // the limit from below.
  for (int i = 0; i < static_cast<int>(kWatchQueueSize); ++i) b->SendNotify(Marker(i));
  EXPECT_EQ(metrics().watch_ipn_bus_behind_closed->Value(), closed);
  // The 129th unread notification finds the queue full. The checks that follow do not wait, so the
  // close has to be finished by the time SendNotify returns.
  b->SendNotify(Marker(999));
  EXPECT_EQ(metrics().watch_ipn_bus_behind_closed->Value(), closed + 1);
  EXPECT_TRUE(log.Has("IPN bus watcher " + id + " fell behind; closing the watch"));
  EXPECT_EQ(peer->Watchers(), 0u);

  w.Release();
  ASSERT_TRUE(w.WaitEnded());
  const auto got = w.Got();
  // The two are the initial notification and the error; the 128 queued markers are given up, not
  // delivered first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ErrMessage, "IPN bus consumer fell behind; closing watch");
  EXPECT_FALSE(got[1].LocalTCPPort.has_value());
  // Closing also forgets the session ID, so a closed watch cannot be resumed the way a suspended
  // one can.
  platform::Error err = b->ResumeWatchNotifications(platform::Background(), id);
  EXPECT_EQ(err.Message(), "no IPN bus watch session \"" + id + "\"");
}

TEST_F(NotifyTest, AWatcherThatAsksToBeSuspendedIsSuspendedAndResumedUnderItsID) {
  const int64_t suspended = metrics().watch_ipn_bus_behind_suspended->Value();
  Watcher w(*b, ipn::NotifyInitialState | ipn::NotifySuspendWhenBehind, nullptr, /*held=*/true);
  ASSERT_TRUE(w.WaitCount(1));
  const std::string id = w.Got()[0].SessionID;
  // The bound is inclusive, so this sends 129 markers, 0 to 128: 128 fill the queue and the last
  // one triggers the suspension.
  for (int i = 0; i <= static_cast<int>(kWatchQueueSize); ++i) b->SendNotify(Marker(i));
  EXPECT_EQ(metrics().watch_ipn_bus_behind_suspended->Value(), suspended + 1);
  EXPECT_TRUE(log.Has("IPN bus watcher " + id + " fell behind; suspending it"));
  b->SendNotify(Marker(1000));  // not queued while suspended

  w.Release();
  // The suspension notice has to arrive before the resume; otherwise the order of the
  // notifications checked below would not be settled.
  ASSERT_TRUE(w.WaitCount(2));
  ASSERT_TRUE(b->ResumeWatchNotifications(platform::Background(), id).ok());
  ASSERT_TRUE(w.WaitCount(3));
  b->SendNotify(Marker(1001));
  ASSERT_TRUE(w.WaitCount(4));
  const auto got = w.Got();
  // Four in all: the first initial one, the suspension notice, the fresh initial one and marker
  // 1001. Markers 0 to 128 and 1000 are never delivered, which is why the resume sends the state
  // again.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[1].Suspended);
  EXPECT_FALSE(got[1].LocalTCPPort.has_value());
  EXPECT_EQ(got[2].SessionID, id) << "the fresh initial notification";
  EXPECT_TRUE(got[2].State.has_value());
  EXPECT_EQ(got[3].LocalTCPPort, 1001);
  EXPECT_FALSE(w.Ended());
  EXPECT_EQ(metrics().watch_ipn_bus_behind_suspended->Value(), suspended + 1);
}

// The third way to handle a full queue: the sender waits, so the watch neither ends nor loses a
// notification.
TEST_F(NotifyTest, AnInProcessWatcherThatMustNotMissAnythingHoldsTheSenderUntilItReads) {
  const int64_t blocked = metrics().watch_ipn_bus_behind_blocked->Value();
  Watcher w(*b, ipn::NotifyInitialState | ipn::NotifyInProcessNoDisconnect, nullptr, /*held=*/true);
  ASSERT_TRUE(w.WaitCount(1));
  for (int i = 0; i < static_cast<int>(kWatchQueueSize); ++i) b->SendNotify(Marker(i));
  std::atomic<bool> sent{false};
  // The 129th send blocks until the watcher reads, so it needs its own thread; on the test's
  // thread Release would never be reached.
  std::thread sender([&] {
    b->SendNotify(Marker(128));
    sent = true;
  });
  // The counter rises while the sender is still held, which makes it the signal that the send has
  // reached the full queue. Checking the flag before that could pass merely because the thread had
  // not started.
  ASSERT_TRUE(WaitUntil([&] { return metrics().watch_ipn_bus_behind_blocked->Value() == blocked + 1; }));
  EXPECT_FALSE(sent.load()) << "the watcher has read nothing yet";
  w.Release();
  sender.join();
  // 130 notifications: the initial one, the 128 that filled the queue and the one that was held
  // back.
  ASSERT_TRUE(w.WaitCount(kWatchQueueSize + 2));
  const auto got = w.Got();
  // Index 0 is the initial notification, so marker k sits at k + 1: got[1] has port 0 and got[129]
  // has port 128. This proves that nothing was dropped or reordered.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].LocalTCPPort, static_cast<uint16_t>(i - 1));
  EXPECT_FALSE(w.Ended());
}

// One notification is sent to three watchers with different masks, so every difference seen below
// comes from the trimming done for each watcher.
TEST_F(NotifyTest, PeerMembersReachEachWatcherInTheFormItAskedFor) {
  InstallNodes();
  Watcher changes(*b, ipn::NotifyPeerChanges);
  Watcher patches(*b, ipn::NotifyPeerPatches);
  Watcher neither(*b, ipn::NotifyWatchOpt{});
  ipn::Notify n;
  for (int64_t id : {2, 3, 99}) {  // 99 is no node of the map
    auto pc = std::make_shared<veldcfg::PeerChange>();
    pc->NodeID = veldcfg::NodeID(id);
    pc->DERPRegion = 5;
    n.PeerChangedPatch.push_back(pc);
  }
  n.UserProfiles[veldcfg::UserID{7}] = Profile(7, "alice@example.com");
  n.PeersRemoved.push_back(veldcfg::NodeID(4));
  b->SendNotify(n);
  for (Watcher* w : {&changes, &patches, &neither}) ASSERT_TRUE(w->WaitCount(1));

  const ipn::Notify c = changes.Got()[0];
  EXPECT_TRUE(c.PeerChangedPatch.empty());
  // Three patches become two full records: 2 and 3 are looked up in the installed map, while 99
  // has no record there and is left out.
  ASSERT_EQ(c.PeersChanged.size(), 2u) << "one full record per known node";
  EXPECT_EQ(c.PeersChanged[0]->StableID, veldcfg::StableNodeID("nPeer2"));
  EXPECT_EQ(c.PeersChanged[1]->Name, "peer3.example.");
  EXPECT_EQ(c.PeersRemoved.size(), 1u);
  EXPECT_EQ(c.UserProfiles.size(), 1u);

  const ipn::Notify p = patches.Got()[0];
  // Patches pass through as sent, including the one for 99, since no lookup is needed to forward
  // them.
  EXPECT_EQ(p.PeerChangedPatch.size(), 3u);
  EXPECT_TRUE(p.PeersChanged.empty());

  // A watcher that asked for no peer data still receives the notification, only with its peer
  // members and profiles emptied.
  const ipn::Notify x = neither.Got()[0];
  EXPECT_TRUE(x.PeerChangedPatch.empty());
  EXPECT_TRUE(x.PeersChanged.empty());
  EXPECT_TRUE(x.PeersRemoved.empty());
  EXPECT_TRUE(x.UserProfiles.empty());
}

TEST_F(NotifyTest, AProfileGoesToAWatcherOnceUntilItsSelfNodeChangesHands) {
  Watcher w(*b, ipn::NotifyPeerChanges);
  auto with_profiles = [](std::shared_ptr<veldcfg::Node> self, std::vector<int64_t> ids) {
    ipn::Notify n;
    n.SelfChange = std::move(self);
    for (int64_t id : ids) n.UserProfiles[veldcfg::UserID{id}] = Profile(id, "u" + std::to_string(id));
    return n;
  };
  b->SendNotify(with_profiles(SelfNode(7), {7, 8}));
  b->SendNotify(with_profiles(SelfNode(7), {7, 8}));        // nothing new
  // A null SelfChange says nothing about the self node, so the record of profiles already sent
  // stays: 7 is dropped and 9 goes out.
  b->SendNotify(with_profiles(nullptr, {7, 9}));            // only 9 is new
  b->SendNotify(with_profiles(SelfNode(7), {7}));           // same self: nothing new
  // The self node's user goes from 7 to 10, which clears what this watcher counts as sent, so
  // profile 7 is delivered a second time though it has not changed.
  b->SendNotify(with_profiles(SelfNode(10), {7}));          // another user: everything again
  ASSERT_TRUE(w.WaitCount(5));
  const auto got = w.Got();
  auto ids = [](const ipn::Notify& n) {
    std::vector<int64_t> out;
    for (const auto& [id, _] : n.UserProfiles) out.push_back(id.v);
    return out;
  };
  EXPECT_EQ(ids(got[0]), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(ids(got[1]), std::vector<int64_t>{});
  EXPECT_EQ(ids(got[2]), std::vector<int64_t>{9});
  EXPECT_EQ(ids(got[3]), std::vector<int64_t>{});
  EXPECT_EQ(ids(got[4]), std::vector<int64_t>{7});
}

TEST_F(NotifyTest, ATargetedNotificationReachesOnlyItsCallersSessions) {
  // Bob shares the client ID "ui" with one of Alice's actors, so a match that looked at the client
  // alone would be caught. The actors are declared before the watchers and so are destroyed after
  // them, as a session keeps only a pointer to its owner.
  TestActor alice_ui("alice", "ui"), alice_cli("alice", "cli"), alice_none("alice", std::nullopt), bob("bob", "ui");
  Watcher w_ui(*b, {}, &alice_ui), w_cli(*b, {}, &alice_cli), w_none(*b, {}, &alice_none), w_bob(*b, {}, &bob),
      w_anon(*b, {});
  // The fourth row has an empty user with a client ID: it is no broadcast, but takes "ui" of any
  // user, hence both Alice's and Bob's. The third has a user and no client, and takes all three of
  // Alice's sessions.
  struct Case {
    notificationTarget target;
    std::vector<bool> want;  // ui, cli, none, bob, anonymous
  } cases[] = {
      {{}, {true, true, true, true, true}},
      {toNotificationTarget(&alice_ui), {true, false, false, false, false}},
      {{"alice", {}}, {true, true, true, false, false}},
      {{"", ipnauth::ClientID(json::Value("ui"))}, {true, false, false, true, false}},
      {toNotificationTarget(nullptr), {true, true, true, true, true}},
  };
  Watcher* ws[] = {&w_ui, &w_cli, &w_none, &w_bob, &w_anon};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    peer->SendTo(Marker(i), c.target);
    b->SendNotify(Marker(100 + i));  // a broadcast behind it: all have seen the target's by then
    for (size_t k = 0; k < 5; ++k) {
      // Waits for the broadcast by its tag and not by a count, because the number of notifications
      // received so far differs between watchers.
      ASSERT_TRUE(WaitUntil([&] {
        for (const auto& n : ws[k]->Got()) {
          if (n.LocalTCPPort == 100 + i) return true;
        }
        return false;
      }));
      // With the later broadcast already in, a missing tag i means it was not sent to this
      // watcher, not that it is still on its way.
      bool got = false;
      for (const auto& n : ws[k]->Got()) got |= n.LocalTCPPort == i;
      EXPECT_EQ(got, c.want[k]) << "watcher " << k;
    }
    ++i;
  }
}

TEST_F(NotifyTest, NoNotificationCarriesAPrivateKey) {
  // One watcher sets NotifyNoPrivateKeys and the other does not; both must get stripped
  // preferences.
  Watcher plain(*b, ipn::NotifyWatchOpt{}), keys_ok(*b, ipn::NotifyNoPrivateKeys);
  ipn::Prefs p = LoggedInPrefs(true);
  p.Persist->OldPrivateNodeKey = key::NewNode();
  p.Persist->NetworkLockKey = key::NewVLPrivate();
  // The key in its JSON form, to be searched for in the whole delivered notification. That catches
  // a copy in any member, not just in the three fields checked by name.
  const std::string secret = json::Marshal(p.Persist->PrivateNodeKey);
  ipn::Notify n;
  // The view is made from a clone, so p itself is not shared with the notification.
  n.Prefs = json::NewView(p.Clone());
  b->SendNotify(n);
  for (Watcher* w : {&plain, &keys_ok}) {
    ASSERT_TRUE(w->WaitCount(1));
    const ipn::Notify got = w->Got()[0];
    const persist::Persist& ps = *got.Prefs->get()->Persist;
    EXPECT_TRUE(ps.PrivateNodeKey.IsZero());
    EXPECT_TRUE(ps.OldPrivateNodeKey.IsZero());
    EXPECT_TRUE(ps.NetworkLockKey.IsZero());
    EXPECT_EQ(ps.UserProfile.LoginName, "alice@example.com");
    EXPECT_EQ(json::Marshal(got).find(secret), std::string::npos);
  }
  EXPECT_FALSE(n.Prefs->get()->Persist->PrivateNodeKey.IsZero()) << "the sender's record is left alone";
}

TEST_F(NotifyTest, HealthActionsAreFoldedIntoTheTextForWatchersThatCannotShowThem) {
  Watcher folding(*b, ipn::NotifyWatchOpt{}), showing(*b, ipn::NotifyHealthActions);
  ipn::Notify n;
  n.Health = std::make_shared<health::State>();
  health::UnhealthyState with;
  with.Text = "Update available.";
  with.PrimaryAction = health::UnhealthyStateAction{.URL = "https://veldrosin.net/u", .Label = "Update"};
  health::UnhealthyState without;
  without.Text = "Plain.";
  n.Health->Warnings[health::WarnableCode("a")] = with;
  n.Health->Warnings[health::WarnableCode("b")] = without;
  b->SendNotify(n);
  b->SendNotify(Marker(1));  // no warnings: the same for both
  for (Watcher* w : {&folding, &showing}) ASSERT_TRUE(w->WaitCount(2));

  const auto f = folding.Got();
  const auto& fa = f[0].Health->Warnings.at(health::WarnableCode("a"));
  // The folded text is the old text, a space, the label, a colon and a space, then the URL.
  EXPECT_EQ(fa.Text, "Update available. Update: https://veldrosin.net/u");
  EXPECT_FALSE(fa.PrimaryAction.has_value());
  EXPECT_EQ(f[0].Health->Warnings.at(health::WarnableCode("b")).Text, "Plain.");
  const auto s = showing.Got();
  const auto& sa = s[0].Health->Warnings.at(health::WarnableCode("a"));
  EXPECT_EQ(sa.Text, "Update available.");
  ASSERT_TRUE(sa.PrimaryAction.has_value());
  EXPECT_EQ(sa.PrimaryAction->Label, "Update");
  EXPECT_EQ(json::Marshal(f[1]), json::Marshal(s[1]));
}

// The fake clock moves only when told to, so the test can place each request exactly.
TEST_F(NotifyTest, AWatchOfEngineUpdatesAsksTheEngineEveryTwoSecondsUntilItEnds) {
  const size_t timers = clock->PendingTimers();
  auto w = std::make_unique<Watcher>(*b, ipn::NotifyWatchEngineUpdates);
  // The ticker may be armed after the constructor returns. Advancing the clock before that would
  // shift every later tick.
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > timers; })) << "the ticker is armed";
  const int before = node.engine->StatusRequests();
  clock->Advance(Second);
  EXPECT_EQ(node.engine->StatusRequests(), before) << "the first request comes one period after the start";
  // The clock stands at 1 second here. The rounds reach 2, 4 and 6 seconds, where a request is
  // due, and each then moves on to the odd second. Waiting for the request before moving on keeps
  // ticks from running together.
  for (int i = 1; i <= 3; ++i) {
    clock->Advance(Second);
    ASSERT_TRUE(WaitUntil([&] { return node.engine->StatusRequests() == before + i; }));
    clock->Advance(Second);
  }
  w->Cancel();
  ASSERT_TRUE(w->WaitEnded());
  // The end of the watch does not imply that the ticker is already gone, so this is waited for
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() == timers; })) << "the ticker is stopped";
  // Ten seconds would hold five more periods, so a ticker still running would show in the count.
  clock->Advance(10 * Second);
  EXPECT_EQ(node.engine->StatusRequests(), before + 3);
}

}  // namespace
}  // namespace vd::ipnlocal
