/*
 * Tests ranges, sets and the builder in two ways: with fixed cases whose prefixes or error texts
 * are spelled out, and with random operations mirrored on a bitset. The random test applies each
 * change to both the builder and the model, then compares them address by address and checks the
 * form of the built ranges and prefixes.
 */
#include "net/prefixtable/ipset.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace vd::prefixtable {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Comparing text makes a failed expectation print readable prefixes.
std::vector<std::string> Texts(const std::vector<Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

// The cases include both full address spaces, where the block arithmetic meets its limits, and a
// pair that straddles an alignment boundary: fd00::ff and fd00::100 are neighbours but share no
// /127. Invalid ranges must give an empty list.
TEST(IPRange, Prefixes) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"100.64.0.1", "100.64.0.6", {"100.64.0.1/32", "100.64.0.2/31", "100.64.0.4/31", "100.64.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"fd00::ff", "fd00::100", {"fd00::ff/128", "fd00::100/128"}},
      {"10.0.0.0", "10.0.0.255", {"10.0.0.0/24"}},
      {"10.0.0.5", "10.0.0.5", {"10.0.0.5/32"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"10.0.0.9", "10.0.0.1", {}},  // reversed
      {"10.0.0.1", "::1", {}},       // mixed families
  };
  for (const Case& c : cases) {
    IPRange r(MustParseAddr(c.from), MustParseAddr(c.to));
    EXPECT_EQ(Texts(r.Prefixes()), c.want) << c.from << "-" << c.to;
  }
  EXPECT_EQ(RangeOfPrefix(MustParsePrefix("10.1.2.3/8")), IPRange(MustParseAddr("10.0.0.0"), MustParseAddr("10.255.255.255")));
  EXPECT_EQ(RangeOfPrefix(MustParsePrefix("::/0")).To().String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  Prefix p;
  EXPECT_TRUE(RangeOfPrefix(MustParsePrefix("fd7a::/48")).IsPrefix(&p));
  EXPECT_EQ(p.String(), "fd7a::/48");
}

// A failure in either address keeps the address parser's own message, while a missing dash,
// reversed ends, mixed families or a zone give the range message with the whole input quoted.
TEST(IPRange, Parse) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"10.0.0.1-10.0.0.6", nullptr},
      {"10.0.0.9-10.0.0.1", "invalid IP range \"10.0.0.9-10.0.0.1\""},
      {"1.2.3.4-::1", "invalid IP range \"1.2.3.4-::1\""},
      {"fe80::1%eth0-fe80::2", "invalid IP range \"fe80::1%eth0-fe80::2\""},
      {"1.2.3.x-1.2.3.4", "ParseAddr(\"1.2.3.x\"): unexpected character (at \"x\")"},
      {"1.2.3.4-1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4", "invalid IP range \"1.2.3.4\""},
  };
  for (const Case& c : cases) {
    auto r = ParseIPRange(c.in);
    if (!c.err) {
      EXPECT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      continue;
    }
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// Membership over a small universe (10.0.0.0/24 and fd00::/120) checked
// against a bitset model through random adds, removals and intersections.
TEST(IPSet, AgreesWithModel) {
  auto v4 = [](int i) { return Addr::From4({10, 0, 0, uint8_t(i)}); };
  auto v6 = [](int i) {
    std::array<uint8_t, 16> b{0xfd};
    b[15] = uint8_t(i);
    return Addr::From16(b);
  };
  // Model bits 0 to 255 stand for the IPv4 addresses and 256 to 511 for the IPv6 ones.
  auto addr = [&](int i) { return i < 256 ? v4(i) : v6(i - 256); };
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    IPSetBuilder b;
    std::bitset<512> model;
    for (int op = 0; op < 30; ++op) {
      const int fam = rng() % 2;
      // The cap at 255 keeps a range of up to 40 addresses inside the last octet, where the model
      // can follow it.
      const int lo = rng() % 256, hi = std::min(255, lo + int(rng() % 40));
      const IPRange r(fam ? v6(lo) : v4(lo), fam ? v6(hi) : v4(hi));
      std::bitset<512> rb;
      for (int i = lo; i <= hi; ++i) rb.set(fam * 256 + i);
      // Half of the six outcomes add, so that removals and intersections have something to work
      // on.
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
          b.AddRange(r);
          model |= rb;
          break;
        case 3: {
          // Lengths run from 24 to 32, or 120 to 128 for IPv6, so the prefix varies only the last
          // octet. With lo 77 and length 28 it covers 64 to 79.
          const int bits = 24 + rng() % 9;
          const Prefix p = *(fam ? v6(lo) : v4(lo)).PrefixOf(fam ? bits + 96 : bits);
          b.RemovePrefix(p);
          const IPRange pr = RangeOfPrefix(p);
          for (int i = 0; i < 512; ++i) {
            if (pr.Contains(addr(i))) model.reset(i);
          }
          break;
        }
        case 4:
          b.RemoveRange(r);
          model &= ~rb;
          break;
        case 5: {
          IPSetBuilder other;
          other.AddRange(r);
          // Adds one address of the other family, so the intersection must handle a mixed set and
          // does not simply empty that family.
          other.Add(fam ? v4(lo) : v6(lo));
          b.Intersect(*other.Build());
          // Mirrors that extra address: bit lo for IPv4, 256 + lo for IPv6.
          rb.set(fam ? lo : 256 + lo);
          model &= rb;
          break;
        }
      }
    }
    auto s = b.Build();
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < 512; ++i) ASSERT_EQ(s->Contains(addr(i)), model.test(i)) << addr(i).String();
    // The minimal prefixes rebuild the same set, and cover no address twice.
    std::vector<Prefix> ps = s->Prefixes();
    EXPECT_EQ(IPSetOfPrefixes(ps), *s);
    // The prefixes come in ascending order, so comparing neighbours is enough to find an overlap.
    for (size_t i = 0; i + 1 < ps.size(); ++i) EXPECT_FALSE(ps[i].Overlaps(ps[i + 1]));
    // Ranges stay apart: no two touch.
    const auto& rs = s->Ranges();
    for (size_t i = 0; i + 1 < rs.size(); ++i) {
      EXPECT_LT(rs[i].To(), rs[i + 1].From());
      EXPECT_NE(rs[i].To().Next(), rs[i + 1].From());
    }
  }
}

