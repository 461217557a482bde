/*
 * Checks the hex output against fixed examples, then every byte value against snprintf, and
 * appending to a string that already has text.
 */
#include "platform/strings/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

namespace vd::platform::strings {
namespace {

TEST(HexTest, TwoLowerCaseDigitsPerByteInOrder) {
  struct Case {
    std::string_view bytes, hex;
  } cases[] = {
      {"", ""},
      {std::string_view("\x00", 1), "00"},
      {"\x01\xab", "01ab"},  // the high nibble first, bytes in order
      {"\x0f\xf0", "0ff0"},
      {"\x7f\x80\xff", "7f80ff"},  // bytes above 0x7f are not sign-extended
      {"self", "73656c66"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.bytes), c.hex);
    // The vector selects the span overload, while c.bytes above selects the string_view one.
    const std::vector<uint8_t> v(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Hex(v), c.hex);
  }
}

TEST(HexTest, EveryByteValueAndAppending) {
  std::array<uint8_t, 256> all;
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string hex = Hex(all);
  // Stops the test on a short result, since substr below throws when its start is past the end.
  ASSERT_EQ(hex.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    char want[3];
    std::snprintf(want, sizeof want, "%02x", i);
    EXPECT_EQ(hex.substr(2 * i, 2), want) << i;
  }
  // Appending keeps what is there.
  std::string out = "key:";
  // Leaves the last two bytes, 0xfe and 0xff.
  AppendHex(out, std::span(all).subspan(0xfe));
  EXPECT_EQ(out, "key:feff");
  AppendHex(out, {});
  EXPECT_EQ(out, "key:feff");
}

}  // namespace
}  // namespace vd::platform::strings
