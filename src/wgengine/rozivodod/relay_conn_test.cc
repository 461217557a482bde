/*
 * Plays both a relay server and a remote peer against one real transport over loopback UDP, and
 * checks the handshake that turns an announced relay endpoint into a peer's best path. The test
 * builds and opens the datagrams itself, with one shared key for the server and another for the
 * peer, so the key that opens a packet shows whom it was meant for. The steps depend on each
 * other: the announcement leads to a bind, the challenge to an answer and a ping, and the pong
 * must repeat that ping's transaction ID.
 */
#include <gtest/gtest.h>

#include "disco/packet.h"
#include "net/packet/geneve.h"
#include "wgengine/rozivodod/classify.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::Second;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// A loopback UDP socket playing a relay server.
struct relaySocket {
  std::unique_ptr<PacketConn> pc;
  // Port 0 lets the kernel choose a free port, which addr() then reports. EXPECT is used because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  relaySocket() {
    auto r = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(r.ok());
    pc = std::move(*r);
  }
  AddrPort addr() const { return pc->LocalAddr().IPPort(); }
  // The next datagram cut to its real length, or nullopt when the read fails, as it does once the
  // deadline passes.
  std::optional<std::vector<uint8_t>> recv() {
    (void)pc->SetReadDeadline(platform::Time::Now().Add(Second * 10));  // a missing datagram fails the read below
    std::vector<uint8_t> buf(2048);
    auto r = pc->ReadFrom(buf);
    if (!r.ok()) return std::nullopt;
    buf.resize(r->n);
    return buf;
  }
};

struct geneveDisco {
  bool control = false;
  uint16_t protocol = 0;
  uint32_t vni = 0;
  // Empty when the datagram is too short, does not open with the given key or does not parse.
  std::optional<disco::Message> msg;
};

// Splits a datagram into its Geneve header and the disco message sealed
// with shared.
geneveDisco parse(std::span<const uint8_t> b, const key::DiscoShared& shared) {
  geneveDisco g;
  if (b.size() < kGeneveHeaderLen) return g;
  // The top bit of the second byte is the control flag.
  g.control = (b[1] & 0x80) != 0;
  g.protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
  // The VNI is 24 bits, high byte first: bytes 0, 0, 77 give 77.
  g.vni = static_cast<uint32_t>(b[4]) << 16 | static_cast<uint32_t>(b[5]) << 8 | b[6];
  std::vector<uint8_t> payload;
  // The header fields are already set, so a caller can still check them when the wrong key leaves
  // msg empty.
  if (!disco::OpenPacket(b.subspan(kGeneveHeaderLen), shared, payload)) return g;
  if (auto m = disco::Parse(payload); m.ok()) g.msg = *m;
  return g;
}

std::vector<uint8_t> geneve(uint32_t vni, bool control, const key::DiscoPublic& from, const key::DiscoShared& shared,
                            const disco::Message& m) {
  // Sized to the header alone: Encode fills these bytes and AppendPacket adds the sealed message
  // behind them.
  std::vector<uint8_t> b(kGeneveHeaderLen);
  packet::GeneveHeader gh;
  gh.Protocol = kGeneveProtocolDisco;
  gh.VNI.Set(vni);
  gh.Control = control;
  EXPECT_FALSE(gh.Encode(b));
  disco::AppendPacket(b, from, shared, m);
  return b;
}

