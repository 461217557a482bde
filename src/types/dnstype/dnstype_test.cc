/*
 * Checks how an upstream resolver's address becomes an IP and port, how resolvers compare directly
 * and through views, and how they pass to and from JSON. The address test runs a table through one
 * loop; the other two change their values step by step, so the order of their statements matters.
 * JSON output is compared as exact text, which pins field order and the omission of empty fields.
 */
#include "types/dnstype/dnstype.h"

#include <gtest/gtest.h>

namespace vd::dnstype {
namespace {

namespace json = platform::json;
using platform::net::MustParseAddr;

// The rows reach both parses in IPPort. A bare IPv6 address has several colons and takes port 53
// from the bare parse; a bracketed one with a port fails there and goes on to the second parse.
// Port 99999 is above 65535, so that row expects nullopt.
TEST(Resolver, IPPort) {
  struct Case {
    const char* addr;
    const char* want;  // nullptr: not an address
  } cases[] = {
      {"8.8.8.8", "8.8.8.8:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"1.2.3.4:5300", "1.2.3.4:5300"},
      {"https://dns.example/dns-query", nullptr},
      {"tls://1.1.1.1", nullptr},
      {"", nullptr},
      {"dns.example", nullptr},
      {"1.2.3.4:99999", nullptr},
      {"::1", "[::1]:53"},
      {"::", "[::]:53"},
      {"::ffff:1.2.3.4", "[::ffff:1.2.3.4]:53"},
      {"1.2.3.4:", nullptr},
      {":53", nullptr},
  };
  for (const Case& c : cases) {
    Resolver r{c.addr, {}, false};
    std::optional<platform::net::AddrPort> got = r.IPPort();
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.addr;
    } else {
      // A missing result must end the test here, because the next line dereferences the optional.
      ASSERT_TRUE(got) << c.addr;
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(Resolver, EqualAndViews) {
  const platform::net::Addr a = MustParseAddr("1.1.1.1"), b = MustParseAddr("8.8.8.8");
  Resolver r1{"https://x", {a, b}, true}, r2{"https://x", {b, a}, true};
  EXPECT_FALSE(r1.Equal(r2));  // order matters
  r2.BootstrapResolution = {a, b};
  EXPECT_TRUE(r1.Equal(r2));
  // The lists match by now, so the flag is the one difference left.
  r2.UseWithExitNode = false;
  EXPECT_FALSE(r1.Equal(r2));
  // An absent list equals an empty one under Equal (not under ==).
  Resolver nil_list{"8.8.8.8", {}, false}, empty_list{"8.8.8.8", json::List<platform::net::Addr>::Empty(), false};
  EXPECT_TRUE(nil_list.Equal(empty_list));
  EXPECT_FALSE(nil_list == empty_list);
  EXPECT_TRUE(ResolverView(&nil_list).Equal(ResolverView(&empty_list)));
  EXPECT_FALSE(ResolverView(&nil_list).Equal(ResolverView()));
  EXPECT_TRUE(ResolverView().Equal(ResolverView()));

  // Clone copies the list: changing one leaves the other alone.
  Resolver c = r1.Clone();
  c.BootstrapResolution.push_back(a);
  EXPECT_EQ(r1.BootstrapResolution.size(), 2u);
  ResolverView v(&r1);
  EXPECT_EQ(v.Addr(), "https://x");
  EXPECT_EQ(v.BootstrapResolution().size(), 2u);
  EXPECT_TRUE(v.UseWithExitNode());
  EXPECT_TRUE(v.AsStruct() == r1);
}

TEST(Resolver, JSON) {
  EXPECT_EQ(json::Marshal(Resolver{"8.8.8.8", {}, false}), R"({"Addr":"8.8.8.8"})");
  EXPECT_EQ(json::Marshal(Resolver{}), "{}");
  const std::string full = R"({"Addr":"https://dns.example/q","BootstrapResolution":["1.2.3.4","2001:db8::1"],)"
                           R"("UseWithExitNode":true})";
  Resolver r;
  ASSERT_FALSE(json::Unmarshal(full, r));
  ASSERT_EQ(r.BootstrapResolution.size(), 2u);
  EXPECT_EQ(r.BootstrapResolution[1], MustParseAddr("2001:db8::1"));
  EXPECT_EQ(json::Marshal(r), full);

  // A view decodes once, writes null when empty, and refuses a second decode.
  ResolverView v;
  EXPECT_EQ(json::Marshal(v), "null");
  ASSERT_FALSE(json::Unmarshal(full, v));
  EXPECT_EQ(v.Addr(), "https://dns.example/q");
  // The same valid text is used again, so the error can come only from the view being filled
  // already.
  platform::Error err = json::Unmarshal(full, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "already initialized");
  // One element that is not an address fails the whole decode.
  EXPECT_TRUE(json::Unmarshal(R"({"BootstrapResolution":["nope"]})", r));
}

}  // namespace
}  // namespace vd::dnstype
