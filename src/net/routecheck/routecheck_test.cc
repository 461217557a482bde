/*
 * Runs IsEnabled over a table of knob settings and nodes, showing that a forced value overrides
 * the capabilities.
 */
#include "net/routecheck/routecheck.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace vd::routecheck {
namespace {

constexpr const char* kKnob = "VD_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK";

TEST(IsEnabled, CapabilitiesUnderTheKnob) {
  RegisterKnobs();
  // The second node lacks the routecheck capability, and one of the two is not enough.
  veldcfg::Node both, one;
  both.CapMap["client-side-reachability"] = {};
  both.CapMap["client-side-reachability-routecheck"] = {};
  one.CapMap["client-side-reachability"] = {};
  struct Case {
    const char* knob;
    const veldcfg::Node* self;
    bool want;
  } cases[] = {
      {"", &both, true},       {"", &one, false},       {"", nullptr, false},
      {"false", &both, false}, {"true", nullptr, true}, {"true", &one, true},
  };
  for (const Case& c : cases) {
    envknob::Setenv(kKnob, c.knob);
    EXPECT_EQ(IsEnabled(c.self), c.want) << "knob=" << c.knob;
  }
  // Keeps the last row's "true" from reaching later tests in this process.
  envknob::Setenv(kKnob, "");
}

}  // namespace
}  // namespace vd::routecheck
