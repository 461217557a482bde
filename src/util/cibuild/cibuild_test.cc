/*
 * Runs On() over combinations of the two variables, setting the real process environment for each.
 */
#include "util/cibuild/cibuild.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vd::cibuild {
namespace {

TEST(OnTest, Table) {
  struct Case {
    const char* gha;  // nullptr: unset
    const char* ci;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {"", nullptr, false},   {"true", nullptr, true}, {"1", nullptr, true},
      {nullptr, "true", true},   {nullptr, "1", false}, {nullptr, "TRUE", false}, {"", "", false},
  };
  for (const Case& c : cases) {
    // The 1 makes setenv replace a value inherited from outside, so each case starts from a known
    // state.
    c.gha ? setenv("GITHUB_ACTIONS", c.gha, 1) : unsetenv("GITHUB_ACTIONS");
    c.ci ? setenv("CI", c.ci, 1) : unsetenv("CI");
    EXPECT_EQ(On(), c.want) << (c.gha ? c.gha : "(unset)") << " " << (c.ci ? c.ci : "(unset)");
  }
  // Later tests in this process see neither variable.
  unsetenv("GITHUB_ACTIONS");
  unsetenv("CI");
}

}  // namespace
}  // namespace vd::cibuild
