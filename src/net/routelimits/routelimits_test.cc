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
  for (const Case& c : cases) EXPECT_EQ(IsDisallowed(platform::net::MustParseAddr(c.addr)), c.want) << c.addr;
}

}  // namespace
}  // namespace vd::routelimits
