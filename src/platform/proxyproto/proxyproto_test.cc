/*
 * Checks FormatTCP's output byte for byte in both versions and families, then the inputs it has to
 * refuse. Version 2 headers are binary, so they go through Hex before being compared, while
 * version 1 lines are compared as they are.
 */
#include "platform/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::platform::proxyproto {
namespace {

using net::MustParseAddrPort;

std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned char, since a negative char would give a negative index into kHex.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(ProxyProtoTest, HeadersByteForByte) {
  struct Case {
    int version = 0;
    std::string src{}, dst{};
    std::string want{};  // v1: the text; v2: hex
  };
  // The part common to the version 2 cases. After it come the command, the family, the length
  // (000c is 12, 0024 is 36), both addresses and the ports, where 4000 is 0fa0 and 8080 is 1f90.
  const std::string sig = "0d0a0d0a000d0a515549540a";
  const std::vector<Case> cases = {
      {1, "100.64.1.2:4000", "100.64.0.5:8080", "PROXY TCP4 100.64.1.2 100.64.0.5 4000 8080\r\n"},
      {1, "[::ffff:100.64.1.2]:4000", "100.64.0.5:8080", "PROXY TCP4 100.64.1.2 100.64.0.5 4000 8080\r\n"},
      {1, "[fd7a:115c::2]:4000", "[fd7a:115c::5]:443", "PROXY TCP6 fd7a:115c::2 fd7a:115c::5 4000 443\r\n"},
      {2, "100.64.1.2:4000", "100.64.0.5:8080",
       sig + "21" + "11" + "000c" + "64400102" + "64400005" + "0fa0" + "1f90"},
      {2, "[fd7a:115c::2]:4000", "[::1]:8080",
       sig + "21" + "21" + "0024" + "fd7a115c000000000000000000000002" + "00000000000000000000000000000001" +
           "0fa0" + "1f90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " v" + std::to_string(c.version));
    auto got = FormatTCP(c.version, MustParseAddrPort(c.src), MustParseAddrPort(c.dst));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(c.version == 1 ? *got : Hex(*got), c.want);
  }
}

TEST(ProxyProtoTest, Failures) {
  const auto src = MustParseAddrPort("100.64.1.2:4000");
  const auto dst = MustParseAddrPort("100.64.0.5:8080");
  for (int v : {0, 3, -1}) {
    auto got = FormatTCP(v, src, dst);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "unknown PROXY protocol version " + std::to_string(v));
  }
  EXPECT_FALSE(FormatTCP(2, src, MustParseAddrPort("[::1]:80")).ok());
  // A default-constructed AddrPort is not valid, so the address check refuses it.
  EXPECT_FALSE(FormatTCP(1, net::AddrPort(), dst).ok());
}

}  // namespace
}  // namespace vd::platform::proxyproto
