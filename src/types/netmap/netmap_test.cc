/*
 * Builds small maps from JSON text and compares their header, peer lines, diffs, lookups and
 * copies with the results wanted. ParseNode decodes one node record, and Peer adds an ID and a key
 * and wraps the record in a view; the tests place these in SelfNode or Peers, in ascending ID
 * order as the field requires. Spaces in the expected peer lines count, because whole strings are
 * compared.
 */
#include "types/netmap/netmap.h"

#include <gtest/gtest.h>

namespace vd::netmap {
namespace {

using veldcfg::Node;
using veldcfg::NodeView;

// A key's text is 64 hex digits after its prefix, so c must itself be a hex digit.
std::string KeyText(char c) { return std::string(64, c); }

Node ParseNode(const std::string& js) {
  Node n;
  platform::Error err = json::Unmarshal(js, n);
  // A decoding error marks the test as failed but does not stop it; the node is returned as far as
  // it was filled.
  EXPECT_FALSE(err) << err.Message() << " in " << js;
  return n;
}

// extra is spliced in right after the key's closing quote, so it must be empty or start with a
// comma. The key repeats the hex digit of id % 16: IDs 1 and 17 would share a key.
NodeView Peer(int id, const std::string& extra) {
  return json::NewView(ParseNode(R"({"ID":)" + std::to_string(id) + R"(,"Key":"nodekey:)" + KeyText("0123456789abcdef"[id % 16]) +
                                 R"(")" + extra + "}"));
}

TEST(NetworkMap, ConciseHeader) {
  NetworkMap nm;
  // The zero key prints as nothing, which leaves two spaces after "self:".
  EXPECT_EQ(nm.Concise(), "netmap: self:  auth=machine-unknown u=? []\n");
  (void)nm.NodeKey.UnmarshalText("nodekey:" + KeyText('1'));
  // This JSON has no Key, so the key expected in the header can come only from nm.NodeKey.
  nm.SelfNode = json::NewView(ParseNode(R"({"User":42,"MachineAuthorized":true,"Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"]})"));
  std::string want_key = nm.NodeKey.ShortString();
  EXPECT_EQ(nm.Concise(), "netmap: self: " + want_key +
                              " auth=machine-authorized u=userid:42 [100.64.0.1/32 fd7a:115c:a1e0::1/128]\n");
  // Once a profile exists for user 42, its login name replaces the "userid:42" fallback.
  nm.UserProfiles[veldcfg::UserID(42)] = json::NewView(veldcfg::UserProfile{veldcfg::UserID(42), "u@example", "U", "", {}});
  EXPECT_NE(nm.Concise().find(" u=u@example "), std::string::npos);
}

TEST(NetworkMap, PeerLines) {
  NetworkMap nm;
  nm.Peers.push_back(Peer(1, R"(,"HomeDERP":3,"AllowedIPs":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],)"
                             R"("Endpoints":["1.2.3.4:41641","1.2.3.4:80","1.2.3.4:443"],"DiscoKey":"discokey:)" +
                             KeyText('f') + R"(")"));
  nm.Peers.push_back(Peer(2, ""));
  std::string text = nm.Concise();
  const Node& p1 = *nm.Peers[0].get();
  // The /32 is dropped from the IPv4 address while the IPv6 one keeps its /128. Endpoints are 21
  // columns wide with one space between them: 8 + 13 for port 41641, 9 + 10 + 2 trailing for port
  // 80, 9 + 11 + 1 trailing for port 443.
  std::string want1 = " " + p1.Key.ShortString() + " d:ffffffffffffffff D3 100.64.0.1 fd7a:115c:a1e0::1/128 : " +
                      "        1.2.3.4:41641 " + "         1.2.3.4:80   " + "         1.2.3.4:443 \n";
  // Without a disco key the "d:" part is missing, and an empty address list still fills its column
  // with spaces.
  std::string want2 = " " + nm.Peers[1].get()->Key.ShortString() + " D0                 : \n";
  EXPECT_EQ(text, "netmap: self:  auth=machine-unknown u=? []\n" + want1 + want2);
}

TEST(NetworkMap, Diff) {
  NetworkMap a, b;
  a.Peers = {Peer(1, R"(,"HomeDERP":1)"), Peer(3, ""), Peer(5, "")};
  // Peer 1 gains Online and LastSeen, which its line does not show, so it must not appear in the
  // diff.
  b.Peers = {Peer(1, R"(,"HomeDERP":1,"Online":true,"LastSeen":"2026-01-01T00:00:00Z")"), Peer(2, ""),
             Peer(5, R"(,"HomeDERP":2)"), Peer(7, "")};
  EXPECT_EQ(a.ConciseDiffFrom(a), "");
  // Cuts off the header, which ends at the first line end, to leave the peer's own line.
  auto line = [](const NodeView& v) {
    NetworkMap one;
    one.Peers = {v};
    std::string s = one.Concise();
    return s.substr(s.find('\n') + 1);
  };
  // IDs 1, 3, 5 against 1, 2, 5, 7, in ID order: 2 is added, 3 is gone, 5 changed its relay and
  // gives its old line before the new one, 7 is added.
  std::string want = "+" + line(b.Peers[1]) + "-" + line(a.Peers[1]) + "-" + line(a.Peers[2]) + "+" +
                     line(b.Peers[2]) + "+" + line(b.Peers[3]);
  EXPECT_EQ(b.ConciseDiffFrom(a), want);

  NetworkMap c;
  c.SelfNode = json::NewView(ParseNode(R"({"User":1})"));
  std::string d = c.ConciseDiffFrom(NetworkMap{});
  // No self node reads as machine-unknown, whereas a node without MachineAuthorized reads as
  // machine-unauthorized.
  EXPECT_EQ(d, "-netmap: self:  auth=machine-unknown u=? []\n+netmap: self:  auth=machine-unauthorized u=userid:1 []\n");
}

TEST(NetworkMap, Queries) {
  NetworkMap nm;
  EXPECT_FALSE(nm.GetVIPServiceIPMap());
  EXPECT_FALSE(nm.Services());
  EXPECT_EQ(nm.VeldDNSSuffix(), "");
  EXPECT_EQ(nm.VeldnetDisplayName(), "");
  nm.SelfNode = json::NewView(ParseNode(
      R"({"Name":"box.net1.zone.","CapMap":{"service-host":[{"svc:a":["100.100.0.1"],"svc:b":["100.100.0.2","fd7a::2"]}],)"
      R"("services/one":[{"Name":"svc:web","Ports":["tcp:443"]}],"services/two":[{"Name":"svc:web","DisplayName":"Web"}],)"
      R"("services/bad":[17],"services/none":[],"veldnet-display-name":["My Net",2]}})"));
  auto ipm = nm.GetVIPServiceIPMap();
  ASSERT_TRUE(ipm);
  EXPECT_EQ(ipm->size(), 2u);
  // The reverse table has an entry per address, so the second address of svc:b must lead back to
  // it.
  auto rev = nm.GetIPVIPServiceMap();
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->at(platform::net::MustParseAddr("fd7a::2")).String(), "svc:b");
  auto svcs = nm.Services();
  ASSERT_TRUE(svcs);
  // Four "services/" capabilities leave one entry: 17 does not decode, the empty list has no first
  // value, and the other two share the name svc:web.
  ASSERT_EQ(svcs->size(), 1u);
  EXPECT_EQ(svcs->at(veldcfg::ServiceName("svc:web")).DisplayName, "Web") << "the last capability wins";
  EXPECT_EQ(nm.VeldDNSSuffix(), "net1.zone");
  EXPECT_EQ(nm.VeldnetDisplayName(), "") << "the second value does not decode";

