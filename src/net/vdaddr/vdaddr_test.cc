/*
 * Checks the address ranges, the node-address predicates, the via and 4-to-6 mappings and the
 * prefix-list helpers against literal values. Inputs are parsed from text, and most results are
 * compared as text too, so an expectation also depends on how the address library prints. The
 * cases cluster at range edges and at zero values, where a changed mask or family test would show
 * first.
 */
#include "net/vdaddr/vdaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::vdaddr {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

std::vector<Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

// The separator is added once s is non-empty, so the first prefix gets no leading space. An
// invalid prefix is still printed, as "invalid Prefix", which lets a test see where it ended up.
std::string Join(const std::vector<Prefix>& ps) {
  std::string s;
  for (const Prefix& p : ps) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

TEST(VdAddr, RangesAndServiceAddresses) {
  EXPECT_EQ(CGNATRange().String(), "100.64.0.0/10");
  EXPECT_EQ(ChromeOSVMRange().String(), "100.115.92.0/23");
  EXPECT_EQ(VeldrosinULARange().String(), "fd7a:115c:a1e0::/48");
  EXPECT_EQ(VeldrosinServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(VeldrosinServiceIPv6().String(), "fd7a:115c:a1e0::53");
  EXPECT_EQ(VeldrosinViaRange().String(), "fd7a:115c:a1e0:b1a::/64");
  // A single zero group is not shortened to "::", so the printed form ends in 6200:0 although the
  // range can be written as 6200::.
  EXPECT_EQ(Veldrosin4To6Range().String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0/104");
  EXPECT_EQ(Join(ExitRoutes()), "0.0.0.0/0 ::/0");
}

TEST(VdAddr, NodeAddresses) {
  struct Case {
    const char* ip;
    bool node;  // IsVeldrosinIP
    bool v4;    // IsVeldrosinIPv4
  } cases[] = {
      {"100.64.0.1", true, true},         {"100.127.255.255", true, true},  {"100.115.94.1", true, true},
      {"100.115.92.5", false, false},     {"100.115.93.255", false, false}, {"100.128.0.1", false, false},
      {"100.63.255.255", false, false},   {"::ffff:100.64.0.1", true, false}, {"fd7a:115c:a1e0::1", true, false},
      {"fd7a:115c:a1e1::1", false, false}, {"100.100.100.100", true, true}, {"10.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVeldrosinIP(MustParseAddr(c.ip)), c.node) << c.ip;
    EXPECT_EQ(IsVeldrosinIPv4(MustParseAddr(c.ip)), c.v4) << c.ip;
  }
  EXPECT_FALSE(IsVeldrosinIP(Addr()));
}

TEST(VdAddr, Via) {
  platform::Result<Prefix> via = MapVia(7, MustParsePrefix("10.1.0.0/16"));
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via->String(), "fd7a:115c:a1e0:b1a:0:7:a01:0/112");
  EXPECT_TRUE(IsViaPrefix(*via));
  EXPECT_EQ(MapVia(0xffffffff, MustParsePrefix("1.2.3.4/32"))->String(),
            "fd7a:115c:a1e0:b1a:ffff:ffff:102:304/128");
  EXPECT_EQ(MapVia(7, MustParsePrefix("fd7a::/64")).error().Message(), "want IPv4 CIDR with a site ID");
  // A zero Prefix is not IPv4 either, so it gets the same error as an IPv6 one.
  EXPECT_EQ(MapVia(7, Prefix()).error().Message(), "want IPv4 CIDR with a site ID");

  EXPECT_EQ(UnmapVia(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:5")), MustParseAddr("10.1.0.5"));
  EXPECT_EQ(UnmapVia(MustParseAddr("10.1.0.5")), MustParseAddr("10.1.0.5"));
  EXPECT_EQ(UnmapVia(MustParseAddr("fd7a:115c:a1e0:b1b::5")), MustParseAddr("fd7a:115c:a1e0:b1b::5"));
  // Only the address counts, not the length.
  EXPECT_TRUE(IsViaPrefix(MustParsePrefix("fd7a:115c:a1e0:b1a::/48")));
  // The fourth group of this address is 0, not b1a, so it lies outside the via range although the
  // /48 covers that range.
  EXPECT_FALSE(IsViaPrefix(MustParsePrefix("fd7a:115c:a1e0::/48")));
  EXPECT_FALSE(IsViaPrefix(MustParsePrefix("10.0.0.0/8")));
}

TEST(VdAddr, SixToFour) {
  // The last three bytes are 01, 02 and 03, which give 100.1.2.3.
  std::optional<Addr> a = Veldrosin6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6201:203"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, MustParseAddr("100.1.2.3"));
  EXPECT_FALSE(Veldrosin6to4(MustParseAddr("100.1.2.3")));
  EXPECT_FALSE(Veldrosin6to4(Addr()));
  // The /104 fixes the 13th byte at 0x62; here it is 0x63, just past the range.
  EXPECT_FALSE(Veldrosin6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6301:203")));
}

TEST(VdAddr, ExitRoutes) {
  std::vector<Prefix> v4only = Prefixes({"10.0.0.0/8", "0.0.0.0/0"});
  EXPECT_FALSE(ContainsExitRoutes(v4only));
  EXPECT_TRUE(ContainsExitRoute(v4only));
  EXPECT_EQ(Join(WithoutExitRoute(v4only)), "10.0.0.0/8");
  EXPECT_TRUE(ContainsExitRoutes(Prefixes({"::/0", "10.0.0.0/8", "0.0.0.0/0"})));
  // 1.0.0.0/0 has length 0 but is not the exact exit route.
  EXPECT_FALSE(ContainsExitRoutes(Prefixes({"1.0.0.0/0", "::/0"})));
  EXPECT_TRUE(IsExitRoute(MustParsePrefix("1.0.0.0/0")));
  EXPECT_FALSE(IsExitRoute(Prefix()));

  // Without an exit route the very same list comes back.
  std::vector<Prefix> plain = Prefixes({"10.0.0.0/8", "fd7a::/64"});
  // The pointer is taken before the move, since plain must not be relied on afterwards. Equal
  // pointers show that no copy was made.
  const Prefix* storage = plain.data();
  std::vector<Prefix> same = WithoutExitRoute(std::move(plain));
  EXPECT_EQ(same.data(), storage);
  EXPECT_EQ(Join(same), "10.0.0.0/8 fd7a::/64");
  // Invalid prefixes go too once a copy is made.
  std::vector<Prefix> mixed = Prefixes({"::/0", "10.0.0.0/8"});
  mixed.push_back(Prefix());
  EXPECT_EQ(Join(WithoutExitRoute(mixed)), "10.0.0.0/8");
}

TEST(VdAddr, ListHelpers) {
  std::vector<Prefix> ps = Prefixes({"::/0", "10.0.0.0/8", "10.0.0.0/16", "1.0.0.0/8"});
  ps.push_back(Prefix());
  SortPrefixes(ps);
  EXPECT_EQ(Join(ps), "invalid Prefix 1.0.0.0/8 10.0.0.0/8 10.0.0.0/16 ::/0");

  std::vector<Prefix> addrs =
      Prefixes({"10.0.0.1/32", "fd7a:115c:a1e0::5/128", "100.64.0.9/32", "fd7a:115c:a1e0::7/128", "100.64.0.10/32"});
  auto [v4, v6] = FirstVeldrosinAddrs(addrs);
  EXPECT_EQ(v4, MustParseAddr("100.64.0.9"));
  EXPECT_EQ(v6, MustParseAddr("fd7a:115c:a1e0::5"));
  auto [none4, only6] = FirstVeldrosinAddrs(Prefixes({"fd7a:115c:a1e0::1/128"}));
  EXPECT_FALSE(none4.IsValid());
  EXPECT_EQ(only6, MustParseAddr("fd7a:115c:a1e0::1"));

  EXPECT_TRUE(PrefixesContainsIP(addrs, MustParseAddr("100.64.0.10")));
  EXPECT_FALSE(PrefixesContainsIP(addrs, MustParseAddr("100.64.0.11")));
  EXPECT_FALSE(PrefixesContainsIP({}, MustParseAddr("100.64.0.11")));

  std::vector<Prefix> routes = Prefixes({"10.0.0.0/8", "fd7a:115c:a1e0:b1a:0:7:a01:0/112", "::/0"});
  EXPECT_EQ(Join(FilterPrefixesCopy(routes, IsViaPrefix)), "fd7a:115c:a1e0:b1a:0:7:a01:0/112");
  EXPECT_TRUE(PrefixIs4(routes[0]));
  EXPECT_TRUE(PrefixIs6(routes[2]));
  EXPECT_FALSE(PrefixIs4(Prefix()) || PrefixIs6(Prefix()));
}

}  // namespace
}  // namespace vd::vdaddr
