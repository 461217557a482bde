// The exit-node health monitor against a fake extension host: verdicts,
// warning texts and arguments, log lines, names remembered across map
// changes, and the liveness tracking on a fake clock, reached both directly
// and through the transport's slots.
#include "feature/exitnodehealth/exitnodehealth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

#include "feature/exitnodehealth/exitnodehealth_testing.h"
#include "feature/feature.h"
#include "health/health.h"
#include "ipn/ipnext/ipnext.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/bus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/policyclient/test_client.h"
#include "vdtest/rozivodod/fake_conn.h"
#include "vdtest/wait/wait_until.h"

namespace vd::feature::exitnodehealth {
namespace {

using platform::Second;
namespace net = platform::net;

// Collects the monitor's log output for exact comparison. The mutex is needed because lines may be
// logged on another thread, as in the threaded test, while the test thread takes them.
class Lines {
 public:
  // The returned function captures this object by pointer, so the Lines must outlive whatever logs
  // through it. In the fixture this holds because lines is declared before ext and is therefore
  // destroyed after it.
  logger::Logf Logf() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // Empties the buffer as it returns it, so each call yields only the lines logged since the
  // previous one. Tests also call it just to discard the lines of their preparation.
  std::vector<std::string> Take() {
    platform::MutexLock lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Public: the table steps act on the fixture.
class MonitorTest : public ::testing::Test {
 public:
  // Builds a fresh extension for each test, wired to the fixture's fakes, and lets Init hook it
  // into the fake host. An Error converts to true when it holds a failure, so ASSERT_FALSE means
  // success here.
  void SetUp() override {
    bus = eventbus::New();
    tracker = health::NewTracker(bus, clock);
    Inputs in;
    in.logf = lines.Logf();
    in.health = tracker;
    // Inputs holds raw pointers to the policy client and to the connection; the fixture owns both
    // and keeps them alive for as long as the extension.
    in.polc = &polc;
    in.conn = conn.get();
    in.clock = FakeTime();
    ext = std::make_unique<extension>(std::move(in));
    ASSERT_FALSE(ext->Init(host));
  }
  // Shuts down before closing the bus, since shutting down clears a warning in the tracker that
  // was built on that bus. One test has already called Shutdown by then, so a second call must be
  // harmless.
  void TearDown() override {
    (void)ext->Shutdown();
    bus->Close();
  }

  // Monotonic instants on the fake clock: kOffset at its start.
  TimeSource FakeTime() {
    // Copied to a local so that the lambdas hold values and a shared clock, not the fixture. The
    // two functions are inverses: 10 s after the start, now gives kOffset plus 10,000,000,000 ns,
    // and wall turns that back into start plus 10 s. The offset keeps the very first instant apart
    // from the zero time, which the tracking reads as "none".
    const platform::Time start = start_;
    return TimeSource{
        .now = [c = clock, start] { return mono::Time(mono::kOffset + c->Now().Sub(start).Nanoseconds()); },
        .wall = [start](mono::Time t) { return start.Add(t.Sub(mono::Time(mono::kOffset))); },
    };
  }
  mono::Time Now() { return FakeTime().now(); }

  // Runs the hooks the way the backend reaches them.
  void State(ipn::State s) {
    // The hooks take no host although the monitor's methods do; the extension binds it when Init
    // registers them.
    for (const auto& h : host.hooks.BackendStateChange) h(s);
  }
  void Configured(bool on) {
    for (const auto& h : host.hooks.NetworkConfiguredChange) h(on);
  }
  void PeerUpdate() {
    for (const auto& h : host.hooks.OnPeerUpdate) h();
  }
  void ProfileChange(bool same_node) {
    // Only same_node varies between the callers. The profile is left empty, and the preferences
    // are those the host currently holds.
    for (const auto& h : host.hooks.ProfileStateChange) h({}, host.CurrentPrefs(), same_node);
  }
  // Running on a configured network, with p and peers.
  // The selection is made last, so that it is evaluated once.
  void Run(ipn::Prefs p, std::vector<veldcfg::Node> peers) {
    // The monitor reads preferences and peers from the host when a hook runs, so PeerUpdate has to
    // follow SetPrefs. If a test calls Run again, the hooks for the network and the state still
    // see the earlier selection, but already with the new peers.
    host.SetPeers(std::move(peers));
    Configured(true);
    State(ipn::State::Running);
    host.SetPrefs(std::move(p));
    PeerUpdate();
  }
  responsiveness Responsiveness() { return ext->Monitor()->Responsiveness(); }

  // The warning of that code in the visible state, or none.
  std::optional<health::UnhealthyState> Warning(std::string_view code) {
    // Reads the visible state, which leaves out a warning until its TimeToVisible has passed. An
    // empty result therefore does not mean that the warnable is healthy.
    health::State st = tracker.CurrentState();
    auto it = st.Warnings.find(std::string(code));
    if (it == st.Warnings.end()) return std::nullopt;
    return it->second;
  }
  // True as soon as the monitor sets the warning, ahead of its five seconds of invisibility. Tests
  // use this for the verdict itself and Warning for what the user would see.
  bool Unavailable() { return tracker.IsUnhealthy(unavailableWarnable()); }
  bool Unresponsive() { return tracker.IsUnhealthy(unresponsiveWarnable()); }

  // Declaration order matters from here on: start_ is initialised from clock, and ext comes last
  // so that it is destroyed before everything it points to.
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  const platform::Time start_ = clock->Now();
  std::shared_ptr<eventbus::Bus> bus;
  health::Tracker tracker;
  vdtest::TestPolicyClient polc;
  std::shared_ptr<vdtest::FakeConn> conn = std::make_shared<vdtest::FakeConn>();
  Lines lines;
  FakeHost host;
  std::unique_ptr<extension> ext;
};

// Calls the static evaluation directly, with no monitor or host. The verdict is empty both for a
// working selection and where none is wanted (stopped, needing login, not wanting to run, no
// network); the display name tells these apart. With no peer to name, the display falls back to
// the configured ID or address, so "nGone" is shown as itself.
TEST(VerdictTest, Table) {
  const veldcfg::Node both = ExitNode("nExit", "exit.example");
  // Only one of the two default routes. It must be judged like a node with no routes at all,
  // because IPv6 traffic would have nowhere to go.
  const veldcfg::Node v4only = ExitNode("nExit", "exit.example", {"0.0.0.0/0"});
  const veldcfg::Node none = ExitNode("nExit", "exit.example", {});
  struct Case {
    const char* name;
    ipn::State state;
    bool configured;
    ipn::Prefs prefs;
    const veldcfg::Node* peer;
    std::string verdict, display;
  } cases[] = {
      {"usable", ipn::State::Running, true, PrefsFor("nExit"), &both, "", "exit.example"},
      {"starting counts", ipn::State::Starting, true, PrefsFor("nExit"), &both, "", "exit.example"},
      {"automatic choice pending", ipn::State::Running, true, PrefsFor("auto:any"), nullptr, "not-yet-selected", ""},
      {"no such peer", ipn::State::Running, true, PrefsFor("nGone"), nullptr, "not-in-veldnet", "nGone"},
      {"IPv4 default route only", ipn::State::Running, true, PrefsFor("nExit"), &v4only, "no-exit-routes",
       "exit.example"},
      {"no exit routes", ipn::State::Running, true, PrefsFor("nExit"), &none, "no-exit-routes", "exit.example"},
      {"an address and no peer", ipn::State::Running, true, PrefsFor("", true, "100.64.0.77"), nullptr,
       "not-in-veldnet", "100.64.0.77"},
      {"no exit node", ipn::State::Running, true, PrefsFor(""), nullptr, "", ""},
      {"stopped", ipn::State::Stopped, true, PrefsFor("auto:any"), nullptr, "", ""},
      {"needs login", ipn::State::NeedsLogin, true, PrefsFor("auto:any"), nullptr, "", ""},
      {"not wanting to run", ipn::State::Running, true, PrefsFor("auto:any", false), nullptr, "", ""},
      {"no network", ipn::State::Running, false, PrefsFor("auto:any"), nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null peer becomes an invalid view, which is how the evaluation learns that the selection
    // matches no node.
    const veldcfg::NodeView peer = c.peer ? veldcfg::NodeView(c.peer) : veldcfg::NodeView();
    auto [verdict, display] =
        monitor::evaluateExitNodeStatus(c.state, c.configured, platform::json::NewView(c.prefs.Clone()), peer);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(display, c.display);
  }
  // Without preferences there is no verdict.
  EXPECT_EQ(monitor::evaluateExitNodeStatus(ipn::State::Running, true, ipn::PrefsView(), {}).first, "");
}

// The text has three parts: a sentence chosen by the reason, the fixed notice about dropped
// traffic, and advice that depends on who made the choice. A missing name drops the quoted part, a
// pending choice ignores any name, and an unknown reason gets a general sentence. Only the exact
// value "true" counts as forced, so "yes" still gives the user's advice. Keys and reasons are
// spelled out as literals, so a changed constant in the header shows up here.
TEST(WarnableTextTest, Table) {
  const std::string dropped = " Internet traffic is being dropped to avoid leaking it to the local network.";
  const std::string choose = " Select a different exit node, or turn off exit node use.";
  const std::string admin = " This exit node is required by your network administrator; contact them for help.";
  struct Case {
    health::Args args;
    std::string want;
  } cases[] = {
      {{{"exit-node-reason", "no-exit-routes"}, {"exit-node-name", "exit.example"}},
       "The selected exit node \"exit.example\" is not offering exit node service." + dropped + choose},
      {{{"exit-node-reason", "no-exit-routes"}},
       "The selected exit node is not offering exit node service." + dropped + choose},
      {{{"exit-node-reason", "not-in-veldnet"}, {"exit-node-name", "nGone"}},
       "The selected exit node \"nGone\" is no longer available on your veldnet." + dropped + choose},
      {{{"exit-node-reason", "not-in-veldnet"}},
       "The selected exit node is no longer available on your veldnet." + dropped + choose},
      {{{"exit-node-reason", "not-yet-selected"}, {"exit-node-name", "ignored"}},
       "An exit node is required by policy, but no exit node is available to use." + dropped + choose},
      {{{"exit-node-reason", "something-new"}}, "The selected exit node is unavailable." + dropped + choose},
      {{{"exit-node-reason", "not-in-veldnet"}, {"exit-node-policy-forced", "true"}},
       "The selected exit node is no longer available on your veldnet." + dropped + admin},
      {{{"exit-node-reason", "not-in-veldnet"}, {"exit-node-policy-forced", "yes"}},
       "The selected exit node is no longer available on your veldnet." + dropped + choose},
  };
  for (const Case& c : cases) EXPECT_EQ(warnableText(c.args), c.want);
}

TEST(WarnableTest, Definitions) {
  for (const health::Warnable* w : {unavailableWarnable(), unresponsiveWarnable()}) {
    SCOPED_TRACE(w->Code);
    EXPECT_EQ(w->Severity, "high");
    EXPECT_TRUE(w->ImpactsConnectivity);
    // An assertion that ends the test, because the next lines index both entries.
    ASSERT_EQ(w->DependsOn.size(), 2u);
    EXPECT_EQ(w->DependsOn[0]->Code, "wantrunning-false");
    EXPECT_EQ(w->DependsOn[1]->Code, "network-status");
  }
  EXPECT_EQ(unavailableWarnable()->Code, "exit-node-unavailable");
  EXPECT_EQ(unavailableWarnable()->Title, "Exit node unavailable");
  // This delay is why other tests advance the clock by five seconds before they read the warning's
  // arguments.
  EXPECT_EQ(unavailableWarnable()->TimeToVisible, 5 * Second);
  EXPECT_EQ(unresponsiveWarnable()->Code, "exit-node-unresponsive");
  EXPECT_EQ(unresponsiveWarnable()->Title, "Exit node unresponsive");
  // No delay: the 60 s of silence have already passed when this warning is set, so it is visible
  // at once.
  EXPECT_EQ(unresponsiveWarnable()->TimeToVisible, platform::Duration(0));
  EXPECT_EQ(unresponsiveWarnable()->Text({{"exit-node-name", "exit.example"},
                                          {"last-response-time", "2026-01-01T00:00:00Z"}}),
            "The selected exit node \"exit.example\" has not responded since 2026-01-01T00:00:00Z. Internet "
            "connectivity may be affected.");
}

TEST_F(MonitorTest, APendingAutomaticChoiceWarnsAfterFiveSeconds) {
  Run(PrefsFor("auto:any"), {});
  // The warning is set immediately, while its visibility starts only at five seconds: 4 s is still
  // too early, and 4 + 1 s is enough.
  ASSERT_TRUE(Unavailable());
  EXPECT_FALSE(Warning("exit-node-unavailable"));  // not visible yet
  clock->Advance(4 * Second);
  EXPECT_FALSE(Warning("exit-node-unavailable"));
  clock->Advance(Second);
  std::optional<health::UnhealthyState> w = Warning("exit-node-unavailable");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Args.at("exit-node-reason"), "not-yet-selected");
  // Nothing has been chosen yet, so there is no name to give. The log line below likewise uses the
  // form without a name.
  EXPECT_FALSE(w->Args.contains("exit-node-name"));
  EXPECT_FALSE(w->Args.contains("exit-node-policy-forced"));
  EXPECT_EQ(w->Text.find("An exit node is required by policy, but no exit node is available to use."), 0u)
      << w->Text;
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"selected exit node is unusable (not-yet-selected); dropping "
                                                   "internet traffic"});
}

TEST_F(MonitorTest, APolicyThatForcesTheExitNodeSaysSo) {
  // Set before Run so that the first evaluation already finds the policy.
  polc.Set({{"ExitNodeID", std::string("nGone")}});
  Run(PrefsFor("nGone"), {});
  clock->Advance(5 * Second);
  std::optional<health::UnhealthyState> w = Warning("exit-node-unavailable");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Args.at("exit-node-policy-forced"), "true");
  EXPECT_NE(w->Text.find("required by your network administrator"), std::string::npos) << w->Text;
  // An override allowed by policy makes it the user's choice again.
  polc.Set({{"ExitNodeID", std::string("nGone")}, {"ExitNode.AllowOverride", true}});
  // Changing the policy runs no hook by itself; this update makes the monitor evaluate again. The
  // reason stays the same and only the arguments of the warning differ.
  PeerUpdate();
  clock->Advance(5 * Second);
  ASSERT_TRUE(Warning("exit-node-unavailable"));
  EXPECT_FALSE(Warning("exit-node-unavailable")->Args.contains("exit-node-policy-forced"));
}

// The steps share one monitor, and each starts from the state the previous one left, so their
// order is part of the test. A log line is expected only where the verdict changes; a repeated
// evaluation with the same outcome must stay silent.
TEST_F(MonitorTest, TheVerdictFollowsTheSelection) {
  struct Step {
    const char* name;
    std::function<void(MonitorTest&)> act;
    bool unavailable;
    std::string reason, exit_name;
    std::vector<std::string> log;
  } steps[] = {
      {"an IPv4-only exit node",
       [](MonitorTest& t) { t.Run(PrefsFor("nExit"), {ExitNode("nExit", "exit.example", {"0.0.0.0/0"})}); }, true,
       "no-exit-routes", "exit.example",
       {"exit node \"exit.example\" is unusable (no-exit-routes); dropping internet traffic"}},
      {"the same verdict again logs nothing", [](MonitorTest& t) { t.PeerUpdate(); }, true, "no-exit-routes",
       "exit.example", {}},
      {"stopped clears it", [](MonitorTest& t) { t.State(ipn::State::Stopped); }, false, "", "",
       {"exit node selection is usable again"}},
      {"stopped again logs nothing", [](MonitorTest& t) { t.PeerUpdate(); }, false, "", "", {}},
      {"an address no peer has",
       [](MonitorTest& t) {
         // The selection changes while the backend is stopped, and the move to Running then
         // evaluates it. The address serves as the name because no peer carries it.
         t.host.SetPrefs(PrefsFor("", true, "100.64.0.77"));
         t.State(ipn::State::Running);
       },
       true, "not-in-veldnet", "100.64.0.77",
       {"exit node \"100.64.0.77\" is unusable (not-in-veldnet); dropping internet traffic"}},
      {"not wanting to run clears it",
       [](MonitorTest& t) {
         // The backend state is still Running here; withdrawing the wish to run is enough to clear
         // the verdict.
         t.host.SetPrefs(PrefsFor("", false, "100.64.0.77"));
         t.PeerUpdate();
       },
       false, "", "", {"exit node selection is usable again"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act(*this);
    EXPECT_EQ(lines.Take(), s.log);
    EXPECT_EQ(Unavailable(), s.unavailable);
    // A cleared warning has no arguments to compare.
    if (!s.unavailable) continue;
    clock->Advance(5 * Second);
    std::optional<health::UnhealthyState> w = Warning("exit-node-unavailable");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Args.at("exit-node-reason"), s.reason);
    EXPECT_EQ(w->Args.at("exit-node-name"), s.exit_name);
  }
}

TEST_F(MonitorTest, ANodeThatLeavesIsNamedByItsLastKnownNameUntilTheProfileChanges) {
  Run(PrefsFor("nExit"), {ExitNode("nExit", "exit.example")});
  EXPECT_FALSE(Unavailable());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"exit node selection is usable again"});  // the ID changed
  // The selection still names nExit but no peer matches it now. The monitor fills in the name it
  // remembered from the earlier evaluation, where it would otherwise show the bare ID.
  host.SetPeers({});
  PeerUpdate();
  clock->Advance(5 * Second);
  ASSERT_TRUE(Warning("exit-node-unavailable"));
  EXPECT_EQ(Warning("exit-node-unavailable")->Args.at("exit-node-name"), "exit.example");
  EXPECT_EQ(lines.Take(), std::vector<std::string>{
                              "exit node \"exit.example\" is unusable (not-in-veldnet); dropping internet traffic"});
  // The same node after the profile changed: the name is forgotten.
  ProfileChange(true);
  EXPECT_EQ(Warning("exit-node-unavailable")->Args.at("exit-node-name"), "exit.example");
  // With same_node false the remembered name is dropped, and the display falls back to the ID
  // "nExit". No clock advance is needed: the warning is already visible, and new arguments replace
  // the old ones in place.
  ProfileChange(false);
  EXPECT_EQ(Warning("exit-node-unavailable")->Args.at("exit-node-name"), "nExit");
}

