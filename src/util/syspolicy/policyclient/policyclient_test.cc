/*
 * Pins down the answers of the process's client: a getter with a default returns it, the other
 * queries have fixed answers, and change callbacks stay silent.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include <gtest/gtest.h>

namespace vd::syspolicy::policyclient {
namespace {

using setting::PreferenceOption;

TEST(NoPolicyClientTest, AnswersEveryQueryWithTheDefault) {
  const Client& c = Get();
  // Tries both values, since a client that answered with a constant would pass one of them.
  for (bool def : {false, true}) {
    auto [v, err] = c.GetBoolean("AlwaysOn.Enabled", def);
    EXPECT_EQ(v, def);
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(c.GetDuration("KeyExpirationNotice", 3 * platform::Second).first, 3 * platform::Second);
  for (uint8_t p : {PreferenceOption::kNeverByPolicy, PreferenceOption::kAlwaysByPolicy}) {
    EXPECT_EQ(c.GetPreferenceOption("ExitNodeAllowLANAccess", PreferenceOption(p)).first, PreferenceOption(p));
  }
  EXPECT_EQ(c.GetString("LoginURL", "https://x").first, "https://x");
  EXPECT_EQ(c.GetString("LoginURL", "").first, "");
  EXPECT_EQ(c.GetStringArray("AllowedSuggestedExitNodes", {"a", "b"}).first, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.GetStringArray("AllowedSuggestedExitNodes", {}).first.empty());
  EXPECT_EQ(c.GetUint64("N", 7).first, 7u);
  EXPECT_EQ(c.GetVisibility("AdminConsole").first.String(), "show");
  auto [any, any_err] = c.HasAnyOf({"A", "B"});
  EXPECT_FALSE(any);
  EXPECT_FALSE(any_err);
  auto [snap, snap_err] = c.GetPolicySnapshot("");
  // Null comes without an error, so a caller has to test the pointer itself.
  EXPECT_EQ(snap, nullptr);
  EXPECT_FALSE(snap_err);
  // Has no result to check; the call just has to return.
  c.SetDebugLoggingEnabled(true);
}

TEST(NoPolicyClientTest, ChangeCallbacksAreNeverCalled) {
  bool called = false;
  // The callback captures a local by reference, which works because the flag outlives both
  // unregister calls.
  auto [unregister, err] = Get().RegisterChangeCallback("", [&](const PolicyChange&) { called = true; });
  ASSERT_FALSE(err);
  unregister();
  unregister();  // any number of times
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vd::syspolicy::policyclient
