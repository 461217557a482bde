/*
 * Pins down the order and early stop of OrderedMap's iteration, and which entries survive
 * RepopulateNonzero.
 */
#include "types/mapx/mapx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vd::mapx {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(OrderedMapTest, FirstInsertionOrderWithLatestValue) {
  OrderedMap<std::string, int> m;
  m.Set("x", 1);
  m.Set("y", 2);
  m.Set("x", 3);
  std::vector<int> got;
  // The comma expression stores the value and then yields true to keep going.
  m.Values([&](int v) { return got.push_back(v), true; });
  // Setting "x" again changed its value to 3 but left it ahead of "y".
  EXPECT_THAT(got, ElementsAre(3, 2));
  EXPECT_TRUE(m.Contains("x"));
  EXPECT_FALSE(m.Contains("z"));
  EXPECT_EQ(m.Len(), 2u);
}

TEST(OrderedMapTest, ValuesStopsWhenDeclined) {
  OrderedMap<int, int> m;
  for (int i = 0; i < 5; ++i) m.Set(i, i * 10);
  std::vector<int> got;
  // The size is tested after the push, so the value on which yield returns false has still been
  // received.
  m.Values([&](int v) { return got.push_back(v), got.size() < 2; });
  EXPECT_THAT(got, ElementsAre(0, 10));
}

TEST(RepopulateNonzeroTest, DropsStaleAndZeroEntries) {
  std::map<std::string, int> m{{"keep", 1}, {"stale", 2}, {"zeroed", 3}};
  RepopulateNonzero(m, [](std::map<std::string, int>& mm) {
    mm["keep"] = 10;
    mm["new"] = 20;
    // Set explicitly to zero, this entry is erased just like "stale", which fill never touches.
    mm["zeroed"] = 0;
  });
  EXPECT_THAT(m, ElementsAre(Pair("keep", 10), Pair("new", 20)));
}

}  // namespace
}  // namespace vd::mapx
