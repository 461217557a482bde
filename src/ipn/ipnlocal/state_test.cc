/*
 * Checks the state machine at two levels. The table feeds nextState plain inputs and needs no
 * backend, so rule order and edge cases can be tested one by one. The fixture tests then enter
 * states on a backend with a fake engine, and read the engine's log, the backend's log and the
 * hooks to see which effects an entry has. Several of them enter the same state twice, because
 * effects tied to a change must not repeat.
 */
#include "ipn/ipnlocal/state.h"

#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using ipn::State;

TEST(NextStateTest, Table) {
  // Inputs that a running, logged-in node with a network map has; each
  // case changes what it names.
  const stateInputs running{.wantRunning = true,
                            .hasNodeKey = true,
                            .haveNetMap = true,
                            .machineAuthorized = true,
                            .current = State::Starting};
  // logs_unexpected defaults to false, so a case that leaves it out also asserts that the warning
  // is absent.
  struct Case {
    const char* name;
    stateInputs in;
    State want;
    bool logs_unexpected = false;
  };
  // Works on a copy of the base inputs, so no case sees another's change. With an empty change the
  // result is the base itself: Starting, a map, and both live counts at 0.
  auto with = [&](auto change) {
    stateInputs in = running;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"store unhealthy beats everything", with([](auto& in) { in.stateStoreUnhealthy = true; }), State::NoState},
      {"node key, not wanted, before any map",
       with([](auto& in) { in.wantRunning = false, in.haveNetMap = false, in.current = State::NoState; }),
       State::Stopped},
      {"not wanted but blocked: the map decides", with([](auto& in) { in.wantRunning = false, in.blocked = true; }),
       State::Stopped},
      {"not wanted, logged out, no map", with([](auto& in) {
         in.wantRunning = false, in.loggedOut = true, in.haveNetMap = false;
       }),
       State::NeedsLogin},
      {"wanted and removed", with([](auto& in) { in.nodeRemoved = true; }), State::NeedsLogin},
      {"removed but not wanted", with([](auto& in) { in.nodeRemoved = true, in.wantRunning = false; }),
       State::Stopped},
      {"map, key expired", with([](auto& in) { in.keyExpired = true; }), State::NeedsLogin},
      {"map without authorised self", with([](auto& in) { in.machineAuthorized = false; }),
       State::NeedsMachineAuth},
      {"machine auth done gives Starting, never Running",
       with([](auto& in) { in.current = State::NeedsMachineAuth, in.numLive = 3; }), State::Starting},
      {"Starting without live peers or relays", with([](auto&) {}), State::Starting},
      {"Starting with one relay", with([](auto& in) { in.liveDERPs = 1; }), State::Running},
      {"Starting with one live peer", with([](auto& in) { in.numLive = 1; }), State::Running},
      {"Running stays without live peers", with([](auto& in) { in.current = State::Running; }), State::Running},
      {"NeedsLogin with a map", with([](auto& in) { in.current = State::NeedsLogin; }), State::Starting},
      {"Stopped with a map, wanted again", with([](auto& in) { in.current = State::Stopped; }), State::Starting},
      {"no map, client cannot continue", with([](auto& in) { in.haveNetMap = false, in.authCantContinue = true; }),
       State::NeedsLogin},
      {"no map, logged out", with([](auto& in) { in.haveNetMap = false, in.loggedOut = true; }), State::NeedsLogin},
      {"no map, NoState stays", with([](auto& in) { in.haveNetMap = false, in.current = State::NoState; }),
       State::NoState},
      {"no map, NeedsLogin stays", with([](auto& in) { in.haveNetMap = false, in.current = State::NeedsLogin; }),
       State::NeedsLogin},
      {"no map, Running stays", with([](auto& in) { in.haveNetMap = false, in.current = State::Running; }),
       State::Running},
      {"no map, Stopped starts", with([](auto& in) { in.haveNetMap = false, in.current = State::Stopped; }),
       State::Starting},
      {"no map, NeedsMachineAuth stays and logs",
       with([](auto& in) { in.haveNetMap = false, in.current = State::NeedsMachineAuth; }), State::NeedsMachineAuth,
       true},
      {"no map, InUseOtherUser stays and logs",
       with([](auto& in) { in.haveNetMap = false, in.current = State::InUseOtherUser; }), State::InUseOtherUser, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Compares the names of the states instead of the enum values, so a failure prints readable
    // text.
    EXPECT_EQ(ipn::String(nextState(c.in, log.Logf())), ipn::String(c.want)) << c.name;
    EXPECT_EQ(log.Has("unexpected no-netmap state transition for " + ipn::String(c.in.current)), c.logs_unexpected)
        << c.name;
  }
}

