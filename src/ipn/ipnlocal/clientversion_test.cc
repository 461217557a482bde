// The control server's client-update notices on the bus: the latest
// version reaches watchers and the status when the node checks for updates;
// the veldnet's default for applying updates never overrides a choice.

#include <gtest/gtest.h>

#include "control/controlclient/direct.h"
#include "util/eventbus/publish.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

using vdtest::WaitUntil;

class ClientVersionTest : public BackendTest {
 protected:
  void MakeWith(bool check, opt::Bool apply) {
    ipn::Prefs p = LoggedInPrefs(false);
    p.AutoUpdate.Check = check;
    p.AutoUpdate.Apply = apply;
    SeedProfile(node.store, p);
    node.engine->Log().Allow("UpdateStatus");
    Make();
    publisher = node.sys->Bus.Get()->Client("clientversiontest");
  }
  void PublishVersion(std::string latest) {
    veldcfg::ClientVersion cv;
    cv.LatestVersion = std::move(latest);
    cv.Notify = true;
    eventbus::Publish<veldcfg::ClientVersion>(*publisher).Publish(cv);
  }
  // Waits until the backend has taken in a version published last.
  bool VersionTaken(const std::string& latest) {
    return WaitUntil([&] {
      auto st = b->StatusWithoutPeers();
      return st.ClientVersion && st.ClientVersion->LatestVersion == latest;
    });
  }

  std::shared_ptr<eventbus::Client> publisher;
};

TEST_F(ClientVersionTest, WithUpdateChecksTheLatestVersionReachesWatchersAndTheStatus) {
  MakeWith(true, opt::Bool());
  Watcher w(*b, ipn::NotifyWatchOpt{});
  PublishVersion("1.2.3");
  ASSERT_TRUE(VersionTaken("1.2.3"));
  ASSERT_TRUE(w.WaitCount(1));
  ASSERT_NE(w.Got()[0].ClientVersion, nullptr);
  EXPECT_EQ(w.Got()[0].ClientVersion->LatestVersion, "1.2.3");
  Watcher later(*b, ipn::NotifyInitialClientVersion);
  ASSERT_TRUE(later.WaitCount(1));
  ASSERT_NE(later.Got()[0].ClientVersion, nullptr) << "the initial notification carries it";
}

TEST_F(ClientVersionTest, WithoutUpdateChecksTheVersionIsKeptButShownNowhere) {
  MakeWith(false, opt::Bool());
  Watcher w(*b, ipn::NotifyWatchOpt{});
  PublishVersion("1.2.3");
  ASSERT_TRUE(WaitUntil([&] { return peer->LastClientVersion() != nullptr; }));
  EXPECT_EQ(b->StatusWithoutPeers().ClientVersion, nullptr);
  Watcher later(*b, ipn::NotifyInitialClientVersion);
  ASSERT_TRUE(later.WaitCount(1));
  EXPECT_EQ(later.Got()[0].ClientVersion, nullptr);
  EXPECT_EQ(w.Count(), 0u);
}

struct DefaultCase {
  opt::Bool apply;
  bool value;
};

class AutoUpdateDefaultTest : public ClientVersionTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(AutoUpdateDefaultTest, TheVeldnetDefaultNeverOverridesAChoiceOrAppliesWhereTheNodeCannotUpdate) {
  const DefaultCase& c = GetParam();
  MakeWith(true, c.apply);
  eventbus::Publish<controlclient::AutoUpdate>(*publisher).Publish({.ClientID = 1, .Value = c.value});
  PublishVersion("9.9.9");  // behind it on the same client: taken after it
  ASSERT_TRUE(VersionTaken("9.9.9"));
  EXPECT_EQ(b->Prefs().get()->AutoUpdate.Apply.Get(), c.apply.Get());
  EXPECT_FALSE(log.Has("using veldnet default auto-update setting"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoUpdateDefaultTest,
                         ::testing::Values(DefaultCase{opt::Bool::NewBool(false), true},  // the user's choice stays
                                           // This build cannot update itself.
                                           DefaultCase{opt::Bool(), true}, DefaultCase{opt::Bool(), false}));

}  // namespace
}  // namespace vd::ipnlocal
