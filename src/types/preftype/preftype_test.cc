/*
 * Checks that each mode's text parses back to the same mode and that other spellings are refused.
 */
#include "types/preftype/preftype.h"

#include <gtest/gtest.h>

namespace vd::preftype {
namespace {

TEST(NetfilterMode, TextForms) {
  EXPECT_EQ(String(NetfilterMode::NetfilterOff), "off");
  EXPECT_EQ(String(NetfilterMode::NetfilterNoDivert), "nodivert");
  EXPECT_EQ(String(NetfilterMode::NetfilterOn), "on");
  // The enum's fixed int32_t base makes this cast well defined although no enumerator is 3.
  EXPECT_EQ(String(static_cast<NetfilterMode>(3)), "???");
  for (auto m : {NetfilterMode::NetfilterOff, NetfilterMode::NetfilterNoDivert, NetfilterMode::NetfilterOn}) {
    auto r = ParseNetfilterMode(String(m));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, m);
  }
  // Matching is case-sensitive.
  auto bad = ParseNetfilterMode("On");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown netfilter mode \"On\"");
}

}  // namespace
}  // namespace vd::preftype
