// Verbose logging of a component until a time, on the fake clock: switched
// on and off by its timer, a newer call's timer replacing the older one,
// the end time kept in the state store and restored by a new backend.

#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/policyclient/test_client.h"

namespace vd::ipnlocal {
namespace {

using platform::Minute;
using platform::Time;

// Written out in full instead of built from the component name, so a change to the key's format
// shows up here. With another format, end times already stored would not be found.
constexpr const char* kPeerTransportKey = "_debug_rozivodod_until";

class DebugLogTest : public BackendTest {
 protected:
  // The policy client has to be in the system before Make builds the backend, which switches that
  // client's logging for "syspolicy".
  void SetUp() override {
    node.sys->Set(polc.Shared());
    Make();
  }
  // Gives nullopt when no number can be read, which keeps an end time that was never stored apart
  // from a stored 0.
  std::optional<int64_t> Stored(const char* key) {
    auto v = ipn::ReadStoreInt(*node.store, ipn::StateKey(key));
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  vdtest::TestPolicyClient polc;
};

TEST_F(DebugLogTest, TheTimerEndsIt) {
  const Time until = clock->Now().Add(10 * Minute);
  ASSERT_FALSE(b->SetComponentDebugLogging("rozivodod", until));
  EXPECT_TRUE(node.conn->DebugLogging());
  EXPECT_TRUE(log.Has("debugging logging for component \"rozivodod\" enabled for 10m0s (until "
                      "2026-01-01T00:10:00Z)"));
  EXPECT_EQ(b->GetComponentDebugLogging("rozivodod"), until);
  EXPECT_EQ(Stored(kPeerTransportKey), until.Unix());

  // At 9m59s logging is still on. The next second reaches the end time exactly, and the timer
  // fires there.
  clock->Advance(10 * Minute - platform::Second);
  EXPECT_TRUE(node.conn->DebugLogging());
  clock->Advance(platform::Second);
  EXPECT_FALSE(node.conn->DebugLogging());
  EXPECT_EQ(log.Count("debugging logging for component \"rozivodod\" disabled (by timer)"), 1);
  // The timer leaves the end time in place, and GetComponentDebugLogging drops it only once it
  // lies before now. At the exact end it would still be returned, so the clock moves one second
  // further.
  clock->Advance(platform::Second);
  EXPECT_EQ(b->GetComponentDebugLogging("rozivodod"), Time());
  // The store keeps the last end time asked for.
  EXPECT_EQ(Stored(kPeerTransportKey), until.Unix());
}

TEST_F(DebugLogTest, ANewerCallReplacesTheTimer) {
  const Time start = clock->Now();
  ASSERT_FALSE(b->SetComponentDebugLogging("rozivodod", start.Add(10 * Minute)));
  clock->Advance(5 * Minute);
  // Five minutes in, an end at minute 25 leaves 20 minutes, which is the duration logged. The call
  // stops the first timer and arms its own.
  ASSERT_FALSE(b->SetComponentDebugLogging("rozivodod", start.Add(25 * Minute)));
  EXPECT_TRUE(log.Has("enabled for 20m0s"));
  // The clock now stands at minute 15. The timer for minute 10 was stopped, and its callback would
  // also have found an end time that is not its own.
  clock->Advance(10 * Minute);  // past the first end time
  EXPECT_TRUE(node.conn->DebugLogging());
  EXPECT_FALSE(log.Has("(by timer)"));
  EXPECT_EQ(b->GetComponentDebugLogging("rozivodod"), start.Add(25 * Minute));
  clock->Advance(10 * Minute);
  EXPECT_FALSE(node.conn->DebugLogging());
  EXPECT_EQ(log.Count("(by timer)"), 1);
  // The replaced timer must not linger in the clock, and the second one has fired.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(DebugLogTest, ComponentsAndTimesThatSwitchNothingOn) {
  struct Case {
    const char* component;
    platform::Duration ahead;  // from now; zero or less: the past
    bool zero_time;
    std::string err;
    std::string line;
  };
  // The first two rows fail because no switch exists for the component. The last two are accepted,
  // but their end is not ahead of now, so the call switches logging off and arms no timer.
  const Case cases[] = {
      {"sockstats", 10 * Minute, false, "unknown component \"sockstats\"", ""},
      {"wgengine", 10 * Minute, false, "unknown component \"wgengine\"", ""},
      {"rozivodod", -Minute, false, "", "debugging logging for component \"rozivodod\" disabled"},
      {"rozivodod", {}, true, "", "debugging logging for component \"rozivodod\" disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    log.Clear();
    const Time until = c.zero_time ? Time() : clock->Now().Add(c.ahead);
    platform::Error err = b->SetComponentDebugLogging(c.component, until);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line));
    }
    EXPECT_FALSE(node.conn->DebugLogging());
    EXPECT_EQ(b->GetComponentDebugLogging(c.component), Time());
    const std::string key = "_debug_" + std::string(c.component) + "_until";
    if (c.err.empty()) {
      // A zero time is stored as the number 0 and not as its Unix seconds. A past time is stored
      // as it is.
      EXPECT_EQ(Stored(key.c_str()), c.zero_time ? 0 : until.Unix());
    } else {
      // The component is checked before the store is written, so a refused name leaves no entry
      // behind.
      EXPECT_EQ(Stored(key.c_str()), std::nullopt);
    }
  }
  // No call has named this component, so it has no entry at all, and the answer is the same zero
  // time.
  EXPECT_EQ(b->GetComponentDebugLogging("syspolicy"), Time());
}

TEST_F(DebugLogTest, ThePolicyClientIsSwitchedToo) {
  ASSERT_FALSE(b->SetComponentDebugLogging("syspolicy", clock->Now().Add(Minute)));
  EXPECT_TRUE(polc.DebugLogging());
  clock->Advance(Minute);
  EXPECT_FALSE(polc.DebugLogging());
}

// A new backend over the same store switches on what is still ahead; the
// stored times are of the real clock, which construction reads.
TEST(DebugLogRestoreTest, AStoredEndAheadIsRestored) {
  FakeNode node;
  vdtest::TestPolicyClient polc;
  node.sys->Set(polc.Shared());
  const Time now = Time::Now();
  // Only whole seconds are stored, which is why the restored end is compared by its Unix value
  // further down.
  ASSERT_FALSE(ipn::PutStoreInt(*node.store, ipn::StateKey(kPeerTransportKey), now.Add(platform::Hour).Unix()));
  // A minute in the past, so the restore skips it without calling the switch.
  ASSERT_FALSE(ipn::PutStoreInt(*node.store, ipn::StateKey("_debug_syspolicy_until"), now.Add(-Minute).Unix()));
  // Not a number, so reading it fails. The restore goes on to the next component, and "syspolicy"
  // comes after this one in its list.
  ASSERT_FALSE(node.store->WriteState(ipn::StateKey("_debug_sockstats_until"), "soon"));
  // The store is filled before the backend is built, because the restore reads it during
  // construction.
  node.sys->Set(node.store);
  LogCapture log;
  auto made = LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *node.sys, LoginLocalBackendOSNeutral);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<LocalBackend> b = *made;
  EXPECT_TRUE(node.conn->DebugLogging());
  EXPECT_EQ(b->GetComponentDebugLogging("rozivodod").Unix(), now.Add(platform::Hour).Unix());
  EXPECT_FALSE(polc.DebugLogging());
  EXPECT_EQ(b->GetComponentDebugLogging("syspolicy"), Time());
  // One line for the component switched on. The expired one is skipped before the call that would
  // have logged "disabled".
  EXPECT_EQ(log.Count("debugging logging for component"), 1);
  b->Shutdown();
}

}  // namespace
}  // namespace vd::ipnlocal
