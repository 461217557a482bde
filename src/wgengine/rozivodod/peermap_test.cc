#include "wgengine/rozivodod/peermap.h"

#include <gtest/gtest.h>

namespace vd::rozivodod {
namespace {

key::NodePublic nodeKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return key::NodePublicFromRaw32(raw);
}
key::DiscoPublic discoKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return key::DiscoPublicFromRaw32(raw);
}

endpointPtr newEP(int64_t id, uint8_t k, uint8_t d = 0) {
  endpointOptions o;
  o.nodeID = veldcfg::NodeID(id);
  o.publicKey = nodeKey(k);
  if (d) o.discoKey = discoKey(d);
  return std::make_shared<endpoint>(o);
}

epAddr addr(const char* s, int vni = -1) {
  epAddr a{platform::net::MustParseAddrPort(s), {}};
  if (vni >= 0) a.vni.Set(static_cast<uint32_t>(vni));
  return a;
}

// Every index agrees with every other (the invariants of the peer index).
void checkConsistent(const peerMap& pm, const std::vector<endpointPtr>& live) {
  size_t addrs = 0;
  for (const auto& e : live) {
    EXPECT_EQ(pm.endpointForNodeKey(e->publicKey), e);
    EXPECT_EQ(pm.endpointForNodeID(e->nodeID), e);
    int relays = 0;
    for (const auto& a : pm.epAddrsOf(e->publicKey)) {
      EXPECT_EQ(pm.endpointForEpAddr(a), e) << a.String();
      relays += a.vni.IsSet();
      ++addrs;
    }
    EXPECT_LE(relays, 1);
    EXPECT_EQ(pm.hasRelayEpAddr(e->publicKey), relays == 1);
  }
  EXPECT_EQ(pm.nodeCount(), live.size());
  EXPECT_EQ(pm.epAddrCount(), addrs);
}

