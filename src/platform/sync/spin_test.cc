#include "platform/sync/spin.h"

#include <gtest/gtest.h>

namespace vd::platform {
namespace {

using std::chrono::nanoseconds;

// The predicate decides, whatever the budget: one that holds is seen even
// with no budget at all, and one that never holds returns false once the
// budget is spent (having been polled more than once).
TEST(SpinFor, ReturnsWhatThePredicateSays) {
  struct Case {
    const char* name;
    nanoseconds budget;
    bool holds;
  } cases[] = {
      {"no budget, holds", nanoseconds(0), true},
      {"no budget, never holds", nanoseconds(0), false},
      {"short budget, holds", std::chrono::microseconds(50), true},
      {"short budget, never holds", std::chrono::microseconds(50), false},
  };
  for (const Case& c : cases) {
    int polls = 0;
    EXPECT_EQ(SpinFor(c.budget, [&] {
                ++polls;
                return c.holds;
              }),
              c.holds)
        << c.name;
    if (c.holds) {
      EXPECT_EQ(polls, 1) << c.name << ": polled on after it held";
    } else {
      EXPECT_GT(polls, 1) << c.name << ": gave up without polling again";
    }
  }
}

}  // namespace
}  // namespace vd::platform
