/*
 * Runs Start against a fake node store and fake control clients and checks what each client was
 * given, whether it was asked to log in, and the state that watchers were told. Most cases seed a
 * profile before Make builds the backend, since the stored login state decides the outcome. The
 * failure cases check that no client was made and that the state stays NoState.
 */
#include <regex>

#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

// Start takes these preferences in place of the stored ones, except for Persist, which it replaces
// with the current profile's.
ipn::Options withPrefs(ipn::Prefs p) {
  ipn::Options o;
  o.UpdatePrefs = std::make_shared<ipn::Prefs>(std::move(p));
  return o;
}

class StartTest : public BackendTest {};

TEST_F(StartTest, AStoredNodeKeyLogsInWithoutTheInteractiveBit) {
  const ipn::Prefs stored = LoggedInPrefs(true);
  SeedProfile(node.store, stored);
  Make();
  ASSERT_FALSE(b->Start({}));
  ASSERT_EQ(clients->Made().size(), 1u);
  auto cc = clients->Last();
  // The backend's own flags, without the interactive bit.
  EXPECT_EQ(cc->Logins(), std::vector<controlclient::LoginFlags>{LoginLocalBackendOSNeutral});
  // Login gets the backend's flags unchanged, so a start by itself never asks for an interactive
  // login.
  EXPECT_EQ(cc->Logins()[0] & controlclient::LoginInteractive, 0);
  EXPECT_TRUE(cc->Options().Persist.PrivateNodeKey.Equal(stored.Persist->PrivateNodeKey));
  EXPECT_EQ(cc->Options().ServerURL, ipn::kDefaultControlURL);
  EXPECT_EQ(cc->Options().Observer, b.get());
  EXPECT_TRUE(cc->Options().Hostinfo->Services.size() >= 1);
  // Logged in but not in a map poll yet: the state waits for the client.
  EXPECT_EQ(ipn::String(peer->State()), "NoState");
}

TEST_F(StartTest, ALoggedOutNodeGetsAClientButNoLogin) {
  ipn::Prefs stored = LoggedInPrefs(true);
  stored.LoggedOut = true;
  SeedProfile(node.store, stored);
  Make();
  ASSERT_FALSE(b->Start({}));
  ASSERT_EQ(clients->Made().size(), 1u);
  // LoggedOut blocks the login although the profile still holds a node key; the client is made all
  // the same.
  EXPECT_TRUE(clients->Last()->Logins().empty());
  EXPECT_EQ(ipn::String(peer->State()), "NeedsLogin");
}

TEST_F(StartTest, TheStoredLoginStateBeatsTheCallersPrefs) {
  const ipn::Prefs stored = LoggedInPrefs(true);
  SeedProfile(node.store, stored);
  Make();
  ASSERT_FALSE(b->Start(withPrefs(LoggedInPrefs(true, "mallory@example.com"))));
  const persist::Persist& used = clients->Last()->Options().Persist;
  EXPECT_TRUE(used.PrivateNodeKey.Equal(stored.Persist->PrivateNodeKey));
  EXPECT_EQ(used.UserProfile.LoginName, "alice@example.com");
  // The closing bracket matters: the caller's preferences are the only reason for the save, so
  // reconciling and attestation added none.
  EXPECT_TRUE(log.Has("reason: [opts.UpdatePrefs]"));
  EXPECT_TRUE(b->unsanitizedPersist()->PrivateNodeKey.Equal(stored.Persist->PrivateNodeKey));
}

TEST_F(StartTest, ASecondStartShutsTheFirstClientDownOffTheLock) {
  SeedProfile(node.store, LoggedInPrefs(true));
  Make();
  int shutdown_hooks = 0;
  // Added before the first Start, so both clients are announced to it. The function it returns is
  // run by that client's Shutdown option.
  b->extensionHost().Hooks().NewControlClient.Add([&](controlclient::Client&, const ipn::LoginProfileView&) {
    return std::function<void()>([&] { ++shutdown_hooks; });
  });
  ASSERT_FALSE(b->Start({}));
  auto first = clients->Last();
  ASSERT_FALSE(b->Start({}));
  ASSERT_EQ(clients->Made().size(), 2u);
  EXPECT_TRUE(first->IsShutdown());
  EXPECT_FALSE(clients->Last()->IsShutdown());
  // Two clients were announced but only the first was shut down, so one function has run.
  EXPECT_EQ(shutdown_hooks, 1);
}

TEST_F(StartTest, AFailedClientInstallsNothing) {
  Make();
  clients->FailNext(platform::NewError("controlclient.New: no server URL specified"));
  // The generator's error comes back without a prefix, unlike a machine key error.
  EXPECT_EQ(b->Start({}).Message(), "controlclient.New: no server URL specified");
  EXPECT_TRUE(clients->Made().empty());
  EXPECT_EQ(ipn::String(peer->State()), "NoState");
}

TEST_F(StartTest, TheFirstStartThatWantsToRunWritesTheMachineKeyAndTheNextBackendReadsIt) {
  Make();
  // WantRunning makes Start load the machine key, and with an empty store that means generating
  // and saving one.
  ASSERT_FALSE(b->Start(withPrefs([] {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    return p;
  }())));
  auto stored = node.store->ReadState(std::string(ipn::kMachineKeyStateKey));
  ASSERT_TRUE(stored.ok());
  // 64 hex digits are the 32 bytes of the key.
  EXPECT_TRUE(std::regex_match(*stored, std::regex("privkey:[0-9a-f]{64}"))) << *stored;
  EXPECT_TRUE(log.Has("generating new machine key"));
  auto k = clients->Last()->Options().GetMachinePrivateKey();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->MarshalText(), *stored);

  FakeNode other;
  // The second node shares only the store, so an equal key can only have been read from it. Its
  // own sys must be pointed at that store before the backend is built.
  other.store = node.store;
  other.sys->Set(other.store);
  auto b2 = LocalBackend::NewLocalBackend(logger::DiscardLogf(), logid::PublicID(), *other.sys,
                                          LoginLocalBackendOSNeutral);
  ASSERT_TRUE(b2.ok());
  vdtest::FakeClients clients2(nullptr);
  (*b2)->SetControlClientGenForTest(clients2.Gen());
  ASSERT_FALSE((*b2)->Start({}));
  auto k2 = clients2.Last()->Options().GetMachinePrivateKey();
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(k2->MarshalText(), *stored);
  (*b2)->Shutdown();
}

TEST_F(StartTest, AStoredZeroMachineKeyFailsTheStart) {
  ASSERT_FALSE(node.store->WriteState(std::string(ipn::kMachineKeyStateKey), "privkey:" + std::string(64, '0')));
  Make();
  ipn::Prefs p = ipn::NewPrefs();
  // Without this, Start would not call initMachineKeyLocked and the stored key would not fail it.
  p.WantRunning = true;
  EXPECT_EQ(b->Start(withPrefs(p)).Message(),
            "initMachineKeyLocked: invalid zero key stored in _machinekey key of mem.Store");
  // The key is checked before the generator is called, so no client was made.
  EXPECT_TRUE(clients->Made().empty());
  EXPECT_EQ(ipn::String(peer->State()), "NoState");
}

}  // namespace
}  // namespace vd::ipnlocal
