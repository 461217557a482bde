// System policy over a real resultant policy (the test policy client): what
// each setting forces on the preferences, the override flags, what a
// policy change does to a running backend and its watchers, and the
// prefs-edit metrics.

#include <gtest/gtest.h>

#include <optional>

#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/syspolicy.h"
#include "platform/fmt/fmt.h"
#include "util/syspolicy/setting/snapshot.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/policyclient/test_client.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using vdtest::TestPolicyClient;
using vdtest::TestStore;

using Settings = std::map<std::string, TestStore::Value>;

// The counters an edit may move, read together.
struct Counts {
  int64_t exit_node = 0, suggested = 0, korvath = 0, running_on = 0, running_off = 0;
  static Counts Now() {
    const Metrics& m = metrics();
    return {m.prefs_exit_node_enabled->Value(), m.prefs_exit_node_enabled_suggested->Value(),
            m.prefs_exit_node_enabled_korvath->Value(), m.prefs_want_running_enabled->Value(),
            m.prefs_want_running_disabled->Value()};
  }
  Counts Since(const Counts& before) const {
    return {exit_node - before.exit_node, suggested - before.suggested, korvath - before.korvath,
            running_on - before.running_on, running_off - before.running_off};
  }
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::string CountsText(const Counts& c) {
  return platform::Sprintf("exit_node=%d suggested=%d korvath=%d running_on=%d running_off=%d", c.exit_node,
                           c.suggested, c.korvath, c.running_on, c.running_off);
}

ipn::MaskedPrefs ByID(std::string id) {
  ipn::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  mp.Prefs.ExitNodeID = veldcfg::StableNodeID(std::move(id));
  return mp;
}

ipn::MaskedPrefs ByIP(std::string ip) {
  ipn::MaskedPrefs mp;
  mp.ExitNodeIPSet = true;
  mp.Prefs.ExitNodeIP = MustParseAddr(ip);
  return mp;
}

ipn::MaskedPrefs WantRunning(bool on) {
  ipn::MaskedPrefs mp;
  mp.WantRunningSet = true;
  mp.Prefs.WantRunning = on;
  return mp;
}

std::string Routes(const ipn::Prefs& p) {
  std::string out;
  for (const auto& r : p.AdvertiseRoutes) out += (out.empty() ? "" : " ") + r.String();
  return out;
}

// A started backend whose policy client answers from a test store, with a
// map of the self node (100.64.0.1) and peers n2 (100.64.0.2) and n3
// (100.64.0.3, WireGuard-only).
class SysPolicyTest : public BackendTest {
 protected:
  void SetUp() override {
    node.sys->Set(polc.Shared());
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    ASSERT_FALSE(b->Start({}));
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto node_at = [](int64_t id, bool wireguard_only) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.Key = key::NewNode().Public();
      n.User = veldcfg::UserID(7);
      n.MachineAuthorized = true;
      n.rare.mut().IsWireGuardOnly = wireguard_only;
      n.Addresses.push_back(MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
      return json::NewView(std::move(n));
    };
    nm->SelfNode = node_at(1, false);
    nm->Peers = {node_at(2, false), node_at(3, true)};
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(clients->Last().get(), st);
  }
  ipn::Prefs Saved() {
    return peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs().AsStruct(); });
  }
  void SetSaved(const ipn::Prefs& p) {
    ASSERT_FALSE(peer->WithProfiles([&](profileManager& pm) {
      return pm.SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{});
    }));
  }

  TestPolicyClient polc;
};

