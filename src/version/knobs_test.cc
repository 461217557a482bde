#include "version/knobs.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "version/version.h"

namespace vd::version {
namespace {

TEST(Knobs, CrashOnUnexpectedRule) {
  struct {
    opt::Bool knob;
    bool unstable;
    bool want;
  } cases[] = {
      {opt::Bool(), true, true},  // unset on an odd-minor build
      {opt::Bool(), false, false},
      {opt::Bool::NewBool(false), true, false},
      {opt::Bool::NewBool(true), false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashOnUnexpectedFrom(c.knob, c.unstable), c.want);
}

TEST(Knobs, FromTheEnvironment) {
  RegisterKnobs();
  EXPECT_FALSE(CrashOnUnexpected()) << "unset, on a build with an even minor number";
  envknob::Setenv("VD_DEBUG_CRASH_ON_UNEXPECTED", "true");
  EXPECT_TRUE(CrashOnUnexpected());
  envknob::Setenv("VD_DEBUG_CRASH_ON_UNEXPECTED", "false");
  EXPECT_FALSE(CrashOnUnexpected());
  envknob::Setenv("VD_DEBUG_CRASH_ON_UNEXPECTED", "");

  EXPECT_EQ(IPCVersion(), Long());
  envknob::Setenv("VD_DEBUG_FAKE_IPC_VERSION", "9.9.9-fake");
  EXPECT_EQ(IPCVersion(), "9.9.9-fake");
  envknob::Setenv("VD_DEBUG_FAKE_IPC_VERSION", "");
  EXPECT_EQ(IPCVersion(), Long());
}

}  // namespace
}  // namespace vd::version
