/*
 * Drives the address, address-with-port and prefix types mostly from tables of literal text: a row
 * is parsed, then its printed form, error text, classification or neighbour is compared with the
 * expected column. Inputs that are meant to be good go through the MustParse helpers, so a typo in
 * such a row ends in Fatal instead of a failed expectation. Loops name the current row with
 * SCOPED_TRACE, since the failing line alone would not tell which one it was. The tests share no
 * variables and can run in any order.
 */
#include "platform/net/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "platform/quote/quote.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"

namespace vd::platform::net {
namespace {

// Row shape shared by the three ParseAndPrint tables. The text is a std::string because one row
// holds a NUL byte, built with an explicit length; taken from a plain literal it would end at the
// NUL and become the empty text.
struct ParseCase {
  std::string in;
  std::string want;  // String() on success, the error text on failure
  bool ok;
};

TEST(Addr, ParseAndPrint) {
  const ParseCase cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"192.168.140.255", "192.168.140.255", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"fe80::1cc0:3e8c:119f:c2e1%ens18", "fe80::1cc0:3e8c:119f:c2e1%ens18", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"::ffff:c000:0280", "::ffff:192.0.2.128", true},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", true},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},   // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},               // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero group stays
      {"FE80::ABCD", "fe80::abcd", true},
      {"0:0:0:0:0:0:0:0", "::", true},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
      {"::1.2.3.4", "::102:304", true},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
      {"::%zone", "::%zone", true},
      // Refused forms, with the exact texts.
      {"", "ParseAddr(\"\"): unable to parse IP", false},
      {"abc", "ParseAddr(\"abc\"): unable to parse IP", false},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short", false},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long", false},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero", false},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero", false},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255", false},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")", false},
      {".1.2.3", "ParseAddr(\".1.2.3\"): IPv4 field must have at least one digit (at \".1.2.3\")", false},
      {"1.2.3.4.", "ParseAddr(\"1.2.3.4.\"): IPv4 field must have at least one digit (at \".\")", false},
      {"1.2.3.a", "ParseAddr(\"1.2.3.a\"): unexpected character (at \"a\")", false},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")", false},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address", false},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string", false},
      {"12345::",
       "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex digits (at \"12345::\")", false},
      {":1", "ParseAddr(\":1\"): each colon-separated field must have at least one digit (at \":1\")", false},
      {"fe80:x", "ParseAddr(\"fe80:x\"): each colon-separated field must have at least one digit (at \"x\")",
       false},
      {"1:2", "ParseAddr(\"1:2\"): address string too short", false},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")", false},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")", false},
      {"1:2:3:4:5:6:7:8x", "ParseAddr(\"1:2:3:4:5:6:7:8x\"): unexpected character, want colon (at \"x\")", false},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")", false},
      {"1:2:3:4:5:6:7:8::",
       "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros", false},
      {"1:2:3:4:5:6:7:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the "
       "address (at \"1.2.3.4\")",
       false},
      {"1:2:3:4:5:6:7::1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7::1.2.3.4\"): too many hex fields to fit an embedded IPv4 at the end of the "
       "address (at \"1.2.3.4\")",
       false},
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short", false},
      {"::ffff:01.2.3.4", "ParseAddr(\"::ffff:01.2.3.4\"): IPv4 field has octet with leading zero", false},
      // Hostile bytes are quoted in the error, never echoed raw.
      {std::string("\0", 1), "ParseAddr(\"\\x00\"): unable to parse IP", false},
      {"1.2.3.\xff", "ParseAddr(\"1.2.3.\\xff\"): unexpected character (at \"\\xff\")", false},
      {"::\n", "ParseAddr(\"::\\n\"): each colon-separated field must have at least one digit (at \"\\n\")",
       false},
      {"\"1.2\\", "ParseAddr(\"\\\"1.2\\\\\"): unexpected character (at \"\\\"1.2\\\\\")", false},
      {"1.2.3.\xc3\xa9", "ParseAddr(\"1.2.3.\xc3\xa9\"): unexpected character (at \"\xc3\xa9\")", false},
  };
  for (const auto& c : cases) {
    // Quoted because some inputs hold a NUL, a newline or the byte 0xff, which would garble the
    // failure output.
    SCOPED_TRACE(quote::Quote(c.in));
    auto r = ParseAddr(c.in);
    // Has to be an ASSERT: the branches below read either the value or the error, and the wrong
    // one must not be touched when the outcome differs. A failure leaves the whole test, so later
    // rows are not tried.
    ASSERT_EQ(r.ok(), c.ok) << (r ? r->String() : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->String(), c.want);
      // Matching text alone does not show that the value survived. The printed form is parsed
      // again and compared as a value, for example 1:2:3:4:5:6:7:: through its printed form
      // 1:2:3:4:5:6:7:0.
      auto again = ParseAddr(r->String());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *r);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Addr, FamiliesZonesAndBytes) {
  Addr v4 = MustParseAddr("1.2.3.4");
  Addr mapped = MustParseAddr("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6() && mapped.Is4In6());
  // Both values hold the same high and low 64 bits, because IPv4 is stored mapped; the family tag
  // is what keeps them apart. The same storage is why As16 agrees for the two further down.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4%eth0").Unmap(), v4);  // zone dropped
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.AsSlice().size(), 4u);
  EXPECT_EQ(mapped.AsSlice().size(), 16u);
  EXPECT_TRUE(Addr().AsSlice().empty());
  // The same 16 bytes go through both builders: FromSlice keeps the mapped IPv6 form, FromStdIP
  // turns it into IPv4.
  EXPECT_EQ(Addr::FromSlice(mapped.AsSlice()), mapped);
  EXPECT_EQ(Addr::FromStdIP(mapped.AsSlice()), v4);
  EXPECT_FALSE(Addr::FromSlice(std::vector<uint8_t>(5)).IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr().MarshalText(), "");
  EXPECT_EQ(Addr().BitLen(), 0);

  Addr zoned = MustParseAddr("fe80::1%eth0");
  EXPECT_EQ(zoned.Zone(), "eth0");
  // Equality compares zone pointers, so removing a zone has to leave a null pointer, not a pointer
  // to an empty string, for this to match an address parsed without one.
  EXPECT_EQ(zoned.WithZone(""), MustParseAddr("fe80::1"));
  EXPECT_EQ(zoned.WithZone("eth1").String(), "fe80::1%eth1");
  EXPECT_NE(zoned, MustParseAddr("fe80::1%eth1"));
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 never takes a zone
  // Empty text is a success here, although ParseAddr refuses it with "unable to parse IP".
  auto text = UnmarshalAddrText("");
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->IsValid());
}

