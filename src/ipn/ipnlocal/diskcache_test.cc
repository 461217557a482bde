// The backend's network-map disk cache on a real state directory: maps
// with the capability are written into the profile's folder, a restart
// configures itself from them before the control plane answers, a map
// without the capability deletes them, and a damaged cache is refused.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/netmapcache/netmapcache.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::ipnlocal {
namespace {

class DiskCacheTest : public BackendTest {
 protected:
  void TearDown() override {
    BackendTest::TearDown();
    if (second) second->Shutdown();
  }
  static void AllowIntake(vdtest::FakeEngine& e, vdtest::FakeConn& c) {
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) e.Log().Allow(call);
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) c.Log().Allow(call);
  }
  void StartLoggedIn() {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    b->SetVarRoot(dir.path());
    AllowIntake(*node.engine, *node.conn);
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
    profileID = peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  }
  std::string CacheDir() const { return dir.path() + "/profile-data/" + profileID + "/netmap-cache"; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CacheDir(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A map with peers 2 and 3, a relay map, and the caching capability
  // unless told otherwise.
  static std::shared_ptr<netmap::NetworkMap> Map(bool cache = true) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("nSelf");
    self.Key = key::NewNode().Public();
    self.MachineAuthorized = true;
    self.User = veldcfg::UserID(7);
    self.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.1/32"));
    nm->SelfNode = json::NewView(std::move(self));
    if (cache) nm->AllCaps.Add("cache-network-maps");
    for (int64_t id : {3, 2}) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.Key = key::NewNode().Public();
      n.User = veldcfg::UserID(7);
      n.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
      nm->Peers.push_back(json::NewView(std::move(n)));
    }
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID(7);
    up.LoginName = "alice@example.com";
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    return nm;
  }
  void DeliverMap(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(cc.get(), st);
  }

  // A second backend over the first one's state store and directory, as
  // after a restart of the node.
  void Restart() {
    b->Shutdown();
    second_node.store = node.store;
    second_node.sys->Set(second_node.store);
    auto made = LocalBackend::NewLocalBackend(second_log.Logf(), logid::PublicID(), *second_node.sys,
                                              LoginLocalBackendOSNeutral);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    second = *made;
    second->SetVarRoot(dir.path());
    second_peer = std::make_unique<LocalBackendPeer>(*second);
    second_clients = std::make_unique<vdtest::FakeClients>([p = second_peer.get()] { return p->MuHeldByCurrentThread(); });
    second->SetControlClientGenForTest(second_clients->Gen());
    second->SetClockForTest(clock);
    AllowIntake(*second_node.engine, *second_node.conn);
    ASSERT_FALSE(second->Start({}));
  }

  vdtest::TempDir dir{"diskcache"};
  std::shared_ptr<vdtest::FakeClient> cc;
  std::string profileID;
  FakeNode second_node;
  LogCapture second_log;
  std::shared_ptr<LocalBackend> second;
  std::unique_ptr<LocalBackendPeer> second_peer;
  std::unique_ptr<vdtest::FakeClients> second_clients;
};

TEST_F(DiskCacheTest, ACapableMapIsCachedAndARestartStartsFromItBeforeControlAnswers) {
  StartLoggedIn();
  DeliverMap(Map());
  ASSERT_FALSE(Files().empty());
  EXPECT_TRUE(log.Has("writing netmap to disk cache"));
  struct stat st {};
  ASSERT_EQ(::stat(CacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(CacheDir() + "/" + netmapcache::EncodeKey("peer-n3")));

  Restart();
  // The new control client has said nothing yet.
  std::shared_ptr<const netmap::NetworkMap> nm = second->currentNode()->NetMap();
  ASSERT_TRUE(nm);
  EXPECT_TRUE(nm->Cached);
  ASSERT_EQ(nm->Peers.size(), 2u);
  EXPECT_EQ(nm->Peers[0].ID(), veldcfg::NodeID(2));
  EXPECT_EQ(second->currentNode()->Peers().size(), 2u);
  EXPECT_TRUE(second_log.Has("loaded netmap from disk cache; 2 peers"));
  // The cached map is not written back.
  EXPECT_FALSE(second_log.Has("writing netmap to disk cache"));
}

TEST_F(DiskCacheTest, AMapWithoutTheCapabilityDeletesTheCache) {
  StartLoggedIn();
  DeliverMap(Map());
  ASSERT_FALSE(Files().empty());
  DeliverMap(Map(false));
  EXPECT_TRUE(Files().empty());

  // ClearNetmapCache empties every profile's folder too.
  DeliverMap(Map());
  ASSERT_FALSE(Files().empty());
  EXPECT_FALSE(b->ClearNetmapCache(platform::Background()));
  EXPECT_TRUE(Files().empty());
}

TEST_F(DiskCacheTest, ADamagedCacheIsRefusedWithALogLineAndTheNodeWaitsForControl) {
  StartLoggedIn();
  DeliverMap(Map());
  ASSERT_FALSE(Files().empty());
  // Torn self record, and a stray file that is no record at all.
  dir.WriteFile("profile-data/" + profileID + "/netmap-cache/" + netmapcache::EncodeKey("self"), "{\"Node\":{");
  dir.WriteFile("profile-data/" + profileID + "/netmap-cache/not-hex", "x");
  Restart();
  EXPECT_EQ(second->currentNode()->NetMap(), nullptr);
  EXPECT_TRUE(second_log.Has("load netmap from cache: decoding \"self\": ")) << second_log.Lines().size();
}

}  // namespace
}  // namespace vd::ipnlocal