class EnterStateTest : public BackendTest {};

// Each down state must send exactly one empty configuration on entry and none on re-entry; only
// NeedsLogin may also block engine updates.
TEST_F(EnterStateTest, DownStatesEmptyTheEngineOnceAndNeedsLoginBlocks) {
  Make();
  struct Case {
    State state;
    bool blocks;
  };
  for (const Case& c : {Case{State::NeedsLogin, true}, Case{State::Stopped, false}, Case{State::NoState, false}}) {
    // Leave the state first, through one that configures instead.
    peer->EnterState(State::Starting);
    // Counted after Starting was entered, since that state configures the engine by its own path.
    // Only the difference from here on belongs to the state under test.
    const size_t before = node.engine->Log().Count("Reconfig");
    log.Clear();
    peer->EnterState(c.state);
    EXPECT_EQ(node.engine->Log().Count("Reconfig"), before + 1) << ipn::String(c.state);
    ASSERT_FALSE(node.engine->Reconfigs().empty());
    EXPECT_TRUE(node.engine->Reconfigs().back().IsEmpty()) << ipn::String(c.state);
    EXPECT_TRUE(log.Has("Switching ipn state Starting -> " + ipn::String(c.state) + " (WantRunning=false, nm=false)"));
    EXPECT_EQ(log.Has("blockEngineUpdates(true)"), c.blocks) << ipn::String(c.state);
    // The flag is checked only where it must be set. Entering Stopped or NoState does not clear it
    // directly, so for those the missing log line is the evidence.
    if (c.blocks) {
      EXPECT_TRUE(peer->Blocked());
    }

    // Entering it again leaves the engine alone and says nothing.
    log.Clear();
    // Old and new state are now equal, so enterStateLocked returns before both the log line and
    // the Reconfig call.
    peer->EnterState(c.state);
    EXPECT_EQ(node.engine->Log().Count("Reconfig"), before + 1) << ipn::String(c.state);
    EXPECT_FALSE(log.Has("Switching ipn state"));
  }
}

// The request is spawned as a task, so the first count has to be waited for.
TEST_F(EnterStateTest, StartingAsksTheEngineForAStatusOnATask) {
  Make();
  peer->EnterState(State::Starting);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return node.engine->StatusRequests() == 1; }));
  peer->EnterState(State::Starting);
  // Needs no wait: the second entry returns before the switch that would spawn another request.
  EXPECT_EQ(node.engine->StatusRequests(), 1);
}

TEST_F(EnterStateTest, StateHooksRunOnChangesOnly) {
  Make();
  std::vector<State> seen;
  // The hook refers to the local vector and appends in call order, so the final comparison checks
  // order as well as number.
  b->extensionHost().Hooks().BackendStateChange.Add([&](State s) { seen.push_back(s); });
  peer->EnterState(State::Stopped);
  // A repeat of the current state; setStateLocked returns early, which is why three entries leave
  // two elements.
  peer->EnterState(State::Stopped);
  peer->EnterState(State::Starting);
  EXPECT_EQ(seen, (std::vector<State>{State::Stopped, State::Starting}));
}

}  // namespace
}  // namespace vd::ipnlocal
