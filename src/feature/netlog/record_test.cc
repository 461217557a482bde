/*
 * Checks the record conversion against the real JSON encoder. Node descriptions and whole messages
 * are compared as exact text, jsonQuotedLen must equal the encoded length, and nodeUser::jsonLen
 * must never be below it. NodeShape, MakeNode and MakeUser build the views, Encode gives the text
 * to measure, and RecordFixture supplies a record to which Virt adds connections. A change of the
 * encoding therefore has to be matched in both the expected texts and the length arithmetic.
 */
#include "feature/netlog/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "util/rands/rands.h"

namespace vd::netlog {
namespace {

namespace json = platform::json;
using netlogtype::Connection;
using netlogtype::ConnectionCounts;
using netlogtype::Counts;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

// Plain inputs for MakeNode. The default user, 7, is also the default profile id of the node
// cases, so a profile matches unless a case says otherwise.
struct NodeShape {
  int64_t id = 1;
  std::string stable = "nStable1";
  std::string name = "one.example.veld.net.";
  int64_t user = 7;
  std::vector<std::string> prefixes;
  std::string os;
  std::vector<std::string> tags;
  bool hostinfo = true;
};

veldcfg::NodeView MakeNode(const NodeShape& s) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(s.id);
  n.StableID = veldcfg::StableNodeID(s.stable);
  n.Name = s.name;
  n.User = veldcfg::UserID(s.user);
  for (const auto& p : s.prefixes) n.Addresses.push_back(MustParsePrefix(p));
  // Without hostinfo the view stays invalid, which takes a different branch in toNode and jsonLen
  // from a valid view whose OS is empty.
  if (s.hostinfo) {
    veldcfg::Hostinfo hi;
    hi.OS = s.os;
    n.Hostinfo = json::NewView(std::move(hi));
  }
  for (const auto& t : s.tags) n.Tags.push_back(t);
  return json::NewView(std::move(n));
}

// The profile counts only when id equals the node's User; toNode and jsonLen both ignore it
// otherwise.
veldcfg::UserProfileView MakeUser(int64_t id, std::string login) {
  veldcfg::UserProfile up;
  up.ID = veldcfg::UserID(id);
  up.LoginName = std::move(login);
  return json::NewView(std::move(up));
}

std::string Encode(const netlogtype::Node& n) {
  std::string s;
  netlogtype::AppendJSON(s, n);
  return s;
}

// Each case checks the exact encoding and then the bound. In the first one the bound is 168 for
// 111 encoded bytes: the dropped dot and the overwritten first IPv4 address are still counted, and
// addresses are charged at their longest form.
TEST(NodeTest, DescriptionsAndTheirSizeBound) {
  struct Case {
    std::string name;
    NodeShape shape;
    std::string login;  // "" : no profile
    int64_t profile_id = 7;
    std::string json;
  } cases[] = {
      {"name loses its dot, addresses the last of each family",
       {.id = 1, .stable = "nA", .name = "a.example.", .user = 7,
        .prefixes = {"100.64.0.1/32", "100.64.0.2/32", "fd7a::1/128"}, .os = "linux", .tags = {}, .hostinfo = true},
       "alice@example.com", 7,
       R"({"nodeId":"nA","name":"a.example","addresses":["100.64.0.2","fd7a::1"],"os":"linux","user":"alice@example.com"})"},
      {"only a /24: no addresses",
       {.id = 1, .stable = "nB", .name = "", .user = 7, .prefixes = {"100.64.0.0/24"}, .os = "", .tags = {},
        .hostinfo = true},
       "", 7, R"({"nodeId":"nB"})"},
      {"tags sorted and unique, no user",
       {.id = 1, .stable = "nC", .name = "c.", .user = 7, .prefixes = {}, .os = "", .tags = {"tag:b", "tag:a", "tag:b"},
        .hostinfo = false},
       "alice@example.com", 7, R"({"nodeId":"nC","name":"c","tags":["tag:a","tag:b"]})"},
      {"another user's profile",
       {.id = 1, .stable = "nD", .name = "", .user = 7, .prefixes = {}, .os = "", .tags = {}, .hostinfo = false},
       "bob@example.com", 8, R"({"nodeId":"nD"})"},
      {"escapes in names", {.id = 1, .stable = "n\"E", .name = "tab\there<&>\xff", .user = 7, .prefixes = {"fd7a::5/128"},
        .os = "\x01", .tags = {}, .hostinfo = true},
       "", 7, "{\"nodeId\":\"n\\\"E\",\"name\":\"tab\\there<&>\xef\xbf\xbd\",\"addresses\":[\"fd7a::5\"],\"os\":\"\\u0001\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty login gives an invalid profile view, not a profile with an empty name.
    nodeUser nu{MakeNode(c.shape), c.login.empty() ? veldcfg::UserProfileView() : MakeUser(c.profile_id, c.login)};
    const std::string got = Encode(nu.toNode());
    EXPECT_EQ(got, c.json);
    // At least, not equal: jsonLen charges for the stored fields, including prefixes and repeated
    // tags that toNode drops.
    EXPECT_GE(nu.jsonLen(), got.size());
  }
  // Here the bound is exact, since an invalid nodeUser encodes as its empty nodeId alone.
  EXPECT_EQ(nodeUser{}.jsonLen(), 13u);
  EXPECT_EQ(Encode(nodeUser{}.toNode()), R"({"nodeId":""})");
  // The bound counts the stored name with its dot.
  nodeUser dotted{MakeNode({.id = 1, .stable = "n", .name = "x.", .user = 7, .prefixes = {}, .os = "", .tags = {},
                            .hostinfo = false}),
                  {}};
  // In order: the fixed part, "n" in quotes, the name's key with its comma and colon, and "x." in
  // quotes. That gives 27, while the encoding without the dot takes 25.
  EXPECT_EQ(dotted.jsonLen(), 12 + 3 + 8 + 4u);
}

// The expected sums are the input bytes plus two quotes plus the growth from escaping. For \x01
// that is 1 + 2 + 5 = 8, for an invalid byte 1 + 2 + 2 = 5. The last case shows that <, & and > as
// well as U+2028 are written as they are.
TEST(JSONQuotedLenTest, MatchesTheEncoding) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 2},
      {"plain", 7},
      {"a\tb", 3 + 3},
      {"\x01", 1 + 7},
      {"\xff", 1 + 4},
      {"\xef\xbf\xbd", 3 + 2},  // a genuine U+FFFD adds nothing
      {"\"\\\b\f\n\r", 6 + 2 + 6},
      {"<&>\xe2\x80\xa8", 6 + 2},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuotedLen(c.in), c.want) << c.in;
}

