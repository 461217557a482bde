#include "feature/acme/txtlookup.h"

#include <gtest/gtest.h>

#include "platform/net/dial.h"
#include "vdtest/acme/pebble.h"

namespace vd::feature::acme {
namespace {

using platform::Result;
namespace net = platform::net;

// Against the packaged authority's DNS fixture: a published record, one
// never published, and a server that never answers within the deadline.
TEST(LookupTXT, RecordsOfAName) {
  std::string why;
  std::unique_ptr<vdtest::Pebble> pebble = vdtest::Pebble::Start({}, &why);
  if (!pebble) GTEST_SKIP() << why;
  const net::AddrPort dns = net::MustParseAddrPort(pebble->DNSAddr());
  ASSERT_FALSE(pebble->SetTXT("_acme-challenge.node.example.veldnet", "value-1"));
  ASSERT_FALSE(pebble->SetTXT("_acme-challenge.node.example.veldnet", "value-2"));
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30 * platform::Second);
  Result<std::vector<std::string>> got = lookupTXT(ctx, "_acme-challenge.node.example.veldnet", {dns});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<std::string>{"value-1", "value-2"}));
  Result<std::vector<std::string>> none = lookupTXT(ctx, "_acme-challenge.other.example.veldnet", {dns});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  cancel();

  // A socket that takes the question and never answers.
  Result<std::unique_ptr<net::PacketConn>> silent = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  auto [short_ctx, short_cancel] = platform::WithTimeout(platform::Background(), 100 * platform::Millisecond);
  Result<std::vector<std::string>> timed_out =
      lookupTXT(short_ctx, "_acme-challenge.node.example.veldnet", {(*silent)->LocalAddr().IPPort()});
  short_cancel();
  EXPECT_FALSE(timed_out.ok());
}

}  // namespace
}  // namespace vd::feature::acme