TEST_F(SysPolicyTest, WhatEachSettingForcesAndWhatEditsCount) {
  struct Case {
    const char* name;
    Settings policy;
    std::function<void(ipn::Prefs&)> start;
    // With an edit, the edit runs on the backend (which reconciles with the
    // policy and counts); without, the policy is applied to a copy.
    std::optional<ipn::MaskedPrefs> edit;
    bool changed;  // what the application reports (cases without an edit)
    std::function<void(const ipn::Prefs&)> want;
    Counts counts{};
    bool override_always_on = false, override_exit_node = false;
  };
  auto none = [](ipn::Prefs&) {};
  const ipn::Prefs base = LoggedInPrefs(true);
  const Case cases[] = {
      {"nothing configured changes nothing", {}, none, {}, false, [&base](const ipn::Prefs& p) {
         EXPECT_TRUE(p.Equals(base)) << p.Pretty();
       }},
      {"auto:any chooses automatically and drops the address", {{"ExitNodeID", "auto:any"}},
       [](ipn::Prefs& p) { p.ExitNodeIP = MustParseAddr("100.64.0.9"); }, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.AutoExitNode, "any");
         EXPECT_EQ(p.ExitNodeID.v, "auto:any");
         EXPECT_FALSE(p.ExitNodeIP.IsValid());
       }},
      {"auto:any keeps an automatic choice the policy allows", {{"ExitNodeID", "auto:any"}},
       [](ipn::Prefs& p) {
         p.AutoExitNode = "any";
         p.ExitNodeID = veldcfg::StableNodeID("n2");
       },
       {}, false, [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n2"); }},
      {"auto:any replaces a choice the allowed list lacks",
       {{"ExitNodeID", "auto:any"}, {"AllowedSuggestedExitNodes", std::vector<std::string>{"n3"}}},
       [](ipn::Prefs& p) {
         p.AutoExitNode = "any";
         p.ExitNodeID = veldcfg::StableNodeID("n2");
       },
       {}, true, [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "auto:any"); }},
      {"auto: with nothing after it is a plain ID", {{"ExitNodeID", "auto:"}}, none, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID.v, "auto:");
         EXPECT_EQ(p.AutoExitNode, "");
       }},
      {"an exit-node address that does not parse leaves the choice", {{"ExitNodeIP", "exit.example"}},
       [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("n2"); }, {}, false,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID.v, "n2");
         EXPECT_FALSE(p.ExitNodeIP.IsValid());
       }},
      {"an exit-node address that does not parse still ends automatic choice", {{"ExitNodeIP", "exit.example"}},
       [](ipn::Prefs& p) {
         p.ExitNodeID = veldcfg::StableNodeID("n2");
         p.AutoExitNode = "any";
       },
       {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID.v, "n2");
         EXPECT_EQ(p.AutoExitNode, "");
       }},
      {"an exit-node address replaces the ID", {{"ExitNodeIP", "100.64.0.3"}},
       [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("n2"); }, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID.v, "");
         EXPECT_EQ(p.ExitNodeIP, MustParseAddr("100.64.0.3"));
       }},
      {"the user's override of the exit node stands", {{"ExitNodeID", "n3"}},
       [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("n2"); }, {}, false,
       [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n2"); }, {}, false, true},
      {"always-on switches the node on", {{"AlwaysOn.Enabled", true}},
       [](ipn::Prefs& p) { p.WantRunning = false; }, {}, true,
       [](const ipn::Prefs& p) { EXPECT_TRUE(p.WantRunning); }},
      {"always-on yields to the user's switch-off", {{"AlwaysOn.Enabled", true}},
       [](ipn::Prefs& p) { p.WantRunning = false; }, {}, false,
       [](const ipn::Prefs& p) { EXPECT_FALSE(p.WantRunning); }, {}, true},
      {"login URL and network", {{"LoginURL", "https://ctl.example"}, {"Veldnet", "corp.example"}}, none, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ControlURL, "https://ctl.example");
         EXPECT_EQ(p.Veldnet, "corp.example");
       }},
      {"an empty host name clears the name", {{"Hostname", ""}}, [](ipn::Prefs& p) { p.Hostname = "desk"; }, {},
       true, [](const ipn::Prefs& p) { EXPECT_EQ(p.Hostname, ""); }},
      {"a host name replaces the name", {{"Hostname", "kiosk-7"}}, [](ipn::Prefs& p) { p.Hostname = "desk"; }, {},
       true, [](const ipn::Prefs& p) { EXPECT_EQ(p.Hostname, "kiosk-7"); }},
      {"incoming connections always: shields down", {{"AllowIncomingConnections", "always"}},
       [](ipn::Prefs& p) { p.ShieldsUp = true; }, {}, true,
       [](const ipn::Prefs& p) { EXPECT_FALSE(p.ShieldsUp); }},
      {"incoming connections never: shields up", {{"AllowIncomingConnections", "never"}}, none, {}, true,
       [](const ipn::Prefs& p) { EXPECT_TRUE(p.ShieldsUp); }},
      {"a user-decides row keeps the preference", {{"UnattendedMode", "user-decides"}},
       [](ipn::Prefs& p) { p.ForceDaemon = true; }, {}, false,
       [](const ipn::Prefs& p) { EXPECT_TRUE(p.ForceDaemon); }},
      {"advertising an exit node always keeps the other routes", {{"AdvertiseExitNode", "always"}},
       [](ipn::Prefs& p) { p.AdvertiseRoutes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("0.0.0.0/0")}; },
       {}, true, [](const ipn::Prefs& p) { EXPECT_EQ(Routes(p), "10.0.0.0/8 0.0.0.0/0 ::/0"); }},
      {"updates: installing always, checking never", {{"InstallUpdates", "always"}, {"CheckUpdates", "never"}},
       none, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.AutoUpdate.Apply.str(), "true");
         EXPECT_FALSE(p.AutoUpdate.Check);
       }},
      {"a row whose setting cannot be read is skipped",
       {{"UseVeldrosinSubnets", true}, {"UseVeldrosinDNSSettings", "never"}}, none, {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_TRUE(p.RouteAll);
         EXPECT_FALSE(p.CorpDNS);
       }},
      {"switching on counts once", {}, [](ipn::Prefs& p) { p.WantRunning = false; }, WantRunning(true), false,
       [](const ipn::Prefs& p) { EXPECT_TRUE(p.WantRunning); }, {.running_on = 1}},
      {"switching off counts once", {}, none, WantRunning(false), false,
       [](const ipn::Prefs& p) { EXPECT_FALSE(p.WantRunning); }, {.running_off = 1}},
      {"an edit to the value the node has counts nothing", {}, none, WantRunning(true), false,
       [](const ipn::Prefs& p) { EXPECT_TRUE(p.WantRunning); }},
      {"the last suggested node by ID", {}, none, ByID("n2"), false,
       [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n2"); }, {.exit_node = 1, .suggested = 1}},
      {"a WireGuard-only peer", {}, none, ByID("n3"), false,
       [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n3"); }, {.exit_node = 1, .korvath = 1}},
      {"clearing the exit node counts nothing", {}, [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("n2"); },
       ByID(""), false, [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, ""); }},
      {"an ID no peer has counts nothing", {}, none, ByID("n9"), false,
       [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n9"); }},
      {"an edit by address counts the node the preferences still name",
       {}, [](ipn::Prefs& p) { p.ExitNodeID = veldcfg::StableNodeID("n2"); }, ByIP("100.64.0.3"), false,
       [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID.v, "n3"); }, {.exit_node = 1, .suggested = 1}},
      {"an automatic choice alone counts nothing", {}, none,
       [] {
         ipn::MaskedPrefs mp;
         mp.AutoExitNodeSet = true;
         mp.Prefs.AutoExitNode = "any";
         return mp;
       }(),
       false, [](const ipn::Prefs& p) { EXPECT_EQ(p.AutoExitNode, "any"); }},
      {"an edit reconciles with the policy", {{"AllowIncomingConnections", "never"}}, none, WantRunning(false),
       false,
       [](const ipn::Prefs& p) {
         EXPECT_TRUE(p.ShieldsUp);
         EXPECT_FALSE(p.WantRunning);
       },
       {.running_off = 1}},
  };
  peer->SetLastSuggestedExitNode(veldcfg::StableNodeID("n2"));
  std::vector<std::string> configured;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& k : configured) polc.Delete(k);
    configured.clear();
    ipn::Prefs start = base.Clone();
    c.start(start);
    if (!c.policy.empty()) polc.Set(c.policy);
    for (const auto& [k, _] : c.policy) configured.push_back(k);
    peer->SetOverrides(c.override_always_on, c.override_exit_node);
    if (c.edit) {
      SetSaved(start);
      const Counts before = Counts::Now();
      auto edited = b->EditPrefsAs(*c.edit, ipnauth::Unrestricted());
      ASSERT_TRUE(edited.ok()) << edited.error().Message();
      const Counts got = Counts::Now().Since(before);
      EXPECT_TRUE(got == c.counts) << CountsText(got);
      c.want(Saved());
    } else {
      ipn::Prefs p = start.Clone();
      EXPECT_EQ(peer->ApplySysPolicy(p), c.changed);
      c.want(p);
      // The outcome is stable: a second application changes nothing.
      EXPECT_FALSE(peer->ApplySysPolicy(p));
    }
  }
}

