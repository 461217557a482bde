/*
 * Builds raw IP packets, decodes them and checks what a filter decides about each one: the verdict
 * and reason inbound, the verdict and drop reason outbound, and the lines it logs. Make produces a
 * packet, and NewFilter compiles rules through MatchesFromFilterRules and hands the result to
 * Filter::New. Filters carry state between calls, namely remembered UDP flows and log tokens, so
 * the order of the calls inside a test is part of what it checks. FilterPeer reaches what the
 * public methods do not return or let a test replace.
 */
#include "wgengine/filter/filter.h"

#include <gtest/gtest.h>

#include "net/packet/header.h"

namespace vd::filter {

// Reads a filter's internals in tests.
class FilterPeer {
 public:
  // Goes through RunInVerdict with flags 0, because RunIn returns only the response, and several
  // checks can give the same response for different reasons.
  static std::pair<Response, std::string_view> RunInWithReason(const Filter& f, const packet::Parsed& p) {
    auto v = f.RunInVerdict(p, 0);
    return {v.r, v.reason};
  }
  // The filter stores a plain pointer and takes no ownership, so the caller must keep the buckets
  // alive for as long as the filter may still log.
  static void SetBuckets(Filter& f, LogBuckets* b) { f.buckets_ = b; }
};

namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using veldcfg::FilterRule;
using Bytes = std::vector<uint8_t>;

// Without ports the range is 0 to 65535, which counts as all ports; Dst(ip, 22, 22) is port 22
// alone. Bits stays unset, since a rule that has it makes MatchesFromFilterRules refuse the whole
// list.
veldcfg::NetPortRange Dst(const char* ip, uint16_t first = 0, uint16_t last = 65535) {
  return veldcfg::NetPortRange{ip, std::nullopt, {first, last}};
}

prefixtable::IPSet Set(std::initializer_list<const char*> prefixes) {
  prefixtable::IPSetBuilder b;
  for (const char* p : prefixes) b.AddPrefix(MustParsePrefix(p));
  return *b.Build();
}

// A packet of the protocol with a transport header of n bytes: ports for
// TCP, UDP and SCTP (TCP flags as given), type and code for ICMP.
struct Pkt {
  // Kept beside p so that the bytes p was decoded from live as long as p does, and so that a test
  // can change them and decode again.
  Bytes b;
  packet::Parsed p;
};
// Both addresses must be of one family, since the source alone decides which IP header is built.
// The transport header is exactly n bytes, which lets a case ask for one that is a byte too short
// for its protocol.
std::unique_ptr<Pkt> Make(ipproto::Proto proto, const char* src, const char* dst, uint16_t sport, uint16_t dport,
                          uint8_t tcp_flags_or_icmp_type = packet::TCPSyn, int n = 20) {
  auto pk = std::make_unique<Pkt>();
  // Zero-filled, so what is not set below, such as the ICMP code, is 0.
  Bytes t(n);
  if (proto == ipproto::ICMPv4 || proto == ipproto::ICMPv6) {
    if (n > 0) t[0] = tcp_flags_or_icmp_type;
  } else if (n >= 4) {
    // Ports go in network byte order: 5353 is 0x14E9, so the bytes are 0x14 and 0xE9.
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
    // 0x50 is a TCP data offset of 5 words, a 20-byte header without options; the flags are the
    // byte after it. The branch looks only at n, so a UDP packet gets these two bytes as payload.
    if (n >= 14) t[12] = 0x50, t[13] = tcp_flags_or_icmp_type;
  }
  const Addr s = MustParseAddr(src), d = MustParseAddr(dst);
  if (s.Is4()) {
    pk->b = packet::Generate(packet::IP4Header(proto, 0, s, d), t);
  } else {
    pk->b = packet::Generate(packet::IP6Header(proto, 0, s, d), t);
  }
  pk->p.Decode(pk->b);
  return pk;
}

// Passing an earlier filter lets the new one take over its flow state; without one it starts with
// none.
std::shared_ptr<Filter> NewFilter(const std::vector<FilterRule>& rules, const Filter* earlier = nullptr,
                                  logger::Logf logf = logger::Logf()) {
  CompiledRules r = MatchesFromFilterRules(rules);
  EXPECT_FALSE(r.err) << r.err.Message();
  // Link-local and multicast ranges count as local here, so that a drop of such a packet comes
  // from its own check and not from "destination not allowed".
  const auto local = Set({"100.64.0.0/10", "fd7a:115c:a1e0::/48", "169.254.0.0/16", "224.0.0.0/4"});
  return Filter::New(*r.matches, nullptr, &local, nullptr, earlier, logf);
}

TEST(Filter, Verdicts) {
  // The first and third rules name no protocol and so cover TCP, UDP and both ICMPs. The second
  // covers protocol 47 alone, on all ports, so it does not open other TCP ports to 100.64.0.1.
  const std::vector<FilterRule> rules = {
      {{"100.64.0.1"}, {}, {Dst("100.64.0.2", 22, 22)}, {}, {}},
      {{"100.64.0.1"}, {}, {Dst("100.64.0.2")}, {47}, {}},
      {{"fd7a:115c:a1e0::1"}, {}, {Dst("fd7a:115c:a1e0::2", 53, 53)}, {}, {}},
  };
  // One filter serves all the cases, and RunOut records UDP flows in it. A new UDP case must not
  // be the reverse of another one, or it may be accepted as "cached" instead of by the check it is
  // meant for.
  auto f = NewFilter(rules);
  using ipproto::Proto;
  // Each packet is run in both directions: in and reason are for inbound, out and drop_reason for
  // outbound. The two reasons are spelled differently ("too short" and "too_short"), and
  // drop_reason is empty when the packet is accepted.
  struct Case {
    const char* name;
    std::unique_ptr<Pkt> pkt;
    Response in;
    std::string_view reason;
    Response out;
    std::string_view drop_reason;
  };
  Case cases[] = {
      {"too short", nullptr, Response::Drop, "too short", Response::Drop, "too_short"},
      {"unknown protocol", Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 1, 22, packet::TCPSyn, 19),
       Response::Drop, "unknown proto", Response::Drop, "unknown_protocol"},
      {"multicast", Make(ipproto::UDP, "100.64.0.1", "224.0.0.251", 5353, 5353), Response::Drop, "multicast",
       Response::Drop, "multicast"},
      {"link-local", Make(ipproto::UDP, "100.64.0.1", "169.254.1.1", 1, 2), Response::Drop, "link-local-unicast",
       Response::Drop, "link_local_unicast"},
      {"metadata address needs no hook (but a rule)", Make(ipproto::UDP, "100.64.0.1", "169.254.169.254", 1, 80),
       Response::Drop, "no rules matched", Response::Accept, ""},
      {"later fragment", nullptr, Response::Accept, "fragment", Response::Accept, ""},
      {"tcp syn allowed", Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 1, 22), Response::Accept, "tcp ok",
       Response::Accept, ""},
      {"tcp syn other port", Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 1, 23), Response::Drop,
       "no rules matched", Response::Accept, ""},
      {"tcp syn-ack from anyone", Make(ipproto::TCP, "100.64.0.9", "100.64.0.2", 1, 23, packet::TCPSynAck),
       Response::Accept, "tcp non-syn", Response::Accept, ""},
      {"tcp ack from anyone", Make(ipproto::TCP, "100.64.0.9", "100.64.0.2", 1, 23, packet::TCPAck), Response::Accept,
       "tcp non-syn", Response::Accept, ""},
      {"icmp echo request with a rule", Make(ipproto::ICMPv4, "100.64.0.1", "100.64.0.2", 0, 0, 8, 8),
       Response::Accept, "icmp ok", Response::Accept, ""},
      {"icmp echo request without", Make(ipproto::ICMPv4, "100.64.0.9", "100.64.0.2", 0, 0, 8, 8), Response::Drop,
       "no rules matched", Response::Accept, ""},
      {"icmp echo reply", Make(ipproto::ICMPv4, "100.64.0.9", "100.64.0.2", 0, 0, 0, 8), Response::Accept,
       "icmp response ok", Response::Accept, ""},
      {"icmp time exceeded", Make(ipproto::ICMPv4, "100.64.0.9", "100.64.0.2", 0, 0, 11, 8), Response::Accept,
       "icmp response ok", Response::Accept, ""},
      {"icmp reply too short", Make(ipproto::ICMPv4, "100.64.0.9", "100.64.0.2", 0, 0, 0, 7), Response::Drop,
       "no rules matched", Response::Accept, ""},
      {"icmpv6 packet too big", Make(ipproto::ICMPv6, "fd7a:115c:a1e0::9", "fd7a:115c:a1e0::2", 0, 0, 2, 8),
       Response::Accept, "icmp response ok", Response::Accept, ""},
      {"udp v6 allowed", Make(ipproto::UDP, "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", 1, 53), Response::Accept, "ok",
       Response::Accept, ""},
      {"udp v4 rule does not cover v6", Make(ipproto::UDP, "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", 1, 22),
       Response::Drop, "no rules matched", Response::Accept, ""},
      {"vdmp", Make(ipproto::VDMP, "100.64.0.9", "100.64.0.2", 0, 0, 0, 9), Response::Accept, "vdmp ok",
       Response::Accept, ""},
      {"gre with an all-ports rule", Make(ipproto::GRE, "100.64.0.1", "100.64.0.2", 0, 0, 0, 4), Response::Accept,
       "other-portless ok", Response::Accept, ""},
      {"gre without", Make(ipproto::GRE, "100.64.0.9", "100.64.0.2", 0, 0, 0, 4), Response::Drop,
       "unknown-protocol-47", Response::Accept, ""},
      {"destination not allowed", Make(ipproto::TCP, "100.64.0.1", "10.0.0.1", 1, 22), Response::Drop,
       "destination not allowed", Response::Accept, ""},
  };
  // 19 bytes is one less than the smallest IPv4 header. The first byte, 0x45, reads as version 4
  // with a header of 5 words, so only the length is wrong.
  Bytes short_b(19, 0x45);
  // Entries 0 and 5 have no packet in the table and are filled in by index, so a case inserted
  // before them means changing these numbers too.
  cases[0].pkt = std::make_unique<Pkt>();
  cases[0].pkt->b = short_b;
  cases[0].pkt->p.Decode(cases[0].pkt->b);
  cases[5].pkt = Make(ipproto::TCP, "100.64.0.9", "100.64.0.2", 1, 22);
  // Byte 7 is the low byte of the IPv4 fragment offset, which counts units of 8 bytes: 200 means
  // 1600 bytes into the datagram. Make has already decoded the packet, so it must be decoded again
  // after the change.
  cases[5].pkt->b[7] = 200;  // fragment offset 200
  cases[5].pkt->p.Decode(cases[5].pkt->b);
  for (const Case& c : cases) {
    auto [in, reason] = FilterPeer::RunInWithReason(*f, c.pkt->p);
    // Compared as strings so that a failure prints the names of the responses.
    EXPECT_EQ(String(in), String(c.in)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    // Flags choose what is logged, never the verdict.
    for (RunFlags flags : {0, LogDrops | LogAccepts | HexdumpDrops | HexdumpAccepts}) {
      EXPECT_EQ(String(f->RunIn(c.pkt->p, flags)), String(c.in)) << c.name;
      auto [out, drop_reason] = f->RunOut(c.pkt->p, flags);
      EXPECT_EQ(String(out), String(c.out)) << c.name;
      EXPECT_EQ(drop_reason, c.drop_reason) << c.name;
    }
  }
  // An empty packet passes both ways.
  packet::Parsed empty;
  // No bytes at all is a different case from the 19 bytes above, which are dropped as too short.
  empty.Decode({});
  EXPECT_EQ(f->RunIn(empty, LogDrops), Response::Accept);
  EXPECT_EQ(f->RunOut(empty, LogDrops).first, Response::Accept);
}