TEST_F(MonitorTest, SwitchingBetweenUsableNodesLogsAndRestartsTracking) {
  veldcfg::Node a = ExitNode("nA", "a.example"), b = ExitNode("nB", "b.example");
  Run(PrefsFor("nA"), {a, b});
  EXPECT_EQ(Responsiveness().key, a.Key);
  EXPECT_EQ(Responsiveness().name, "a.example");
  lines.Take();
  // Gives the first node some history, with checked set and idle false, so that the comparisons
  // after the switch can show it was discarded.
  ext->Monitor()->recordActivity(Now(), false, false, 45 * Second, a.Key);
  host.SetPrefs(PrefsFor("nB"));
  // Moves time on so that the new start instant differs from that of the first selection.
  clock->Advance(Second);
  PeerUpdate();
  // Both nodes are usable, so the verdict is empty before and after. The line is logged because
  // the selected ID changed.
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"exit node selection is usable again"});
  const responsiveness r = Responsiveness();
  EXPECT_EQ(r.key, b.Key);
  EXPECT_EQ(r.name, "b.example");
  // Selecting a node starts its period at that moment, even though no heartbeat has been seen and
  // idle is still true.
  EXPECT_EQ(r.started, Now());
  EXPECT_TRUE(r.idle);
  EXPECT_TRUE(r.checked.IsZero());
}

