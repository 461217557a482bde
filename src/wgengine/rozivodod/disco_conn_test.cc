#include <gtest/gtest.h>

#include "disco/packet.h"
#include "net/packet/packet.h"
#include "net/packet/vdmp.h"
#include "platform/crypto/test_util.h"
#include "platform/net/dial.h"
#include "vdtest/tools/python.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::Second;
using platform::crypto::testing::Hex;
using platform::crypto::testing::ToHex;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

// A plain loopback UDP socket standing in for a peer's disco sender.
struct rawPeer {
  std::unique_ptr<PacketConn> pc;
  rawPeer() {
    auto r = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(r.ok());
    pc = std::move(*r);
  }
  AddrPort addr() const { return pc->LocalAddr().IPPort(); }
  void sendTo(const AddrPort& to, std::span<const uint8_t> b) { ASSERT_FALSE(pc->WriteTo(b, to).err); }
  // The next datagram, or nothing within 10 s.
  std::optional<std::vector<uint8_t>> recv() {
    (void)pc->SetReadDeadline(platform::Time::Now().Add(Second * 10));  // a missing reply fails the read below
    std::vector<uint8_t> buf(2048);
    auto r = pc->ReadFrom(buf);
    if (!r.ok()) return std::nullopt;
    buf.resize(r->n);
    return buf;
  }
};

class DiscoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewConn(f.options());
    ASSERT_TRUE(r.ok()) << r.error().String();
    c = *r;
    ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
    rx = std::make_unique<bindReceivers>(*c);
  }
  void TearDown() override {
    EXPECT_FALSE(c->Close());
    if (rx) {
      EXPECT_FALSE(rx->stop());
    }
  }

  endpointPtr addPeer(const key::DiscoPublic& dk, std::vector<AddrPort> eps = {}) {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(++nextID);
    o.publicKey = key::NewNode().Public();
    o.nodeAddr = MustParseAddr("100.64.0.9");
    o.discoKey = dk;
    o.host = c->asEndpointHost();
    o.logf = f.log.logf();
    o.clock = vdtime::DefaultClock(f.clock);
    auto ep = std::make_shared<endpoint>(o);
    veldcfg::Node n;
    n.Key = o.publicKey;
    n.DiscoKey = dk;
    n.Endpoints = platform::json::List<AddrPort>(std::move(eps));
    ep->updateFromNode(&n, false);
    platform::MutexLock l(c->mu());
    c->peerMapLocked().upsertEndpoint(ep, false, {});
    return ep;
  }
  AddrPort local() { return AddrPort(MustParseAddr("127.0.0.1"), c->LocalPort()); }

  transportFixture f;
  std::shared_ptr<Transport> c;
  std::unique_ptr<bindReceivers> rx;
  int64_t nextID = 0;
};

int64_t value(clientmetric::Metric* m) { return m->Value(); }

