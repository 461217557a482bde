/*
 * Checks Config and OSConfig in memory, without touching the system: the service addresses
 * offered, the predicates that decide whether queries can bypass the built-in resolver, log text,
 * equality, cloning and JSON. Within a test one object is changed step by step, so an expectation
 * depends on the assignments above it. Log text is compared character by character, so a change to
 * the writers must be mirrored here.
 */
#include "net/dns/config.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace vd::dns {
namespace {

using platform::net::MustParseAddr;

FQDN F(std::string_view s) { return FQDN(std::string(s)); }

// Each call makes a new resolver, so changing one through its pointer cannot affect another test
// value.
std::shared_ptr<dnstype::Resolver> R(std::string addr) {
  return std::make_shared<dnstype::Resolver>(dnstype::Resolver{std::move(addr), {}, false});
}

std::string Join(const std::vector<Addr>& v) {
  std::string s;
  for (const Addr& a : v) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

TEST(Config, ServiceIPs) {
  RegisterKnobs();
  Config c;
  EXPECT_EQ(Join(c.serviceIPs(std::nullopt)), "100.100.100.100 fd7a:115c:a1e0::53");
  EXPECT_EQ(Join(c.serviceIPs(false)), "100.100.100.100 fd7a:115c:a1e0::53");
  // True drops the IPv6 service address; unset and false both keep it.
  EXPECT_EQ(Join(c.serviceIPs(true)), "100.100.100.100");
  // The debug knob outranks the argument: with true still passed, the IPv6 address is back.
  envknob::Setenv("VD_DEBUG_VELD_DNS_DUAL_STACK", "true");
  EXPECT_EQ(Join(c.serviceIPs(true)), "100.100.100.100 fd7a:115c:a1e0::53");
  // OnlyIPv6 outranks both the argument and the knob, so IPv4 goes even when IPv4 only is asked
  // for.
  c.OnlyIPv6 = true;
  EXPECT_EQ(Join(c.serviceIPs(true)), "fd7a:115c:a1e0::53");
  envknob::Setenv("VD_DEBUG_VELD_DNS_DUAL_STACK", "");
  EXPECT_EQ(Join(c.serviceIPs(std::nullopt)), "fd7a:115c:a1e0::53");
}

TEST(Config, Predicates) {
  Config c;
  // An empty list does not count as "IP resolvers only"; at least one resolver is needed.
  EXPECT_FALSE(c.hasDefaultIPResolversOnly());
  // No port and port 53 are equivalent here.
  c.DefaultResolvers = {R("8.8.8.8"), R("1.1.1.1:53")};
  EXPECT_TRUE(c.hasDefaultIPResolversOnly());
  c.DefaultResolvers.push_back(R("https://dns.example/dns-query"));
  EXPECT_FALSE(c.hasDefaultIPResolversOnly());
  // Any port but 53 fails, because the list handed to the system carries addresses without ports.
  c.DefaultResolvers = {R("8.8.8.8:5353")};
  EXPECT_FALSE(c.hasDefaultIPResolversOnly());
  // Servers spoken to over DNS over HTTPS only are no plain resolvers.
  for (const char* doh_only : {"185.71.138.138", "45.90.28.7", "[2a07:a8c0::ab:cdef]:53"}) {
    c.DefaultResolvers = {R("8.8.8.8"), R(doh_only)};
    EXPECT_FALSE(c.hasDefaultIPResolversOnly()) << doh_only;
  }
  c.DefaultResolvers = {R("8.8.8.8")};
  c.Routes[F("lan.")] = {};
  EXPECT_FALSE(c.hasDefaultIPResolversOnly()) << "a local domain is a route";

  Config h;
  h.Hosts[F("a.b.example.")] = {MustParseAddr("100.64.0.1")};
  EXPECT_TRUE(h.hasHostsWithoutSplitDNSRoutes());
  // A host is covered by a route for its own name, for a parent domain or for the root, even when
  // that route has no resolvers.
  for (const char* covering : {"example.", "b.example.", "a.b.example.", "."}) {
    Config k = h;
    k.Routes[F(covering)] = {};
    EXPECT_FALSE(k.hasHostsWithoutSplitDNSRoutes()) << covering;
  }
  Config k = h;
  // "ample." is a suffix of "example." as text but not at a label boundary, so it must not count
  // as covering.
  k.Routes[F("ample.")] = {R("10.0.0.1")};
  EXPECT_TRUE(k.hasHostsWithoutSplitDNSRoutes());
  k.Routes[F(".")] = {R("10.0.0.1")};
  EXPECT_FALSE(k.hasHostsWithoutSplitDNSRoutes());
  // The flag wins over coverage: the root route is still there, yet the answer turns true.
  k.VeldDNSHostsUnrouted = true;
  EXPECT_TRUE(k.hasHostsWithoutSplitDNSRoutes());
  // The expected list is sorted, not in insertion order, and includes routes without resolvers.
  k.Routes[F("0.10.in-addr.arpa.")] = {};
  EXPECT_EQ(k.matchDomains(), (std::vector<FQDN>{F("."), F("0.10.in-addr.arpa."), F("ample.")}));
}

TEST(Config, LogFormAndCopies) {
  Config c;
  auto r = R("https://dns.example/q");
  r->BootstrapResolution = {MustParseAddr("192.0.2.1"), MustParseAddr("192.0.2.2")};
  c.DefaultResolvers = {R("8.8.8.8"), r};
  c.Routes[F("corp.example.")] = {R("10.0.0.1")};
  c.Routes[F("example.")] = {};
  c.Routes[F("0.10.in-addr.arpa.")] = {};
  c.SearchDomains = {F("corp.example."), F("example.")};
  c.Hosts[F("a.example.")] = {MustParseAddr("100.64.0.1")};
  c.Hosts[F("b.example.")] = {MustParseAddr("100.64.0.2")};
  std::string s;
  LogWriter w(s);
  c.WriteToBufioWriter(w);
  // Hosts are only counted, and reverse-lookup routes are summed up as "+1arpa" instead of being
  // listed.
  EXPECT_EQ(s,
            "{DefaultResolvers:[8.8.8.8 https://dns.example/q(192.0.2.1192.0.2.2)] Routes:{corp.example.:[10.0.0.1] "
            "example.:[]}+1arpa SearchDomains:[corp.example. example.] Hosts:2}");

  // A clone is deep and equal; changing a resolver of the clone leaves the
  // original alone.
  Config d = c.Clone();
  EXPECT_TRUE(d.Equal(c));
  d.DefaultResolvers[0]->Addr = "9.9.9.9";
  EXPECT_EQ(c.DefaultResolvers[0]->Addr, "8.8.8.8");
  EXPECT_FALSE(d.Equal(c));

  // Views: equal by content; JSON round trip; a full view refuses JSON.
  ConfigView a = platform::json::NewView(c);
  ConfigView b = platform::json::NewView(c.Clone());
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(ConfigView().Equal(ConfigView()));
  EXPECT_FALSE(a.Equal(ConfigView()));
  const std::string json = platform::json::Marshal(a);
  // A route without resolvers is written as null, and the keys come out sorted.
  EXPECT_NE(json.find("\"Routes\":{\"0.10.in-addr.arpa.\":null,\"corp.example.\":[{\"Addr\":\"10.0.0.1\"}]"),
            std::string::npos)
      << json;
  ConfigView back;
  ASSERT_TRUE(platform::json::Unmarshal(json, back).ok());
  EXPECT_TRUE(back.Equal(a));
  // A view can be filled only once; the refused second attempt must leave its content as it was.
  platform::Error again = platform::json::Unmarshal(json, back);
  EXPECT_EQ(again.Message(), "already initialized");
  EXPECT_TRUE(back.Equal(a));
}

TEST(OSConfig, LogFormsEqualityAndZero) {
  OSConfig o;
  EXPECT_TRUE(o.IsZero());
  std::string s;
  LogWriter w(s);
  WriteOSConfig(w, nullptr);
  EXPECT_EQ(s, "<nil>");
  o.Nameservers = {MustParseAddr("100.100.100.100")};
  o.MatchDomains = {F("example."), F("64.100.in-addr.arpa."), F("0.10.in-addr.arpa.")};
  auto e = std::make_shared<HostEntry>();
  e->Addr = MustParseAddr("100.64.0.1");
  e->Hosts = {"a.example.", "a"};
  o.Hosts = {e};
  // The writer appends to s, so the earlier "<nil>" has to go before the next comparison.
  s.clear();
  WriteOSConfig(w, &o);
  EXPECT_EQ(s,
            "{Hosts:[&{Addr:100.64.0.1 Hosts:[a.example. a]}] Nameservers:[100.100.100.100] "
            "MatchDomains:[example.]+2arpa}");
  // Generic formatting spells out each reverse domain, where the log form above shortens them to
  // "+2arpa".
  EXPECT_EQ(platform::Sprintf("%v", o),
            "{Nameservers:[100.100.100.100] SearchDomains:[] MatchDomains:[example. 64.100.in-addr.arpa. "
            "0.10.in-addr.arpa.] Hosts:[&{Addr:100.64.0.1 Hosts:[a.example. a]}]}");

  OSConfig p, q;
  // Equal ignores Resolvers while IsZero does not, so p and q are equal though only p is zero.
  q.Resolvers = {R("8.8.8.8")};
  EXPECT_TRUE(p.Equal(q));
  EXPECT_TRUE(p.IsZero());
  EXPECT_FALSE(q.IsZero());
  OSConfig o2 = o;
  // A separate entry with the same content: equality must look through the pointers, not compare
  // them.
  o2.Hosts = {std::make_shared<HostEntry>(*e)};
  EXPECT_TRUE(o.Equal(o2));
  o2.Hosts[0]->Hosts = {"a"};
  EXPECT_FALSE(o.Equal(o2));
}

}  // namespace
}  // namespace vd::dns
