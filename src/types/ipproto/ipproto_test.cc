/*
 * Checks the display, text and JSON forms of protocol numbers with tables of inputs and expected
 * results. Writing and parsing are tested apart, because parsing accepts more spellings than
 * writing produces.
 */
#include "types/ipproto/ipproto.h"

#include <gtest/gtest.h>

#include "util/vizerror/vizerror.h"

namespace vd::ipproto {
namespace {

// Rows 4 and 99 show the two name sets differing: 4 has a text name but no display name, and 99
// the reverse.
TEST(Proto, TextForms) {
  struct Case {
    uint8_t n;
    const char* display;
    const char* text;
  } cases[] = {
      {0, "Unknown", "0"},   {1, "ICMPv4", "icmp"}, {4, "IPProto-4", "ipv4"},   {6, "TCP", "tcp"},
      {58, "ICMPv6", "ipv6-icmp"}, {99, "VDMP", "99"}, {255, "Frag", "255"}, {200, "IPProto-200", "200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Proto(c.n).String(), c.display);
    EXPECT_EQ(Proto(c.n).MarshalText(), c.text);
  }
}

TEST(Proto, Parse) {
  struct Case {
    const char* in;
    int want;  // -1: error
  } cases[] = {{"TCP", 6}, {"tcp", 6}, {"Tcp", 6}, {"006", 6}, {"vdmp", 99}, {"ip-in-ip", 4}, {"", 0},
               {"icmpv6", 58}, {"256", -1}, {"+6", -1}, {" 6", -1}, {"bogus", -1}};
  for (const Case& c : cases) {
    // Starting from 42 tells a value left alone by a failed parse from one reset to 0, and shows
    // that the empty text really stores 0.
    Proto p(42);
    platform::Error err = p.UnmarshalText(c.in);
    if (c.want < 0) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_NE(vizerror::As(err), nullptr);
      EXPECT_EQ(uint8_t(p), 42) << "unchanged on error";
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(uint8_t(p), c.want) << c.in;
    }
  }
  Proto p;
  EXPECT_EQ(p.UnmarshalText("256").Message(), "proto name \"256\" not known; use protocol number 0-255");
}

TEST(Proto, JSON) {
  for (const char* in : {"17", "\"udp\"", "\"17\""}) {
    Proto p;
    ASSERT_FALSE(platform::json::Unmarshal(in, p)) << in;
    EXPECT_EQ(uint8_t(p), 17) << in;
  }
  EXPECT_EQ(platform::json::Marshal(Proto(17)), "17");
  Proto p;
  EXPECT_TRUE(platform::json::Unmarshal("\"nope\"", p));
  // The bare word true reaches the text parser and fails there as an unknown name.
  EXPECT_TRUE(platform::json::Unmarshal("true", p));
}

}  // namespace
}  // namespace vd::ipproto
