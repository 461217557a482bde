/*
 * Checks warnable texts against exact strings, spot-checks fields and dependency order in the
 * table, and confirms that a duplicate code or an unknown subsystem ends the process. Records are
 * obtained through the public accessors, so the tests share the process-wide instances and
 * registry.
 */
#include "health/warnable.h"

#include <mutex>

#include <gtest/gtest.h>

namespace vd::health {
namespace {

// Rows pair up the branches: login error absent or empty, relay region with or without a name. The
// update row expects the command hint, so it matches only where ShortUpdateText() is false.
TEST(Warnable, Texts) {
  struct Case {
    const Warnable* w;
    Args args;
    std::string want;
  } cases[] = {
      {LoginStateWarnable(), {}, "You are logged out."},
      {LoginStateWarnable(), {{"error", ""}}, "You are logged out. The last login error was: "},
      {NoDERPConnectionWarnable(), {{"derp-region-id", "7"}},
       "Veldrosin could not connect to the relay server with ID '7'. Your Internet connection might be down, or the "
       "server might be temporarily unavailable."},
      {NoDERPConnectionWarnable(), {{"derp-region-id", "7"}, {"derp-region-name", "Frankfurt"}},
       "Veldrosin could not connect to the 'Frankfurt' relay server. Your Internet connection might be down, or the "
       "server might be temporarily unavailable."},
      {TLSConnectionFailedWarnable(), {{"server-name", "ctl.example"}, {"error", "bad cert"}},
       "Veldrosin could not establish an encrypted connection with '\"ctl.example\"': bad cert"},
      {DERPTimeoutWarnable(), {{"derp-region-id", "3"}, {"duration", "2m5s"}},
       "Veldrosin hasn't heard from the home relay server (region ID '3') in 2m5s. The server might be temporarily "
       "unavailable, or your Internet connection might be down."},
      {UpdateAvailableWarnable(), {{"current-version", "1.2.3"}, {"available-version", "1.4.0"}},
       "An update from version 1.2.3 to 1.4.0 is available. Run `veldrosin update` or `veldrosin set --auto-update` "
       "to update now."},
      {TestWarnable(), {}, ""},
      {SubsystemWarnable("dns"), {{"LegacyError", "no resolvers"}}, "no resolvers"},
  };
  // Streaming the code names the failing row.
  for (const auto& c : cases) EXPECT_EQ(c.w->Text(c.args), c.want) << c.w->Code;
}

TEST(Warnable, Table) {
  const Warnable* w = DERPTimeoutWarnable();
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(w->DependsOn.size(), 3u);
  EXPECT_EQ(w->DependsOn[0], NetworkStatusWarnable());
  EXPECT_EQ(w->DependsOn[1], NoDERPConnectionWarnable());
  EXPECT_EQ(w->DependsOn[2], NoDERPHomeWarnable());
  EXPECT_EQ(NotInMapPollWarnable()->TimeToVisible, 480 * platform::Second);
  EXPECT_EQ(IPForwardingWarnable()->MapDebugFlag, "warn-ip-forwarding-off");
  EXPECT_TRUE(NetworkStatusWarnable()->ImpactsConnectivity);
  EXPECT_EQ(SubsystemWarnable("veldnet-lock")->Severity, "medium");
  EXPECT_TRUE(SubsystemWarnable("router")->Title.empty());
}

TEST(WarnableDeathTest, DuplicateCodeAndUnknownSubsystem) {
  // Static because the registry keeps the address of first after the test body returns.
  static Warnable first, second;
  first.Code = second.Code = "dns-forward-failing";
  // Registered once per process, however often the test runs in it.
  static std::once_flag once;
  // A repeated run would otherwise register first again and stop the process, since even the same
  // pointer counts as a duplicate.
  std::call_once(once, [] { Register(&first); });
  // The statement runs in a child process, so second never enters this process's registry.
  EXPECT_DEATH(Register(&second), "health: a Warnable with code \"dns-forward-failing\" was already registered");
  EXPECT_DEATH(SubsystemWarnable("wifi"), "health: no Warnable for Subsystem \"wifi\"");
}

}  // namespace
}  // namespace vd::health
