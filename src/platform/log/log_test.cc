/*
 * Checks the exact lines a replaced output receives, and that Fatalf writes its message and exits
 * with status 1.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::platform::log {
namespace {

TEST(LogTest, PrefixAndLineBreaks) {
  std::vector<std::string> lines;
  SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  SetPrefix("plov-veldrosin: ");
  Printf("knob %s=%q", "VD_X", "1");
  Output("already ended\n");
  Output("");
  // Both settings belong to the process, and the installed function refers to the local vector, so
  // they are reset before it goes away.
  SetPrefix("");
  SetOutput(nullptr);
  EXPECT_THAT(lines, ::testing::ElementsAre("plov-veldrosin: knob VD_X=\"1\"\n", "plov-veldrosin: already ended\n",
                                            "plov-veldrosin: \n"));
}

TEST(LogDeathTest, FatalfExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("invalid %s", "thing"), ::testing::ExitedWithCode(1), "invalid thing");
}

}  // namespace
}  // namespace vd::platform::log