TEST(PeerMap, UpsertTwiceAndDiscoKeyChange) {
  peerMap pm;
  auto e = newEP(1, 1, 0xd1);
  pm.upsertEndpoint(e, false, {});
  pm.upsertEndpoint(e, false, discoKey(0xd1));
  EXPECT_EQ(pm.nodesOfDisco(discoKey(0xd1)), (std::unordered_set<key::NodePublic>{e->publicKey}));
  EXPECT_TRUE(pm.knownPeerDiscoKey(discoKey(0xd1)));

  e->setDisco(std::make_shared<const endpointDisco>(endpointDisco(discoKey(0xd2))));
  pm.upsertEndpoint(e, false, discoKey(0xd1));
  EXPECT_FALSE(pm.knownPeerDiscoKey(discoKey(0xd1)));  // the empty set is gone
  EXPECT_EQ(pm.discoKeyCount(), 1u);
  int seen = 0;
  pm.forEachEndpointWithDiscoKey(discoKey(0xd2), [&](const endpointPtr& p) {
    EXPECT_EQ(p, e);
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 1);
  checkConsistent(pm, {e});
}

TEST(PeerMap, AddressBinding) {
  peerMap pm;
  auto a = newEP(1, 1), b = newEP(2, 2);
  pm.upsertEndpoint(a, false, {});
  pm.upsertEndpoint(b, false, {});

  pm.setNodeKeyForEpAddr(addr("1.1.1.1:1"), a->publicKey);
  pm.setNodeKeyForEpAddr(addr("5.5.5.5:5", 10), a->publicKey);
  // A second relay address replaces the first; a plain one keeps it.
  pm.setNodeKeyForEpAddr(addr("6.6.6.6:6", 11), a->publicKey);
  pm.setNodeKeyForEpAddr(addr("1.1.1.2:1"), a->publicKey);
  EXPECT_EQ(pm.endpointForEpAddr(addr("5.5.5.5:5", 10)), nullptr);
  EXPECT_EQ(pm.endpointForEpAddr(addr("6.6.6.6:6", 11)), a);
  // The same ip:port without a VNI is another address.
  EXPECT_EQ(pm.endpointForEpAddr(addr("6.6.6.6:6")), nullptr);
  checkConsistent(pm, {a, b});

  // Moving an address (here the relay one) to another peer.
  pm.setNodeKeyForEpAddr(addr("6.6.6.6:6", 11), b->publicKey);
  pm.setNodeKeyForEpAddr(addr("1.1.1.1:1"), b->publicKey);
  EXPECT_EQ(pm.epAddrsOf(a->publicKey), (std::unordered_set<epAddr>{addr("1.1.1.2:1")}));
  checkConsistent(pm, {a, b});

  // Binding to an unknown key only unbinds.
  pm.setNodeKeyForEpAddr(addr("1.1.1.1:1"), nodeKey(99));
  EXPECT_EQ(pm.endpointForEpAddr(addr("1.1.1.1:1")), nullptr);
  checkConsistent(pm, {a, b});
}

TEST(PeerMap, DeleteKeepsNewerNodeIDAndForgetsAddresses) {
  peerMap pm;
  auto old = newEP(7, 1, 0xd1);
  pm.upsertEndpoint(old, false, {});
  pm.setNodeKeyForEpAddr(addr("1.1.1.1:1"), old->publicKey);
  pm.setNodeKeyForEpAddr(addr("2.2.2.2:2", 3), old->publicKey);
  // The node re-keyed: a newer endpoint with the same node ID.
  auto newer = newEP(7, 2, 0xd1);
  pm.upsertEndpoint(newer, false, {});
  const uint64_t resets = old->numStopAndReset();
  pm.deleteEndpoint(old);
  EXPECT_EQ(old->numStopAndReset(), resets + 1);
  EXPECT_EQ(pm.endpointForNodeID(veldcfg::NodeID(7)), newer);
  EXPECT_EQ(pm.nodesOfDisco(discoKey(0xd1)), (std::unordered_set<key::NodePublic>{newer->publicKey}));
  checkConsistent(pm, {newer});
  pm.deleteEndpoint(nullptr);  // nothing
}

TEST(PeerMap, WireGuardOnlyPeersBindTheirAddressesAndNoDiscoKey) {
  peerMap pm;
  endpointOptions o;
  o.nodeID = veldcfg::NodeID(3);
  o.publicKey = nodeKey(3);
  o.isWireguardOnly = true;
  o.discoKey = discoKey(0xd3);
  auto e = std::make_shared<endpoint>(o);
  // As the map intake does: the node record, then the index.
  veldcfg::Node n;
  n.ID = o.nodeID;
  n.Key = o.publicKey;
  n.DiscoKey = o.discoKey;
  n.rare.mut().IsWireGuardOnly = true;
  n.Endpoints = {platform::net::MustParseAddrPort("9.9.9.9:51820")};
  e->updateFromNode(&n, false);
  pm.upsertEndpoint(e, false, discoKey(0xd3));
  EXPECT_EQ(pm.endpointForEpAddr(addr("9.9.9.9:51820")), e);
  EXPECT_FALSE(pm.knownPeerDiscoKey(discoKey(0xd3)));
  checkConsistent(pm, {e});

  // A later map moves the peer: packets from its new address are its own.
  n.Endpoints = {platform::net::MustParseAddrPort("9.9.9.10:51820"),
                 platform::net::MustParseAddrPort("[2001:db8::9]:51820")};
  e->updateFromNode(&n, false);
  pm.upsertEndpoint(e, false, discoKey(0xd3));
  EXPECT_EQ(pm.endpointForEpAddr(addr("9.9.9.10:51820")), e);
  EXPECT_EQ(pm.endpointForEpAddr(addr("[2001:db8::9]:51820")), e);
  checkConsistent(pm, {e});
}

TEST(PeerMap, ZeroKeyIsNeverFound) {
  peerMap pm;
  auto e = newEP(1, 0);  // a zero key, as a broken map could carry
  pm.upsertEndpoint(e, false, {});
  EXPECT_EQ(pm.endpointForNodeKey(key::NodePublic()), nullptr);
  EXPECT_EQ(pm.endpointForNodeID(veldcfg::NodeID(1)), e);
}

// A freed record is reused: nothing of the peer that had it reaches the
// next one, not even a disco key the old peer was indexed under besides
// its present ones.
TEST(PeerMap, AReusedRecordKeepsNothingOfItsLastPeer) {
  peerMap pm;
  auto old = newEP(1, 1, 0xd1);
  pm.upsertEndpoint(old, false, {});
  // Indexed under an advertised key as well, which it no longer has.
  old->setDisco(std::make_shared<const endpointDisco>(
      endpointDisco(discoKey(0xd1), discoKey(0xd2), true)));
  pm.upsertEndpoint(old, true, discoKey(0xd1));
  old->setDisco(std::make_shared<const endpointDisco>(endpointDisco(discoKey(0xd1))));
  pm.setNodeKeyForEpAddr(addr("1.1.1.1:1"), old->publicKey);
  ASSERT_TRUE(pm.knownPeerDiscoKey(discoKey(0xd2)));
  pm.deleteEndpoint(old);
  EXPECT_FALSE(pm.knownPeerDiscoKey(discoKey(0xd1)));
  EXPECT_FALSE(pm.knownPeerDiscoKey(discoKey(0xd2)));

  auto next = newEP(2, 2, 0xd3);
  pm.upsertEndpoint(next, false, {});
  EXPECT_FALSE(pm.knownPeerDiscoKey(discoKey(0xd2)));
  EXPECT_TRUE(pm.nodesOfDisco(discoKey(0xd2)).empty());
  EXPECT_EQ(pm.nodesOfDisco(discoKey(0xd3)), (std::unordered_set<key::NodePublic>{next->publicKey}));
  EXPECT_EQ(pm.endpointForNodeID(veldcfg::NodeID(1)), nullptr);
  EXPECT_EQ(pm.endpointForNodeKey(nodeKey(1)), nullptr);
  EXPECT_EQ(pm.endpointForEpAddr(addr("1.1.1.1:1")), nullptr);
  EXPECT_EQ(pm.discoKeyCount(), 1u);
  checkConsistent(pm, {next});
}

// Many peers in and out, as maps come and go: every index keeps agreeing,
// and peers that share a disco key are all found under it.
// Disco keys that differ in one byte anywhere, the first 16 bytes alike or
// the last 16, are different keys to the index: each finds only its own
// peers, and one key's peer leaving takes nothing from the other's.
TEST(PeerMap, DiscoKeysDifferingInAnyByteStayApart) {
  for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{31}}) {
    SCOPED_TRACE(at);
    std::array<uint8_t, 32> raw{};
    raw.fill(0x5a);
    const key::DiscoPublic a = key::DiscoPublicFromRaw32(raw);
    raw[at] ^= 0x01;
    const key::DiscoPublic b = key::DiscoPublicFromRaw32(raw);
    peerMap pm;
    auto ea = newEP(1, 1), eb = newEP(2, 2), eb2 = newEP(3, 3);
    ea->setDisco(std::make_shared<const endpointDisco>(a));
    eb->setDisco(std::make_shared<const endpointDisco>(b));
    eb2->setDisco(std::make_shared<const endpointDisco>(b));
    for (const auto& e : {ea, eb, eb2}) pm.upsertEndpoint(e, false, {});
    EXPECT_EQ(pm.nodesOfDisco(a), (std::unordered_set<key::NodePublic>{ea->publicKey}));
    EXPECT_EQ(pm.nodesOfDisco(b), (std::unordered_set<key::NodePublic>{eb->publicKey, eb2->publicKey}));
    EXPECT_EQ(pm.discoKeyCount(), 2u);
    pm.deleteEndpoint(ea);
    EXPECT_FALSE(pm.knownPeerDiscoKey(a));
    EXPECT_TRUE(pm.knownPeerDiscoKey(b));
    pm.cleanFromNodesOfDisco(b, eb->publicKey);
    EXPECT_EQ(pm.nodesOfDisco(b), (std::unordered_set<key::NodePublic>{eb2->publicKey}));
    EXPECT_EQ(pm.discoKeyCount(), 1u);
  }
}

