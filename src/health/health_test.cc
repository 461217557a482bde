#include "health/health.h"
#include "health/debug.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::health {
namespace {

using platform::Millisecond;
using platform::Second;

struct Marker {
  int n = 0;
};

// A tracker on a fresh bus under a fake clock, with a recorder of the
// Change events it publishes.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = eventbus::New();
    clock_ = std::make_shared<vdtest::FakeClock>();
    t_ = NewTracker(bus_, clock_);
    watcher_ = bus_->Client("test.watcher");
    sub_ = eventbus::SubscribeFunc<Change>(*watcher_, [this](const Change& c) {
      platform::MutexLock lock(mu_);
      changes_.push_back(c);
    });
    marks_ = eventbus::SubscribeFunc<Marker>(*watcher_, [this](const Marker& m) {
      platform::MutexLock lock(mu_);
      marked_ = m.n;
    });
    marker_cli_ = bus_->Client("test.marker");
    marker_pub_ = eventbus::Publish<Marker>(*marker_cli_);
  }
  void TearDown() override { bus_->Close(); }

  // Every Change published so far, in order: a marker published after them
  // arrives after them.
  std::vector<Change> Changes() {
    const int n = ++mark_;
    marker_pub_.Publish(Marker{n});
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      platform::MutexLock lock(mu_);
      return marked_ == n;
    }));
    platform::MutexLock lock(mu_);
    return changes_;
  }
  std::vector<Change> ChangesOf(const Warnable* w) {
    std::vector<Change> out;
    for (const Change& c : Changes())
      if (c.Warnable == w) out.push_back(c);
    return out;
  }
  std::set<std::string> Codes() {
    std::set<std::string> out;
    State st = t_.CurrentState();
    for (const auto& [code, us] : st.Warnings) out.insert(code);
    return out;
  }

  // A running node whose facts are all fine.
  void RunningAndHealthy() {
    t_.SetIPNState("Running", true);
    t_.SetAnyInterfaceUp(true);
    t_.GotStreamedMapResponse();
    t_.SetRozivOdodDERPHome(1, false);
    t_.SetDERPRegionConnectedState(1, true);
    t_.NoteDERPRegionReceivedFrame(1);
  }

  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<vdtest::FakeClock> clock_;
  Tracker t_;
  std::shared_ptr<eventbus::Client> watcher_, marker_cli_;
  eventbus::SubscriberFunc<Change> sub_;
  eventbus::SubscriberFunc<Marker> marks_;
  eventbus::Publisher<Marker> marker_pub_;
  int mark_ = 0;
  platform::Mutex mu_;
  std::vector<Change> changes_ GUARDED_BY(mu_);
  int marked_ GUARDED_BY(mu_) = 0;
};

TEST_F(HealthTest, DelayedWarnings) {
  const Warnable* w = NoDERPHomeWarnable();  // 10 s before it shows
  t_.SetUnhealthy(w, {});
  clock_->Advance(3 * Second);
  t_.SetHealthy(w);
  clock_->Advance(20 * Second);
  EXPECT_TRUE(ChangesOf(w).empty());

  t_.SetUnhealthy(w, {});
  clock_->Advance(9 * Second);
  EXPECT_TRUE(ChangesOf(w).empty());
  clock_->Advance(1 * Second);
  auto cs = ChangesOf(w);
  ASSERT_EQ(cs.size(), 1u);
  ASSERT_TRUE(cs[0].UnhealthyState);
  EXPECT_TRUE(cs[0].WarnableChanged);
  EXPECT_FALSE(cs[0].ControlHealthChanged);
  t_.SetHealthy(w);
  cs = ChangesOf(w);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_FALSE(cs[1].UnhealthyState);
}