// Random texts and nodes: the quoted length is exact and the node bound
// never falls short of the encoding.
TEST(JSONQuotedLenTest, FuzzAgainstTheEncoder) {
  // Fixed seeds give the same sequence on each run, so a failing text can be reproduced.
  rands::PCG rng(7, 11);
  auto text = [&] {
    std::string s;
    const size_t n = rng.Uint64N(24);
    for (size_t i = 0; i < n; ++i) {
      // The fragments mix plain text, characters that need escapes, valid multi-byte sequences and
      // broken ones. None begins with a continuation byte, so a lone \xc3 stays truncated whatever
      // follows it.
      static const std::string fragments[] = {"a", "\"", "\\", "\x01", "\n", "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                           "\xed\xa0\x80", "\xc3", " "};
      s += fragments[rng.Uint64N(std::size(fragments))];
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string s = text();
    netlogtype::Node n;
    n.NodeID = s;
    const std::string enc = Encode(n);
    // A node with just a NodeID encodes as that one member, so taking off the fixed 11 characters
    // around the value leaves exactly the quoted text.
    ASSERT_EQ(jsonQuotedLen(s), enc.size() - std::string(R"({"nodeId":})").size()) << s;
    NodeShape shape{.id = 2, .stable = text(), .name = text(), .user = 3, .prefixes = {}, .os = text(), .tags = {},
                  .hostinfo = rng.Uint64N(2) == 0};
    // The IPv6 address has the full 39 characters and so uses all 42 bytes that jsonLen allows for
    // it. The /8 is counted in the bound but never encoded.
    if (rng.Uint64N(2)) shape.prefixes = {"100.64.255.255/32", "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128", "10.0.0.0/8"};
    if (rng.Uint64N(3) == 0) shape.tags = {text(), text(), text()};
    // The profile id matches the shape's user, so the login is encoded whenever the node has no
    // tags.
    nodeUser nu{MakeNode(shape), rng.Uint64N(2) ? MakeUser(3, text()) : veldcfg::UserProfileView()};
    ASSERT_GE(nu.jsonLen(), Encode(nu.toNode()).size()) << Encode(nu.toNode());
  }
}

// A record with a self node and two others, ready for a test to add traffic. The self node is also
// among the seen nodes, which checks that toMessage keeps it out of DstNodes.
struct RecordFixture {
  record r;
  RecordFixture() {
    r.selfNode = {MakeNode({.id = 1, .stable = "nSelf", .name = "self.", .user = 7, .prefixes = {"100.64.0.1/32"},
                            .os = "linux", .tags = {}, .hostinfo = true}),
                  MakeUser(7, "alice@example.com")};
    r.start = platform::Time::FromUnix(1767225600, 500000000);
    r.end = platform::Time::FromUnix(1767225605, 0);
    r.seenNodes[MustParseAddr("100.64.0.1")] = r.selfNode;
    nodeUser peer{MakeNode({.id = 2, .stable = "nPeer", .name = "peer.", .user = 8, .prefixes = {"100.64.0.2/32"},
                            .os = "", .tags = {"tag:server"}, .hostinfo = false}),
                  {}};
    // The peer is seen under two addresses: listed once.
    r.seenNodes[MustParseAddr("100.64.0.2")] = peer;
    r.seenNodes[MustParseAddr("fd7a::2")] = peer;
    // This node has the higher address but the lower stable ID: "nA" must come before "nPeer" in
    // the message, so the list cannot simply follow the order of the address map.
    r.seenNodes[MustParseAddr("100.64.0.3")] = {MakeNode({.id = 3, .stable = "nA", .name = "", .user = 8,
                                                          .prefixes = {}, .os = "", .tags = {}, .hostinfo = false}),
                                                {}};
  }
  // Adding the same protocol and endpoints again replaces the earlier entry; it does not sum the
  // counts.
  void Virt(std::string src, std::string dst, connType t, Counts c, uint8_t proto = 6) {
    r.virtConns[Connection{.Proto = proto, .Src = MustParseAddrPort(src), .Dst = MustParseAddrPort(dst)}] =
        countsType{c, t};
  }
};

// Compares a whole message as text, once with exit traffic in full and once anonymised. Port 5000
// is added before port 4000 and expected after it, which checks the sorting of the list.
TEST(RecordTest, MessageOfARecord) {
  RecordFixture f;
  f.Virt("100.64.0.1:5000", "100.64.0.2:22", connType::virtualTraffic, {.TxPackets = 1, .TxBytes = 60, .RxPackets = 0, .RxBytes = 0});
  f.Virt("100.64.0.1:4000", "100.64.0.2:22", connType::virtualTraffic, {.TxPackets = 0, .TxBytes = 0, .RxPackets = 2, .RxBytes = 120});
  f.Virt("100.64.0.1:6000", "10.0.0.5:80", connType::subnetTraffic, {.TxPackets = 3, .TxBytes = 3, .RxPackets = 3, .RxBytes = 3});
  f.Virt("100.64.0.1:7000", "1.1.1.1:443", connType::exitTraffic, {.TxPackets = 1, .TxBytes = 10, .RxPackets = 0, .RxBytes = 0});
  f.Virt("100.64.0.1:7001", "8.8.8.8:53", connType::exitTraffic, {.TxPackets = 2, .TxBytes = 20, .RxPackets = 1, .RxBytes = 5}, 17);
  f.r.physConns[Connection{.Proto = 0, .Src = MustParseAddrPort("192.168.1.2:41641"),
                           .Dst = MustParseAddrPort("[2001:db8::1]:41641")}] = {.TxPackets = 9, .TxBytes = 900, .RxPackets = 8, .RxBytes = 800};
  // Just the exit part depends on the flag; the other three lists keep their endpoints and ports
  // in both cases. Anonymised, the two exit connections merge into one: packets sent 1 + 2 = 3,
  // bytes sent 10 + 20 = 30, and the received counts come from the second alone.
  struct Case {
    bool anonymise;
    std::string exit;
  } cases[] = {
      {false, R"("exitTraffic":[{"proto":6,"src":"100.64.0.1:7000","dst":"1.1.1.1:443","txPkts":1,"txBytes":10},)"
              R"({"proto":17,"src":"100.64.0.1:7001","dst":"8.8.8.8:53","txPkts":2,"txBytes":20,"rxPkts":1,"rxBytes":5}],)"},
      {true, R"("exitTraffic":[{"src":"100.64.0.1:0","txPkts":3,"txBytes":30,"rxPkts":1,"rxBytes":5}],)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anonymise);
    std::string got;
    netlogtype::AppendJSON(got, f.r.toMessage(c.anonymise));
    // Zero counts, a zero protocol and a zero endpoint do not appear in the encoding, which is why
    // the members differ from entry to entry.
    const std::string want =
        R"({"nodeId":"nSelf","start":"2026-01-01T00:00:00.5Z","end":"2026-01-01T00:00:05Z",)"
        R"("srcNode":{"nodeId":"nSelf","name":"self","addresses":["100.64.0.1"],"os":"linux","user":"alice@example.com"},)"
        R"("dstNodes":[{"nodeId":"nA"},{"nodeId":"nPeer","name":"peer","addresses":["100.64.0.2"],"tags":["tag:server"]}],)"
        R"("virtualTraffic":[{"proto":6,"src":"100.64.0.1:4000","dst":"100.64.0.2:22","rxPkts":2,"rxBytes":120},)"
        R"({"proto":6,"src":"100.64.0.1:5000","dst":"100.64.0.2:22","txPkts":1,"txBytes":60}],)"
        R"("subnetTraffic":[{"proto":6,"src":"100.64.0.1:6000","dst":"10.0.0.5:80","txPkts":3,"txBytes":3,"rxPkts":3,"rxBytes":3}],)" +
        c.exit +
        R"("physicalTraffic":[{"src":"192.168.1.2:41641","dst":"[2001:db8::1]:41641","txPkts":9,"txBytes":900,"rxPkts":8,"rxBytes":800}]})";
    EXPECT_EQ(got, want);
    // Parse gives an error that tests false on success, so EXPECT_FALSE means the text was
    // accepted.
    json::Document doc;
    EXPECT_FALSE(doc.Parse(got)) << "valid JSON";
  }
}

// toMessage returns before it copies the times or any traffic, so the start and the connection set
// here must leave no trace in the output.
TEST(RecordTest, NoSelfNodeGivesTheZeroMessage) {
  record r;
  r.start = platform::Time::FromUnix(1767225600, 0);
  r.virtConns[Connection{.Proto = 6, .Src = MustParseAddrPort("1.2.3.4:5"), .Dst = MustParseAddrPort("5.6.7.8:9")}] =
      countsType{{.TxPackets = 1, .TxBytes = 1, .RxPackets = 0, .RxBytes = 0}, connType::virtualTraffic};
  std::string got;
  netlogtype::AppendJSON(got, r.toMessage(false));
  std::string zero;
  // The zero time is formatted by the platform's function, so the expected text does not fix its
  // spelling here.
  platform::AppendRFC3339(zero, platform::Time(), true);
  EXPECT_EQ(got, R"({"nodeId":"","start":")" + zero + R"(","end":")" + zero + R"("})");
}

TEST(RecordTest, TrafficOrder) {
  auto cc = [](std::string src, std::string dst, uint8_t proto) {
    return ConnectionCounts{Connection{.Proto = proto, .Src = src.empty() ? platform::net::AddrPort() : MustParseAddrPort(src),
                                       .Dst = dst.empty() ? platform::net::AddrPort() : MustParseAddrPort(dst)},
                            {}};
  };
  // Ascending: zero address, IPv4, IPv6; then port; then destination; then protocol.
  const std::vector<ConnectionCounts> ordered = {
      cc("", "1.1.1.1:1", 6),          cc("1.1.1.1:1", "", 6),          cc("1.1.1.1:1", "1.1.1.1:1", 6),
      cc("1.1.1.1:1", "1.1.1.1:1", 17), cc("1.1.1.1:2", "", 6),          cc("2.0.0.0:0", "", 6),
      cc("[::1]:0", "", 6),            cc("[fe80::1%eth0]:0", "", 6),
  };
  // Comparing each pair in both directions, and each entry with itself, checks that the order is
  // antisymmetric and gives 0 for equal entries. std::sort relies on such consistency.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(compareConnCnts(ordered[i], ordered[j]), i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace vd::netlog
