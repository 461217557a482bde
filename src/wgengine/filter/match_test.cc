#include "wgengine/filter/match.h"

#include <gtest/gtest.h>

#include "net/packet/header.h"

namespace vd::filter {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using veldcfg::FilterRule;

veldcfg::NetPortRange Dst(const char* ip, uint16_t first = 0, uint16_t last = 65535) {
  return veldcfg::NetPortRange{ip, std::nullopt, {first, last}};
}

std::vector<std::string> Texts(const json::List<platform::net::Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

TEST(MatchesFromFilterRules, InputsAndErrors) {
  struct Case {
    const char* name;
    FilterRule rule;
    const char* err;                  // "" for none
    std::vector<std::string> srcs;    // of the compiled rule
    std::vector<std::string> caps;    // SrcCaps
    std::vector<std::string> dsts;    // NetPortRange texts
    const char* protos;
  } cases[] = {
      {"default protocols", {{"100.64.0.1"}, {}, {Dst("100.64.0.2", 22, 22)}, {}, {}}, "", {"100.64.0.1/32"}, {},
       {"100.64.0.2/32:22"}, "{[6 17 1 58]}"},
      {"numbers out of range are dropped", {{"*"}, {}, {Dst("*")}, {300, -1, 17}, {}}, "",
       {"0.0.0.0/0", "::/0"}, {}, {"0.0.0.0/0:*", "::/0:*"}, "{[17]}"},
      {"a range", {{"100.64.0.1-100.64.0.6"}, {}, {Dst("10.0.0.0/8", 1000, 2000)}, {}, {}}, "",
       {"100.64.0.1/32", "100.64.0.2/31", "100.64.0.4/31", "100.64.0.6/32"}, {}, {"10.0.0.0/8:1000-2000"},
       "{[6 17 1 58]}"},
      {"a bad text drops only itself",
       {{"10.0.0.1/8", "100.64.0.9-100.64.0.1", "cap:admin", "100.64.0.3"}, {}, {Dst("100.64.0.2")}, {6}, {}},
       "10.0.0.1/8 contains non-network bits set", {"100.64.0.3/32"}, {"admin"}, {"100.64.0.2/32:*"}, "{[6]}"},
      {"a reversed range", {{"100.64.0.9-100.64.0.1"}, {}, {Dst("100.64.0.2")}, {}, {}},
       "invalid IP range \"100.64.0.9-100.64.0.1\"", {}, {}, {"100.64.0.2/32:*"}, "{[6 17 1 58]}"},
      {"mixed families", {{"1.2.3.4-::1"}, {}, {}, {}, {}}, "invalid IP range \"1.2.3.4-::1\"", {}, {}, {},
       "{[6 17 1 58]}"},
      {"two dashes are one address", {{"a-b-c"}, {}, {}, {}, {}}, "invalid IP address \"a-b-c\"", {}, {}, {},
       "{[6 17 1 58]}"},
      {"a range end keeps the parser's error", {{"100.64.0.1-100.64.0"}, {}, {}, {}, {}},
       "ParseAddr(\"100.64.0\"): IPv4 address too short", {}, {}, {}, "{[6 17 1 58]}"},
      {"a capability among the destinations replaces the first error",
       {{"bogus"}, {}, {Dst("cap:x"), Dst("100.64.0.2")}, {}, {}}, "unexpected capability \"x\" in DstPorts", {}, {},
       {"100.64.0.2/32:*"}, "{[6 17 1 58]}"},
  };
  for (const Case& c : cases) {
    CompiledRules got = MatchesFromFilterRules({c.rule});
    EXPECT_EQ(got.err ? got.err.Message() : "", c.err) << c.name;
    ASSERT_TRUE(got.matches) << c.name;
    ASSERT_EQ(got.matches->size(), 1u) << c.name;
    const Match& m = (*got.matches)[0];
    EXPECT_EQ(Texts(m.Srcs), c.srcs) << c.name;
    EXPECT_EQ(std::vector<std::string>(m.SrcCaps.begin(), m.SrcCaps.end()), c.caps) << c.name;
    std::vector<std::string> dsts;
    for (const auto& d : m.Dsts) dsts.push_back(d.String());
    EXPECT_EQ(dsts, c.dsts) << c.name;
    EXPECT_EQ(m.IPProto.String(), c.protos) << c.name;
  }

  // The old forms fail the whole list.
  FilterRule bits{{"*"}, {32}, {}, {}, {}};
  CompiledRules r = MatchesFromFilterRules({FilterRule{{"*"}, {}, {Dst("*")}, {}, {}}, bits});
  EXPECT_FALSE(r.matches);
  EXPECT_EQ(r.err.Message(), "unexpected SrcBits; control plane should not send this to this client version");
  veldcfg::NetPortRange dst_bits = Dst("*");
  dst_bits.Bits = 32;
  r = MatchesFromFilterRules({FilterRule{{"*"}, {}, {dst_bits}, {}, {}}});
  EXPECT_FALSE(r.matches);
  EXPECT_EQ(r.err.Message(), "unexpected DstBits; control plane should not send this to this client version");
}

TEST(MatchesFromFilterRules, CapGrantsAndText) {
  FilterRule rule{{"100.64.0.1"}, {}, {Dst("100.64.0.2", 22, 22), Dst("fd7a::/48")}, {}, {}};
  veldcfg::CapGrant g;
  g.Dsts = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a::/48")};
  g.Caps = {"cap/a", "cap/b"};
  g.CapMap["cap/c"] = {json::RawMessage(R"({"x":1})")};
  rule.CapGrant = {g};
  CompiledRules r = MatchesFromFilterRules({rule});
  ASSERT_FALSE(r.err);
  const Match& m = (*r.matches)[0];
  ASSERT_EQ(m.Caps.size(), 6u);
  EXPECT_EQ(m.Caps[0].Cap, "cap/a");
  EXPECT_EQ(m.Caps[2].Cap, "cap/c");
  EXPECT_EQ(m.Caps[2].Values[0].Text(), R"({"x":1})");
  EXPECT_EQ(m.Caps[3].Dst.String(), "fd7a::/48");
  EXPECT_EQ(m.String(), "{[6 17 1 58]}100.64.0.1/32=>[100.64.0.2/32:22,fd7a::/48:*]");
  EXPECT_EQ(json::Marshal(m).substr(0, 72),
            R"({"IPProto":[6,17,1,58],"Srcs":["100.64.0.1/32"],"SrcCaps":null,"Dsts":[{)");

  Match c = m.Clone();
  c.Caps[0].Values.push_back(json::RawMessage("1"));
  EXPECT_TRUE(m.Caps[0].Values.empty());
  EXPECT_TRUE(c.SrcsContains(MustParseAddr("100.64.0.1")));

  EXPECT_EQ((filtertype::PortRange{0, 65535}).String(), "*");
  EXPECT_EQ((filtertype::PortRange{22, 22}).String(), "22");
  EXPECT_EQ((filtertype::PortRange{1000, 2000}).String(), "1000-2000");
}

packet::Parsed Packet(std::vector<uint8_t>& storage, ipproto::Proto proto, const char* src, const char* dst,
                      uint16_t dport) {
  const uint8_t tcp[20] = {0x30, 0x39, uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02};
  storage = packet::Generate(packet::IP4Header(proto, 0, MustParseAddr(src), MustParseAddr(dst)), tcp);
  packet::Parsed p;
  p.Decode(storage);
  return p;
}

TEST(Matches, TheThreeTests) {
  FilterRule ssh{{"100.64.0.1"}, {}, {Dst("100.64.0.2", 22, 22)}, {6}, {}};
  FilterRule caps{{"cap:admin"}, {}, {Dst("100.64.0.3")}, {}, {}};
  FilterRule gre{{"100.64.0.1"}, {}, {Dst("100.64.0.0/10")}, {47}, {}};
  FilterRule none{{"100.64.0.7"}, {}, {Dst("100.64.0.8")}, {300, -1}, {}};
  CompiledRules r = MatchesFromFilterRules({ssh, caps, gre, none});
  ASSERT_FALSE(r.err);
  Matches ms(*r.matches);
  SrcCapTest admin = [](const Addr& a, std::string_view cap) { return a == MustParseAddr("100.64.0.9") && cap == "admin"; };
  std::vector<uint8_t> b;
  struct Case {
    ipproto::Proto proto;
    const char *src, *dst;
    uint16_t port;
    bool match, ips_only, all_ports;
  } cases[] = {
      {ipproto::TCP, "100.64.0.1", "100.64.0.2", 22, true, true, false},
      {ipproto::TCP, "100.64.0.1", "100.64.0.2", 23, false, true, false},
      {ipproto::UDP, "100.64.0.1", "100.64.0.2", 22, false, true, false},
      // ICMP from A to B passes as A may reach B's port 22.
      {ipproto::ICMPv4, "100.64.0.1", "100.64.0.2", 0, false, true, false},
      {ipproto::TCP, "100.64.0.5", "100.64.0.2", 22, false, false, false},
      // A capability holder: match only toward the rule's destinations,
      // matchIPsOnly toward any.
      {ipproto::TCP, "100.64.0.9", "100.64.0.3", 80, true, true, false},
      {ipproto::TCP, "100.64.0.9", "100.64.0.4", 80, false, true, false},
      {ipproto::GRE, "100.64.0.1", "100.64.0.4", 0, true, true, true},
      {ipproto::GRE, "100.64.0.5", "100.64.0.4", 0, false, false, false},
      // No protocol allowed, yet ICMP between the rule's addresses passes.
      {ipproto::TCP, "100.64.0.7", "100.64.0.8", 1, false, true, false},
  };
  for (const Case& c : cases) {
    packet::Parsed p = Packet(b, c.proto, c.src, c.dst, c.port);
    if (c.proto != ipproto::TCP && c.proto != ipproto::UDP) p.Dst = platform::net::AddrPort(p.Dst.Address(), c.port);
    EXPECT_EQ(ms.MatchPacket(p, &admin), c.match) << c.src << " > " << c.dst << ":" << c.port;
    EXPECT_EQ(ms.MatchIPsOnly(p, &admin), c.ips_only) << c.src << " > " << c.dst << ":" << c.port;
    EXPECT_EQ(ms.MatchProtoAndIPsOnlyIfAllPorts(p), c.all_ports) << c.src << " > " << c.dst << ":" << c.port;
  }
  // Without a capability test, SrcCaps never match.
  packet::Parsed p = Packet(b, ipproto::TCP, "100.64.0.9", "100.64.0.3", 80);
  EXPECT_FALSE(ms.MatchPacket(p, nullptr));
  EXPECT_FALSE(ms.MatchIPsOnly(p, nullptr));
}

// The destination index answers as a scan of every rule does.
TEST(Matches, IndexAgreesWithScan) {
  std::vector<FilterRule> rules;
  const char* dsts[] = {"*", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.3", "100.64.0.0/10", "100.64.0.5",
                        "192.168.0.0/24", "10.1.2.0/24"};
  const char* srcs[] = {"100.64.0.1", "100.64.0.0/24", "*", "100.64.0.2-100.64.0.9"};
  for (int i = 0; i < 24; ++i) {
    rules.push_back(FilterRule{{srcs[i % 4]}, {}, {Dst(dsts[i % 8], uint16_t(i * 100), uint16_t(i * 100 + 150))},
                               {i % 3 == 0 ? 17 : 6}, {}});
  }
  CompiledRules r = MatchesFromFilterRules(rules);
  Matches ms(*r.matches);
  std::vector<uint8_t> b;
  for (const char* src : {"100.64.0.1", "100.64.0.3", "100.64.1.1", "8.8.8.8"}) {
    for (const char* dst : {"10.1.2.3", "10.1.2.4", "10.1.3.1", "10.2.0.1", "100.64.0.5", "100.70.0.1",
                            "192.168.0.9", "1.1.1.1"}) {
      for (uint16_t port = 0; port < 2500; port += 37) {
        for (ipproto::Proto proto : {ipproto::TCP, ipproto::UDP}) {
          packet::Parsed p = Packet(b, proto, src, dst, port);
          bool want = false;
          for (const Match& m : *r.matches) {
            if (!m.IPProto.Contains(proto) || !SrcMatches(m, p.Src.Address(), nullptr)) continue;
            for (const auto& d : m.Dsts) want = want || (d.Net.Contains(p.Dst.Address()) && d.Ports.Contains(port));
          }
          ASSERT_EQ(ms.MatchPacket(p, nullptr), want) << src << " > " << dst << ":" << port;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vd::filter
