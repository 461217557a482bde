#include "vdtest/rozivodod/peer_relay_server.h"

#include <gtest/gtest.h>

#include "disco/packet.h"
#include "net/netmon/monitor.h"
#include "net/packet/geneve.h"
#include "util/eventbus/subscribe.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {
namespace {

using platform::Second;
using platform::net::AddrPort;

constexpr int64_t kRegion = 900;
constexpr uint16_t kDisco = 0x7A11;
constexpr uint16_t kWireGuard = 0x7A12;

// One client of the relay server: a disco key, a UDP socket on loopback and
// (for the one that allocates) a client of the test relay's region.
struct relayClient {
  key::DiscoPrivate disco = key::NewDisco();
  key::NodePrivate node = key::NewNode();
  std::unique_ptr<platform::net::PacketConn> pc;
  std::unique_ptr<derphttp::Client> derp;

  relayClient() {
    auto r = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(r.ok());
    pc = std::move(*r);
  }
  void connect(const testderp::Server& relay) {
    auto region = relay.DERPMap(kRegion).Regions.at(kRegion);
    derp = derphttp::Client::NewRegionClient(node, logger::Logf(), netmon::Monitor::NewStatic(),
                                             [region] { return std::shared_ptr<const veldcfg::DERPRegion>(region); });
    platform::tls::Config base;
    base.root_cas = relay.RootCAs();
    derp->TLSConfig = base;
    ASSERT_FALSE(derp->Connect(platform::Background()));
  }
  key::DiscoPublic key() const { return disco.Public(); }

  void sendDERP(const PeerRelayServer& srv, const disco::Message& m, const key::DiscoPrivate* as = nullptr) {
    const key::DiscoPrivate& from = as ? *as : disco;
    std::vector<uint8_t> out;
    disco::AppendPacket(out, from.Public(), from.Shared(srv.DiscoKey()), m);
    ASSERT_FALSE(derp->Send(srv.NodeKey(), out));
  }
  // The next disco message over the relay region, opened with the server's key.
  std::optional<disco::Message> recvDERP(const PeerRelayServer& srv) {
    for (;;) {
      auto r = derp->RecvDetail();
      if (r.err) return std::nullopt;
      const auto* p = std::get_if<derp::ReceivedPacket>(&*r.msg);
      if (!p) continue;
      EXPECT_EQ(p->Source, srv.NodeKey());
      std::vector<uint8_t> plain;
      if (!disco::OpenPacket(p->Data, disco.Shared(srv.DiscoKey()), plain)) return std::nullopt;
      auto m = disco::Parse(plain);
      if (!m.ok()) return std::nullopt;
      return *m;
    }
  }

  void sendUDP(const PeerRelayServer& srv, uint32_t vni, bool control, uint16_t proto,
               std::span<const uint8_t> payload) {
    std::vector<uint8_t> b(8);
    packet::GeneveHeader gh;
    gh.Protocol = proto;
    gh.VNI.Set(vni);
    gh.Control = control;
    ASSERT_FALSE(gh.Encode(b));
    b.insert(b.end(), payload.begin(), payload.end());
    ASSERT_FALSE(pc->WriteTo(b, srv.Addr()).err);
  }
  void sendControl(const PeerRelayServer& srv, uint32_t vni, const disco::Message& m) {
    std::vector<uint8_t> out;
    disco::AppendPacket(out, disco.Public(), disco.Shared(srv.DiscoKey()), m);
    sendUDP(srv, vni, true, kDisco, out);
  }
  std::optional<std::vector<uint8_t>> recvUDP() {
    (void)pc->SetReadDeadline(platform::Time::Now().Add(Second * 10));  // a missing datagram fails the read
    std::vector<uint8_t> buf(2048);
    auto r = pc->ReadFrom(buf);
    if (!r.ok()) return std::nullopt;
    buf.resize(r->n);
    return buf;
  }
  // The next datagram as a challenge sealed for this client, control bit set.
  std::optional<disco::BindUDPRelayEndpointChallenge> recvChallenge(const PeerRelayServer& srv, uint32_t vni) {
    auto b = recvUDP();
    if (!b || b->size() < 8) return std::nullopt;
    EXPECT_TRUE((*b)[1] & 0x80) << "challenge without the control bit";
    EXPECT_EQ(static_cast<uint32_t>((*b)[4] << 16 | (*b)[5] << 8 | (*b)[6]), vni);
    std::vector<uint8_t> plain;
    if (!disco::OpenPacket(std::span(*b).subspan(8), disco.Shared(srv.DiscoKey()), plain)) return std::nullopt;
    auto m = disco::Parse(plain);
    if (!m.ok()) return std::nullopt;
    const auto* ch = std::get_if<disco::BindUDPRelayEndpointChallenge>(&*m);
    if (!ch) return std::nullopt;
    return *ch;
  }
};

disco::BindUDPRelayEndpoint bindFor(uint32_t vni, uint32_t gen, const key::DiscoPublic& remote) {
  disco::BindUDPRelayEndpoint b;
  b.VNI = vni;
  b.Generation = gen;
  b.RemoteKey = remote;
  return b;
}

disco::BindUDPRelayEndpointAnswer answerTo(const disco::BindUDPRelayEndpointChallenge& ch) {
  disco::BindUDPRelayEndpointAnswer a;
  a.VNI = ch.VNI;
  a.Generation = ch.Generation;
  a.RemoteKey = ch.RemoteKey;
  a.Challenge = ch.Challenge;
  return a;
}

struct serverFixture {
  testderp::Server relay;
  std::unique_ptr<PeerRelayServer> srv;
  relayClient a, b;
  explicit serverFixture(PeerRelayServerOptions opts) {
    EXPECT_FALSE(relay.Start());
    srv = std::make_unique<PeerRelayServer>(relay, kRegion, std::move(opts));
    EXPECT_FALSE(srv->Start());
    a.connect(relay);
  }
  std::array<key::DiscoPublic, 2> pair() const {
    std::array<key::DiscoPublic, 2> p{a.key(), b.key()};
    if (p[1] < p[0]) std::swap(p[0], p[1]);
    return p;
  }
  // Allocates the pair's endpoint through a.
  std::optional<disco::AllocateUDPRelayEndpointResponse> allocate(uint32_t gen) {
    disco::AllocateUDPRelayEndpointRequest req;
    req.ClientDisco = {b.key(), a.key()};  // either order names the pair
    req.Generation = gen;
    a.sendDERP(*srv, req);
    auto m = a.recvDERP(*srv);
    if (!m) return std::nullopt;
    const auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&*m);
    if (!resp) return std::nullopt;
    return *resp;
  }
};

