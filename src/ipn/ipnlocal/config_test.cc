// A backend driven by a node configuration file: what construction takes
// from it, what a reload changes and what a broken file leaves alone, the
// static endpoints the peer transport is given, the lock on edits, and what
// Start takes from it.

#include <gtest/gtest.h>

#include <filesystem>

#include "ipn/conffile/conffile.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::ipnlocal {
namespace {

using platform::net::AddrPort;
using platform::net::MustParseAddrPort;

class ConfigTest : public BackendTest {
 protected:
  // A backend made with the file holding body as its initial configuration.
  void MakeWith(const std::string& body) {
    path = dir.WriteFile("node.conf", body);
    auto c = conffile::Load(path);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    node.sys->InitialConfig = std::make_shared<const conffile::Config>(*std::move(c));
    Make();
  }
  ipn::Prefs Saved() {
    return peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs().AsStruct(); });
  }

  vdtest::TempDir dir{"vd-config"};
  std::string path;
};

TEST_F(ConfigTest, WithoutAFileAReloadAppliesNothing) {
  Make();
  const ipn::Prefs before = Saved();
  auto [reloaded, err] = b->ReloadConfig();
  EXPECT_FALSE(reloaded);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(Saved().Equals(before));
  EXPECT_TRUE(node.conn->StaticEndpoints().empty());
}

TEST_F(ConfigTest, ReloadsApplyTheFileAndBrokenFilesKeepTheSettings) {
  MakeWith(R"({"version": "alpha0", "Locked": false, "Hostname": "kiosk", "StaticEndpoints": ["192.0.2.1:41641"]})");
  EXPECT_EQ(Saved().Hostname, "kiosk");
  EXPECT_TRUE(Saved().WantRunning);
  using Endpoints = std::vector<std::vector<AddrPort>>;
  const std::vector<AddrPort> first = {MustParseAddrPort("192.0.2.1:41641")};
  EXPECT_EQ(node.conn->StaticEndpoints(), Endpoints{first});
  ASSERT_FALSE(b->Start({}));

  struct Step {
    const char* name;
    std::string body;  // empty: the file is deleted
    bool reloaded;
    std::string err;       // a part of the error; empty: none
    std::string hostname;  // afterwards
    Endpoints endpoints;   // every list handed over so far
  };
  const Step steps[] = {
      {"the same endpoints are not handed over again",
       R"({"version": "alpha0", "Locked": false, "Hostname": "kiosk-2", "StaticEndpoints": ["192.0.2.1:41641"]})",
       true, "", "kiosk-2", {first}},
      {"a file that does not turn into preferences",
       R"({"version": "alpha0", "Locked": false, "Hostname": "x", "AdvertiseRoutes": ["10.0.0.1/8"]})", false,
       "error setting config: error parsing config to prefs: route 10.0.0.1/8 has non-address bits set; expected "
       "10.0.0.0/8",
       "kiosk-2", {first}},
      {"a file that does not parse", R"({"version": "alpha0", "Hostname": )", false, "error parsing config file ",
       "kiosk-2", {first}},
      {"a file without the list hands over none", R"({"version": "alpha0", "Locked": false, "Hostname": "k3"})",
       true, "", "k3", {first, {}}},
      {"still without the list, nothing", R"({"version": "alpha0", "Locked": false, "Hostname": "k4"})", true, "",
       "k4", {first, {}}},
      {"an empty list differs from none",
       R"({"version": "alpha0", "Locked": false, "Hostname": "k5", "StaticEndpoints": []})", true, "", "k5",
       {first, {}, {}}},
      {"a file that is gone", "", false, "no config present", "k5", {first, {}, {}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.body.empty()) {
      std::filesystem::remove(path);
    } else {
      dir.WriteFile("node.conf", s.body);
    }
    auto [reloaded, err] = b->ReloadConfig();
    EXPECT_EQ(reloaded, s.reloaded);
    if (s.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(s.err), std::string::npos) << err.Message();
    }
    EXPECT_EQ(Saved().Hostname, s.hostname);
    EXPECT_EQ(b->Prefs().get()->Hostname, s.hostname);
    EXPECT_EQ(node.conn->StaticEndpoints(), s.endpoints);
  }
}

TEST_F(ConfigTest, ALockedFileRefusesEditsButNotItsOwnReload) {
  MakeWith(R"({"version": "alpha0", "Hostname": "kiosk"})");
  const std::string locked = "can't reconfigure veldrosind when using a config file; config file is locked";
  ipn::MaskedPrefs mp;
  mp.HostnameSet = true;
  mp.Prefs.Hostname = "other";
  auto edited = b->EditPrefsAs(mp, ipnauth::Unrestricted());
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().Message(), locked);
  EXPECT_EQ(b->CheckPrefs(ipn::NewPrefs()).Message(), locked);

  dir.WriteFile("node.conf", R"({"version": "alpha0", "Hostname": "kiosk-2", "Locked": false})");
  auto [reloaded, err] = b->ReloadConfig();
  EXPECT_TRUE(reloaded);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Saved().Hostname, "kiosk-2");
  // Unlocked now.
  EXPECT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  EXPECT_EQ(Saved().Hostname, "other");
}

TEST_F(ConfigTest, StartTakesTheAuthKeyAndHostNameAndLogsIn) {
  const std::string key_file = dir.WriteFile("authkey", "  key-from-file\n");
  MakeWith(R"({"version": "alpha0", "Locked": false, "Hostname": "kiosk", "AuthKey": "file:)" + key_file + R"("})");
  ASSERT_FALSE(b->Start({}));
  auto cc = clients->Last();
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Options().AuthKey, "key-from-file");
  ASSERT_TRUE(cc->Options().Hostinfo);
  EXPECT_EQ(cc->Options().Hostinfo->Hostname, "kiosk");
  // No node key yet, but the file wants the node running.
  EXPECT_EQ(cc->Logins().size(), 1u);
  // A key the caller gives wins.
  ASSERT_FALSE(b->Start(ipn::Options{"", nullptr, "key-from-caller"}));
  EXPECT_EQ(clients->Last()->Options().AuthKey, "key-from-caller");
}

TEST_F(ConfigTest, AnAuthKeyFileThatCannotBeReadFailsTheStart) {
  MakeWith(R"({"version": "alpha0", "Locked": false, "AuthKey": "file:"})");
  platform::Error err = b->Start({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error reading config file authKey: ")) << err.Message();
}

TEST_F(ConfigTest, AFileThatDoesNotTurnIntoPreferencesFailsConstruction) {
  path = dir.WriteFile("node.conf", R"({"version": "alpha0", "NetfilterMode": "sideways"})");
  auto c = conffile::Load(path);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  node.sys->InitialConfig = std::make_shared<const conffile::Config>(*std::move(c));
  node.sys->Set(node.store);
  auto made = LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *node.sys, LoginLocalBackendOSNeutral);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "error parsing config to prefs: unknown netfilter mode \"sideways\"");
}

}  // namespace
}  // namespace vd::ipnlocal