// What the receive path refuses, each with its counter: an unknown sender
// (before any crypto), a box that does not open, a payload that does not
// parse; and a ping that passes all three is answered.
TEST_F(DiscoTest, ReceiveRefusalsAndCounters) {
  const discoMetrics& dm = discoMetricsOf();
  const key::DiscoPrivate peer = key::NewDisco();
  addPeer(peer.Public());
  const key::DiscoShared shared = peer.Shared(c->DiscoPublicKey());
  rawPeer raw;

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    clientmetric::Metric* counter;
  };
  std::vector<uint8_t> unknown;
  disco::AppendPacket(unknown, key::NewDisco().Public(), shared, disco::Ping{{1}, {}, 0});
  std::vector<uint8_t> headerOnly(disco::kMagic.begin(), disco::kMagic.end());
  const key::DiscoPublic peerPub = peer.Public();
  headerOnly.insert(headerOnly.end(), peerPub.Raw32().begin(), peerPub.Raw32().end());
  std::vector<uint8_t> wrongKey;
  disco::AppendPacket(wrongKey, peer.Public(), peer.Shared(key::NewDisco().Public()), disco::Ping{{1}, {}, 0});
  std::vector<uint8_t> newerType(headerOnly);
  shared.AppendSeal(newerType, std::vector<uint8_t>{0x0a, 0x00, 1, 2, 3});
  const Case cases[] = {
      {"unknown sender", unknown, dm.recvBadPeer},
      {"header only", headerOnly, dm.recvBadKey},
      {"sealed for another key", wrongKey, dm.recvBadKey},
      {"unknown message type", newerType, dm.recvBadParse},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t before = value(tc.counter);
    raw.sendTo(local(), tc.pkt);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return value(tc.counter) == before + 1; }));
  }

  const int64_t pings = value(dm.recvPing), pongs = value(dm.sentPong);
  std::vector<uint8_t> ping;
  disco::AppendPacket(ping, peer.Public(), shared, disco::Ping{{7, 7, 7}, {}, 0});
  raw.sendTo(local(), ping);
  auto reply = raw.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(value(dm.recvPing), pings + 1);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return value(dm.sentPong) == pongs + 1; }));  // counted after the send
  std::vector<uint8_t> plain;
  ASSERT_TRUE(disco::OpenPacket(*reply, shared, plain));
  auto m = disco::Parse(plain);
  ASSERT_TRUE(m.ok());
  const auto& pong = std::get<disco::Pong>(*m);
  EXPECT_EQ(pong.TxID, (stun::TxID{7, 7, 7}));
  EXPECT_EQ(pong.Src, raw.addr());
}

