/*
 * Exercises node display names, equality, JSON encoding and cloning against literal JSON. Inputs
 * that should decode go through Parse, and the results are encoded again and compared with the
 * same bytes. Clones are edited in several places, and the source is then re-encoded to show that
 * it did not change. The last test feeds malformed members straight to the decoder and expects an
 * error for each.
 */
#include "veldcfg/node.h"

#include <gtest/gtest.h>

namespace vd::veldcfg {
namespace {

// Each key needs 64 hex digits after its prefix: 62 zeros and two more. The differing endings keep
// the node and disco keys distinct.
const std::string kKey = "nodekey:" + std::string(62, '0') + "01";
const std::string kDisco = "discokey:" + std::string(62, '0') + "02";

Node Parse(const std::string& js) {
  Node n;
  platform::Error err = json::Unmarshal(js, n);
  // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
  // After a failure the caller still gets the node, in whatever state the decoding left it.
  EXPECT_FALSE(err) << err.Message();
  return n;
}

TEST(Node, DisplayNames) {
  Node n;
  (void)n.Key.UnmarshalText(kKey);
  // With neither a name nor a host record, the key text is the last resort for both names.
  n.InitDisplayNames("net1.");
  EXPECT_EQ(n.ComputedName, kKey);
  EXPECT_EQ(n.ComputedNameWithHost, kKey);

  n.Name = "box.net1.";
  auto hi = std::make_shared<Hostinfo>();
  // The host differs from the trimmed name only in case, so it adds nothing in parentheses.
  hi->Hostname = "Box";
  n.Hostinfo = HostinfoView(std::shared_ptr<const Hostinfo>(hi));
  n.InitDisplayNames("net1.");
  EXPECT_EQ(n.ComputedName, "box");
  EXPECT_EQ(n.ComputedNameWithHost, "box");

  // A new record replaces the old one because the view refers to a const Hostinfo. Calling
  // InitDisplayNames again on the same node also shows that the names are recomputed.
  auto other = std::make_shared<Hostinfo>();
  other->Hostname = "other";
  n.Hostinfo = HostinfoView(std::shared_ptr<const Hostinfo>(other));
  n.InitDisplayNames("net1.");
  EXPECT_EQ(n.ComputedNameWithHost, "box (other)");

  // Without a name the host name is promoted, and it must not also appear in parentheses as "other
  // (other)".
  n.Name.clear();
  n.InitDisplayNames("net1.");
  EXPECT_EQ(n.ComputedName, "other");
  EXPECT_EQ(n.ComputedNameWithHost, "other");
}

TEST(Node, Equality) {
  // The base leaves its lists, Online, LastSeen and Hostinfo absent. The cases therefore compare
  // absence with a present value: Online set to false, for example, must differ from Online not
  // reported.
  Node base = Parse(R"({"ID":1,"StableID":"n1","Name":"a.","User":2,"Key":")" + kKey + R"("})");
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*edit)(Node&);
    bool equal;
  } cases[] = {
      {"same", [](Node&) {}, true},
      {"addresses empty vs absent", [](Node& n) { n.Addresses = json::List<platform::net::Prefix>::Empty(); }, false},
      {"endpoints empty vs absent", [](Node& n) { n.Endpoints = json::List<platform::net::AddrPort>::Empty(); }, false},
      {"tags empty vs absent", [](Node& n) { n.Tags = json::List<std::string>::Empty(); }, false},
      {"capabilities empty vs absent", [](Node& n) { n.Capabilities = json::List<std::string>::Empty(); }, true},
      {"capmap empty vs absent", [](Node& n) { n.CapMap = NodeCapMap::Empty(); }, true},
      {"audit log id", [](Node& n) { n.DataPlaneAuditLogID = "x"; }, true},
      {"online", [](Node& n) { n.Online = false; }, false},
      {"last seen", [](Node& n) { n.LastSeen = platform::Time(); }, false},
      {"home derp", [](Node& n) { n.HomeDERP = 3; }, false},
      {"hostinfo", [](Node& n) { n.Hostinfo = json::NewView(Hostinfo{}); }, false},
      {"masq",
       [](Node& n) { n.rare.mut().SelfNodeV4MasqAddrForThisPeer = platform::net::MustParseAddr("100.64.0.1"); },
       false},
      {"computed host", [](Node& n) { n.computedHostIfDifferent = "h"; }, false},
      {"jailed", [](Node& n) { n.rare.mut().IsJailed = true; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits its own clone, so changes do not pile up from one case to the next.
    Node n = base.Clone();
    c.edit(n);
    EXPECT_EQ(n.Equal(base), c.equal) << c.name;
    // The view must give the same answer as the node itself.
    EXPECT_EQ(NodeView(&n).Equal(NodeView(&base)), c.equal) << c.name;
  }
  EXPECT_TRUE(NodesEqual(nullptr, nullptr));
  EXPECT_FALSE(NodesEqual(&base, nullptr));
}

TEST(Node, JSONRoundTripAndClone) {
  // The literal must follow the declared member order without extra spaces, since it is compared
  // as text. It deliberately holds values that are easy to lose: an empty AllowedIPs, a false
  // Online and a null capability list.
  const std::string golden =
      R"({"ID":7,"StableID":"nstable","Name":"box.net1.","User":3,"Key":")" + kKey +
      R"(","KeyExpiry":"2027-01-01T00:00:00Z","DiscoKey":")" + kDisco +
      R"(","Addresses":["100.64.0.7/32","fd7a::7/128"],"AllowedIPs":[],"Endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],)"
      R"("DERP":"127.3.3.40:2","Hostinfo":{"OS":"linux","Hostname":"box"},"Cap":152,"Tags":["tag:server"],)"
      R"("LastSeen":"2026-12-31T10:00:00.5Z","Online":false,"MachineAuthorized":true,)"
      R"("CapMap":{"a":null,"b":[{"x":1}]},"SelfNodeV4MasqAddrForThisPeer":"100.99.0.1"})";
  Node n = Parse(golden);
  // An IPv6 endpoint needs its brackets, or the port could not be told from the address.
  EXPECT_EQ(n.Endpoints[1].String(), "[2001:db8::1]:41641");
  ASSERT_TRUE(n.Online.has_value());
  EXPECT_FALSE(*n.Online);
  // AllowedIPs is omitted only when absent, so the empty list must be decoded as present for [] to
  // be written again.
  EXPECT_TRUE(n.AllowedIPs.empty() && !n.AllowedIPs.IsNil());
  EXPECT_EQ(json::Marshal(n), golden);

  Node c = n.Clone();
  EXPECT_TRUE(c.Equal(n));
  EXPECT_EQ(c.Hostinfo.get(), n.Hostinfo.get()) << "the host record is shared";
  EXPECT_FALSE(c.CapMap.at("a").IsNil()) << "a null capability list becomes empty in a clone";
  // These edits touch separate containers of the clone, including a list nested inside CapMap. If
  // any were shared with n, its encoding below would no longer match.
  c.Addresses.push_back(platform::net::MustParsePrefix("10.0.0.1/32"));
  c.CapMap["b"].push_back(RawMessage("2"));
  c.Tags[0] = "tag:other";
  c.KeySignature.push_back(1);
  *c.LastSeen = platform::Time();
  EXPECT_EQ(json::Marshal(n), golden);

  Node minimal;
  // What remains are the members declared without an omit option. An absent Addresses is written
  // as null, not as [].
  EXPECT_EQ(json::Marshal(minimal), R"({"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:)" +
                                        std::string(64, '0') + R"(","Addresses":null})");
}

