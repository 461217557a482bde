#include "util/cmpver/cmpver.h"

#include <gtest/gtest.h>

#include <string>

namespace vd::cmpver {
namespace {

TEST(CompareTest, Table) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.10", -1},
      {"1.10", "1.9", 1},
      {"x1", "1", 1},
      {"01", "1", 0},
      {"1.01", "1.1", 0},
      {"", "0", -1},
      {"", "", 0},
      {"1.0", "1.0.0", -1},
      {"1.2-beta", "1.2", 1},
      {"6.3", "6.3", 0},
      {"10.0.19045", "6.3", 1},
      {"6.1.7601", "6.3", -1},
      {"1.", "1.0", -1},  // an empty digit run sorts below "0"
      {"a", "a0", -1},
      {"1.a", "1.0a", 1},  // ".a" against "." decides first
      {"1.00000000000000000000000000002", "1.1", 1},  // beyond 64 bits
      {"1.99999999999999999999999999999", "1.100000000000000000000000000000", -1},
      {"1.0", "1.00", 0},
      {"a", "b", -1},
      {"ab", "a", 1},
      {"1.2\xc3\xa9", "1.2e", 1},  // non-ASCII is a non-digit, compared by bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace vd::cmpver