TEST_F(SysPolicyTest, AnEventWithoutItsInputsIsRefused) {
  const ipn::Prefs p = LoggedInPrefs(true);
  const ipn::MaskedPrefs mp = WantRunning(false);
  const Counts before = Counts::Now();
  platform::Error err = prefsMetricsEditEvent{.change = &mp, .pNew = &p, .pOld = &p, .node = nullptr, .lastSuggestedExitNode = {}}.record();
  EXPECT_EQ(err.Message(), "prefsMetricsEditEvent: missing required fields");
  err = prefsMetricsEditEvent{
      .change = nullptr, .pNew = &p, .pOld = &p, .node = b->currentNode().get(), .lastSuggestedExitNode = {}}
            .record();
  EXPECT_EQ(err.Message(), "prefsMetricsEditEvent: missing required fields");
  EXPECT_TRUE(Counts::Now().Since(before) == Counts{});
}

// The user's choice of another exit node stands while the policy allows
// overrides; a change of the exit-node settings ends the override and the
// policy's node is applied, while a change of any other setting does not.
TEST_F(SysPolicyTest, AChangedExitNodeSettingEndsTheUsersOverride) {
  polc.Set({{"ExitNodeID", "n2"}, {"ExitNode.AllowOverride", true}});
  ASSERT_EQ(Saved().ExitNodeID.v, "n2");
  ASSERT_TRUE(b->EditPrefsAs(ByID("n3"), ipnauth::Unrestricted()).ok());
  EXPECT_TRUE(peer->OverrideExitNodePolicy());
  EXPECT_EQ(Saved().ExitNodeID.v, "n3");

  polc.Set({{"Hostname", "kiosk-7"}});
  EXPECT_TRUE(peer->OverrideExitNodePolicy());
  EXPECT_EQ(Saved().ExitNodeID.v, "n3");
  EXPECT_EQ(Saved().Hostname, "kiosk-7");
  EXPECT_TRUE(log.Has("syspolicy: changed profile prefs: "));

  polc.Set({{"ExitNodeID", "n2"}, {"ExitNode.AllowOverride", false}});
  EXPECT_FALSE(peer->OverrideExitNodePolicy());
  EXPECT_EQ(Saved().ExitNodeID.v, "n2");
  // Without the right to override, the user's edit is refused.
  auto refused = b->EditPrefsAs(ByID("n3"), ipnauth::Unrestricted());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "exit node cannot be changed: managed by policy");
}

