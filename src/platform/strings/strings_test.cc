#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace vd::platform::strings {
namespace {

TEST(StringsTest, CaseIsASCIIOnly) {
  // Bytes outside ASCII (here UTF-8 for "Ä" and "é") are never changed, so
  // a name can never fold into another name's bytes.
  EXPECT_EQ(Lower("MiXed-Case_09 \xC3\x84\xC3\xA9"), "mixed-case_09 \xC3\x84\xC3\xA9");
  EXPECT_EQ(Lower(""), "");
  EXPECT_EQ(LowerByte('@'), '@');  // the bytes next to the letters stay
  EXPECT_EQ(LowerByte('['), '[');

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Windows", "windows", true},
      {"WINDOWS", "wInDoWs", true},
      {"", "", true},
      {"window", "windows", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(HasPrefixFold("<HTML><body>", "<html"));
  EXPECT_FALSE(HasPrefixFold("<ht", "<html"));
}

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\rname\r\n", "name"},
      {"two words", "two words"},
      {"  inner  space  ", "inner  space"},
      {" \t ", ""},
      {"", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a non-breaking space is not ASCII space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vd::platform::strings
