/*
 * Pins how port ranges, protocol and port texts, and filter rules are parsed, printed, compared
 * and checked. Most tests run a table of inputs through one parser and compare results or whole
 * error messages, so a change in wording fails here too. The rule tests also cover the JSON form,
 * the independence of clones and the refusal of the old bit-count fields.
 */
#include "veldcfg/filter.h"

#include <gtest/gtest.h>

#include "util/vizerror/vizerror.h"

namespace vd::veldcfg {
namespace {

TEST(PortRange, String) {
  EXPECT_EQ((PortRange{5, 5}).String(), "5");
  // A range from 1 to 65535 keeps its numbers; the star stands for kPortRangeAny.
  EXPECT_EQ((PortRange{1, 65535}).String(), "1-65535");
  EXPECT_EQ(kPortRangeAny.String(), "*");
  EXPECT_EQ((PortRange{10, 20}).String(), "10-20");
}

TEST(ProtoPortRange, ParseAndPrint) {
  struct Case {
    const char* in;
    // A negative number marks an input that must fail; real protocol numbers run from 0 to 255.
    int proto;
    uint16_t first, last;
    // The printed form can differ from the input: "TCP:1000-2000" comes back in lower case and
    // "*:*" shrinks to "*".
    const char* printed;
  } cases[] = {
      {"TCP:1000-2000", 6, 1000, 2000, "tcp:1000-2000"},
      {"80", 0, 80, 80, "80"},
      {"*", 0, 0, 65535, "*"},
      {"*:*", 0, 0, 65535, "*"},
      {"udp:*", 17, 0, 65535, "udp:*"},
      {"99:53", 99, 53, 53, "99:53"},
      {"[::1]:80", -1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    ProtoPortRange p;
    platform::Error err = p.UnmarshalText(c.in);
    if (c.proto < 0) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    // Widened to int so that a failure prints a number; a uint8_t would be printed as a character.
    EXPECT_EQ(int(uint8_t(p.Proto)), c.proto) << c.in;
    EXPECT_EQ(p.Ports, (PortRange{c.first, c.last})) << c.in;
    EXPECT_EQ(p.String(), c.printed);
  }
}

TEST(ProtoPortRange, Errors) {
  struct Case {
    const char* in;
    const char* err;
    // Whether vizerror::As finds a visible error in the result. An empty text and an empty
    // protocol fail without one.
    bool visible;
  } cases[] = {
      {"", "empty string", false},
      {"tcp:", "invalid port list: \"\"", true},
      {":80", "empty protocol", false},
      {"tcp:0", "port range \"0\": first port must be >0, or use '*' for wildcard", true},
      {"tcp:2000-1000", "port range \"2000-1000\": first port must be >= last port", true},
      {"tcp:1-2-3", "port range \"1-2-3\": too many dashes(-)", true},
      {"a,b:80", "host cannot contain a comma (\",\")", true},
      {"70000", "port range \"70000\": invalid first integer", true},
      {"tcp:1-x", "port range \"1-x\": invalid last integer", true},
      {"bogus:80", "proto name \"bogus\" not known; use protocol number 0-255", true},
  };
  for (const Case& c : cases) {
    // Starts from a value that differs from the default, so the last check of the loop can show
    // that a failed parse leaves the target untouched, even when the protocol part was valid, as
    // in "tcp:0".
    ProtoPortRange p{ipproto::UDP, {7, 9}};
    platform::Error err = p.UnmarshalText(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.err) << c.in;
    EXPECT_EQ(vizerror::As(err) != nullptr, c.visible) << c.in;
    EXPECT_EQ(p, (ProtoPortRange{ipproto::UDP, {7, 9}})) << "unchanged after " << c.in;
  }
  // A host with ports needs the colon, unlike the texts above, where "80" alone is a port for
  // protocol 0.
  auto r = ParseHostPortRange("nohost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "hostport must contain a colon (\":\")");
  ASSERT_NE(vizerror::As(r.error()), nullptr);
}

TEST(ProtoPortRange, JSON) {
  json::List<ProtoPortRange> l;
  ASSERT_FALSE(json::Unmarshal(R"(["tcp:443","*","53"])", l));
  EXPECT_EQ(json::Marshal(l), R"(["tcp:443","*","53"])");
  // The zero value is written as an empty text, which parsing refuses, so it does not survive a
  // round trip.
  EXPECT_EQ(json::Marshal(ProtoPortRange{}), R"("")");
  ProtoPortRange p;
  EXPECT_EQ(json::Unmarshal(R"("")", p).Message(), "empty string");
}

TEST(FilterRule, JSON) {
  FilterRule empty;
  // SrcIPs is written even when absent, and the encoding tells an absent list (null) from an empty
  // one ([]).
  EXPECT_EQ(json::Marshal(empty), R"({"SrcIPs":null})");
  empty.SrcIPs = json::List<std::string>::Empty();
  EXPECT_EQ(json::Marshal(empty), R"({"SrcIPs":[]})");

  const std::string golden =
      R"({"SrcIPs":["100.64.0.1","cap:admin"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}}],)"
      R"("IPProto":[6,17],"CapGrant":[{"Dsts":["100.64.0.0/10"],"CapMap":{"example.com/cap/x":[{"a":1},"b"]}}]})";
  FilterRule r;
  ASSERT_FALSE(json::Unmarshal(golden, r));
  // A capability's values are kept as JSON text, whatever their type: here an object, followed by
  // a string.
  EXPECT_EQ(r.CapGrant[0].CapMap.at("example.com/cap/x")[0].Text(), R"({"a":1})");
  EXPECT_EQ(json::Marshal(r), golden);
  // False means no error. The rule passes although it names "cap:admin", because a capability may
  // stand among the sources.
  EXPECT_FALSE(CheckFilterRule(r));

  FilterRule c = r.Clone();
  // Grows a list nested two levels down in the clone; r must keep its single prefix and encode as
  // before, which shows that the clone is deep.
  c.CapGrant[0].Dsts.push_back(platform::net::MustParsePrefix("::/0"));
  EXPECT_EQ(r.CapGrant[0].Dsts.size(), 1u);
  EXPECT_EQ(json::Marshal(r), golden);
}

// A destination cannot be compared with ==; a rule compares its
// destinations field by field.
static_assert(!std::equality_comparable<NetPortRange>);

TEST(FilterRule, EqualityLooksIntoDestinations) {
  FilterRule a;
  a.SrcIPs = {"*"};
  a.DstPorts = {NetPortRange{"10.0.0.1", std::nullopt, {22, 22}}};
  FilterRule b = a.Clone();
  EXPECT_TRUE(a == b);
  // Each function changes one field of a destination. They capture nothing, so they convert to
  // plain function pointers and fit in one list.
  for (auto change : std::initializer_list<void (*)(NetPortRange&)>{
           [](NetPortRange& d) { d.IP = "10.0.0.2"; },
           [](NetPortRange& d) { d.Bits = 32; },
           [](NetPortRange& d) { d.Ports.Last = 23; },
       }) {
    // A fresh clone per change keeps the differences apart; otherwise the first change would make
    // every later comparison fail to match, and a field left out of the comparison would go
    // unnoticed.
    FilterRule c = a.Clone();
    change(c.DstPorts[0]);
    EXPECT_FALSE(a == c) << json::Marshal(c);
  }
}

TEST(FilterRule, OldFormsRefused) {
  FilterRule r;
  r.SrcIPs = {"*"};
  r.SrcBits = {32};
  EXPECT_EQ(CheckFilterRule(r).Message(),
            "unexpected SrcBits; control plane should not send this to this client version");
  // SrcBits is checked before the destinations, so it has to be cleared or its error would hide
  // the one for DstBits.
  r.SrcBits.SetNil();
  r.DstPorts = {NetPortRange{"10.0.0.1", 32, kPortRangeAny}};
  EXPECT_EQ(CheckFilterRule(r).Message(),
            "unexpected DstBits; control plane should not send this to this client version");
}

// Gives the prefixes as texts in their own order, so that a failed comparison is readable and the
// order counts as well.
std::vector<std::string> Texts(const json::List<platform::net::Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

TEST(FilterAddrs, Grammar) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
    const char* cap;  // the capability name returned
    const char* err;  // nullptr: success
  } cases[] = {
      {"*", {"0.0.0.0/0", "::/0"}, "", nullptr},
      {"cap:admin", {}, "admin", nullptr},
      {"cap:", {}, "", nullptr},
      {"100.64.0.1", {"100.64.0.1/32"}, "", nullptr},
      {"fd7a::1", {"fd7a::1/128"}, "", nullptr},
      {"fe80::1%eth0", {"fe80::1/128"}, "", nullptr},
      {"::ffff:1.2.3.4", {"::ffff:1.2.3.4/128"}, "", nullptr},
      {"10.0.0.0/8", {"10.0.0.0/8"}, "", nullptr},
      {"100.64.0.1-100.64.0.6", {"100.64.0.1/32", "100.64.0.2/31", "100.64.0.4/31", "100.64.0.6/32"}, "", nullptr},
      {"0.0.0.0-255.255.255.255", {"0.0.0.0/0"}, "", nullptr},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}, "", nullptr},
      {"10.0.0.1/8", {}, "", "10.0.0.1/8 contains non-network bits set"},
      // "/" is tried before "-": this is a bad prefix, not a bad range.
      {"10.0.0.1-10.0.0.2/32", {}, "", "netip.ParsePrefix(\"10.0.0.1-10.0.0.2/32\"): ParseAddr(\"10.0.0.1-10.0.0.2\"): unexpected character (at \"-10.0.0.2\")"},
      {"100.64.0.9-100.64.0.1", {}, "", "invalid IP range \"100.64.0.9-100.64.0.1\""},
      {"1.2.3.4-::1", {}, "", "invalid IP range \"1.2.3.4-::1\""},
      // A range end keeps the address parser's own error.
      {"1.2.3.4-1.2.3", {}, "", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      // Two dashes: not a range but one (bad) address.
      {"a-b-c", {}, "", "invalid IP address \"a-b-c\""},
      {"10.0.0.x", {}, "", "invalid IP address \"10.0.0.x\""},
  };
  for (const Case& c : cases) {
    auto r = ParseFilterAddrs(c.in);
    // For a failing input only the message is compared; there are no prefixes or capability to
    // look at.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(Texts(r->prefixes), c.want) << c.in;
    EXPECT_EQ(r->cap, c.cap) << c.in;
  }
}

TEST(FilterRule, CheckNamesTheBareDestinationCapability) {
  FilterRule r;
  // The same kind of text is accepted as a source, so the error below comes from the destination
  // alone.
  r.SrcIPs = {"cap:admin"};
  r.DstPorts = {NetPortRange{"cap:x", std::nullopt, kPortRangeAny}};
  EXPECT_EQ(CheckFilterRule(r).Message(), "unexpected capability \"x\" in DstPorts");
  // One dash makes this a range, and its end lacks a fourth number. The address parser's message
  // reaches the caller of the rule check unchanged.
  r.DstPorts = {NetPortRange{"100.64.0.1-100.64.0", std::nullopt, kPortRangeAny}};
  EXPECT_EQ(CheckFilterRule(r).Message(), "ParseAddr(\"100.64.0\"): IPv4 address too short");
}

}  // namespace
}  // namespace vd::veldcfg