TEST_F(SysPolicyTest, AChangedAlwaysOnSettingEndsTheSwitchOff) {
  polc.Set({{"AlwaysOn.Enabled", true}});
  ASSERT_TRUE(b->EditPrefsAs(WantRunning(false), ipnauth::Unrestricted()).ok());
  EXPECT_TRUE(peer->OverrideAlwaysOn());
  EXPECT_FALSE(Saved().WantRunning);
  polc.Set({{"AlwaysOn.OverrideWithReason", true}});
  EXPECT_FALSE(peer->OverrideAlwaysOn());
  EXPECT_TRUE(Saved().WantRunning);
}

// Only a watcher that asked for policy changes is sent the new policy.
TEST_F(SysPolicyTest, OnlyTheAskingWatcherGetsThePolicy) {
  Watcher asking(*b, ipn::NotifyWatchOpt{ipn::NotifySysPolicyChanges.v | ipn::NotifyInitialState.v});
  Watcher other(*b, ipn::NotifyWatchOpt{ipn::NotifyInitialState.v | ipn::NotifyInitialPrefs.v});
  ASSERT_TRUE(asking.WaitCount(1));
  ASSERT_TRUE(other.WaitCount(1));
  auto with_policy = [](Watcher& w) {
    std::vector<ipn::Notify> out;
    for (auto& n : w.Got()) {
      if (n.Policy) out.push_back(n);
    }
    return out;
  };
  const size_t initial = with_policy(asking).size();

  polc.Set({{"Hostname", "kiosk-7"}});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return with_policy(asking).size() == initial + 1; }));
  const ipn::Notify got = with_policy(asking).back();
  ASSERT_TRUE(got.Policy->snapshot);
  auto [v, err] = got.Policy->snapshot->GetErr("Hostname");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>(*v), "kiosk-7");
  EXPECT_FALSE(got.Version.empty());
  // The other watcher heard of the reconciled preferences, not the policy.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    for (auto& n : other.Got()) {
      if (n.Prefs && n.Prefs->get()->Hostname == "kiosk-7") return true;
    }
    return false;
  }));
  EXPECT_TRUE(with_policy(other).empty());
}

}  // namespace
}  // namespace vd::ipnlocal
