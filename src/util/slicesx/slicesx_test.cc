/*
 * Checks the slice helpers: shuffling, splitting and filtering, appending non-zero elements,
 * comparing optional lists, interleaving, and reading a map's keys and values. The tests build
 * their own small inputs, so none depends on another or on run order. Optional lists go through
 * the comparison and interleaving tests because an absent list and an empty one must stay
 * distinct.
 */
#include "util/slicesx/slicesx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace vd::slicesx {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Strings = std::optional<std::vector<std::string>>;

TEST(ShuffleTest, PermutesAndVisitsEveryOrder) {
  std::set<std::vector<int>> orders;
  // With uniform shuffles, 300 rounds miss a given one of the six orders with probability
  // (5/6)^300, about 2 in 10^24, so bad luck does not explain a failure.
  for (int i = 0; i < 300; ++i) {
    std::vector<int> v{1, 2, 3};
    Shuffle(v);
    // Sorts a copy, since v must keep its shuffled order for the set below.
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_THAT(sorted, ElementsAre(1, 2, 3));
    orders.insert(v);
  }
  EXPECT_EQ(orders.size(), 6u);  // all 3! orders reachable
  std::vector<int> empty;
  Shuffle(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PartitionFilterTest, KeepOrder) {
  std::vector<int> v{5, 2, 8, 1, 4};
  auto [even, odd] = Partition(v, [](int x) { return x % 2 == 0; });
  EXPECT_THAT(even, ElementsAre(2, 8, 4));
  EXPECT_THAT(odd, ElementsAre(5, 1));
  // The first list is the start of the result; 5, 8 and 4 pass x > 3 and follow the 9, while 2 and
  // 1 drop out.
  EXPECT_THAT(Filter(std::vector<int>{9}, v, [](int x) { return x > 3; }), ElementsAre(9, 5, 8, 4));
  EXPECT_THAT(AppendNonzero(std::vector<int>{7}, std::vector<int>{0, 3, 0, 4}), ElementsAre(7, 3, 4));
  EXPECT_THAT(AppendNonzero(std::vector<std::string>{}, {"", "a", ""}), ElementsAre("a"));
}

TEST(EqualSameNilTest, Table) {
  struct Case {
    Strings a, b;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, std::vector<std::string>{}, false},
      {std::vector<std::string>{}, std::vector<std::string>{}, true},
      {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}, true},
      {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}, false},
      {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualSameNil(c.a, c.b), c.want);
    // The swapped call checks that the comparison is symmetric.
    EXPECT_EQ(EqualSameNil(c.b, c.a), c.want);
  }
}

TEST(InterleaveTest, Table) {
  // Once the shorter list runs out, the rest of the longer one follows: "1", "a", then "2", "3".
  EXPECT_THAT(*Interleave<std::string>(std::vector<std::string>{"1", "2", "3"}, std::vector<std::string>{"a"}),
              ElementsAre("1", "a", "2", "3"));
  EXPECT_THAT(*Interleave<std::string>(std::vector<std::string>{"1"}, std::vector<std::string>{"a", "b", "c"}),
              ElementsAre("1", "a", "b", "c"));
  // One present list, even an empty one, makes the result present; two absent lists give an absent
  // one.
  Strings absent_and_empty = Interleave<std::string>(std::nullopt, std::vector<std::string>{});
  ASSERT_TRUE(absent_and_empty.has_value());
  EXPECT_TRUE(absent_and_empty->empty());
  EXPECT_FALSE(Interleave<std::string>(std::nullopt, std::nullopt).has_value());
}

TEST(MapKeysValuesTest, All) {
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_THAT(MapKeys(m), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(MapValues(m), UnorderedElementsAre(1, 2));
}

}  // namespace
}  // namespace vd::slicesx
