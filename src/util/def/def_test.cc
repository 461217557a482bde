/*
 * Runs tables of text, default and wanted value through Bool and Duration and prints the text of a
 * row that fails.
 */
#include "util/def/def.h"

#include <gtest/gtest.h>

#include <string>

namespace vd::def {
namespace {

using platform::Hour;
using platform::Millisecond;
using platform::Minute;
using platform::Second;

// Rows with a recognised spelling use the opposite value as default, so code that just returned
// the default would fail them. The text "yes" appears with both defaults to show that it follows
// them.
TEST(BoolTest, Table) {
  struct Case {
    std::string s;
    bool def, want;
  } cases[] = {
      {"", true, true},      {"", false, false},     {"1", false, true},     {"t", false, true},
      {"T", false, true},    {"TRUE", false, true},  {"true", false, true},  {"True", false, true},
      {"0", true, false},    {"f", true, false},     {"F", true, false},     {"FALSE", true, false},
      {"false", true, false}, {"False", true, false}, {"yes", true, true},    {"yes", false, false},
      {"tRUE", false, false}, {" true", false, false}, {"no", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Bool(c.s, c.def), c.want) << '"' << c.s << '"';
}

// Here too a valid text has a default unlike its result: "0" must give zero, not the one second
// passed as default.
TEST(DurationTest, Table) {
  struct Case {
    std::string s;
    platform::Duration def, want;
  } cases[] = {
      {"", 7 * Second, 7 * Second},
      {"1.5h", platform::Duration(), 90 * Minute},
      {"300ms", Second, 300 * Millisecond},
      {"2h45m", Second, 2 * Hour + 45 * Minute},
      {"0", Second, platform::Duration()},
      {"-1s", Second, -Second},
      {"5", 7 * Second, 7 * Second},  // a number without a unit is invalid
      {"5x", 7 * Second, 7 * Second},
      {"garbage", Second, Second},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.s, c.def), c.want) << '"' << c.s << '"';
}

}  // namespace
}  // namespace vd::def
