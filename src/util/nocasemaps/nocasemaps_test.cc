#include "util/nocasemaps/nocasemaps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace vd::nocasemaps {
namespace {

TEST(LowerTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"TCP", "tcp"},
      {"tcp", "tcp"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},                   // Ä -> ä
      {"\xCE\xA3", "\xCF\x83"},                           // Σ -> σ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},           // U+10400 -> U+10428 (4 bytes)
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                 // invalid byte -> U+FFFD
      {"\xC3", "\xEF\xBF\xBD"},                           // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong form: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string(40, 'X'), std::string(40, 'x')},       // beyond the inline buffer
  };
  for (const Case& c : cases) {
    LowerBuffer buf;
    EXPECT_EQ(Lower(c.in, buf), c.want) << c.in;
  }
}

TEST(GetOkTest, FindsLowerCaseKeys) {
  std::unordered_map<std::string, int> protos{{"tcp", 6}, {"udp", 17}, {"\xEF\xBF\xBD" "x", 99}};
  const int* v = GetOk(protos, "TCP");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 6);
  ASSERT_NE(GetOk(protos, "udp"), nullptr);
  EXPECT_EQ(GetOk(protos, "icmp"), nullptr);
  // An invalid UTF-8 byte is looked up as U+FFFD.
  ASSERT_NE(GetOk(protos, "\x80X"), nullptr);
  EXPECT_EQ(*GetOk(protos, "\x80X"), 99);
}

TEST(GetOkTest, HeterogeneousMap) {
  std::map<std::string, int, std::less<>> m{{"sctp", 132}};
  ASSERT_NE(GetOk(m, "SCTP"), nullptr);
  EXPECT_EQ(*GetOk(m, "SCTP"), 132);
}

}  // namespace
}  // namespace vd::nocasemaps
