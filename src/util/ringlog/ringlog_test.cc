#include "util/ringlog/ringlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vd::ringlog {
namespace {

using ::testing::ElementsAre;

TEST(RingLogTest, KeepsTheLatest) {
  RingLog<std::string> r(3);
  EXPECT_TRUE(r.GetAll().empty());
  EXPECT_EQ(r.Len(), 0u);
  r.Add("a");
  r.Add("b");
  EXPECT_THAT(r.GetAll(), ElementsAre("a", "b"));
  for (const char* s : {"c", "d", "e"}) r.Add(s);
  EXPECT_THAT(r.GetAll(), ElementsAre("c", "d", "e"));
  EXPECT_EQ(r.Len(), 3u);
  r.Add("f");
  EXPECT_THAT(r.GetAll(), ElementsAre("d", "e", "f"));
}

TEST(RingLogDeathTest, ZeroCapacity) { EXPECT_DEATH(RingLog<int>(0), "capacity below 1"); }

}  // namespace
}  // namespace vd::ringlog
