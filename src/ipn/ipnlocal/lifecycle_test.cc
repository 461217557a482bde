// Logout and shut-down.

#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

class LogoutTest : public BackendTest {
 protected:
  std::string currentProfileKey() {
    // The key is copied to a string inside the callback, so the result does not depend on the
    // profile after WithProfiles returns.
    return peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().Key()); });
  }
  bool stored(const std::string& key) { return node.store->ReadState(key).ok(); }
};

TEST_F(LogoutTest, WithoutANodeKeyNothingHappens) {
  Make();
  // A returned error tests as true, so ASSERT_FALSE means that Start succeeded.
  ASSERT_FALSE(b->Start({}));
  const ipn::PrefsView before = b->Prefs();
  // Drops the lines logged by Start, so the EditPrefs check below sees only what Logout logs.
  log.Clear();
  EXPECT_FALSE(b->Logout(platform::Background(), ipnauth::Unrestricted()));
  EXPECT_TRUE(b->Prefs().Equal(before));
  EXPECT_EQ(clients->Last()->Log().Count("Logout"), 0);
  EXPECT_FALSE(log.Has("EditPrefs"));
}

TEST_F(LogoutTest, ANodeKeyEmptiesTheEngineLogsOutAndDeletesTheProfile) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  ASSERT_FALSE(b->Start({}));
  // Read before the logout, since afterwards the current profile has an empty key and the deleted
  // one could not be looked up.
  const std::string key = currentProfileKey();
  ASSERT_TRUE(stored(key));
  // Logout leads to a new client, which Last() then returns; the Logout call has to be counted on
  // this one.
  const std::shared_ptr<vdtest::FakeClient> first = clients->Last();
  // The reset after the deletion clears the map and the engine's self node.
  node.engine->Log().Allow("SetSelfNode");
  node.conn->Log().Allow("setNetworkMapInternal");

  EXPECT_FALSE(b->Logout(platform::Background(), ipnauth::Unrestricted()));
  EXPECT_EQ(first->Log().Count("Logout"), 1);
  EXPECT_FALSE(stored(key));
  EXPECT_TRUE(currentProfileKey().empty());
  // The backend started again, with a new control client, from NoState.
  EXPECT_NE(clients->Last(), first);
  // The log is not cleared after the first Start, so the count spans both starts.
  EXPECT_EQ(log.Count("Switching ipn state NoState -> NeedsLogin"), 2);
  // Switched off and logged out first: the state machine brought the engine
  // down.
  EXPECT_TRUE(log.Has("Switching ipn state NoState -> NeedsLogin"));
  // Stops the test here if there is no configuration, because back() on an empty vector is
  // undefined.
  ASSERT_FALSE(node.engine->Reconfigs().empty());
  EXPECT_TRUE(node.engine->Reconfigs().back().IsEmpty());
  EXPECT_TRUE(peer->Blocked());
}

TEST_F(LogoutTest, AFailedControlLogoutKeepsTheProfileLoggedOut) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  ASSERT_FALSE(b->Start({}));
  const std::string key = currentProfileKey();
  // The control server's refusal is returned to the caller, yet the local preferences still end up
  // logged out and not wanting to run. Only the deletion of the profile is skipped.
  clients->Last()->SetLogoutResult(platform::NewError("control said no"));
  EXPECT_EQ(b->Logout(platform::Background(), ipnauth::Unrestricted()).Message(), "control said no");
  EXPECT_TRUE(stored(key));
  EXPECT_EQ(currentProfileKey(), key);
  EXPECT_FALSE(b->Prefs().get()->WantRunning);
  EXPECT_TRUE(b->Prefs().get()->LoggedOut);
  // Parsed back from the store, to show that the logged-out flag was saved and not just changed in
  // memory.
  ipn::Prefs saved = ipn::NewPrefs();
  ASSERT_FALSE(ipn::PrefsFromBytes(*node.store->ReadState(key), saved));
  EXPECT_TRUE(saved.LoggedOut);
}

TEST_F(LogoutTest, WithoutAClientTheLogoutFails) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  // Start was not called, so there is no control client. The seeded profile is logged in, which
  // keeps this apart from the case without a node key, where Logout returns no error.
  EXPECT_EQ(b->Logout(platform::Background(), ipnauth::Unrestricted()).Message(), "no controlclient");
}

// The fixture itself: a fake client's Shutdown or Logout under the
// backend's mutex is a test failure.
TEST_F(LogoutTest, TheFakeClientCatchesWorkUnderTheLock) {
  Make();
  ASSERT_FALSE(b->Start({}));
  auto cc = clients->Last();
  // The macro passes only if the statement produces exactly one non-fatal failure containing the
  // given text. Unlike the fatal variant, it lets the statement use locals such as cc.
  EXPECT_NONFATAL_FAILURE(peer->WithProfiles([&](profileManager&) {
    cc->Shutdown();
    return 0;
  }),
                          "Shutdown called with the caller's lock held");
  EXPECT_NONFATAL_FAILURE(peer->WithProfiles([&](profileManager&) {
    (void)cc->Logout(platform::Background());  // only the lock check matters here
    return 0;
  }),
                          "Logout called with the caller's lock held");
}

class ShutdownTest : public BackendTest {};

TEST_F(ShutdownTest, ASecondOrConcurrentCallDoesNothing) {
  Make();
  ASSERT_FALSE(b->Start({}));
  // Either thread may get there first; the checks below hold for both orders. The third call,
  // after the join, covers a repeat once shutdown has finished.
  std::thread other([&] { b->Shutdown(); });
  b->Shutdown();
  other.join();
  b->Shutdown();
  EXPECT_EQ(node.engine->Log().Count("Close"), 1);
  EXPECT_TRUE(clients->Last()->IsShutdown());
  // Not ephemeral: no logout.
  EXPECT_EQ(clients->Last()->Log().Count("Logout"), 0);
}

TEST_F(ShutdownTest, AnEphemeralNodesUnansweredLogoutEndsAfterFiveSeconds) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make(controlclient::LoginEphemeral | LoginLocalBackendOSNeutral);
  ASSERT_FALSE(b->Start({}));
  auto cc = clients->Last();
  cc->HangLogout();
  // Shutdown waits for the hung logout, so it runs on its own thread while the test moves the
  // clock.
  std::thread shut([&] { b->Shutdown(); });
  // The clock may advance only once the logout is under way. Moved earlier, it could pass before
  // the deadline was set, and the join would then wait for time that does not come.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return cc->Log().Count("Logout") == 1; }));
  clock->Advance(5 * platform::Second);
  shut.join();
  EXPECT_TRUE(log.Has("failed to log out ephemeral node on shutdown after 5s: context deadline exceeded"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(node.engine->Closed());
}

TEST_F(ShutdownTest, ANeverStartedBackendShutsDownWithTheEngineLast) {
  Make();
  bool checked = false;
  // These checks run while the engine is closing, so they prove order: by then the extension host
  // is shutting down and the node's context has ended. The checked flag shows that the callback
  // ran at all.
  node.engine->SetOnClose([&] {
    EXPECT_TRUE(b->extensionHost().shuttingDown());
    EXPECT_TRUE(b->currentNode()->Context().Err());
    checked = true;
  });
  b->Shutdown();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(clients->Made().empty());
  const std::vector<std::string> calls = node.engine->Log().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Close");
}

}  // namespace
}  // namespace vd::ipnlocal