TEST_F(HealthTest, RepeatsAndArgumentChanges) {
  const Warnable* w = TestWarnable();  // shows at once
  t_.SetUnhealthy(w, {{"error", "a"}});
  clock_->Advance(2 * Second);
  t_.SetUnhealthy(w, {{"error", "a"}});
  ASSERT_EQ(ChangesOf(w).size(), 1u);
  t_.SetUnhealthy(w, {{"error", "b"}});
  auto cs = ChangesOf(w);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[1].UnhealthyState->Text, "b");
  EXPECT_EQ(cs[1].UnhealthyState->BrokenSince, cs[0].UnhealthyState->BrokenSince);

  // Re-raised with other arguments before its delay: one announcement, at
  // the first raising's delay, with the second arguments.
  const Warnable* d = NoDERPConnectionWarnable();
  t_.SetUnhealthy(d, {{"derp-region-id", "1"}});
  clock_->Advance(4 * Second);
  t_.SetUnhealthy(d, {{"derp-region-id", "2"}});
  clock_->Advance(6 * Second);
  cs = ChangesOf(d);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].UnhealthyState->Args.at("derp-region-id"), "2");
}

// More warnables than the tracker has bits for healthy-without-the-lock, so
// that some share one: healing one must leave every other raised, and each
// of those must still heal when asked.
TEST_F(HealthTest, HealingOneLeavesTheOthersRaised) {
  std::vector<Warnable> ws(80);
  for (size_t i = 0; i < ws.size(); ++i) ws[i].Code = "test-many-" + std::to_string(i);
  const Warnable* never = TestWarnable();
  for (const Warnable& w : ws) t_.SetUnhealthy(&w, {});
  t_.SetHealthy(never);  // never raised: changes nothing
  for (const Warnable& w : ws) ASSERT_TRUE(t_.IsUnhealthy(&w)) << w.Code;
  // Every other one first, then the rest backwards; one healed and raised
  // again on the way.
  std::vector<size_t> order;
  for (size_t i = 0; i < ws.size(); i += 2) order.push_back(i);
  for (size_t i = ws.size() - 1; i < ws.size(); i -= 2) order.push_back(i);
  for (size_t k = 0; k < order.size(); ++k) {
    t_.SetHealthy(&ws[order[k]]);
    EXPECT_FALSE(t_.IsUnhealthy(&ws[order[k]])) << ws[order[k]].Code;
    if (k == 10) {
      t_.SetUnhealthy(&ws[order[3]], {});
      EXPECT_TRUE(t_.IsUnhealthy(&ws[order[3]]));
      t_.SetHealthy(&ws[order[3]]);
    }
    for (size_t j = k + 1; j < order.size(); ++j) ASSERT_TRUE(t_.IsUnhealthy(&ws[order[j]])) << ws[order[j]].Code;
  }
  for (const Warnable& w : ws) EXPECT_FALSE(t_.IsUnhealthy(&w)) << w.Code;
}

TEST_F(HealthTest, WarmingUpHidesEverythingForFiveSeconds) {
  t_.SetIPNState("Starting", true);
  t_.SetUDP4Unbound(true);
  EXPECT_EQ(Codes(), (std::set<std::string>{"warming-up"}));
  EXPECT_EQ(t_.Strings(), (std::vector<std::string>{"Veldrosin is starting. Please wait."}));
  clock_->Advance(5 * Second);
  // The 5 s timer ran at exactly 5 s, when the period was not yet over; any
  // later pass ends it.
  clock_->Advance(Millisecond);
  t_.SetAnyInterfaceUp(true);
  EXPECT_FALSE(t_.IsUnhealthy(WarmingUpWarnable()));
  EXPECT_TRUE(Codes().count("no-udp4-bind"));
  EXPECT_FALSE(Codes().count("warming-up"));
}

TEST_F(HealthTest, DependenciesHideButStillPublish) {
  RunningAndHealthy();
  t_.SetAnyInterfaceUp(false);  // network-status, visible after 5 s
  t_.SetDERPRegionHealth(1, "overloaded");
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(ChangesOf(DERPRegionErrorWarnable()).size(), 1u);
  clock_->Advance(5 * Second);
  EXPECT_EQ(Codes(), (std::set<std::string>{"network-status"}));
  t_.SetAnyInterfaceUp(true);
  EXPECT_EQ(Codes(), (std::set<std::string>{"derp-region-error"}));
}