  NetworkMap two;
  // Two "service-host" values are refused even though both are valid empty tables.
  two.SelfNode = json::NewView(ParseNode(R"({"CapMap":{"service-host":[{},{}],"veldnet-display-name":["N"]}})"));
  EXPECT_FALSE(two.GetVIPServiceIPMap());
  EXPECT_EQ(two.VeldnetDisplayName(), "N");

  EXPECT_EQ(VeldDNSSuffixOfNodeName(".box.net1.zone."), "net1.zone");
  EXPECT_EQ(VeldDNSSuffixOfNodeName("box"), "box");
}

TEST(NetworkMap, AdvertisedRoutes) {
  NetworkMap nm;
  // A /32 and a /128 cover one address apiece and do not count as routes.
  nm.Peers = {Peer(1, R"(,"PrimaryRoutes":["100.64.0.5/32","fd7a:115c:a1e0::5/128"])")};
  EXPECT_FALSE(nm.AnyPeersAdvertiseRoutes());
  nm.Peers.push_back(Peer(2, R"(,"PrimaryRoutes":["10.0.0.0/8"])"));
  EXPECT_TRUE(nm.AnyPeersAdvertiseRoutes());
  // Four addresses are enough to count, even within 100.64.0.0.
  nm.Peers = {Peer(3, R"(,"PrimaryRoutes":["100.64.0.0/30"])")};
  EXPECT_TRUE(nm.AnyPeersAdvertiseRoutes());
}

TEST(NetworkMap, DeepCloneSharesNothing) {
  NetworkMap nm;
  nm.SelfNode = json::NewView(ParseNode(R"({"ID":1,"Addresses":["100.64.0.1/32"]})"));
  nm.Peers = {Peer(2, R"(,"Endpoints":["192.0.2.1:1"])")};
  auto dm = std::make_shared<veldcfg::DERPMap>();
  // The region sits behind its own pointer: copying just the DERPMap record would leave it shared,
  // which the check on Regions.at(1) would catch.
  dm->Regions[1] = std::make_shared<veldcfg::DERPRegion>();
  nm.DERPMap = dm;
  NetworkMap c = nm.DeepClone();
  EXPECT_NE(c.Peers[0].get(), nm.Peers[0].get());
  EXPECT_TRUE(c.Peers[0].Equal(nm.Peers[0]));
  EXPECT_NE(c.SelfNode.get(), nm.SelfNode.get());
  EXPECT_NE(c.DERPMap.get(), nm.DERPMap.get());
  EXPECT_NE(c.DERPMap->Regions.at(1).get(), nm.DERPMap->Regions.at(1).get());
  EXPECT_EQ(c.Concise(), nm.Concise());
}

}  // namespace
}  // namespace vd::netmap