// PyNaCl seals a ping with a plain box between its key and ours; ours opens
// and answers it, and PyNaCl opens our pong.
TEST_F(DiscoTest, PyNaClPingIsAnswered) {
  const key::NodePrivate theirs = key::NewNode();  // its private key has a text form
  const key::DiscoPublic theirPub = key::DiscoPublicFromRaw32(theirs.Public().Raw32());
  addPeer(theirPub);
  rawPeer raw;

  std::map<std::string, std::string> in;
  in["their_priv"] = theirs.MarshalText().substr(8);
  in["their_pub"] = ToHex(theirPub.Raw32());
  in["our_pub"] = ToHex(c->DiscoPublicKey().Raw32());
  const std::string seal = R"(
try:
    from nacl.public import PrivateKey, PublicKey, Box
except ImportError:
    print("skip python3-nacl is not installed")
    sys.exit(0)
box = Box(PrivateKey(I['their_priv']), PublicKey(I['our_pub']))
ping = bytes([1, 0]) + bytes(range(12))
out('packet', b'VD\xf0\x9f\x92\xac' + I['their_pub'] + bytes(box.encrypt(ping)))
if 'pong' in I:
    out('opened', box.decrypt(I['pong'][38:]))
)";
  auto r = vdtest::RunPython(seal, in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  raw.sendTo(local(), Hex(r->values["packet"]));
  auto reply = raw.recv();
  ASSERT_TRUE(reply) << f.log.all();

  in["pong"] = ToHex(*reply);
  r = vdtest::RunPython(seal, in);
  ASSERT_TRUE(r && r->status == 0);
  const std::vector<uint8_t> opened = Hex(r->values["opened"]);
  auto m = disco::Parse(opened);
  ASSERT_TRUE(m.ok()) << r->raw;
  const auto& pong = std::get<disco::Pong>(*m);
  EXPECT_EQ(pong.TxID, (stun::TxID{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(pong.Src, raw.addr());
}

// Sending refuses keys no peer has, and after a rotation the next packet
// uses a new shared key: the peer can open it only with the new public key.
TEST_F(DiscoTest, SendAndRotate) {
  const key::DiscoPrivate peer = key::NewDisco();
  rawPeer raw;
  const epAddr dst{raw.addr(), {}};
  auto [sent0, err0] = c->sendDiscoMessage(dst, {}, peer.Public(), disco::Ping{{1}, {}, 0}, discoLogLevel::normal);
  EXPECT_FALSE(sent0);
  EXPECT_EQ(err0.String(), "unknown peer");

  addPeer(peer.Public());
  const key::DiscoPublic before = c->DiscoPublicKey();
  auto [sent1, err1] = c->sendDiscoMessage(dst, {}, peer.Public(), disco::Ping{{1}, {}, 0}, discoLogLevel::normal);
  ASSERT_TRUE(sent1) << err1.String();
  auto p1 = raw.recv();
  ASSERT_TRUE(p1);
  std::vector<uint8_t> plain;
  EXPECT_EQ(disco::SenderKey(*p1), before);
  EXPECT_TRUE(disco::OpenPacket(*p1, peer.Shared(before), plain));

  c->RotateDiscoKey();
  {
    platform::MutexLock l(c->mu());
    EXPECT_EQ(c->discoInfoCountLocked(), 0u);
  }
  const key::DiscoPublic after = c->DiscoPublicKey();
  EXPECT_NE(after, before);
  EXPECT_EQ(f.log.count("rozivodod: rotated disco key from " + before.ShortString() + " to " + after.ShortString()), 1);
  auto [sent2, err2] = c->sendDiscoMessage(dst, {}, peer.Public(), disco::Ping{{2}, {}, 0}, discoLogLevel::normal);
  ASSERT_TRUE(sent2) << err2.String();
  auto p2 = raw.recv();
  ASSERT_TRUE(p2);
  EXPECT_EQ(disco::SenderKey(*p2), after);
  EXPECT_FALSE(disco::OpenPacket(*p2, peer.Shared(before), plain));
  EXPECT_TRUE(disco::OpenPacket(*p2, peer.Shared(after), plain));
}

// An advertised disco key is applied once, then counted unchanged; the peer
// is then found by that key.
TEST_F(DiscoTest, DiscoKeyAdvertisements) {
  const discoMetrics& dm = discoMetricsOf();
  const key::DiscoPublic control = key::NewDisco().Public(), advertised = key::NewDisco().Public();
  endpointPtr ep = addPeer(control);
  veldcfg::Node n;
  n.Key = ep->publicKey;

  const int64_t applied = value(dm.vdmpAdvertisementApplied), unchanged = value(dm.vdmpAdvertisementUnchanged);
  c->HandleDiscoKeyAdvertisement(n, advertised);
  EXPECT_EQ(value(dm.vdmpAdvertisementApplied), applied + 1);
  EXPECT_EQ(ep->disco()->key(), advertised);
  c->HandleDiscoKeyAdvertisement(n, advertised);
  EXPECT_EQ(value(dm.vdmpAdvertisementUnchanged), unchanged + 1);
  {
    platform::MutexLock l(c->mu());
    // Indexed under both keys: a packet with either belongs to the peer.
    EXPECT_TRUE(c->peerMapLocked().knownPeerDiscoKey(advertised));
    EXPECT_TRUE(c->peerMapLocked().knownPeerDiscoKey(control));
  }
  // Even with the control key active again, a repeat counts unchanged.
  EXPECT_TRUE(ep->checkAndUpdateDiscoKey(control).second);
  c->HandleDiscoKeyAdvertisement(n, advertised);
  EXPECT_EQ(value(dm.vdmpAdvertisementUnchanged), unchanged + 2);

  // A peer without disco state installs the key.
  endpointPtr bare = addPeer(key::DiscoPublic());
  n.Key = bare->publicKey;
  c->HandleDiscoKeyAdvertisement(n, advertised);
  EXPECT_EQ(bare->disco()->key(), advertised);
  EXPECT_EQ(value(dm.vdmpAdvertisementApplied), applied + 2);
}

veldcfg::NodeView nodeView(int64_t id, std::vector<std::string> addrs, key::DiscoPublic dk, bool wgOnly = false) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.Key = key::NewNode().Public();
  n.DiscoKey = dk;
  n.rare.mut().IsWireGuardOnly = wgOnly;
  std::vector<platform::net::Prefix> prefixes;
  for (const auto& a : addrs) prefixes.push_back(platform::net::MustParsePrefix(a));
  n.Addresses = platform::json::List<platform::net::Prefix>(std::move(prefixes));
  return platform::json::NewView(std::move(n));
}

// The in-band advertisement of this node's disco key, from its address of
// the peer's family; none without a self node, without such an address,
// or for a peer that speaks only WireGuard (which is not counted).
TEST_F(DiscoTest, PriorityMessage) {
  const discoMetrics& dm = discoMetricsOf();
  const auto v4 = nodeView(1, {"100.64.0.9/32"}, key::NewDisco().Public());
  const auto v6 = nodeView(2, {"fd7a::9/128"}, key::NewDisco().Public());
  const auto wgOnly = nodeView(3, {"100.64.0.10/32"}, key::DiscoPublic(), true);
  const int64_t errors = value(dm.vdmpAdvertisementError);

  c->setNetworkMapInternal(veldcfg::NodeView(), {v4, v6, wgOnly}, false);
  EXPECT_TRUE(c->PriorityMessageForPeer(v4.get()->Key).empty()) << "no self node yet";
  EXPECT_EQ(value(dm.vdmpAdvertisementError), errors + 1);

  const auto self = nodeView(9, {"100.64.0.1/32"}, c->DiscoPublicKey());
  c->setNetworkMapInternal(self, {v4, v6, wgOnly}, false);
  const std::vector<uint8_t> pkt = c->PriorityMessageForPeer(v4.get()->Key);
  ASSERT_FALSE(pkt.empty());
  packet::Parsed p;
  std::vector<uint8_t> copy = pkt;
  p.Decode(copy);
  auto adv = packet::AsVDMPDiscoAdvertisement(p);
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->Key, c->DiscoPublicKey());
  EXPECT_EQ(p.Src.Address(), MustParseAddr("100.64.0.1"));
  EXPECT_EQ(p.Dst.Address(), MustParseAddr("100.64.0.9"));

  EXPECT_TRUE(c->PriorityMessageForPeer(v6.get()->Key).empty()) << "self has no IPv6 address";
  EXPECT_EQ(value(dm.vdmpAdvertisementError), errors + 2);
  EXPECT_TRUE(c->PriorityMessageForPeer(wgOnly.get()->Key).empty());
  EXPECT_EQ(value(dm.vdmpAdvertisementError), errors + 2) << "a WireGuard-only peer counts nothing";
}

// Two transports find the direct path between them: a ping-API ping from
// one is answered by the other, reports the path, and makes it the best.
TEST(DiscoPair, PingFindsTheDirectPath) {
  transportFixture fa, fb;
  auto a = *NewConn(fa.options());
  auto b = *NewConn(fb.options());
  ASSERT_FALSE(a->SetPrivateKey(key::NewNode()));
  ASSERT_FALSE(b->SetPrivateKey(key::NewNode()));
  bindReceivers rxA(*a), rxB(*b);
  auto peer = [](Transport& owner, transportFixture& f, const std::shared_ptr<Transport>& self,
                 const std::shared_ptr<Transport>& other, int64_t id) {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(id);
    o.publicKey = other->publicKey();
    o.discoKey = other->DiscoPublicKey();
    o.host = self->asEndpointHost();
    o.logf = f.log.logf();
    o.clock = vdtime::DefaultClock(f.clock);
    auto ep = std::make_shared<endpoint>(o);
    veldcfg::Node n;
    n.Key = o.publicKey;
    n.DiscoKey = o.discoKey;
    n.Endpoints = {AddrPort(MustParseAddr("127.0.0.1"), other->LocalPort())};
    ep->updateFromNode(&n, false);
    platform::MutexLock l(owner.mu());
    owner.peerMapLocked().upsertEndpoint(ep, false, {});
    return ep;
  };
  endpointPtr bAtA = peer(*a, fa, a, b, 2);
  (void)peer(*b, fb, b, a, 1);

  platform::Mutex mu;
  std::optional<ipnstate::PingResult> got;
  bAtA->discoPing(ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult& r) {
    platform::MutexLock l(mu);
    got = r;
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    platform::MutexLock l(mu);
    return got.has_value();
  })) << fa.log.all() << fb.log.all();
  const AddrPort bAddr(MustParseAddr("127.0.0.1"), b->LocalPort());
  EXPECT_EQ(got->Endpoint, bAddr.String());
  EXPECT_TRUE(got->Err.empty());
  EXPECT_EQ(bAtA->bestAddr().addr, (epAddr{bAddr, {}}));
  {
    platform::MutexLock l(a->mu());
    EXPECT_EQ(a->peerMapLocked().endpointForEpAddr(epAddr{bAddr, {}}), bAtA) << "the pong's source is bound";
  }
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(rxA.stop());
  EXPECT_FALSE(rxB.stop());
}

}  // namespace
}  // namespace vd::rozivodod