// The rarely set fields live apart from the record, yet their members come
// where they always did, after Expired and in their own order; a node that
// sets none of them (every peer of a plain network) has no side record.
TEST(Node, RarelySetFieldsKeepTheirPlaceAndCostNothingWhenAbsent) {
  // It ends in a comma so that both inputs below can continue the same object, starting with
  // Expired.
  const std::string head = R"({"ID":9,"StableID":"n9","Name":"","User":0,"Key":")" + kKey + R"(","Addresses":null,)";
  const std::string all = head +
                          R"("Expired":true,"SelfNodeV4MasqAddrForThisPeer":"100.99.0.1",)"
                          R"("SelfNodeV6MasqAddrForThisPeer":"fd00::1","IsWireGuardOnly":true,"IsJailed":true,)"
                          R"("ExitNodeDNSResolvers":[{"Addr":"10.0.0.53"}],"StableVeldnetID":"T1"})";
  Node n = Parse(all);
  ASSERT_TRUE(n.rare.present());
  EXPECT_TRUE(n.Expired);
  EXPECT_EQ(n.rare->SelfNodeV6MasqAddrForThisPeer, platform::net::MustParseAddr("fd00::1"));
  EXPECT_TRUE(n.rare->IsWireGuardOnly && n.rare->IsJailed);
  // The size is asserted, not just expected, because element 0 is read further down.
  ASSERT_EQ(n.rare->ExitNodeDNSResolvers.size(), 1u);
  EXPECT_EQ(n.rare->StableVeldnetID.v, "T1");
  EXPECT_EQ(json::Marshal(n), all);

  // A clone owns its resolvers; equality still ignores them.
  Node c = n.Clone();
  ASSERT_EQ(c.rare->ExitNodeDNSResolvers.size(), 1u);
  EXPECT_NE(c.rare->ExitNodeDNSResolvers[0].get(), n.rare->ExitNodeDNSResolvers[0].get());
  // The resolvers are held by shared pointer, so copying only the list would let this write reach
  // n. The encoding check below would catch that, while Equal could not, as it skips the
  // resolvers.
  c.rare.mut().ExitNodeDNSResolvers[0]->Addr = "10.0.0.54";
  EXPECT_TRUE(c.Equal(n));
  EXPECT_EQ(json::Marshal(n), all);
  // IsJailed sits in the same side record but does count for equality.
  c.rare.mut().IsJailed = false;
  EXPECT_FALSE(c.Equal(n));

  const std::string plain = head + R"("Expired":true})";
  Node p = Parse(plain);
  EXPECT_FALSE(p.rare.present());
  EXPECT_EQ(json::Marshal(p), plain);
  EXPECT_FALSE(p.Clone().rare.present());
  // The reads come before the final presence check on purpose: they must return defaults without
  // creating the record.
  EXPECT_FALSE(p.rare->IsWireGuardOnly);
  EXPECT_FALSE(NodeView(&p).rare()->SelfNodeV4MasqAddrForThisPeer.has_value());
  EXPECT_FALSE(p.rare.present()) << "reading made a side record";
}

TEST(Node, HostileInput) {
  // Each input has one bad member, such as an address without a prefix length, an endpoint without
  // a port, a quoted number for ID or a disco key with the node key prefix.
  for (const char* in : {R"({"Key":"nodekey:zz"})", R"({"Addresses":["1.2.3.4"]})", R"({"Endpoints":["1.2.3.4"]})",
                         R"({"ID":"7"})", R"({"Online":"yes"})", R"({"Hostinfo":[]})", R"({"LastSeen":"yesterday"})",
                         R"({"CapMap":{"a":"b"}})", R"({"DiscoKey":"nodekey:00"})"}) {
    // A fresh node is used for each input, and only the error is checked, not what the node holds
    // afterwards.
    Node n;
    EXPECT_TRUE(json::Unmarshal(std::string_view(in), n)) << in;
  }
}

}  // namespace
}  // namespace vd::veldcfg