TEST(IPSet, ContainmentAndOverlap) {
  IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("10.0.0.0/8"));
  b.RemovePrefix(MustParsePrefix("10.1.0.0/16"));
  b.Add(MustParseAddr("fe80::1%eth0"));  // the zone is dropped
  b.AddRange(IPRange(MustParseAddr("192.168.0.0"), MustParseAddr("192.168.0.9")));
  IPSet s = *b.Build();
  EXPECT_TRUE(s.Contains(MustParseAddr("10.2.0.1")));
  EXPECT_FALSE(s.Contains(MustParseAddr("10.1.0.1")));
  EXPECT_TRUE(s.Contains(MustParseAddr("fe80::1")));
  // Zones are dropped from what is added, not from what is asked: a zoned query never matches.
  EXPECT_FALSE(s.Contains(MustParseAddr("fe80::1%eth0")));
  EXPECT_TRUE(s.ContainsPrefix(MustParsePrefix("10.128.0.0/9")));
  EXPECT_FALSE(s.ContainsPrefix(MustParsePrefix("10.0.0.0/8")));
  EXPECT_TRUE(s.OverlapsPrefix(MustParsePrefix("10.0.0.0/8")));
  EXPECT_FALSE(s.OverlapsPrefix(MustParsePrefix("10.1.2.0/24")));
  EXPECT_TRUE(s.OverlapsRange(IPRange(MustParseAddr("192.168.0.9"), MustParseAddr("192.168.1.0"))));
  EXPECT_FALSE(s.ContainsRange(IPRange(MustParseAddr("192.168.0.9"), MustParseAddr("192.168.1.0"))));
  IPSet small = IPSetOfPrefixes(std::vector<Prefix>{MustParsePrefix("10.2.0.0/16"), MustParsePrefix("fe80::1/128")});
  EXPECT_TRUE(s.ContainsSet(small));
  EXPECT_TRUE(s.Overlaps(small));
  EXPECT_FALSE(small.ContainsSet(s));
  // The two halves touch, so the builder joins them and they come back as a single /24.
  EXPECT_EQ(Texts(IPSetOfPrefixes(std::vector<Prefix>{MustParsePrefix("10.0.0.0/25"), MustParsePrefix("10.0.0.128/25")})
                      .Prefixes()),
            std::vector<std::string>{"10.0.0.0/24"});

  // One reversed range fails the whole build, even though a valid prefix was added before it.
  IPSetBuilder bad;
  bad.AddPrefix(MustParsePrefix("10.0.0.0/8"));
  bad.AddRange(IPRange(MustParseAddr("10.0.0.9"), MustParseAddr("10.0.0.1")));
  auto r = bad.Build();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid range 10.0.0.9-10.0.0.1");
}

}  // namespace
}  // namespace vd::prefixtable