TEST(PeerMap, ChurnKeepsTheIndexesConsistent) {
  peerMap pm;
  std::vector<endpointPtr> live;
  auto add = [&](int i) {
    endpointOptions o;
    std::array<uint8_t, 32> raw{};
    raw[0] = static_cast<uint8_t>(i);
    raw[1] = static_cast<uint8_t>(i >> 8);
    raw[2] = 1;
    o.nodeID = veldcfg::NodeID(1000 + i);
    o.publicKey = key::NodePublicFromRaw32(raw);
    // Peers 200 apart share a disco key, and so do one in twenty.
    o.discoKey = discoKey(static_cast<uint8_t>(i % 20 == 1 ? 0xee : 1 + i % 200));
    auto e = std::make_shared<endpoint>(o);
    pm.upsertEndpoint(e, false, {});
    pm.setNodeKeyForEpAddr(addr(("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1").c_str()),
                           e->publicKey);
    live.push_back(e);
  };
  for (int i = 0; i < 600; ++i) add(i);
  // Every other peer goes, then new ones take their records.
  std::vector<endpointPtr> keep;
  for (size_t i = 0; i < live.size(); ++i) {
    if (i % 2) {
      pm.deleteEndpoint(live[i]);
    } else {
      keep.push_back(live[i]);
    }
  }
  live = keep;
  checkConsistent(pm, live);
  for (int i = 600; i < 900; ++i) add(i);
  checkConsistent(pm, live);
  EXPECT_EQ(pm.nodeIDCount(), live.size());
  for (const auto& e : live) {
    const key::DiscoPublic d = e->disco()->controlKey;
    EXPECT_TRUE(pm.nodesOfDisco(d).contains(e->publicKey));
    bool found = false;
    pm.forEachEndpointWithDiscoKey(d, [&](const endpointPtr& p) {
      found = found || p == e;
      EXPECT_EQ(p->disco()->controlKey, d);
      return true;
    });
    EXPECT_TRUE(found);
  }
  size_t shared = 0;
  for (const auto& e : live) shared += e->disco()->controlKey == discoKey(0xee);
  EXPECT_EQ(pm.nodesOfDisco(discoKey(0xee)).size(), shared);
  EXPECT_GT(shared, 1u);
}

