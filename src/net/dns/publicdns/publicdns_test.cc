/*
 * Checks the table of public DNS servers in both directions: from an address to its DNS-over-HTTPS
 * URL, and from a URL back to its addresses. One test walks Groups() and expects the two
 * directions to agree; two others try single addresses and URLs that carry a profile. The last
 * test adds an entry, which then stays in the table for the rest of the process. The totals of the
 * first test are counted from Groups(), not from the table, so that entry does not change them,
 * whatever order the tests run in.
 */
#include "net/dns/publicdns/publicdns.h"

#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace vd::publicdns {
namespace {

using platform::net::MustParseAddr;

// Keeps the order of the input, since the results are compared as vectors.
std::vector<Addr> Addrs(std::initializer_list<std::string_view> ss) {
  std::vector<Addr> out;
  for (std::string_view s : ss) out.push_back(MustParseAddr(s));
  return out;
}

// The fixed table's groups as published: each group's addresses share one
// URL, whose path is "/dns-query" unless given.
struct Group {
  std::vector<std::string_view> ips;
  std::string_view path = "/dns-query";
};
// Built on the first call and shared afterwards. The order inside a group matters: it is the order
// in which DoHIPsOfBase must return the addresses.
const std::vector<Group>& Groups() {
  static const std::vector<Group> g = {
      {{"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {{"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
      {{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
      {{"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
      {{"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
      {{"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}},
      {{"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}},
      {{"194.242.2.2", "2a07:e340::2"}},
      {{"194.242.2.3", "2a07:e340::3"}},
      {{"194.242.2.4", "2a07:e340::4"}},
      {{"194.242.2.5", "2a07:e340::5"}},
      {{"194.242.2.6", "2a07:e340::6"}},
      {{"194.242.2.9", "2a07:e340::9"}},
      {{"185.71.138.138", "2001:67c:930::1"}},
      {{"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}, "/p0"},
      {{"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}, "/p1"},
      {{"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}, "/p2"},
      {{"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}, "/p3"},
      {{"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}, "/family"},
      {{"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}},
      {{"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}},
      {{"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}},
  };
  return g;
}

TEST(PublicDNSTable, EveryGroupHasOneURLAndItsAddressesInOrder) {
  std::set<std::string> urls;
  std::set<Addr> addrs;
  for (const Group& g : Groups()) {
    const DoHEndpoint first = DoHEndpointFromIP(MustParseAddr(g.ips.front()));
    ASSERT_TRUE(first.ok) << g.ips.front();
    const std::string& url = first.url;
    EXPECT_EQ(url.substr(0, 8), "https://") << url;
    EXPECT_TRUE(url.ends_with(g.path)) << url;
    // insert reports false for a URL already present, so groups with the same path must differ in
    // the host.
    EXPECT_TRUE(urls.insert(url).second) << url << " serves two groups";
    std::vector<Addr> want;
    for (std::string_view ip : g.ips) {
      const DoHEndpoint e = DoHEndpointFromIP(MustParseAddr(ip));
      EXPECT_TRUE(e.ok) << ip;
      EXPECT_FALSE(e.onlyDoH) << ip;
      EXPECT_EQ(e.url, url) << ip;
      want.push_back(MustParseAddr(ip));
      addrs.insert(MustParseAddr(ip));
    }
    EXPECT_EQ(DoHIPsOfBase(url), want) << url;
  }
  // 15 groups of four addresses and 7 of two make 60 + 14 = 74. An address listed in two groups
  // would make the set smaller.
  EXPECT_EQ(urls.size(), 22u);
  EXPECT_EQ(addrs.size(), 74u);
}

TEST(PublicDNSTable, EdgeCases) {
  // The expected URLs come from the lookup itself, so the cases check which addresses share an
  // endpoint, not how its URL is spelt.
  const std::string one = DoHEndpointFromIP(MustParseAddr("1.1.1.1")).url;
  const std::string family19 = DoHEndpointFromIP(MustParseAddr("76.76.2.4")).url;
  const std::string wiki = DoHEndpointFromIP(MustParseAddr("2001:67c:930::1")).url;
  const std::string profile = std::string(ProfileAddressBase());
  struct Case {
    std::string_view ip;
    std::string url;  // empty: ok false
    bool onlyDoH;
    bool dohOnlyServer;
  };
  const std::vector<Case> cases = {
      {"1.1.1.1", one, false, false},
      {"2606:4700:4700::1001", one, false, false},
      {"185.71.138.138", wiki, false, true},
      {"2606:1a40::4", family19, false, true},
      {"76.76.2.22", "", false, true},
      {"76.76.10.22", "", false, true},
      {"2606:1a40::22", "", false, true},
      {"2606:1a40:1::99", "", false, true},
      {"76.76.2.5", "", false, false},
      {"45.90.28.7", "", false, true},
      {"45.90.30.255", "", false, true},
      {"45.90.29.1", "", false, false},
      {"2a07:a8c0::ab:cdef", profile + "abcdef", true, true},
      {"2a07:a8c1::1:2:3", profile + "0100020003", true, true},
      {"2a07:a8c0::", profile, true, true},
      // The /33 ranges: bit 33 set leaves them.
      {"2a07:a8c0:8000::1", "", false, false},
      {"::ffff:1.1.1.1", "", false, false},
      {"::ffff:45.90.28.7", "", false, false},
      {"1.1.1.4", "", false, false},
      {"fe80::1%eth0", "", false, false},
  };
  for (const Case& c : cases) {
    const Addr ip = MustParseAddr(c.ip);
    const DoHEndpoint e = DoHEndpointFromIP(ip);
    EXPECT_EQ(e.ok, !c.url.empty()) << c.ip;
    EXPECT_EQ(e.url, c.url) << c.ip;
    EXPECT_EQ(e.onlyDoH, c.onlyDoH) << c.ip;
    EXPECT_EQ(IPIsDoHOnlyServer(ip), c.dohOnlyServer) << c.ip;
  }
}

TEST(PublicDNSTable, AddressesOfPerProfileBases) {
  const std::string p(ProfileAddressBase());
  const std::string q(ProfileURLBase());
  const std::vector<Addr> perURL = Addrs({"76.76.2.22", "76.76.10.22", "2606:1a40::22", "2606:1a40:1::22"});
  struct Case {
    std::string url;
    std::vector<Addr> want;
  };
  // The profile is the hex text up to the first '/' or '?', in upper or lower case, and fills the
  // address from its low end: "ABCDEF" becomes ::ab:cdef. The prefix takes 4 of the 16 bytes, so a
  // profile of 12 bytes just fits and one of 13 gives no addresses. The two IPv4 addresses do not
  // depend on the profile.
  const std::vector<Case> cases = {
      {DoHEndpointFromIP(MustParseAddr("2a07:a8c0::ab:cdef")).url,
       Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0::ab:cdef", "2a07:a8c1::ab:cdef"})},
      {p + "ABCDEF/some/path", Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0::ab:cdef", "2a07:a8c1::ab:cdef"})},
      {p + "01?x=1", Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0::1", "2a07:a8c1::1"})},
      {p + "0102030405060708090a0b0c",
       Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0:102:304:506:708:90a:b0c", "2a07:a8c1:102:304:506:708:90a:b0c"})},
      {p + "abc", {}},                          // odd length
      {p + "0102030405060708090a0b0c0d", {}},  // 13 bytes
      {p, {}},                                  // empty
      {p + "/x", {}},                           // empty before the path
      {p + "zz", {}},                           // not hex
      {q + "anything/here", perURL},
      {q, perURL},
      {"https://dns.example/dns-query", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DoHIPsOfBase(c.url), c.want) << c.url;
}

TEST(PublicDNSTable, TestEntriesJoinTheTable) {
  const Addr ip = MustParseAddr("192.0.2.53");
  // The table is the process's: the entry joins it once, and is absent before.
  static std::once_flag once;
  // A repeated run in the same process would find the entry already there and fail the check for
  // its absence, so both steps run once.
  std::call_once(once, [&] {
    EXPECT_FALSE(DoHEndpointFromIP(ip).ok);
    AddDoHForTest(ip, "https://doh.test/dns-query");
  });
  EXPECT_EQ(DoHEndpointFromIP(ip).url, "https://doh.test/dns-query");
  EXPECT_EQ(DoHIPsOfBase("https://doh.test/dns-query"), std::vector<Addr>{ip});
  EXPECT_FALSE(IPIsDoHOnlyServer(ip));
}

}  // namespace
}  // namespace vd::publicdns