namespace vd::rozivodod {
namespace {

std::vector<uint8_t> sealed(const key::DiscoPrivate& from, const key::DiscoPublic& to, const disco::Message& m) {
  std::vector<uint8_t> pkt;
  disco::AppendPacket(pkt, from.Public(), from.Shared(to), m);
  return pkt;
}

// Pings as the dispatcher answers them: a disco key two peers share, a
// repeated ping, a ping over DERP.
TEST_F(DiscoTest, PingReplies) {
  const discoMetrics& dm = discoMetricsOf();
  c->SetDebugLoggingEnabled(true);
  const key::DiscoPrivate shared = key::NewDisco();
  endpointPtr e1 = addPeer(shared.Public()), e2 = addPeer(shared.Public());
  rawPeer raw;
  const key::DiscoShared box = shared.Shared(c->DiscoPublicKey());
  auto pongTx = [&]() -> std::optional<stun::TxID> {
    auto reply = raw.recv();
    std::vector<uint8_t> plain;
    if (!reply || !disco::OpenPacket(*reply, box, plain)) return std::nullopt;
    auto m = disco::Parse(plain);
    if (!m.ok() || !std::holds_alternative<disco::Pong>(*m)) return std::nullopt;
    return std::get<disco::Pong>(*m).TxID;
  };

  raw.sendTo(local(), sealed(shared, c->DiscoPublicKey(), disco::Ping{{1}, {}, 0}));
  EXPECT_EQ(pongTx(), (stun::TxID{1}));
  EXPECT_EQ(f.log.count("[one-of-multi]"), 1);
  EXPECT_TRUE(e1->candidates().contains(raw.addr()));
  EXPECT_TRUE(e2->candidates().contains(raw.addr()));

  // The same ping again is not answered: the next pong is the next ping's.
  raw.sendTo(local(), sealed(shared, c->DiscoPublicKey(), disco::Ping{{1}, {}, 0}));
  raw.sendTo(local(), sealed(shared, c->DiscoPublicKey(), disco::Ping{{2}, {}, 0}));
  EXPECT_EQ(pongTx(), (stun::TxID{2}));
  EXPECT_EQ(f.log.count("got ping tx=020000000000"), 0) << "a heartbeat within 5 s is not logged";

  // Over DERP the pong goes back to the region, and no candidate is added.
  const key::DiscoPrivate solo = key::NewDisco();
  endpointPtr e3 = addPeer(solo.Public());
  const int64_t derpSends = value(dm.sendDERP), udpSends = value(dm.sendUDP);
  c->handleDiscoMessage(sealed(solo, c->DiscoPublicKey(), disco::Ping{{3}, {}, 0}), DERPAddr(7), false, e3->publicKey,
                        "DERP");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return value(dm.sendDERP) == derpSends + 1; }));
  EXPECT_EQ(value(dm.sendUDP), udpSends);
  EXPECT_TRUE(e3->candidates().empty());
}

