#include "wireguard/replay/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace vd::replay {
namespace {

constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 − 2^13 − 1

TEST(Filter, Window) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint64_t w = Filter::kWindowSize;
  std::vector<Case> cases = {
      {"zero once", {{0, true}, {0, false}}},
      {"window edge below 10,000", {{10000, true}, {10000 - w, true}, {10000 - w - 1, false}, {10000 - w, false}}},
      {"out of order within the window", {{100, true}, {50, true}, {99, true}, {50, false}, {101, true}, {99, false}}},
      {"the highest block partly used", {{w + 63, true}, {63, true}, {62, false}}},
      // A jump of more than the whole ring clears it: only the window survives.
      {"jump past the ring",
       {{5, true}, {6, true}, {5 + 200 * 64, true}, {5 + 200 * 64 - w, true}, {5 + 200 * 64 - w - 1, false},
        {5, false}, {5 + 200 * 64 - 1, true}, {5 + 200 * 64 - 1, false}}},
      // Moving forward by exactly one ring's length must not leave old bits
      // in the slot the new block shares with an old one.
      {"slot reuse", {{64, true}, {64 + 128 * 64, true}, {64 + 128 * 64 - 1, true}, {64 + 127 * 64, true}}},
      {"limit", {{kRejectAfterMessages, false}, {kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}}},
  };
  for (const Case& c : cases) {
    Filter f;
    f.Reset();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(f.ValidateCounter(c.steps[i].counter, kRejectAfterMessages), c.steps[i].accepted)
          << c.name << ", step " << i << " (counter " << c.steps[i].counter << ")";
    }
  }
}

TEST(Filter, LimitRefusesEvenOnAFreshFilter) {
  Filter f;
  f.Reset();
  EXPECT_FALSE(f.ValidateCounter(7, 7));
  EXPECT_TRUE(f.ValidateCounter(7, 8));
}

TEST(Filter, EveryCounterOfAShuffledRunIsAcceptedOnce) {
  // Counters delivered with a bounded reordering (each at most 2,000 late):
  // all accepted once, and every repeat refused.
  Filter f;
  f.Reset();
  std::vector<uint64_t> order;
  for (uint64_t base = 0; base < 50000; base += 2000) {
    for (uint64_t i = 0; i < 2000; ++i) order.push_back(base + (i * 7919) % 2000);
  }
  for (uint64_t c : order) ASSERT_TRUE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
  for (uint64_t c = 50000 - 8000; c < 50000; ++c) ASSERT_FALSE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
}

TEST(Filter, ResetForgets) {
  Filter f;
  f.Reset();
  ASSERT_TRUE(f.ValidateCounter(3, kRejectAfterMessages));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(3, kRejectAfterMessages));
}

}  // namespace
}  // namespace vd::replay