std::string Hex(const platform::crypto::Sha256::Digest& d) {
  std::string s;
  for (uint8_t b : d) s += platform::Sprintf("%02x", b);
  return s;
}

TEST_F(HealthTest, CurrentStateETags) {
  t_.SetUnhealthy(TestWarnable(), {{"error", "boom"}});
  State a = t_.CurrentState();
  ASSERT_EQ(a.Warnings.size(), 1u);
  const UnhealthyState& us = a.Warnings.at("test-warnable");
  const std::string json =
      "{\"WarnableCode\":\"test-warnable\",\"Severity\":\"low\",\"Title\":\"Test warnable\",\"Text\":\"boom\","
      "\"BrokenSince\":\"2026-01-01T00:00:00Z\",\"Args\":{\"error\":\"boom\"},\"DependsOn\":[\"warming-up\"]}\n";
  EXPECT_EQ(us.ETag, Hex(platform::crypto::Sha256::Sum(
                         platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()))));
  EXPECT_EQ(t_.CurrentState().Warnings.at("test-warnable").ETag, us.ETag);
  t_.SetUnhealthy(TestWarnable(), {{"error", "bang"}});
  EXPECT_NE(t_.CurrentState().Warnings.at("test-warnable").ETag, us.ETag);
  t_.SetHealthy(TestWarnable());
  EXPECT_TRUE(t_.CurrentState().Warnings.IsNil());
}

TEST_F(HealthTest, ControlMessages) {
  RunningAndHealthy();
  std::map<std::string, veldcfg::DisplayMessage> msgs;
  msgs["b"].Title = "B";
  msgs["a"].Title = "A";
  msgs["a"].Severity = "urgent";
  t_.SetControlHealth(msgs);
  EXPECT_EQ(t_.Strings(), (std::vector<std::string>{"A.", "B."}));
  State st = t_.CurrentState();
  EXPECT_EQ(st.Warnings.at("control-health.a").Severity, "medium");
  int control = 0;
  for (const Change& c : Changes()) control += c.ControlHealthChanged;
  EXPECT_EQ(control, 1);
  t_.SetControlHealth(msgs);
  control = 0;
  for (const Change& c : Changes()) control += c.ControlHealthChanged;
  EXPECT_EQ(control, 1);
  t_.SetControlHealth({});
  EXPECT_FALSE(t_.OverallError());
}

TEST_F(HealthTest, RelayAndMapTimeouts) {
  RunningAndHealthy();
  clock_->Advance(124 * Second + 900 * Millisecond);
  t_.SetRozivOdodDERPHome(1, false);
  EXPECT_FALSE(t_.IsUnhealthy(DERPTimeoutWarnable()));
  EXPECT_FALSE(t_.IsUnhealthy(MapResponseTimeoutWarnable()));
  clock_->Advance(100 * Millisecond);
  t_.SetRozivOdodDERPHome(1, false);
  ASSERT_TRUE(t_.IsUnhealthy(DERPTimeoutWarnable()));
  EXPECT_EQ(t_.CurrentState().Warnings.at("derp-timed-out").Args.at("duration"), "2m5s");
  // 125 s rounds to no time-out; 125.6 s to 2m6s.
  EXPECT_FALSE(t_.IsUnhealthy(MapResponseTimeoutWarnable()));
  clock_->Advance(600 * Millisecond);
  t_.SetRozivOdodDERPHome(1, false);
  ASSERT_TRUE(t_.IsUnhealthy(MapResponseTimeoutWarnable()));
  EXPECT_EQ(t_.CurrentState().Warnings.at("mapresponse-timeout").Args.at("duration"), "2m6s");
}

