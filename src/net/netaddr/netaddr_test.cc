#include "net/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <vector>

namespace vd::netaddr {
namespace {

using platform::net::MustParseAddr;

TEST(NetAddr, FromStdIPNet) {
  struct Case {
    std::vector<uint8_t> ip, mask;
    std::optional<std::string> want;  // nullopt: refused; "invalid Prefix": invalid but accepted
  } cases[] = {
      {{10, 1, 2, 3}, {255, 255, 0, 0}, "10.1.2.3/16"},
      {{10, 1, 2, 3}, {255, 255, 255, 255}, "10.1.2.3/32"},
      {{10, 1, 2, 3}, {0, 0, 0, 0}, "10.1.2.3/0"},
      // A 16-byte mapped address with a 4-byte mask is IPv4.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9}, {255, 255, 255, 0}, "192.168.1.9/24"},
      {{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "fd7a:115c:a1e0::1/48"},
      // A 16-byte mask of more than 32 ones on IPv4: accepted, invalid prefix.
      {{10, 1, 2, 3}, std::vector<uint8_t>(16, 255), "invalid Prefix"},
      {{10, 1, 2, 3}, {255, 0, 255, 0}, std::nullopt},
      {{10, 1, 2, 3}, {255, 255, 255}, std::nullopt},
      {{10, 1, 2}, {255, 255, 255, 0}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Prefix> got = FromStdIPNet(c.ip, c.mask);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.want ? *c.want : "refused");
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
}

TEST(NetAddr, IPv4AndUnmap) {
  EXPECT_EQ(IPv4(100, 64, 0, 1), MustParseAddr("100.64.0.1"));
  EXPECT_EQ(Unmap(MustParseAddr("::ffff:1.2.3.4")), IPv4(1, 2, 3, 4));
  EXPECT_EQ(Unmap(MustParseAddr("fd7a::1")), MustParseAddr("fd7a::1"));
}

}  // namespace
}  // namespace vd::netaddr
