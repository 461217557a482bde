// Exit-node choice on a started backend: a choice by address becomes the
// owner's stable ID as soon as a map knows it, an automatic choice keeps
// its placeholder until there is a suggestion, and the toggle remembers
// what it switched off.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "net/netcheck/netcheck.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;

class ExitNodeTest : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    ASSERT_FALSE(b->Start({}));
  }
  // A map of the self node (100.64.0.1) and peers at 100.64.0.<id>.
  void DeliverMap(std::vector<int64_t> peers) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto node_at = [](int64_t id) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.Key = key::NewNode().Public();
      n.User = veldcfg::UserID(7);
      n.MachineAuthorized = true;
      n.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
      return json::NewView(std::move(n));
    };
    nm->SelfNode = node_at(1);
    for (int64_t id : peers) nm->Peers.push_back(node_at(id));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    Deliver(std::move(nm));
  }
  // A status of the current control client carrying nm.
  void Deliver(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(clients->Last().get(), st);
  }
  // The preferences as the profile manager holds them (what is saved).
  ipn::Prefs Saved() {
    return peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs().AsStruct(); });
  }
};

ipn::MaskedPrefs ByIP(std::string ip) {
  ipn::MaskedPrefs mp;
  mp.ExitNodeIPSet = true;
  mp.Prefs.ExitNodeIP = MustParseAddr(ip);
  return mp;
}

ipn::MaskedPrefs ByID(std::string id) {
  ipn::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  mp.Prefs.ExitNodeID = veldcfg::StableNodeID(std::move(id));
  return mp;
}

ipn::MaskedPrefs Auto(std::string expr) {
  ipn::MaskedPrefs mp = ByID("auto:any");
  mp.AutoExitNodeSet = true;
  mp.Prefs.AutoExitNode = std::move(expr);
  return mp;
}

TEST_F(ExitNodeTest, ChoicesResolutionAndTheToggle) {
  DeliverMap({2});
  struct Step {
    const char* name;
    std::function<platform::Error()> act;
    std::string err;
    std::string id, ip, auto_expr, prior;
  };
  auto edit = [this](ipn::MaskedPrefs mp) {
    return [this, mp] {
      auto r = b->EditPrefsAs(mp, ipnauth::Unrestricted());
      return r.ok() ? platform::Error() : r.error();
    };
  };
  auto toggle = [this](bool on) {
    return [this, on] {
      auto r = b->SetUseExitNodeEnabled(ipnauth::Unrestricted(), on);
      return r.ok() ? platform::Error() : r.error();
    };
  };
  auto map = [this](std::vector<int64_t> peers) {
    return [this, peers] {
      DeliverMap(peers);
      return platform::Error();
    };
  };
  const Step steps[] = {
      {"enabling with nothing to enable", toggle(true),
       "no exit node IP to enable & prior exit node IP was never resolved an a node", "", "", "", ""},
      {"a peer's address", edit(ByIP("100.64.0.2")), "", "n2", "", "", ""},
      {"an address no peer owns", edit(ByIP("100.64.0.3")), "", "", "100.64.0.3", "", ""},
      {"enabling while an address is pending", toggle(true), "no prior exit node to enable", "", "100.64.0.3", "",
       ""},
      {"an ID while the address is pending", edit(ByID("n2")), "", "", "100.64.0.3", "", ""},
      {"a map that has the address's owner", map({2, 3}), "", "n3", "", "", ""},
      {"switching a fixed choice off", toggle(false), "", "", "", "", "n3"},
      {"switching it on", toggle(true), "", "n3", "", "", "n3"},
      {"switching it on again", toggle(true), "", "n3", "", "", "n3"},
      {"an automatic choice without a suggestion", edit(Auto("any")), "", "auto:any", "", "any", "n3"},
      {"switching the automatic choice off", toggle(false), "", "", "", "", "auto:any"},
      {"switching it on", toggle(true), "", "auto:any", "", "any", "auto:any"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Error err = s.act();
    EXPECT_EQ(err ? err.Message() : "", s.err);
    const ipn::Prefs p = Saved();
    EXPECT_EQ(p.ExitNodeID.v, s.id);
    EXPECT_EQ(p.ExitNodeIP.IsValid() ? p.ExitNodeIP.String() : "", s.ip);
    EXPECT_EQ(p.AutoExitNode, s.auto_expr);
    EXPECT_EQ(p.InternalExitNodePrior.v, s.prior);
    // The host record never reports the placeholder.
    EXPECT_NE(peer->HostInfoWithServices()->late->ExitNodeID.v, "auto:any");
  }
}

// What watchers hear of exit nodes. Peers offer both exit routes and the
// suggestion capability from the one relay region the last network report
// prefers, so each suggestion has at most one candidate.
class ExitNodeBusTest : public ExitNodeTest {
 protected:
  void SetUp() override {
    ExitNodeTest::SetUp();
    for (const char* call : {"UpsertPeer", "RemovePeer", "UpdateNetmapDelta"}) node.conn->Log().Allow(call);
    auto report = std::make_shared<netcheck::Report>();
    report->PreferredDERP = 1;
    node.conn->SetNetReport(std::move(report));
  }
  // A map of the self node and exit-node peers at 100.64.0.<id>, each
  // online or not.
  void DeliverExitMap(std::vector<std::pair<int64_t, bool>> peers) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto node_at = [](int64_t id, bool online) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.Name = platform::Sprintf("exit%d.example.veld.net.", id);
      n.Key = key::NewNode().Public();
      n.User = veldcfg::UserID(7);
      n.MachineAuthorized = true;
      n.Online = online;
      n.HomeDERP = 1;
      n.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
      n.AllowedIPs = n.Addresses;
      for (const auto& p : vdaddr::ExitRoutes()) n.AllowedIPs.push_back(p);
      n.CapMap["suggest-exit-node"] = {};
      return json::NewView(std::move(n));
    };
    nm->SelfNode = node_at(1, true);
    for (auto [id, online] : peers) nm->Peers.push_back(node_at(id, online));
    auto dm = std::make_shared<veldcfg::DERPMap>();
    auto region = std::make_shared<veldcfg::DERPRegion>();
    region->RegionID = 1;
    dm->Regions[1] = region;
    nm->DERPMap = dm;
    Deliver(std::move(nm));
  }
  // The exit node ID of each notification w got that carries preferences.
  static std::vector<std::string> PrefsExitNodes(Watcher& w) {
    std::vector<std::string> out;
    for (const ipn::Notify& n : w.Got()) {
      if (n.Prefs && n.Prefs->valid()) out.push_back(n.Prefs->get()->ExitNodeID.v);
    }
    return out;
  }
  // The suggestion of each notification w got that carries one.
  static std::vector<std::string> Suggestions(Watcher& w) {
    std::vector<std::string> out;
    for (const ipn::Notify& n : w.Got()) {
      if (n.SuggestedExitNode) out.push_back(n.SuggestedExitNode->v);
    }
    return out;
  }
};