TEST_F(HealthTest, MapPollEnded) {
  RunningAndHealthy();
  t_.SetOutOfPollNetMap();
  clock_->Advance(10 * Second);
  t_.SetRozivOdodDERPHome(1, false);
  EXPECT_FALSE(t_.IsUnhealthy(NotInMapPollWarnable()));
  clock_->Advance(Millisecond);
  t_.SetRozivOdodDERPHome(1, false);
  EXPECT_TRUE(t_.IsUnhealthy(NotInMapPollWarnable()));
  EXPECT_FALSE(Codes().count("not-in-map-poll"));  // 480 s before it shows
}

TEST_F(HealthTest, WantRunningFalseEndsThePass) {
  RunningAndHealthy();
  t_.SetAuthRoutineInError(platform::NewError("denied"));
  EXPECT_TRUE(t_.IsUnhealthy(LoginStateWarnable()));
  t_.SetIPNState("Stopped", false);
  EXPECT_EQ(Codes(), (std::set<std::string>{"wantrunning-false"}));
  EXPECT_EQ(t_.CurrentState().Warnings.at("wantrunning-false").Args.at("State"), "Stopped");
  EXPECT_TRUE(t_.IsUnhealthy(LoginStateWarnable()));  // kept, hidden behind its dependency
}

// RaisedState tells what the tracker knows as soon as it knows it: neither
// the warming-up period nor a display delay holds a warning back, and the
// query runs the pass itself, so a condition that became true with the
// passing of time (a map poll ended over 10 s ago) is there without any new
// fact. Dependencies still hide, as they do from CurrentState.
TEST_F(HealthTest, RaisedStateIgnoresDelaysButNotDependencies) {
  auto raised = [&] {
    std::set<std::string> out;
    for (const auto& [code, us] : t_.RaisedState().Warnings) out.insert(code);
    return out;
  };
  t_.SetIPNState("NeedsLogin", true);
  t_.SetAnyInterfaceUp(true);
  t_.SetAuthRoutineInError(platform::NewError("dial tcp 127.0.0.1:9: connection refused"));
  EXPECT_EQ(Codes(), (std::set<std::string>{"warming-up"}));
  // Before a first map the node is in no map poll either.
  EXPECT_EQ(raised(), (std::set<std::string>{"login-state", "not-in-map-poll"}));
  EXPECT_EQ(t_.RaisedState().Warnings.at("login-state").Text,
            "You are logged out. The last login error was: dial tcp 127.0.0.1:9: connection refused");

  // Logged in and polling; the poll ends and nothing is reported after it.
  t_.SetAuthRoutineInError({});
  t_.GotStreamedMapResponse();
  t_.SetIPNState("Running", true);
  t_.SetRozivOdodDERPHome(1, false);
  t_.SetDERPRegionConnectedState(1, true);
  t_.NoteDERPRegionReceivedFrame(1);
  EXPECT_TRUE(raised().empty());
  t_.SetOutOfPollNetMap();
  clock_->Advance(10 * Second);
  EXPECT_TRUE(raised().empty());
  clock_->Advance(Millisecond);
  EXPECT_EQ(raised(), (std::set<std::string>{"not-in-map-poll"}));
  EXPECT_TRUE(Codes().empty());  // 480 s before a front end shows it

  // The network going down hides the lost poll behind it.
  t_.SetAnyInterfaceUp(false);
  EXPECT_EQ(raised(), (std::set<std::string>{"network-status"}));
  EXPECT_TRUE(Codes().empty());  // 5 s before it shows
  t_.SetAnyInterfaceUp(true);
  // A node turned off hides its control problems.
  t_.SetAuthRoutineInError(platform::NewError("denied"));
  t_.SetIPNState("Stopped", false);
  EXPECT_EQ(raised(), (std::set<std::string>{"wantrunning-false"}));
}