TEST(Endpoint, WireGuardFaces) {
  auto a = newEP(1, 0xab, 0x12), b = newEP(2, 0xcd);
  EXPECT_EQ(a->DstToString(), a->publicKey.UntypedHexString());
  EXPECT_EQ(a->DstToString().size(), 64u);
  const auto fa = a->DstToBytes(), fb = b->DstToBytes();
  ASSERT_EQ(fa.len, 18u);
  EXPECT_EQ(fa.b[0], 0xfd);
  EXPECT_EQ(fa.b[1], 0x00);
  EXPECT_EQ(fa.b[16], 12345 & 0xff);  // port low byte first
  EXPECT_EQ(fa.b[17], 12345 >> 8);
  EXPECT_NE(fa.span()[9], fb.span()[9]);  // unique per endpoint
  EXPECT_EQ(a->String(), "rozivodod.endpoint{" + a->publicKey.ShortString() + ", d:1200000000000000}");
  EXPECT_EQ(b->String(), "rozivodod.endpoint{" + b->publicKey.ShortString() + ", }");

  const auto v4 = packIPPort(platform::net::MustParseAddrPort("[::ffff:1.2.3.4]:258"));
  EXPECT_EQ(std::vector<uint8_t>(v4.span().begin(), v4.span().end()), (std::vector<uint8_t>{1, 2, 3, 4, 2, 1}));
}

}  // namespace
}  // namespace vd::rozivodod
