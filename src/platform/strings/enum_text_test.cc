/*
 * Checks EnumText in both directions on a three-name table, including malformed fallback texts
 * that must give nothing.
 */
#include "platform/strings/enum_text.h"

#include <gtest/gtest.h>

namespace vd::platform::strings {
namespace {

TEST(EnumTextTest, NamesAndFallback) {
  // Static because text keeps a span over this array, and a constexpr object may point only at
  // static storage.
  static constexpr std::string_view kNames[] = {"state-none", "state-up", "state-down"};
  constexpr EnumText text(kNames, "state-unknown(");
  EXPECT_EQ(text.Format(0), "state-none");
  EXPECT_EQ(text.Format(2), "state-down");
  EXPECT_EQ(text.Format(3), "state-unknown(3)");
  // A negative value must fail the sign test before the cast to size_t.
  EXPECT_EQ(text.Format(-4), "state-unknown(-4)");

  struct Case {
    std::string_view in;
    // name is what ParseName should return and any what Parse should; they differ only for
    // well-formed fallback texts.
    std::optional<int> name, any;
  } cases[] = {
      {"state-up", 1, 1},
      {"state-unknown(3)", std::nullopt, 3},
      {"state-unknown(-4)", std::nullopt, -4},
      {"state-unknown(1)", std::nullopt, 1},  // the fallback form of a named value still reads
      {"STATE-UP", std::nullopt, std::nullopt},
      {"state-unknown()", std::nullopt, std::nullopt},
      {"state-unknown(3", std::nullopt, std::nullopt},
      {"state-unknown(3x)", std::nullopt, std::nullopt},
      {"state-unknown( 3)", std::nullopt, std::nullopt},
      {"state-unknown(99999999999)", std::nullopt, std::nullopt},  // not an int
      {"state-unknown(", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text.ParseName(c.in), c.name) << c.in;
    EXPECT_EQ(text.Parse(c.in), c.any) << c.in;
  }
}

}  // namespace
}  // namespace vd::platform::strings