TEST_F(HealthTest, SelfCheckFindsStoppedReceiveFunctions) {
  RunningAndHealthy();
  ReceiveFuncStats* v4 = t_.GetReceiveFuncStats("ReceiveIPv4");
  ReceiveFuncStats* derp = t_.GetReceiveFuncStats("ReceiveDERP");
  ASSERT_EQ(t_.GetReceiveFuncStats("ReceiveIPv4"), v4);
  v4->Enter();
  v4->Exit();
  derp->Enter();
  derp->Exit();
  t_.GotStreamedMapResponse();
  clock_->Advance(60 * Second);  // both called since the start
  t_.NoteDERPRegionReceivedFrame(1);
  EXPECT_FALSE(t_.IsUnhealthy(RozivOdodReceiveFuncWarnable()));
  derp->Enter();  // in a call at the next check
  v4->Enter();
  v4->Exit();
  t_.GotStreamedMapResponse();
  clock_->Advance(60 * Second);
  EXPECT_FALSE(t_.IsUnhealthy(RozivOdodReceiveFuncWarnable()));
  derp->Exit();
  t_.GotStreamedMapResponse();
  clock_->Advance(60 * Second);  // neither called nor in a call
  ASSERT_TRUE(t_.IsUnhealthy(RozivOdodReceiveFuncWarnable()));
  EXPECT_EQ(t_.Strings().front(),
            "The RozivOdod function ReceiveIPv4 is not running. You might experience connectivity issues.");
}

TEST_F(HealthTest, LegacyErrorsAndQueries) {
  RunningAndHealthy();
  t_.SetRouterHealth(platform::NewError("e1"));
  EXPECT_EQ(t_.CurrentState().Warnings.at("router").Text, "e1");
  t_.SetRouterHealth(platform::NewError("e2"));  // error to error: no pass
  EXPECT_EQ(t_.CurrentState().Warnings.at("router").Text, "e1");
  EXPECT_EQ(t_.RouterHealth().Message(), "e2");
  t_.NoteDERPRegionReceivedFrame(1);
  EXPECT_EQ(t_.CurrentState().Warnings.at("router").Text, "e2");

  EXPECT_FALSE(t_.LastNoiseDialWasRecent());
  clock_->Advance(Second);
  EXPECT_TRUE(t_.LastNoiseDialWasRecent());
  clock_->Advance(3 * platform::Minute);
  EXPECT_FALSE(t_.LastNoiseDialWasRecent());

  t_.SetIPForwardingCheck([] { return true; });
  EXPECT_EQ(t_.AppendWarnableDebugFlags({"mine"}), (std::vector<std::string>{"mine", "warn-ip-forwarding-off"}));
  t_.SetIPForwardingCheck(nullptr);
  EXPECT_EQ(t_.AppendWarnableDebugFlags({"mine"}), (std::vector<std::string>{"mine"}));
}

TEST(DebugHandlers, ByName) {
  EXPECT_FALSE(DebugHandler("dnsfwd"));
  int calls = 0;
  RegisterDebugHandler("dnsfwd", [&](platform::http::ResponseWriter&, platform::http::Request&) { ++calls; });
  EXPECT_TRUE(DebugHandler("dnsfwd"));
  EXPECT_FALSE(DebugHandler("other"));
  // The table is the process's and the handler holds this test's counter.
  RegisterDebugHandler("dnsfwd", nullptr);
  EXPECT_FALSE(DebugHandler("dnsfwd"));
}

TEST(Change, BusName) { EXPECT_EQ(eventbus::TypeOf<Change>().Name(), "health.Change"); }

TEST(AbsentTracker, DoesNothing) {
  Tracker t;
  t.SetUnhealthy(TestWarnable(), {{"error", "x"}});
  t.SetIPNState("Running", true);
  EXPECT_FALSE(t.IsUnhealthy(TestWarnable()));
  EXPECT_TRUE(t.CurrentState().Warnings.IsNil());
  EXPECT_FALSE(t.OverallError());
  EXPECT_EQ(t.GetReceiveFuncStats("x"), nullptr);
  EXPECT_EQ(t.AppendWarnableDebugFlags({"a"}), (std::vector<std::string>{"a"}));
}

TEST(DurationText, Forms) {
  EXPECT_EQ(DurationText(125 * Second), "2m5s");
  EXPECT_EQ(DurationText(3603 * Second), "1h0m3s");
  EXPECT_EQ(DurationText(400 * Millisecond), "0s");
}

}  // namespace
}  // namespace vd::health
