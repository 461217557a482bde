/*
 * Holds the two forms of the refusal rules to the same answers. The address tests put each row to
 * both IsDisallowed and DisallowedSet, so a range changed in only one of them fails; the last test
 * covers whole prefixes through OverlapsDisallowed.
 */
#include "net/routelimits/routelimits.h"

#include <gtest/gtest.h>

namespace vd::routelimits {
namespace {

TEST(IsDisallowed, Addresses) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},         {"::1", true},
      {"224.0.0.1", true},         {"ff02::1", true},
      {"0.0.0.0", true},           {"::", true},
      {"255.255.255.255", true},   {"169.254.1.1", true},
      {"fe80::1", true},           {"::ffff:10.0.0.1", true},
      {"100.64.0.5", true},        {"fd7a:115c:a1e0::5", true},
      {"100.100.100.200", true},   {"fd00:ec2::254", true},
      {"fd20:ce::1", true},        {"fd00:c1::9", true},
      {"10.0.0.1", false},         {"192.168.1.1", false},
      {"100.115.92.1", false},     {"fd00:ec3::1", false},
      {"100.128.0.1", false},  {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    const platform::net::Addr a = platform::net::MustParseAddr(c.addr);
    EXPECT_EQ(IsDisallowed(a), c.want) << c.addr;
    EXPECT_EQ(DisallowedSet().Contains(a), c.want) << c.addr << " in the set";
  }
}

// The set holds the edges of each refused range and not the addresses
// beside them.
TEST(DisallowedSet, RangeEdges) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"126.255.255.255", false}, {"127.0.0.0", true},       {"127.255.255.255", true},  {"128.0.0.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},       {"239.255.255.255", true},  {"240.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},     {"169.254.255.255", true},  {"169.255.0.0", false},
      {"100.63.255.255", false},  {"100.64.0.0", true},      {"100.115.91.255", true},   {"100.115.92.0", false},
      {"100.115.93.255", false},  {"100.115.94.0", true},    {"100.127.255.255", true},  {"100.128.0.0", false},
      {"0.0.0.1", false},         {"255.255.255.254", false}, {"100.100.100.199", true}, {"100.100.100.200", true},
  };
  for (const Case& c : cases) {
    const platform::net::Addr a = platform::net::MustParseAddr(c.addr);
    EXPECT_EQ(DisallowedSet().Contains(a), c.want) << c.addr;
    EXPECT_EQ(IsDisallowed(a), c.want) << c.addr;
  }
}

// A prefix overlaps the refused addresses when it holds any of them: the
// node's own addresses, the cloud services' and the special ranges.
TEST(OverlapsDisallowed, Prefixes) {
  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", false},          {"192.0.2.7/32", false},       {"100.128.0.0/9", false},
      {"100.115.92.0/23", false},     {"2001:db8::/32", false},      {"100.0.0.0/8", true},
      {"100.64.0.1/32", true},        {"169.254.169.254/32", true},  {"169.0.0.0/8", true},
      {"127.0.0.1/32", true},         {"0.0.0.0/0", true},           {"fd00::/8", true},
      {"fd7a:115c:a1e0:b1a::/64", true}, {"::ffff:0:0/96", true},    {"255.255.255.255/32", true},
      {"100.100.100.200/32", true},   {"fe80::/64", true},           {"230.0.0.0/8", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverlapsDisallowed(platform::net::MustParsePrefix(c.prefix)), c.want) << c.prefix;
  }
}

}  // namespace
}  // namespace vd::routelimits
