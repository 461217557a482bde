// The backend with the real control client against the test control
// server: logins with an auth key, through Starting to Running, and a node
// the server has not authorised.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/notify.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/testcontrol/control.h"

namespace vd::ipnlocal {
namespace {

using platform::Second;
using vdtest::WaitUntil;

class ControlE2ETest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(control.Start());
    control.AddAuthKey("key-1", control.AddUser("alice"));
    node.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    Make();
    b->SetControlClientGenForTest(defaultControlClientGen());
  }
  void TearDown() override {
    BackendTest::TearDown();
    control.Close();
  }

  // Starts a node that has never logged in, with the auth key.
  void StartWithAuthKey() {
    auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
    prefs->ControlURL = control.URL();
    prefs->WantRunning = true;
    ipn::Options opts;
    opts.AuthKey = "key-1";
    opts.UpdatePrefs = prefs;
    ASSERT_FALSE(b->Start(opts));
  }

  void Report(platform::Time as_of, int derps) {
    auto st = std::make_shared<wgengine::Status>();
    st->AsOf = as_of;
    st->DERPs = derps;
    node.engine->DeliverStatus(st);
  }

  testcontrol::Control control;
};

TEST_F(ControlE2ETest, AnAuthKeyLoginGoesThroughStartingToRunningWithAnEngineReportBetween) {
  Watcher w(*b, ipn::NotifyInitialState | ipn::NotifyInitialPrefs);
  StartWithAuthKey();
  EXPECT_EQ(peer->State(), ipn::State::NeedsLogin);
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  ASSERT_EQ(control.Nodes().size(), 1u);

  const platform::Time t = clock->Now();
  Report(t, 0);
  EXPECT_EQ(peer->State(), ipn::State::Starting) << "no live peer or relay yet";
  Report(t.Add(Second), 1);
  EXPECT_EQ(peer->State(), ipn::State::Running);

  // What the watcher saw after the login: Starting, an engine report,
  // Running.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& n : w.Got()) {
      if (n.State == ipn::State::Running) return true;
    }
    return false;
  }));
  std::vector<std::string> seen;
  for (const auto& n : w.Got()) {
    if (n.State && *n.State != ipn::State::NeedsLogin && *n.State != ipn::State::NoState) {
      seen.push_back(ipn::String(*n.State));
    }
    if (n.Engine && !seen.empty() && seen.back() != "Engine") seen.push_back("Engine");
  }
  const std::vector<std::string> want{"Starting", "Engine", "Running"};
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), want);

  // The node key the login made never reached the watcher.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps && !ps->PrivateNodeKey.IsZero());
  const std::string secret = json::Marshal(ps->PrivateNodeKey);
  for (const auto& n : w.Got()) EXPECT_EQ(json::Marshal(n).find(secret), std::string::npos);
  EXPECT_TRUE(control.NodeByKey(ps->PrivateNodeKey.Public()).has_value());
}

TEST_F(ControlE2ETest, ANodeTheServerHasNotAuthorisedNeedsMachineAuth) {
  control.SetAuthorizeNewNodes(false);
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::NeedsMachineAuth; }));

  // Authorising it at the server moves it on.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  control.SetMachineAuthorized(ps->PrivateNodeKey.Public(), true);
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
}

}  // namespace
}  // namespace vd::ipnlocal
