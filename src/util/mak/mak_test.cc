/*
 * Checks that Set creates an absent map, then replaces the value of an existing key and keeps
 * other entries.
 */
#include "util/mak/mak.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vd::mak {
namespace {

TEST(SetTest, CreatesThenStores) {
  std::optional<std::map<std::string, int>> m;
  Set(m, "a", 1);
  ASSERT_TRUE(m.has_value());
  Set(m, "a", 2);
  Set(m, "b", 3);
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
}

}  // namespace
}  // namespace vd::mak
