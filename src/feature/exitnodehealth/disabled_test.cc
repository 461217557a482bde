// The feature switched off (VD_DISABLE_FEATURE=exitnodehealth, set before
// anything reads it): registration leaves no trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "feature/exitnodehealth/exitnodehealth.h"
#include "feature/feature.h"
#include "ipn/ipnext/ipnext.h"

namespace vd::feature::exitnodehealth {
namespace {

// The feature list is read once, at the first registration.
[[maybe_unused]] const int kDisabled = setenv("VD_DISABLE_FEATURE", "exitnodehealth", 1);

TEST(DisabledTest, RegistersNothing) {
  Register();
  EXPECT_FALSE(feature::IsRegistered("exitnodehealth"));
  EXPECT_FALSE(rozivodod::HookExitNodeHeartbeatState().IsSet());
  EXPECT_FALSE(rozivodod::HookExitNodeResponsiveness().IsSet());
  for (const ipnext::Definition& d : ipnext::Extensions()) EXPECT_NE(d.Name(), "exitnodehealth");
}

}  // namespace
}  // namespace vd::feature::exitnodehealth