// A relay endpoint a peer announces over the relay region: the transport
// binds to it, answers the server's challenge, pings the peer through it
// and takes the peer's pong as a proven relay path.
TEST(RelayConn, BindHandshakeOverLoopback) {
  transportFixture f;
  auto r = NewConn(f.options());
  ASSERT_TRUE(r.ok()) << r.error().String();
  const std::shared_ptr<Transport> c = *r;
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  c->SetDebugLoggingEnabled(true);
  bindReceivers rx(*c);
  const key::DiscoPublic ours = c->DiscoPublicKey();

  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = c->publicKey();
  self.Addresses = {MustParsePrefix("100.64.0.1/32")};
  const key::DiscoPrivate peerDisco = key::NewDisco();
  veldcfg::Node peer;
  peer.ID = veldcfg::NodeID(2);
  peer.Key = key::NewNode().Public();
  peer.DiscoKey = peerDisco.Public();
  // The same region that the announcement is said to come from below.
  peer.HomeDERP = 7;
  peer.Addresses = {MustParsePrefix("100.64.0.2/32")};
  // The peer is passed as a copy because its key is needed again below, while self is moved away.
  c->setNetworkMapInternal(platform::json::NewView(std::move(self)), {platform::json::NewView(veldcfg::Node(peer))},
                           false);

  relaySocket server;
  const key::DiscoPrivate serverDisco = key::NewDisco();
  // Each secret is derived from the private key of the side being played and the transport's
  // public disco key; the transport reaches the same secret from its own private key.
  const key::DiscoShared serverShared = serverDisco.Shared(ours);
  const key::DiscoShared peerShared = peerDisco.Shared(ours);
  constexpr uint32_t vni = 77;
  disco::CallMeMaybeVia via;
  via.Endpoint.ServerDisco = serverDisco.Public();
  // The two clients of the relay endpoint: this transport and the peer.
  via.Endpoint.ClientDisco = {ours, peerDisco.Public()};
  via.Endpoint.LamportID = 1;
  via.Endpoint.VNI = vni;
  via.Endpoint.BindLifetime = 30 * Second;
  // Where the transport will send its bind, which is how the loopback socket comes to receive it.
  via.Endpoint.AddrPorts = {server.addr()};
  std::vector<uint8_t> pkt;
  disco::AppendPacket(pkt, peerDisco.Public(), peerShared, via);
  // Handed straight to the transport as if received over region 7, so no relay connection is
  // needed.
  c->handleDiscoMessage(pkt, DERPAddr(7), false, peer.Key, "DERP");

  auto bind = server.recv();
  ASSERT_TRUE(bind);
  const geneveDisco b = parse(*bind, serverShared);
  // Handshake messages with the server carry the control flag; the ping and pong between the peers
  // do not.
  EXPECT_TRUE(b.control);
  EXPECT_EQ(b.protocol, kGeneveProtocolDisco);
  EXPECT_EQ(b.vni, vni);
  ASSERT_TRUE(b.msg && std::holds_alternative<disco::BindUDPRelayEndpoint>(*b.msg));
  const auto& bm = std::get<disco::BindUDPRelayEndpoint>(*b.msg);
  EXPECT_EQ(bm.VNI, vni);
  // Names the peer at the far end, not the server the message is sealed for.
  EXPECT_EQ(bm.RemoteKey, peerDisco.Public());

  // Read before the challenge goes out, since the check below is on the difference.
  const int64_t challenges = discoMetricsOf().recvBindUDPRelayEndpointChallenge->Value();
  disco::BindUDPRelayEndpointChallenge ch;
  ch.VNI = vni;
  // Deliberately unlike the bind's generation, to show which one the answer uses: had the bind
  // carried 1, the challenge would carry 6 and the answer must carry 1.
  ch.Generation = bm.Generation + 5;
  ch.RemoteKey = peerDisco.Public();
  // One nonzero byte is enough to see that the answer echoes the challenge.
  ch.Challenge[3] = 0x33;
  const auto chPkt = geneve(vni, true, serverDisco.Public(), serverShared, ch);
  ASSERT_FALSE(server.pc->WriteTo(chPkt, AddrPort(MustParseAddr("127.0.0.1"), c->LocalPort())).err);

  auto answer = server.recv();
  ASSERT_TRUE(answer);
  const geneveDisco a = parse(*answer, serverShared);
  EXPECT_TRUE(a.control);
  ASSERT_TRUE(a.msg && std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(*a.msg));
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpointAnswer>(*a.msg).Generation, bm.Generation);
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpointAnswer>(*a.msg).Challenge[3], 0x33);
  EXPECT_EQ(discoMetricsOf().recvBindUDPRelayEndpointChallenge->Value(), challenges + 1);

  // The ping is for the peer, on the other side of the relay.
  auto ping = server.recv();
  ASSERT_TRUE(ping);
  // Opens only with the peer's key; to the server the content is sealed.
  const geneveDisco p = parse(*ping, peerShared);
  EXPECT_FALSE(p.control);
  EXPECT_EQ(p.vni, vni);
  ASSERT_TRUE(p.msg && std::holds_alternative<disco::Ping>(*p.msg));

  disco::Pong pong;
  // The transaction ID ties the pong to the ping just received.
  pong.TxID = std::get<disco::Ping>(*p.msg).TxID;
  pong.Src = AddrPort(MustParseAddr("127.0.0.1"), c->LocalPort());
  const auto pongPkt = geneve(vni, false, peerDisco.Public(), peerShared, pong);
  ASSERT_FALSE(server.pc->WriteTo(pongPkt, AddrPort(MustParseAddr("127.0.0.1"), c->LocalPort())).err);
  // The peer's endpoint takes the proven path as its best one.
  const std::string path = server.addr().String() + ":vni:77";
  // The pong is handled on the transport's own tasks, so the result has to be waited for. The path
  // reads as the server's address followed by the VNI.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("now using " + path + " mtu=1360") == 1; })) << f.log.all();
  endpointPtr ep;
  {
    // The peer map may only be read under mu_. The scope ends before the endpoint is queried and
    // the transport closed, so neither runs with the lock held.
    platform::MutexLock l(c->mu());
    ep = c->peerMapLocked().endpointForNodeKey(peer.Key);
  }
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->bestAddr().addr.String(), path);
  EXPECT_EQ(ep->bestAddr().relayServerDisco, serverDisco.Public());
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(rx.stop());
}

}  // namespace
}  // namespace vd::rozivodod
