// The control client's pause rule as links and preferences change, and
// health changes that reach the control client.

#include <gtest/gtest.h>

#include "util/eventbus/publish.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

// Starts a backend on a logged-in profile and keeps the control client that Start made; the tests
// act through preference edits, bus events or the health tracker and read what the fake client
// recorded.
class LinkTest : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
    publisher = node.sys->Bus.Get()->Client("linktest");
  }
  void PublishLink(bool v4, bool v6) {
    auto st = std::make_shared<netmon::State>();
    st->HaveV4 = v4;
    st->HaveV6 = v6;
    netmon::ChangeDelta delta;
    delta.new_state = st;
    eventbus::Publish<netmon::ChangeDelta>(*publisher).Publish(delta);
  }
  // Waits until the client was told n times in all, and gives the last.
  bool PausedAfter(size_t n) {
    // EXPECT rather than ASSERT, since a failing ASSERT returns void and this method returns bool.
    EXPECT_TRUE(vdtest::WaitUntil([&] { return cc->Pauses().size() >= n; }));
    return cc->Pauses().back();
  }

  std::shared_ptr<vdtest::FakeClient> cc;
  std::shared_ptr<eventbus::Client> publisher;
};

TEST_F(LinkTest, SyncSwitchedOffPausesTheClient) {
  ipn::MaskedPrefs mp;
  mp.SyncSet = true;
  mp.Prefs.Sync.Set(false);
  ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  // There is no wait here, so the edit must have told the client before it returned.
  EXPECT_TRUE(cc->Pauses().back());
  mp.Prefs.Sync.Set(true);
  ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  EXPECT_FALSE(cc->Pauses().back());
}

TEST_F(LinkTest, WithoutAnyAddressFamilyTheClientPausesUntilIPv4ComesBack) {
  // Otherwise the test process counts as networked and losing both families would leave the client
  // running, as the last step shows.
  peer->SetTestRunHasNetwork(false);
  // Start may already have left reports, so counting begins after them: with 2 recorded, the five
  // links wait for 3, 4, 5, 6 and 7. The last two both expect false, so an unchanged answer must
  // be reported too.
  size_t n = cc->Pauses().size();
  PublishLink(false, false);
  EXPECT_TRUE(PausedAfter(++n));
  PublishLink(false, true);
  EXPECT_FALSE(PausedAfter(++n));
  PublishLink(false, false);
  EXPECT_TRUE(PausedAfter(++n));
  PublishLink(true, false);
  EXPECT_FALSE(PausedAfter(++n));

  // A test run with no network keeps the client running.
  peer->SetTestRunHasNetwork(true);
  PublishLink(false, false);
  EXPECT_FALSE(PausedAfter(++n));
}

TEST_F(LinkTest, IPForwardingOffReachesTheClientAsBrokenForwarding) {
  peer->Health().SetUnhealthy(health::IPForwardingWarnable(), {});
  // The health change reaches the backend over the bus, so the test polls; the empty check keeps
  // back() off an empty list.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto v = cc->ForwardingBroken();
    return !v.empty() && v.back();
  }));
  EXPECT_TRUE(log.Has("health(warnable=ip-forwarding-off): error: "));
  peer->Health().SetHealthy(health::IPForwardingWarnable());
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto v = cc->ForwardingBroken();
    return !v.empty() && !v.back();
  }));
  EXPECT_TRUE(log.Has("health(warnable=ip-forwarding-off): ok"));
}

}  // namespace
}  // namespace vd::ipnlocal