TEST(Filter, HooksAcceptWhatNoCheckDecided) {
  // With no rules, an accept below can come only from a hook.
  auto f = NewFilter({});
  auto to_outside = Make(ipproto::TCP, "100.64.0.1", "10.0.0.1", 1, 22);
  auto link_local = Make(ipproto::UDP, "100.64.0.1", "169.254.7.7", 1, 22);
  // Both packets are dropped first, to show that the later change in verdict is the work of the
  // hooks.
  EXPECT_EQ(f->RunIn(to_outside->p, 0), Response::Drop);
  EXPECT_EQ(f->RunIn(link_local->p, 0), Response::Drop);
  // A hook returns whether it accepts and a text saying why. Hooks may be added to a filter that
  // has already run; the next RunIn consults them.
  f->IngressAllowHooks.push_back([](packet::Parsed p) {
    return std::make_pair(p.Dst.Address() == MustParseAddr("10.0.0.1"), std::string("subnet router"));
  });
  f->LinkLocalAllowHooks.push_back(
      [](packet::Parsed p) { return std::make_pair(p.Dst.Address().IsLinkLocalUnicast(), std::string("ll")); });
  EXPECT_EQ(f->RunIn(to_outside->p, 0), Response::Accept);
  // The link-local hook lets it past the pre-checks; it still needs a rule
  // (or an ingress hook) to be accepted.
  EXPECT_EQ(FilterPeer::RunInWithReason(*f, link_local->p).second, "no rules matched");
}