TEST(PeerRelayServer, AnswersAllocationsOverTheRelayRegion) {
  PeerRelayServerOptions opts;
  opts.first_vni = 0x123456;
  opts.lamport_id = 42;
  opts.bind_lifetime = 10 * Second;
  opts.steady_state_lifetime = 90 * Second;
  serverFixture f(opts);

  // Asked by a key outside the pair, and by a sender that is not in the
  // pair it names: neither is answered, so the first answer read below is
  // the member's.
  disco::AllocateUDPRelayEndpointRequest stranger;
  stranger.ClientDisco = {f.b.key(), key::NewDisco().Public()};
  stranger.Generation = 1;
  f.a.sendDERP(*f.srv, stranger);
  const key::DiscoPrivate outsider = key::NewDisco();
  disco::AllocateUDPRelayEndpointRequest forged;
  forged.ClientDisco = {f.a.key(), f.b.key()};
  forged.Generation = 2;
  f.a.sendDERP(*f.srv, forged, &outsider);

  auto resp = f.allocate(7);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Generation, 7u);
  const disco::UDPRelayEndpoint& ep = resp->Endpoint;
  EXPECT_EQ(ep.ServerDisco, f.srv->DiscoKey());
  EXPECT_EQ(ep.ClientDisco, f.pair());
  EXPECT_EQ(ep.LamportID, 42u);
  EXPECT_EQ(ep.VNI, 0x123456u);
  EXPECT_EQ(ep.BindLifetime, 10 * Second);
  EXPECT_EQ(ep.SteadyStateLifetime, 90 * Second);
  EXPECT_EQ(ep.AddrPorts, std::vector<AddrPort>{f.srv->Addr()});
  EXPECT_EQ(f.srv->Allocations(), 1);

  // The pair asking again gets the endpoint it has, under its new generation.
  auto again = f.allocate(8);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Generation, 8u);
  EXPECT_EQ(again->Endpoint.VNI, ep.VNI);
  EXPECT_EQ(f.srv->Allocations(), 2);
  ASSERT_TRUE(f.srv->EndpointFor(f.pair()));
}