// Call-me-maybe: only over DERP, from a known node, sealed with a key the
// peer has (the inactive one becomes active); the relay variant is ignored
// while this node runs no relay client.
TEST_F(DiscoTest, CallMeMaybe) {
  const discoMetrics& dm = discoMetricsOf();
  const key::DiscoPrivate control = key::NewDisco(), advertised = key::NewDisco();
  endpointPtr ep = addPeer(control.Public());
  veldcfg::Node n;
  n.Key = ep->publicKey;
  c->HandleDiscoKeyAdvertisement(n, advertised.Public());
  ASSERT_EQ(ep->disco()->key(), advertised.Public());

  const AddrPort x = MustParseAddrPort("198.51.100.1:41641"), y = MustParseAddrPort("198.51.100.2:41641");
  const disco::CallMeMaybe cmm{{x, y}};
  c->handleDiscoMessage(sealed(control, c->DiscoPublicKey(), cmm), epAddr{x, {}}, false, {}, "UDP socket");
  EXPECT_EQ(f.log.count("[unexpected] CallMeMaybe packets should only come via DERP"), 1);

  const int64_t badNode = value(dm.recvCallMeMaybeBadNode);
  c->handleDiscoMessage(sealed(control, c->DiscoPublicKey(), cmm), DERPAddr(3), false, key::NewNode().Public(), "DERP");
  EXPECT_EQ(value(dm.recvCallMeMaybeBadNode), badNode + 1);

  disco::CallMeMaybeVia via;
  via.Endpoint.AddrPorts = {x};
  c->handleDiscoMessage(sealed(control, c->DiscoPublicKey(), via), DERPAddr(3), false, ep->publicKey, "DERP");
  EXPECT_EQ(f.log.count("disable-relay-client node attr is set"), 1);

  // Sealed with the inactive control key: that key becomes active and the
  // list is taken.
  c->handleDiscoMessage(sealed(control, c->DiscoPublicKey(), cmm), DERPAddr(3), false, ep->publicKey, "DERP");
  EXPECT_EQ(ep->disco()->key(), control.Public());
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto cands = ep->candidates();
    return cands.contains(x) && cands.contains(y);
  }));
}

}  // namespace
}  // namespace vd::rozivodod