TEST(Addr, Classification) {
  struct Case {
    const char* ip;
    bool loopback, priv, link_local, multicast, unspecified, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.1.2.3", true, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true},
      {"fd7a:115c::1", false, true, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1%eth0", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.251", false, false, false, true, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::", false, false, false, false, true, false},
      {"::%eth0", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Addr a = MustParseAddr(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  EXPECT_TRUE(MustParseAddr("224.0.0.1").IsLinkLocalMulticast());
  EXPECT_FALSE(MustParseAddr("224.0.1.1").IsLinkLocalMulticast());
  EXPECT_TRUE(MustParseAddr("ff02::fb").IsLinkLocalMulticast());
  Addr zero;
  EXPECT_FALSE(zero.IsLoopback() || zero.IsPrivate() || zero.IsMulticast() || zero.IsUnspecified() ||
               zero.IsGlobalUnicast());
}

TEST(Addr, NextPrev) {
  struct Case {
    const char* ip;
    const char* next;  // "" = invalid
    const char* prev;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff:ffff", "::1:0:0", "::ffff:fffe"},
      {"::ffff:ffff:ffff", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"0:0:0:0:ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::%eth0", "fe80::1%eth0", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Addr a = MustParseAddr(c.ip);
    Addr n = a.Next(), p = a.Prev();
    // An invalid result would print as "invalid IP", so it is mapped to the empty string that the
    // table uses for no neighbour.
    EXPECT_EQ(n.IsValid() ? n.String() : "", c.next);
    EXPECT_EQ(p.IsValid() ? p.String() : "", c.prev);
    // Stepping forward and back must restore the address, zone included. Past the end of the range
    // there is nothing to step back from.
    if (n.IsValid()) {
      EXPECT_EQ(n.Prev(), a);
    }
  }
  EXPECT_FALSE(Addr().Next().IsValid());
}

TEST(Addr, OrderAndHash) {
  std::vector<Addr> v = {MustParseAddr("::1"),          MustParseAddr("1.2.3.4"),
                         Addr(),                        MustParseAddr("fe80::1%b"),
                         MustParseAddr("fe80::1%a"),    MustParseAddr("fe80::1"),
                         MustParseAddr("::ffff:1.2.3.3"), MustParseAddr("1.2.3.3"),
                         MustParseAddr("255.255.255.255")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (const Addr& a : v) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid IP", "1.2.3.3", "1.2.3.4", "255.255.255.255", "::1",
                                           "::ffff:1.2.3.3", "fe80::1", "fe80::1%a", "fe80::1%b"}));

  std::unordered_set<Addr> set;
  set.insert(MustParseAddr("2001:db8::1"));
  set.insert(MustParseAddr("2001:0db8:0:0::0001"));  // same value, other spelling
  set.insert(MustParseAddr("2001:db8::1%eth0"));
  set.insert(MustParseAddr("1.2.3.4"));
  set.insert(MustParseAddr("::ffff:1.2.3.4"));
  // Five inserts leave four values, since the first two spell the same address. The IPv4 address
  // and its mapped form stay separate entries.
  EXPECT_EQ(set.size(), 4u);
  // The zone text is parsed afresh here, yet the entry is found: interning gives equal zone texts
  // the same pointer, and both the hash and equality use that pointer.
  EXPECT_TRUE(set.count(MustParseAddr("2001:db8::1%eth0")));
}

TEST(AddrPort, ParseAndPrint) {
  // Leading zeros are fine in a port (0080 is 80), unlike in an IPv4 field or a prefix length.
  // Unbracketed ::1:80 is refused, as it also reads as a plain IPv6 address. A bad address part
  // passes on the ParseAddr error, which quotes just that part, "1.2.3", and not the port.
  const ParseCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", true},
      {"1.2.3.4:0080", "1.2.3.4:80", true},
      {"0.0.0.0:0", "0.0.0.0:0", true},
      {"[::1]:80", "[::1]:80", true},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53", true},
      {"[::ffff:1.2.3.4]:65535", "[::ffff:1.2.3.4]:65535", true},
      {"1.2.3.4", "not an ip:port", false},
      {":80", "no IP", false},
      {"1.2.3.4:", "no port", false},
      {"[::1:80", "missing ]", false},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\"", false},
      {"1.2.3.4:+1", "invalid port \"+1\" parsing \"1.2.3.4:+1\"", false},
      {"1.2.3.4:99999999999999999999", "invalid port \"99999999999999999999\" parsing \"1.2.3.4:99999999999999999999\"",
       false},
      {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses",
       false},
      {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets", false},
      {"1.2.3:80", "ParseAddr(\"1.2.3\"): IPv4 address too short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseAddrPort(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    // The want column holds either the printed value or the error text, so one comparison serves
    // both outcomes once the ASSERT has settled which it is.
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.want);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(AddrPort().MarshalText(), "");
  // The address outweighs the port: the left side is smaller despite its larger port, 90 against
  // 80.
  EXPECT_LT(MustParseAddrPort("1.2.3.4:90"), MustParseAddrPort("1.2.3.5:80"));
  EXPECT_LT(MustParseAddrPort("1.2.3.4:80"), MustParseAddrPort("1.2.3.4:90"));
  std::unordered_set<AddrPort> set{MustParseAddrPort("1.2.3.4:80"), MustParseAddrPort("1.2.3.4:0080"),
                                   MustParseAddrPort("1.2.3.4:81")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Prefix, ParseAndPrint) {
  // A length that is a plain number but too large, such as 33 for IPv4, is "out of range"; signs,
  // leading zeros, an empty length and a number of twenty digits are "bad bits". When the address
  // part is at fault, the ParseAddr message is nested inside the prefix message.
  const ParseCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.1.2.3/8", true},  // not masked
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"::/0", "::/0", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::/48", true},
      {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'", false},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range", false},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range", false},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\"", false},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\"", false},
      {"1.2.3.4/+8", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\"", false},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\"", false},
      {"1.2.3.4/99999999999999999999",
       "netip.ParsePrefix(\"1.2.3.4/99999999999999999999\"): bad bits after slash: \"99999999999999999999\"", false},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix", false},
      {"1.2.3/8", "netip.ParsePrefix(\"1.2.3/8\"): ParseAddr(\"1.2.3\"): IPv4 address too short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePrefix(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.want);
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The length -1 keeps the zero Prefix distinct from a real /0.
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_EQ(MustParsePrefix("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(MustParsePrefix("2001:db8::1/0").Masked().String(), "::/0");
  // A length inside a group: 2001:db8 fills the first 32 bits, so /33 keeps just the top bit of
  // ffff, which is 8000.
  EXPECT_EQ(MustParsePrefix("2001:db8:ffff::1/33").Masked().String(), "2001:db8:8000::/33");
  EXPECT_TRUE(MustParsePrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(MustParsePrefix("::1/127").IsSingleIP());
  // PrefixFrom signals a bad length through an invalid Prefix, while PrefixOf below returns an
  // error with a message. Both drop a zone, which ParsePrefix refuses instead.
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(PrefixFrom(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_EQ(MustParseAddr("1.2.3.4").PrefixOf(33).error().Message(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").PrefixOf(-1).error().Message(), "negative Prefix bits");
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").PrefixOf(10)->String(), "fe80::/10");
}

TEST(Prefix, ContainsAndOverlaps) {
  struct Contains {
    const char* prefix;
    const char* ip;
    bool want;
  };
  const Contains contains[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "fe80::1%eth0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/31", "1.2.3.5", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ab12::1", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"::/64", "::1:0:0:0:1", false},
      {"::/65", "::7fff:ffff:ffff:ffff", true},
  };
  for (const auto& c : contains) {
    // The std::string is needed to join the parts, since two char pointers cannot be added.
    SCOPED_TRACE(std::string(c.prefix) + " " + c.ip);
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.ip)), c.want);
  }
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("1.2.3.4")));

  struct Overlaps {
    const char* a;
    const char* b;
    bool want;
  };
  // The first two rows are one pair in both orders, because the answer must not depend on which
  // side is the wider prefix.
  const Overlaps overlaps[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "::/0", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"fd00::/8", "fd7a::/16", true},
      {"fd00::/8", "fe80::/10", false},
  };
  for (const auto& c : overlaps) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(MustParsePrefix(c.a).Overlaps(MustParsePrefix(c.b)), c.want);
  }
  EXPECT_FALSE(Prefix().Overlaps(MustParsePrefix("::/0")));
  std::unordered_set<Prefix> set{MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/8"),
                                 MustParsePrefix("10.0.0.0/9"), MustParsePrefix("10.0.0.1/8")};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace vd::platform::net
