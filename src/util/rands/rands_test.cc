/*
 * Pins the seeded generator to exact outputs and checks the randomly seeded functions by length,
 * range and distinctness. A change to the generator's arithmetic or to the way draws are reduced
 * breaks the fixed values, and with them the choices IntN gives for existing seeds.
 */
#include "util/rands/rands.h"

#include <gtest/gtest.h>

#include <set>

namespace vd::rands {
namespace {

TEST(PCGTest, KnownSequence) {
  PCG g(1, 2);
  EXPECT_EQ(g.Uint64(), 0xc4f5a58656eef510ULL);
  EXPECT_EQ(g.Uint64(), 0x9dcec3ad077dec6cULL);
  EXPECT_EQ(g.Uint64(), 0xc8d04605312f8088ULL);
}

TEST(IntNTest, Table) {
  // Reference values computed independently from the generator's definition;
  // they cover the power-of-two mask, the plain multiply-high path and a
  // rejection-prone huge n.
  struct Case {
    uint64_t seed;
    int64_t n, want;
  } cases[] = {
      {0, 10, 2},
      {1, 10, 9},
      {12345, 7, 6},
      {0xdeadbeef, 1000, 846},
      {42, 16, 2},
      {42, 1, 0},
      {~0ULL, 3, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(IntN(c.seed, c.n), c.want) << c.seed << " " << c.n;
  PCG g(7, 7);
  // n is 2^63 + 1, too large for IntN's signed argument. Nearly half of all draws are rejected at
  // this size, so the redraw loop gets exercised.
  EXPECT_EQ(g.Uint64N(9223372036854775809ULL), 8854893860272114399ULL);
}

TEST(IntNTest, DependsOnlyOnSeedAndN) {
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const int64_t v = IntN(seed, 5);
    EXPECT_EQ(v, IntN(seed, 5));
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 5);
  }
}

TEST(HexStringTest, LengthsAndDigits) {
  // 200 digits need 100 bytes, more than the 64-byte buffer, so the chunk loop runs twice; 1 and 5
  // cover the odd cut.
  for (int n : {0, 1, 5, 6, 200}) {
    std::string s = HexString(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(HexString(16));
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ProcessSourceTest, Uint64NInRange) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = Uint64N(6);
    ASSERT_LT(v, 6u);
    seen.insert(v);
  }
  // Missing one of six values in 1000 uniform draws is practically impossible.
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace vd::rands