// Each node lacks one condition: the first is WireGuard-only, the second has a zero disco key, the
// third offers no exit routes. A zero key in the tracking state means that nothing is tracked.
TEST_F(MonitorTest, OnlyAUsableNodeWithADiscoKeyIsTracked) {
  veldcfg::Node wg_only = ExitNode("nW", "w.example");
  wg_only.rare.mut().IsWireGuardOnly = true;
  veldcfg::Node no_disco = ExitNode("nD", "d.example");
  no_disco.DiscoKey = key::DiscoPublic();
  veldcfg::Node routeless = ExitNode("nR", "r.example", {});
  for (const veldcfg::Node& n : {wg_only, no_disco, routeless}) {
    SCOPED_TRACE(n.ComputedName);
    Run(PrefsFor(n.StableID.String()), {n});
    EXPECT_TRUE(Responsiveness().key.IsZero());
  }
}

// The tracking cycle: each step reports activity or checks, then says
// whether the node counts as unresponsive.
TEST_F(MonitorTest, ResponsivenessCycle) {
  veldcfg::Node n = ExitNode("nExit", "exit.example");
  const key::NodePublic other = key::NewNode().Public();
  Run(PrefsFor("nExit"), {n});
  // The table relies on this lying between 44 s and 46 s: gaps of 40 s and 44 s continue a period,
  // a gap of 46 s restarts it.
  const platform::Duration window = rozivodod::kExitNodeHeartbeatWindow;
  monitor& m = *ext->Monitor();
  platform::Time pong;
  // Keeps the transport's order, the report first and then the check. Without a lookup there are
  // no byte counters, so only heartbeats and pongs decide.
  const auto beat = [&](bool idle) {
    m.recordActivity(Now(), idle, false, window, n.Key);
    m.checkResponsiveness(nullptr, n.Key);
  };
  // The advances add up. The period starts at 0 s and is silent for 60 s at 60 s; the pong at 61 s
  // clears that, and the limit is reached again at 121 s. The idle report at 122 s clears it, and
  // a busy one at 243 s opens a new period. The gap from 283 s to 329 s is 46 s, so counting
  // restarts at 329 s and the warning returns at 389 s. Silence thus counts from the period's
  // start or from a later pong.
  struct Step {
    const char* name;
    platform::Duration advance;
    std::function<void()> act;
    bool unresponsive;
  } steps[] = {
      {"the first busy heartbeat starts a period", 0 * Second, [&] { beat(false); }, false},
      {"30 s later", 30 * Second, [&] { beat(false); }, false},
      {"60 s after the start without answers", 30 * Second, [&] { beat(false); }, true},
      {"a report about another peer changes nothing", Second,
       [&] {
         // Reported as a response on purpose: if the key were not compared, this would clear the
         // warning.
         m.recordActivity(Now(), false, true, window, other);
         m.checkResponsiveness(nullptr, other);
       },
       true},
      {"a pong clears it", 0 * Second,
       [&] {
         // Remembers the wall time of the pong, which the last check compares with the instant the
         // monitor converted.
         pong = clock->Now();
         m.recordActivity(Now(), false, true, window, n.Key);
       },
       false},
      {"30 s after the pong", 30 * Second, [&] { beat(false); }, false},
      {"60 s after the pong", 30 * Second, [&] { beat(false); }, true},
      {"an idle heartbeat clears it", Second, [&] { beat(true); }, false},
      {"idle reports start nothing", 120 * Second, [&] { beat(true); }, false},
      {"busy again: a new period", Second, [&] { beat(false); }, false},
      {"the period goes on", 40 * Second, [&] { beat(false); }, false},
      {"a gap wider than the window restarts the period", 46 * Second, [&] { beat(false); }, false},
      {"still within 60 s of the restart", 44 * Second, [&] { beat(false); }, false},
      {"60 s after the restart", 16 * Second, [&] { beat(false); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock->Advance(s.advance);
    s.act();
    EXPECT_EQ(Unresponsive(), s.unresponsive);
  }
  std::optional<health::UnhealthyState> w = Warning("exit-node-unresponsive");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Args.at("exit-node-name"), "exit.example");
  // The last answer was the pong, long before this period began.
  EXPECT_EQ(w->Args.at("last-response-time"), platform::FormatRFC3339(pong));
  EXPECT_EQ(w->Text, "The selected exit node \"exit.example\" has not responded since " +
                         platform::FormatRFC3339(pong) + ". Internet connectivity may be affected.");
}

TEST_F(MonitorTest, AReportOlderThanTheLastIsIgnored) {
  veldcfg::Node n = ExitNode("nExit", "exit.example");
  Run(PrefsFor("nExit"), {n});
  monitor& m = *ext->Monitor();
  clock->Advance(10 * Second);
  m.recordActivity(Now(), false, false, 45 * Second, n.Key);
  const responsiveness before = Responsiveness();
  // Stamped 5 s before the accepted report and marked idle, so that taking it would alter checked,
  // idle and started, the three fields compared below.
  m.recordActivity(Now().Add(-5 * Second), true, false, 45 * Second, n.Key);
  const responsiveness after = Responsiveness();
  EXPECT_EQ(after.checked, before.checked);
  EXPECT_FALSE(after.idle);
  EXPECT_EQ(after.started, before.started);
}

TEST_F(MonitorTest, TrafficCountsAsAnAnswerOnlyWhileBothCountersMove) {
  veldcfg::Node n = ExitNode("nExit", "exit.example");
  Run(PrefsFor("nExit"), {n});
  monitor& m = *ext->Monitor();
  // ObserveTraffic takes no window of its own, so a report has to supply one first.
  m.recordActivity(Now(), false, false, 45 * Second, n.Key);  // window 45 s
  const mono::Time t0 = Now();
  struct Step {
    const char* name;
    platform::Duration at;  // after t0
    uint64_t tx, rx;
    platform::Duration last_response;  // after t0; negative: none
  } steps[] = {
      {"first counters", 10 * Second, 100, 50, 10 * Second},
      {"only tx moves", 20 * Second, 200, 50, 10 * Second},
      {"rx moves while tx moved recently", 30 * Second, 200, 60, 30 * Second},
      {"rx moves long after tx last did", 80 * Second, 200, 70, 30 * Second},
      {"zero counters are no movement", 90 * Second, 0, 0, 30 * Second},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The instants are passed in and the fake clock stands still. At 10 s both counters rise from
    // zero, which is a response. At 30 s rx moves 10 s after tx did, within the 45 s window, and
    // counts. At 80 s rx moves again, but tx last moved at 20 s, 60 s earlier, so the response
    // stays at 30 s. Received bytes alone do not prove that the node answers what is sent.
    m.ObserveTraffic(s.tx, s.rx, t0.Add(s.at));
    EXPECT_EQ(Responsiveness().lastResponse, t0.Add(s.last_response));
  }
}

TEST_F(MonitorTest, TheSlotsReachTheMonitorOfTheirConnection) {
  veldcfg::Node n = ExitNode("nExit", "exit.example");
  Run(PrefsFor("nExit"), {n});
  // A connection that no monitor observes. Reports and checks for it must be dropped, even though
  // they carry the tracked node's key.
  auto stranger = std::make_shared<vdtest::FakeConn>();
  reportExitNodeHeartbeatStateLocked(stranger.get(), Now(), false, false, 45 * Second, n.Key);
  EXPECT_TRUE(Responsiveness().checked.IsZero());
  reportExitNodeHeartbeatStateLocked(conn.get(), Now(), false, false, 45 * Second, n.Key);
  EXPECT_EQ(Responsiveness().checked, Now());
  // Together with the report above this gives heartbeats at 0, 30 and 60 s: 60 s of silence, with
  // no gap wider than the window.
  for (int i = 0; i < 2; ++i) {
    clock->Advance(30 * Second);
    reportExitNodeHeartbeatStateLocked(conn.get(), Now(), false, false, 45 * Second, n.Key);
  }
  // The silence is already long enough, but reports only record; a check has to reach the monitor
  // before the warning is set.
  checkExitNodeResponsiveness(stranger.get(), nullptr, n.Key);
  EXPECT_FALSE(Unresponsive());
  // A lookup that finds no WireGuard peer leaves only the silence to judge.
  checkExitNodeResponsiveness(
      conn.get(), [](const key::NodePublic&) { return std::optional<wgint::Peer>(); }, n.Key);
  EXPECT_TRUE(Unresponsive());
  // Without a selection the connection has no observer.
  host.SetPrefs(PrefsFor(""));
  // Evaluating the empty selection clears the warning and takes the connection out of the observer
  // table, so the pong reported next finds no monitor.
  PeerUpdate();
  EXPECT_FALSE(Unresponsive());
  reportExitNodeHeartbeatStateLocked(conn.get(), Now(), false, true, 45 * Second, n.Key);
  EXPECT_TRUE(Responsiveness().lastResponse.IsZero());
}

// The device is asked with the monitor's lock released, and what changed
// meanwhile wins: a report that arrives during the lookup ends the check.
TEST_F(MonitorTest, TheLookupRunsUnlockedAndAChangeMeanwhileEndsTheCheck) {
  veldcfg::Node n = ExitNode("nExit", "exit.example");
  Run(PrefsFor("nExit"), {n});
  monitor& m = *ext->Monitor();
  // Reports at 0, 30 and 60 s, and the clock ends at 90 s. Each gap fits the window, so the period
  // keeps its start. No check runs in between, so no warning is set yet.
  for (int i = 0; i < 3; ++i) {
    m.recordActivity(Now(), false, false, 45 * Second, n.Key);
    clock->Advance(30 * Second);
  }
  m.recordActivity(Now(), false, false, 45 * Second, n.Key);  // 90 s of silence
  int lookups = 0;
  m.checkResponsiveness(
      [&](const key::NodePublic& k) {
        ++lookups;
        EXPECT_EQ(k, n.Key);
        // Taking the monitor's lock here would hang if the check held it.
        m.recordActivity(Now().Add(Second), false, false, 45 * Second, n.Key);
        return std::optional<wgint::Peer>();
      },
      n.Key);
  // The superseded check gives up without asking the device a second time.
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(Unresponsive());  // the check saw its report superseded
  // Nothing changes during this lookup, so the same silence is now judged and the warning is set.
  m.checkResponsiveness([](const key::NodePublic&) { return std::optional<wgint::Peer>(); }, n.Key);
  EXPECT_TRUE(Unresponsive());
}

// The transport's reports and the backend's hooks arrive on tasks of their
// own; the observer table and the monitor's lock keep them apart.
TEST_F(MonitorTest, ReportsAndSelectionChangesFromSeveralThreads) {
  veldcfg::Node a = ExitNode("nA", "a.example"), b = ExitNode("nB", "b.example");
  Run(PrefsFor("nA"), {a, b});
  // Atomic because both threads touch them: the test thread sets stop and reads lookups, while the
  // transport thread does the reverse.
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::thread transport([&] {
    for (int round = 0; !stop.load(); ++round) {
      // Reports on both nodes, so whichever is selected, one report concerns the tracked peer and
      // the other must be ignored.
      for (const key::NodePublic& k : {a.Key, b.Key}) {
        // Now and then a pong in place of a heartbeat.
        reportExitNodeHeartbeatStateLocked(conn.get(), Now(), false, round % 7 == 6, 45 * Second, k);
        checkExitNodeResponsiveness(
            conn.get(),
            [&](const key::NodePublic&) {
              ++lookups;
              return std::optional<wgint::Peer>();
            },
            k);
      }
    }
  });
  // Even rounds select nB and odd ones nA, so every update changes the selection and resets the
  // tracking while reports keep arriving.
  for (int i = 0; i < 200; ++i) {
    host.SetPrefs(PrefsFor(i % 2 == 0 ? "nB" : "nA"));
    PeerUpdate();
    if (i % 50 == 0) State(ipn::State::Running);
  }
  host.SetPrefs(PrefsFor("nA"));
  PeerUpdate();
  // The transport keeps reaching the monitor, which now tracks the last
  // selection.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return !Responsiveness().checked.IsZero(); }));
  // The wait before this is an EXPECT on purpose: a failing ASSERT would return past the join, and
  // destroying a joinable std::thread ends the program.
  stop = true;
  transport.join();
  EXPECT_EQ(Responsiveness().key, a.Key);
  // Shows that at least some checks got as far as the device lookup and were not all dropped
  // before it.
  EXPECT_GT(lookups.load(), 0);
}

TEST_F(MonitorTest, ShutdownStopsTrackingAndClearsOnlyTheUnresponsiveWarning) {
  veldcfg::Node n = ExitNode("nExit", "exit.example", {"0.0.0.0/0"});
  Run(PrefsFor("nExit"), {n});
  ASSERT_TRUE(Unavailable());
  // Set by hand, because a node with only the IPv4 route is not tracked and the monitor would not
  // raise this warning itself.
  tracker.SetUnhealthy(unresponsiveWarnable(), {{"exit-node-name", "x"}});
  ASSERT_FALSE(ext->Shutdown());
  EXPECT_FALSE(Unresponsive());
  EXPECT_TRUE(Unavailable());
  lines.Take();
  // Before the shut-down this change would clear the warning and log that the selection is usable
  // again.
  State(ipn::State::Stopped);  // after shut-down: nothing happens
  EXPECT_TRUE(Unavailable());
  EXPECT_TRUE(lines.Take().empty());
  reportExitNodeHeartbeatStateLocked(conn.get(), Now(), false, false, 45 * Second, n.Key);
  EXPECT_TRUE(Responsiveness().checked.IsZero());
}

TEST(RegisterTest, FillsTheSlotsAndRegistersTheExtension) {
  // Registration fills slots and lists that belong to the whole process, so the flag also covers a
  // run that repeats the tests within one process. The checks below need the feature to be
  // enabled, since Register does nothing when it is switched off.
  static std::once_flag once;  // the program's start registers once
  std::call_once(once, [] { Register(); });
  EXPECT_TRUE(feature::IsRegistered("exitnodehealth"));
  EXPECT_TRUE(rozivodod::HookExitNodeHeartbeatState().IsSet());
  EXPECT_TRUE(rozivodod::HookExitNodeResponsiveness().IsSet());
  bool found = false;
  for (const ipnext::Definition& d : ipnext::Extensions()) found = found || d.Name() == "exitnodehealth";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vd::feature::exitnodehealth
