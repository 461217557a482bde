/*
 * Compares the built membership function with a plain scan of the same prefixes. The lists are
 * sized to reach each strategy of the builder, and the probes mix hand-picked edge addresses with
 * random IPv4 ones.
 */
#include "net/ipset/ipset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vd::ipset {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

std::vector<Prefix> Parse(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  for (const auto& t : texts) out.push_back(t.empty() ? Prefix() : MustParsePrefix(t));
  return out;
}

// The reference answer: slow, but with no choice of strategy that could go wrong.
bool LinearScan(const std::vector<Prefix>& ps, const Addr& a) {
  for (const Prefix& p : ps) {
    if (p.IsValid() && p.Contains(a)) return true;
  }
  return false;
}

// Every shape the builder picks answers as a scan of the list does.
TEST(NewContainsIPFunc, EveryShapeAgreesWithLinearScan) {
  // By size: none, one invalid, then one, two and four single addresses, then one, three and six
  // prefixes, then nine and seven. Six is the last size that is scanned, seven the first that uses
  // the table. One wider prefix in a list is enough to rule out the address-only tests.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},  // an invalid prefix holds nothing
      {"100.64.0.1/32"},
      {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"},
      {"100.64.0.1/32", "100.64.0.2/32", "100.64.0.3/32", "::ffff:100.64.0.4/128"},
      {"10.0.0.0/8"},
      {"10.0.0.0/8", "100.64.0.1/32", "fd7a:115c:a1e0::/48"},
      {"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/24", "172.16.0.0/12", "fd00::/8", "100.64.0.5/32"},
      {"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/24", "172.16.0.0/12", "fd00::/8", "100.64.0.5/32",
       "0.0.0.0/32", "1.2.3.4/32", "::/0"},
      {"10.1.2.3/8", "1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8", "5.0.0.0/8", "6.0.0.0/8"},
  };
  std::vector<Addr> probes;
  for (const char* s : {"100.64.0.1", "100.64.0.2", "100.64.0.3", "100.64.0.4", "::ffff:100.64.0.4", "100.64.0.5",
                        "10.9.9.9", "10.1.0.1", "11.0.0.1", "192.168.0.200", "192.168.1.1", "172.20.0.1",
                        "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1%eth0", "fd00::1", "fe80::1", "0.0.0.0", "1.2.3.4",
                        "6.6.6.6", "7.0.0.1", "::"}) {
    probes.push_back(MustParseAddr(s));
  }
  std::mt19937 rng(1);
  for (int i = 0; i < 200; ++i) {
    probes.push_back(Addr::From4({uint8_t(rng() % 12), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())}));
  }
  probes.push_back(Addr());
  for (const auto& texts : lists) {
    const std::vector<Prefix> ps = Parse(texts);
    ContainsIPFunc f = NewContainsIPFunc(ps);
    for (const Addr& a : probes) {
      EXPECT_EQ(f(a), LinearScan(ps, a)) << a.String() << " in a list of " << ps.size();
    }
  }
}

TEST(NewContainsIPFunc, TwoAddressesOnly) {
  auto f = NewContainsIPFunc(Parse({"100.64.0.1/32", "100.64.0.2/32"}));
  EXPECT_TRUE(f(MustParseAddr("100.64.0.1")));
  EXPECT_TRUE(f(MustParseAddr("100.64.0.2")));
  EXPECT_FALSE(f(MustParseAddr("100.64.0.3")));
  // The IPv4-mapped form is an IPv6 address and so differs from 100.64.0.1.
  EXPECT_FALSE(f(MustParseAddr("::ffff:100.64.0.1")));
}

}  // namespace
}  // namespace vd::ipset