TEST(PeerRelayServer, ChallengesBindsAndForwardsBetweenBoundClients) {
  serverFixture f({});
  auto resp = f.allocate(1);
  ASSERT_TRUE(resp);
  const uint32_t vni = resp->Endpoint.VNI;

  // a binds; the challenge names b and carries a's generation.
  f.a.sendControl(*f.srv, vni, bindFor(vni, 5, f.b.key()));
  auto cha = f.a.recvChallenge(*f.srv, vni);
  ASSERT_TRUE(cha);
  EXPECT_EQ(cha->RemoteKey, f.b.key());
  EXPECT_EQ(cha->Generation, 5u);
  EXPECT_EQ(cha->VNI, vni);

  // A bind naming the wrong peer, or under another VNI, is not challenged:
  // the next challenge a reads is that of its valid second bind.
  f.a.sendControl(*f.srv, vni, bindFor(vni, 6, f.a.key()));
  f.a.sendControl(*f.srv, vni + 1, bindFor(vni + 1, 6, f.b.key()));
  f.a.sendControl(*f.srv, vni, bindFor(vni, 9, f.b.key()));
  auto cha2 = f.a.recvChallenge(*f.srv, vni);
  ASSERT_TRUE(cha2);
  EXPECT_EQ(cha2->Generation, 9u);
  EXPECT_NE(cha2->Challenge, cha->Challenge);

  // An answer to the superseded challenge does not bind; the current one does.
  f.a.sendControl(*f.srv, vni, answerTo(*cha));
  f.b.sendControl(*f.srv, vni, bindFor(vni, 1, f.a.key()));
  auto chb = f.b.recvChallenge(*f.srv, vni);
  ASSERT_TRUE(chb);
  f.b.sendControl(*f.srv, vni, answerTo(*chb));
  // b is bound, a is not: b's packets are not forwarded yet.
  const std::vector<uint8_t> early = {0xee};
  f.b.sendUDP(*f.srv, vni, false, kWireGuard, early);
  f.a.sendControl(*f.srv, vni, answerTo(*cha2));
  ASSERT_TRUE(WaitUntil([&] { return f.srv->Bound(vni); }));

  // Both ways, control bit cleared on the way through, bytes otherwise kept.
  const std::vector<uint8_t> wg = {1, 2, 3, 4};
  for (auto [from, to] : {std::pair{&f.a, &f.b}, std::pair{&f.b, &f.a}}) {
    from->sendUDP(*f.srv, vni, false, kWireGuard, wg);
    auto got = to->recvUDP();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 12u);
    EXPECT_EQ((*got)[1] & 0x80, 0);
    EXPECT_EQ(static_cast<uint16_t>((*got)[2] << 8 | (*got)[3]), kWireGuard);
    EXPECT_EQ(std::vector<uint8_t>(got->begin() + 8, got->end()), wg);
  }
  EXPECT_EQ(f.srv->Forwarded(kWireGuard), 2);

  // From an address that is not bound, nothing is forwarded: b next reads
  // a's disco packet, which passes.
  relayClient stranger;
  stranger.sendUDP(*f.srv, vni, false, kWireGuard, wg);
  const std::vector<uint8_t> ping = {9, 9};
  f.a.sendUDP(*f.srv, vni, false, kDisco, ping);
  auto got = f.b.recvUDP();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(got->begin() + 8, got->end()), ping);
  EXPECT_EQ(f.srv->Forwarded(kWireGuard), 2);
  EXPECT_EQ(f.srv->Forwarded(kDisco), 1);
}

// As a node's own server: requests arrive on the node's bus and answers go
// back on it, naming the requester; a request whose pair lacks its sender
// is not answered, so the one answer seen is the member's.
TEST(PeerRelayServer, AnswersAllocationRequestsOnANodesBus) {
  auto bus = eventbus::New();
  auto cli = bus->Client("test");
  std::mutex mu;
  std::vector<rozivodod::UDPRelayAllocResp> got;
  eventbus::SubscribeFunc<rozivodod::UDPRelayAllocResp>(*cli, [&](const rozivodod::UDPRelayAllocResp& r) {
    std::lock_guard l(mu);
    got.push_back(r);
  });
  auto pub = eventbus::Publish<rozivodod::UDPRelayAllocReq>(*cli);
  PeerRelayServerOptions opts;
  opts.first_vni = 9;
  PeerRelayServer srv(bus, opts);
  ASSERT_FALSE(srv.Start());

  const key::NodePublic requester = key::NewNode().Public();
  const key::DiscoPublic a = key::NewDisco().Public(), b = key::NewDisco().Public();
  rozivodod::UDPRelayAllocReq outsider;
  outsider.RxFromNodeKey = requester;
  outsider.RxFromDiscoKey = key::NewDisco().Public();
  outsider.Message.ClientDisco = {a, b};
  outsider.Message.Generation = 1;
  pub.Publish(outsider);
  rozivodod::UDPRelayAllocReq member = outsider;
  member.RxFromDiscoKey = b;
  member.Message.Generation = 2;
  pub.Publish(member);

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    return !got.empty();
  }));
  srv.Close();  // no answer follows
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ReqRxFromNodeKey, requester);
  EXPECT_EQ(got[0].ReqRxFromDiscoKey, b);
  EXPECT_EQ(got[0].Message.Generation, 2u);
  EXPECT_EQ(got[0].Message.Endpoint.VNI, 9u);
  EXPECT_EQ(got[0].Message.Endpoint.ServerDisco, srv.DiscoKey());
  EXPECT_EQ(got[0].Message.Endpoint.AddrPorts, std::vector<AddrPort>{srv.Addr()});
  EXPECT_EQ(srv.Allocations(), 1);
  cli->Close();
  bus->Close();
}

}  // namespace
}  // namespace vd::vdtest