namespace vd::rozivodod {
namespace {

// On a map read from the disk cache, the first contacts with a peer are
// counted by the way they came, over the relay or direct, and their lines
// say the map was cached; a delta from the control plane ends the cached
// map.
TEST_F(DiscoTest, ContactsOnACachedMapAreCounted) {
  const discoMetrics& dm = discoMetricsOf();
  c->SetDebugLoggingEnabled(true);
  const key::DiscoPrivate peer = key::NewDisco();
  const key::NodePublic nk = key::NewNode().Public();
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(1);
  n.Key = nk;
  n.DiscoKey = peer.Public();
  c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(std::move(n))}, true);
  rawPeer raw;
  const int64_t viaDERP = value(dm.cachedPeerContactDERP), direct = value(dm.cachedPeerContactDirect);

  const disco::CallMeMaybe cmm{{raw.addr()}};
  c->handleDiscoMessage(sealed(peer, c->DiscoPublicKey(), cmm), DERPAddr(3), false, nk, "DERP");
  EXPECT_EQ(value(dm.cachedPeerContactDERP), viaDERP + 1);
  EXPECT_EQ(f.log.count("cached=true via=derp"), 1);

  // The call-me-maybe makes the transport ping raw; its pong is the first
  // direct path.
  const key::DiscoShared box = peer.Shared(c->DiscoPublicKey());
  std::optional<stun::TxID> tx;
  for (int i = 0; i < 8 && !tx; ++i) {
    auto got = raw.recv();
    ASSERT_TRUE(got) << f.log.all();
    std::vector<uint8_t> plain;
    if (!disco::OpenPacket(*got, box, plain)) continue;
    auto m = disco::Parse(plain);
    if (m.ok() && std::holds_alternative<disco::Ping>(*m)) tx = std::get<disco::Ping>(*m).TxID;
  }
  ASSERT_TRUE(tx);
  raw.sendTo(local(), sealed(peer, c->DiscoPublicKey(), disco::Pong{*tx, local()}));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return value(dm.cachedPeerContactDirect) == direct + 1; })) << f.log.all();
  EXPECT_EQ(f.log.count("cached=true via=direct"), 1);

  c->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(1), true)});
  c->handleDiscoMessage(sealed(peer, c->DiscoPublicKey(), cmm), DERPAddr(3), false, nk, "DERP");
  EXPECT_EQ(value(dm.cachedPeerContactDERP), viaDERP + 1) << "the map is no longer the cached one";
}

}  // namespace
}  // namespace vd::rozivodod