TEST(Filter, FlowCacheRepliesEvictionAndChains) {
  auto f = NewFilter({});
  auto out = Make(ipproto::UDP, "100.64.0.1", "100.64.0.2", 5000, 53);
  // The same flow as out with both ends swapped, which is how the flow state recognises a reply.
  auto reply = Make(ipproto::UDP, "100.64.0.2", "100.64.0.1", 53, 5000);
  EXPECT_EQ(f->RunIn(reply->p, 0), Response::Drop);  // unsolicited
  EXPECT_EQ(f->RunOut(out->p, 0).first, Response::Accept);
  // The filter has no rules, so the flow recorded by the RunOut just above is the only thing that
  // can let the reply in.
  EXPECT_EQ(FilterPeer::RunInWithReason(*f, reply->p), std::make_pair(Response::Accept, std::string_view("cached")));

  // The next filter takes the flow state over; so does a shields-up filter
  // only from another shields-up filter.
  auto next = NewFilter({}, f.get());
  // next has sent nothing itself, so the flow must come from f.
  EXPECT_EQ(next->RunIn(reply->p, 0), Response::Accept);
  const auto local = Set({"100.64.0.0/10"});
  // next is not a shields-up filter, so its flows are not taken over: the reply next has just
  // accepted is dropped here until this filter sees the outbound packet itself.
  auto shields = Filter::NewShieldsUpFilter(&local, nullptr, next.get(), logger::Logf());
  EXPECT_TRUE(shields->ShieldsUp());
  EXPECT_EQ(shields->RunIn(reply->p, 0), Response::Drop);
  EXPECT_EQ(shields->RunOut(out->p, 0).first, Response::Accept);
  EXPECT_EQ(shields->RunIn(reply->p, 0), Response::Accept);
  auto shields2 = Filter::NewShieldsUpFilter(&local, nullptr, shields.get(), logger::Logf());
  EXPECT_EQ(shields2->RunIn(reply->p, 0), Response::Accept);
  // A normal filter after a shields-up one takes its state.
  auto after = NewFilter({}, shields2.get());
  EXPECT_EQ(after->RunIn(reply->p, 0), Response::Accept);
  // Shields-up still lets through what needs no rule.
  EXPECT_EQ(shields2->RunIn(Make(ipproto::TCP, "100.64.0.9", "100.64.0.1", 1, 22, packet::TCPAck)->p, 0),
            Response::Accept);
  // Same addresses and ports as the ACK before it; only the SYN, which opens a connection, needs a
  // rule.
  EXPECT_EQ(shields2->RunIn(Make(ipproto::TCP, "100.64.0.9", "100.64.0.1", 1, 22)->p, 0), Response::Drop);

  // 512 flows fit; the 513th evicts the least recently used.
  auto g = NewFilter({});
  // Flows differ only in the source port, 10000 to 10512, and reply_to(i) is the exact reverse of
  // flow(i).
  auto flow = [](int i) {
    return Make(ipproto::UDP, "100.64.0.1", "100.64.0.2", static_cast<uint16_t>(10000 + i), 53);
  };
  auto reply_to = [](int i) {
    return Make(ipproto::UDP, "100.64.0.2", "100.64.0.1", 53, static_cast<uint16_t>(10000 + i));
  };
  for (int i = 0; i < 512; ++i) g->UpdateOutboundFlowState(flow(i)->p);
  // The lookup itself renews the flow. Flow 0 was the oldest after the loop; now flow 1 is, so
  // adding flow 512 pushes out flow 1 and not flow 0.
  EXPECT_EQ(g->RunIn(reply_to(0)->p, 0), Response::Accept);  // flow 0 is fresh again
  g->UpdateOutboundFlowState(flow(512)->p);
  EXPECT_EQ(g->RunIn(reply_to(1)->p, 0), Response::Drop);
  EXPECT_EQ(g->RunIn(reply_to(0)->p, 0), Response::Accept);
  EXPECT_EQ(g->RunIn(reply_to(512)->p, 0), Response::Accept);
  // TCP is not tracked.
  g->UpdateOutboundFlowState(Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 7, 8)->p);
  // The reply is a SYN, Make's default. An ACK would be accepted without a rule and so would show
  // nothing about tracking.
  EXPECT_EQ(g->RunIn(Make(ipproto::TCP, "100.64.0.2", "100.64.0.1", 8, 7)->p, 0), Response::Drop);
}