TEST_F(ExitNodeBusTest, AnOnlinePatchThatBringsAnExitNodeBackBroadcastsTheNewPrefs) {
  DeliverExitMap({{2, false}});
  // Wanted automatically, but no peer is a candidate: the placeholder stays.
  ASSERT_TRUE(b->EditPrefsAs(Auto("any"), ipnauth::Unrestricted()).ok());
  ASSERT_EQ(Saved().ExitNodeID.v, "auto:any");

  Watcher w(*b, ipn::NotifyWatchOpt{});
  ASSERT_TRUE(b->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(2), true)}));
  EXPECT_EQ(Saved().ExitNodeID.v, "n2");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return !PrefsExitNodes(w).empty(); }));
  EXPECT_EQ(PrefsExitNodes(w), std::vector<std::string>{"n2"});
  EXPECT_EQ(Suggestions(w), std::vector<std::string>{"n2"});
  EXPECT_EQ(peer->HostInfoWithServices()->late->ExitNodeID.v, "n2");

  // The exit node going offline while nothing else offers exit routes
  // empties the suggestion but keeps the choice: watchers hear of the
  // suggestion and of the patch, and no preferences.
  const size_t before = w.Count();
  ASSERT_TRUE(b->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(2), false)}));
  ASSERT_TRUE(w.WaitCount(before + 2));
  EXPECT_EQ(Saved().ExitNodeID.v, "n2");
  EXPECT_EQ(Suggestions(w), (std::vector<std::string>{"n2", ""}));
  EXPECT_EQ(PrefsExitNodes(w), std::vector<std::string>{"n2"});
}

TEST_F(ExitNodeBusTest, WatchersHearOfASuggestionOnlyWhenItChanges) {
  Watcher w(*b, ipn::NotifyWatchOpt{});
  DeliverExitMap({{2, true}});
  ASSERT_TRUE(b->SuggestExitNode().ok());
  ASSERT_TRUE(b->SuggestExitNode().ok());
  DeliverExitMap({{2, true}});
  // Another region-mate takes over once the first one is gone; with no
  // candidate left the suggestion becomes empty, which watchers hear too.
  DeliverExitMap({{3, true}});
  DeliverExitMap({{3, false}});
  // The last suggestion is sent after every earlier one: waiting for it
  // waits for them all.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Suggestions(w).size() >= 3; }));
  EXPECT_EQ(Suggestions(w), (std::vector<std::string>{"n2", "n3", ""}));

  // A new watcher asking for it finds the current suggestion in its first
  // notification.
  DeliverExitMap({{2, true}});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Suggestions(w).size() >= 4; }));
  Watcher late(*b, ipn::NotifyInitialSuggestedExitNode);
  ASSERT_TRUE(late.WaitCount(1));
  ASSERT_TRUE(late.Got()[0].SuggestedExitNode);
  EXPECT_EQ(late.Got()[0].SuggestedExitNode->v, "n2");
  // That unchanged suggestion was not broadcast: the next change follows
  // the fourth directly.
  DeliverExitMap({{3, true}});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Suggestions(w).size() >= 5; }));
  EXPECT_EQ(Suggestions(w), (std::vector<std::string>{"n2", "n3", "", "n2", "n3"}));
}

}  // namespace
}  // namespace vd::ipnlocal