TEST(Filter, CapsWithValuesAndCheck) {
  // Port 53 matters only to the Check calls at the end; capabilities come from CapGrant and have
  // no ports.
  FilterRule a{{"100.64.0.1"}, {}, {Dst("100.64.0.2", 53, 53)}, {}, {}};
  veldcfg::CapGrant ga;
  ga.Dsts = {MustParsePrefix("100.64.0.2/32")};
  ga.CapMap["example.com/cap/x"] = {json::RawMessage("1")};
  ga.Caps = {"example.com/cap/plain"};
  a.CapGrant = {ga};
  FilterRule b{{"100.64.0.0/24"}, {}, {}, {}, {}};
  veldcfg::CapGrant gb;
  gb.Dsts = {MustParsePrefix("100.64.0.0/10")};
  gb.CapMap["example.com/cap/x"] = {json::RawMessage("2"), json::RawMessage("3")};
  b.CapGrant = {gb};
  auto f = NewFilter({a, b});
  auto caps = f->CapsWithValues(MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  ASSERT_TRUE(caps);
  // The name x is granted by both rules but gives one entry, with the values joined in rule order:
  // "1" from a, then "2" and "3" from b.
  ASSERT_EQ(caps->size(), 2u);
  const auto& x = caps->at("example.com/cap/x");
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0].Text(), "1");
  EXPECT_EQ(x[2].Text(), "3");
  // A name from Caps is present with an empty list, so holding a capability and having values for
  // it are separate questions.
  EXPECT_TRUE(caps->at("example.com/cap/plain").empty());
  EXPECT_FALSE(f->CapsWithValues(MustParseAddr("100.64.1.1"), MustParseAddr("100.64.0.2")));
  EXPECT_FALSE(f->CapsWithValues(MustParseAddr("fd7a::1"), MustParseAddr("100.64.0.2")));

  // Rule a covers port 53 alone, so 54 is dropped. The two calls that mix IPv4 and IPv6 addresses
  // are dropped as well.
  EXPECT_EQ(f->CheckTCP(MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"), 53), Response::Accept);
  EXPECT_EQ(f->CheckTCP(MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"), 54), Response::Drop);
  EXPECT_EQ(f->CheckTCP(MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::2"), 53), Response::Drop);
  EXPECT_EQ(f->CheckTCP(MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("100.64.0.2"), 53), Response::Drop);
  EXPECT_EQ(f->Check(MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"), 53, ipproto::UDP), Response::Accept);
}

TEST(Filter, SourceCapabilities) {
  // The "cap:" prefix is removed when the rule is compiled, so the function given to the filter is
  // asked about "admin".
  CompiledRules r = MatchesFromFilterRules({FilterRule{{"cap:admin"}, {}, {Dst("100.64.0.2", 22, 22)}, {}, {}}});
  const auto local = Set({"100.64.0.0/10"});
  auto f = Filter::New(*r.matches, [](const Addr& a, std::string_view cap) {
    return a == MustParseAddr("100.64.0.9") && cap == "admin";
  }, &local, nullptr, nullptr, logger::Logf());
  EXPECT_EQ(f->RunIn(Make(ipproto::TCP, "100.64.0.9", "100.64.0.2", 1, 22)->p, 0), Response::Accept);
  // The rule names no source addresses, so a sender without the capability has nothing else that
  // could match.
  EXPECT_EQ(f->RunIn(Make(ipproto::TCP, "100.64.0.8", "100.64.0.2", 1, 22)->p, 0), Response::Drop);
  // ICMP from a capability holder reaches any local destination.
  EXPECT_EQ(f->RunIn(Make(ipproto::ICMPv4, "100.64.0.9", "100.64.0.3", 0, 0, 8, 8)->p, 0), Response::Accept);
}

TEST(Filter, LogLinesAndBuckets) {
  // Declared before the filter, because logf refers to it and the filter writes through logf.
  std::vector<std::string> lines;
  auto logf = logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  CompiledRules r = MatchesFromFilterRules({});
  const auto local = Set({"100.64.0.0/10"});
  // Wider than local by the multicast range, so that the multicast packets below can be logged at
  // all.
  const auto logged = Set({"100.64.0.0/10", "224.0.0.0/4"});
  auto f = Filter::New(*r.matches, nullptr, &local, &logged, nullptr, logf);
  // Fresh buckets start full, which makes the line counts below exact.
  auto buckets = NewLogBuckets(false);
  FilterPeer::SetBuckets(*f, buckets.get());

  auto syn = Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 1, 22, packet::TCPSyn, 20);
  EXPECT_EQ(f->RunIn(syn->p, LogDrops | HexdumpDrops), Response::Drop);
  ASSERT_EQ(lines.size(), 1u);
  // The number after the addresses is the packet length: a 20-byte IPv4 header and 20 bytes of
  // TCP. The hexdump follows in the same line entry, so lines still has size 1.
  EXPECT_EQ(lines[0], "Drop: TCP{100.64.0.1:1 > 100.64.0.2:22} 40 no rules matched\n" +
                          packet::Hexdump(syn->b) + "\n");
  // The drop bucket holds 10 at once.
  for (int i = 0; i < 20; ++i) (void)f->RunIn(syn->p, LogDrops);
  // The drop before the loop used one token, so only 9 of these 20 are logged: 1 + 9 = 10.
  EXPECT_EQ(lines.size(), 10u);
  // Accepts are verbose lines, 3 at once; without LogAccepts none.
  auto ack = Make(ipproto::TCP, "100.64.0.1", "100.64.0.2", 1, 22, packet::TCPAck, 20);
  (void)f->RunIn(ack->p, LogDrops);
  EXPECT_EQ(lines.size(), 10u);
  for (int i = 0; i < 5; ++i) (void)f->RunIn(ack->p, LogAccepts);
  // Of the five accepts three are logged, which gives 10 + 3. They have their own bucket, so the
  // empty drop bucket does not hold them back.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[10], "[v1] Accept: TCP{100.64.0.1:1 > 100.64.0.2:22} 40 tcp non-syn\n");
  // An address outside the log set is never logged; an outbound multicast
  // drop neither, while the inbound one is.
  auto fresh = NewLogBuckets(false);
  FilterPeer::SetBuckets(*f, fresh.get());
  lines.clear();
  (void)f->RunIn(Make(ipproto::TCP, "10.0.0.1", "100.64.0.2", 1, 22)->p, LogDrops);
  EXPECT_TRUE(lines.empty());
  auto mc = Make(ipproto::UDP, "100.64.0.1", "224.0.0.251", 5353, 5353);
  (void)f->RunOut(mc->p, LogDrops);
  EXPECT_TRUE(lines.empty());
  (void)f->RunIn(mc->p, LogDrops);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Drop: UDP{100.64.0.1:5353 > 224.0.0.251:5353} 40 multicast\n");
}

TEST(LogBuckets, BurstsAndRates) {
  // One fixed start time is passed to each AllowAt call, so the result does not depend on how fast
  // the test runs.
  const mono::Time t0 = mono::Now();
  struct Case {
    bool all;
    int drop_burst, accept_burst;
    // The time it takes to gain one token. With all false, drops regain one in 5 seconds and
    // accepts one in 10; with all true, both regain one each millisecond.
    platform::Duration drop_refill, accept_refill;
  } cases[] = {
      {false, 10, 3, 5 * platform::Second, 10 * platform::Second},
      {true, 10, 10, platform::Millisecond, platform::Millisecond},
  };
  for (const Case& c : cases) {
    auto b = NewLogBuckets(c.all);
    for (int i = 0; i < c.drop_burst; ++i) EXPECT_TRUE(b->drops.AllowAt(t0)) << c.all;
    EXPECT_FALSE(b->drops.AllowAt(t0)) << c.all;
    for (int i = 0; i < c.accept_burst; ++i) EXPECT_TRUE(b->accepts.AllowAt(t0)) << c.all;
    EXPECT_FALSE(b->accepts.AllowAt(t0)) << c.all;
    // One token back after one refill interval, not before.
    EXPECT_FALSE(b->drops.AllowAt(t0.Add(c.drop_refill - 100 * platform::Microsecond))) << c.all;
    EXPECT_TRUE(b->drops.AllowAt(t0.Add(c.drop_refill))) << c.all;
    // Asking again at the same instant fails, so the interval gave back one token and not a full
    // burst.
    EXPECT_FALSE(b->drops.AllowAt(t0.Add(c.drop_refill))) << c.all;
    EXPECT_TRUE(b->accepts.AllowAt(t0.Add(c.accept_refill))) << c.all;
  }
}

}  // namespace
}  // namespace vd::filter
