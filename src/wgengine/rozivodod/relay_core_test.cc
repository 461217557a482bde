#include <gtest/gtest.h>

#include "wgengine/rozivodod/relay_core.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

struct fakePeer final : relayPeer {
  key::DiscoPublic disco = key::NewDisco().Public();
  key::NodePublic node = key::NewNode().Public();
  key::DiscoPublic relayPeerDisco() const override { return disco; }
  key::NodePublic relayPeerKey() const override { return node; }
};

struct fakeHost final : relayHost {
  key::DiscoPublic disco = key::NewDisco().Public();
  key::NodePublic node = key::NewNode().Public();
  uint8_t next = 0;
  key::DiscoPublic relayOwnDisco() const override { return disco; }
  key::NodePublic relayOwnNodeKey() const override { return node; }
  stun::TxID relayNewTxID() override {
    stun::TxID t{};
    t[0] = ++next;
    return t;
  }
};

template <class M>
std::vector<std::pair<epAddr, M>> sentOf(const relayActions& a) {
  std::vector<std::pair<epAddr, M>> out;
  for (const auto& s : a.sends) {
    if (const M* m = std::get_if<M>(&s.msg)) out.push_back({s.dst, *m});
  }
  return out;
}

class RelayCoreTest : public ::testing::Test {
 protected:
  RelayCoreTest() : core(&host, log.logf(), log.logf()) {}

  candidatePeerRelay server(uint16_t home = 7) {
    return candidatePeerRelay{.nodeKey = serverNode, .discoKey = serverDisco, .derpHomeRegionID = home};
  }
  // The relay endpoint the server allocates for (this node, peer).
  ServerEndpoint endpointFor(uint64_t lamport = 1, platform::Duration bind = 10 * Second, uint32_t vni = 0x7A12) {
    ServerEndpoint se;
    se.ServerDisco = serverDisco;
    se.ClientDisco = {host.disco, peer->disco};
    se.LamportID = lamport;
    se.VNI = vni;
    se.BindLifetime = bind;
    se.SteadyStateLifetime = 300 * Second;
    se.AddrPorts = {relayAP, MustParseAddrPort("[2001:db8::1]:7777")};
    return se;
  }
  endpointWithLastBest wlb() { return endpointWithLastBest{.ep = peer}; }
  // A handshake started from the peer's announcement, at t0.
  relayActions announce(const ServerEndpoint& se) {
    relayActions a;
    core.callMeMaybeVia(wlb(), se, t0, a);
    return a;
  }
  disco::BindUDPRelayEndpointChallenge challengeFor(const ServerEndpoint& se) {
    disco::BindUDPRelayEndpointChallenge c;
    c.VNI = se.VNI;
    c.Generation = 999;
    c.RemoteKey = peer->disco;
    c.Challenge[0] = 0x42;
    return c;
  }

  testLog log;
  fakeHost host;
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  key::NodePublic serverNode = key::NewNode().Public();
  key::DiscoPublic serverDisco = key::NewDisco().Public();
  AddrPort relayAP = MustParseAddrPort("192.0.2.7:7777");
  relayCore core;
  Time t0 = Time::FromUnix(1'000'000);
};

// The server set: a set replaces by all three fields, upserts and removals
// by node key; a new home region reaches the next allocation.
TEST_F(RelayCoreTest, ServerSet) {
  const candidatePeerRelay a = server(1);
  const candidatePeerRelay b{.nodeKey = key::NewNode().Public(), .discoKey = key::NewDisco().Public(),
                             .derpHomeRegionID = 2};
  candidatePeerRelay a3 = a;
  a3.derpHomeRegionID = 3;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::set<candidatePeerRelay> want;
  };
  const Step steps[] = {
      {"a set", [&] { core.setServers({a, b}); }, {a, b}},
      {"a set with a's other region", [&] { core.setServers({a3}); }, {a3}},
      {"an upsert", [&] { core.upsertServer(b); }, {a3, b}},
      {"a home change", [&] { core.serverHomeChanged(a.nodeKey, 1); }, {a, b}},
      {"an unknown node's home change", [&] { core.serverHomeChanged(key::NewNode().Public(), 9); }, {a, b}},
      {"a removal", [&] { core.removeServer(b.nodeKey); }, {a}},
      {"the last removal", [&] { core.removeServer(a.nodeKey); }, {}},
      {"back", [&] { core.upsertServer(a); }, {a}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(core.servers(), s.want);
    EXPECT_EQ(core.hasServers(), !s.want.empty());
  }
  core.serverHomeChanged(a.nodeKey, 44);
  relayActions out;
  core.startDiscovery(wlb(), t0, out);
  ASSERT_EQ(out.allocs.size(), 1u);
  EXPECT_EQ(out.allocs[0].server.derpHomeRegionID, 44);
}

// An allocation: requested at 0 s and 3 s, given up at 10 s; answered by a
// response of its generation whatever the order of the client keys.
TEST_F(RelayCoreTest, Allocation) {
  relayActions out;
  core.startDiscovery(wlb(), t0, out);
  EXPECT_TRUE(out.empty()) << "no servers, no work";
  EXPECT_FALSE(core.hasActiveWork());

  core.upsertServer(server());
  core.startDiscovery(wlb(), t0, out);
  ASSERT_EQ(out.allocs.size(), 1u);
  const auto req = out.allocs[0].req;
  EXPECT_EQ(out.allocs[0].server, server());
  EXPECT_EQ(req.ClientDisco, key::NewSortedPairOfDiscoPublic(host.disco, peer->disco).Get());
  EXPECT_EQ(req.Generation, 1u);
  EXPECT_EQ(core.nextWake(), t0.Add(3 * Second));

  // Work in progress: a second start does nothing.
  relayActions again;
  core.startDiscovery(wlb(), t0.Add(Second), again);
  EXPECT_TRUE(again.empty());

  struct Tick {
    platform::Duration at;
    size_t requests;
    bool active;
  };
  const Tick ticks[] = {
      {2900 * Millisecond, 0, true}, {3 * Second, 1, true}, {9 * Second, 0, true}, {10 * Second, 0, false}};
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.at.String());
    relayActions a;
    core.wake(t0.Add(t.at), a);
    EXPECT_EQ(a.allocs.size(), t.requests);
    if (t.requests) {
      EXPECT_EQ(a.allocs[0].req.Generation, req.Generation);
    }
    EXPECT_EQ(core.hasActiveWork(), t.active);
  }
  EXPECT_EQ(core.nextWake(), std::nullopt);
  EXPECT_EQ(log.count("rozivodod: relayManager: alloc request timed out node="), 1);
  EXPECT_EQ(log.count("rozivodod: relayManager: sent alloc request node="), 2);

  // The next one: another generation ignored, the keys in the other order
  // accepted, a second answer dropped.
  relayActions start;
  core.startDiscovery(wlb(), t0.Add(20 * Second), start);
  ASSERT_EQ(start.allocs.size(), 1u);
  const uint32_t gen = start.allocs[0].req.Generation;
  EXPECT_EQ(gen, 2u);
  disco::AllocateUDPRelayEndpointResponse resp;
  resp.Endpoint = endpointFor();
  resp.Endpoint.ClientDisco = {start.allocs[0].req.ClientDisco[1], start.allocs[0].req.ClientDisco[0]};
  resp.Generation = gen + 1;
  relayActions stale;
  core.allocResponse(serverNode, resp, t0.Add(21 * Second), stale);
  EXPECT_TRUE(stale.empty());
  relayActions other;
  core.allocResponse(key::NewNode().Public(), resp, t0.Add(21 * Second), other);
  EXPECT_TRUE(other.empty());
  resp.Generation = gen;
  relayActions got;
  core.allocResponse(serverNode, resp, t0.Add(21 * Second), got);
  ASSERT_EQ(got.vias.size(), 1u) << "this node allocated it: the peer is told";
  EXPECT_EQ(got.vias[0].se.VNI, 0x7A12u);
  EXPECT_EQ(sentOf<disco::BindUDPRelayEndpoint>(got).size(), 2u);
  relayActions second;
  core.allocResponse(serverNode, resp, t0.Add(22 * Second), second);
  EXPECT_TRUE(second.empty());
}

// Both generations wrap: the allocation's to 0, the handshake's past 0 to 1.
TEST_F(RelayCoreTest, GenerationsWrap) {
  core.setGenerations(0xFFFFFFFF, 0xFFFFFFFF);
  core.upsertServer(server());
  relayActions out;
  core.startDiscovery(wlb(), t0, out);
  ASSERT_EQ(out.allocs.size(), 1u);
  EXPECT_EQ(out.allocs[0].req.Generation, 0u);
  disco::AllocateUDPRelayEndpointResponse resp;
  resp.Endpoint = endpointFor();
  resp.Generation = 0;
  relayActions got;
  core.allocResponse(serverNode, resp, t0, got);
  const auto binds = sentOf<disco::BindUDPRelayEndpoint>(got);
  ASSERT_FALSE(binds.empty());
  EXPECT_EQ(binds[0].second.Generation, 1u);
}

// The LamportID rule for an endpoint announced while a handshake for the
// same server endpoint runs.
TEST_F(RelayCoreTest, LamportID) {
  struct Case {
    const char* name;
    uint64_t lamport;
    bool replaced;
  };
  const Case cases[] = {{"same", 5, false}, {"smaller", 4, false}, {"larger", 6, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    relayCore c(&host, log.logf(), log.logf());
    relayActions first;
    c.callMeMaybeVia(wlb(), endpointFor(5), t0, first);
    const auto b1 = sentOf<disco::BindUDPRelayEndpoint>(first);
    ASSERT_EQ(b1.size(), 2u);
    EXPECT_EQ(first.sealNeeded, std::vector<key::DiscoPublic>{serverDisco});
    EXPECT_TRUE(first.vias.empty()) << "announced by the peer: nothing to tell it";
    relayActions next;
    c.callMeMaybeVia(wlb(), endpointFor(tc.lamport), t0.Add(Second), next);
    const auto b2 = sentOf<disco::BindUDPRelayEndpoint>(next);
    if (!tc.replaced) {
      EXPECT_TRUE(next.empty());
      continue;
    }
    ASSERT_EQ(b2.size(), 2u);
    EXPECT_EQ(b2[0].second.Generation, b1[0].second.Generation + 1);
    EXPECT_TRUE(next.readies.empty()) << "the cancelled one reports no path";
    // The record stays needed across the replacement.
    EXPECT_EQ(next.sealReleased, next.sealNeeded);
    EXPECT_TRUE(c.hasActiveWork());
  }
}

// An allocated endpoint that is the trusted best path already: the peer is
// told, no handshake starts.
TEST_F(RelayCoreTest, TrustedBestPathIsNotBoundAgain) {
  core.upsertServer(server());
  endpointWithLastBest w = wlb();
  w.lastBest.addr = epAddr{relayAP, {}};
  w.lastBest.addr.vni.Set(0x7A12);
  w.lastBest.relayServerDisco = serverDisco;
  w.lastBestIsTrusted = true;
  relayActions start;
  core.startDiscovery(w, t0, start);
  disco::AllocateUDPRelayEndpointResponse resp;
  resp.Endpoint = endpointFor();
  resp.Generation = start.allocs.at(0).req.Generation;
  relayActions got;
  core.allocResponse(serverNode, resp, t0, got);
  EXPECT_EQ(got.vias.size(), 1u);
  EXPECT_TRUE(got.sends.empty());
  EXPECT_FALSE(core.hasActiveWork());
}

// A handshake's wait: min(BindLifetime, 30 s); and an endpoint without a
// valid address fails at once.
TEST_F(RelayCoreTest, HandshakeTimeouts) {
  struct Case {
    const char* name;
    platform::Duration bind;
    bool validAddrs;
    std::optional<platform::Duration> endsAt;  // nothing: at once
  };
  const Case cases[] = {
      {"10 s", 10 * Second, true, 10 * Second},
      {"60 s", 60 * Second, true, 30 * Second},
      {"0", platform::Duration(), true, std::nullopt},
      {"no valid address", 10 * Second, false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    relayCore c(&host, log.logf(), log.logf());
    ServerEndpoint se = endpointFor(1, tc.bind);
    if (!tc.validAddrs) se.AddrPorts = {AddrPort(), AddrPort()};
    relayActions a;
    c.callMeMaybeVia(wlb(), se, t0, a);
    EXPECT_EQ(sentOf<disco::BindUDPRelayEndpoint>(a).size(), tc.validAddrs ? 2u : 0u);
    if (!tc.endsAt) {
      EXPECT_FALSE(c.hasActiveWork());
      EXPECT_EQ(a.sealReleased, a.sealNeeded);
      continue;
    }
    EXPECT_EQ(c.nextWake(), t0.Add(*tc.endsAt));
    relayActions before;
    c.wake(t0.Add(*tc.endsAt - Millisecond), before);
    EXPECT_TRUE(c.hasActiveWork());
    relayActions at;
    c.wake(t0.Add(*tc.endsAt), at);
    EXPECT_FALSE(c.hasActiveWork());
    EXPECT_TRUE(at.readies.empty());
    EXPECT_EQ(at.sealReleased, std::vector<key::DiscoPublic>{serverDisco});
  }
}

// The bind handshake's messages: which challenges it answers, the relayed
// pings before and after, at most 10 pings, the pong that proves the path.
TEST_F(RelayCoreTest, HandshakeMessages) {
  const ServerEndpoint se = endpointFor();
  const relayActions started = announce(se);
  const auto binds = sentOf<disco::BindUDPRelayEndpoint>(started);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].first, (epAddr{relayAP, [] {
                               packet::VirtualNetworkID v;
                               v.Set(0x7A12);
                               return v;
                             }()}));
  EXPECT_EQ(binds[0].second.RemoteKey, peer->disco);
  EXPECT_EQ(started.sends[0].dstDisco, serverDisco);
  const uint32_t gen = binds[0].second.Generation;

  const key::DiscoPublic peerDisco = peer->disco;
  disco::Ping relayed;
  relayed.TxID[0] = 0xEE;
  // A relayed ping before the challenge is answered with a pong only.
  relayActions early;
  core.relayedPing(peerDisco, relayAP, se.VNI, relayed, t0, early);
  ASSERT_EQ(early.sends.size(), 1u);
  const auto pong = sentOf<disco::Pong>(early);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].second.TxID, relayed.TxID);
  EXPECT_EQ(pong[0].second.Src, relayAP);
  EXPECT_EQ(early.sends[0].dstDisco, peerDisco);

  // A challenge of another server, or of another VNI, finds no handshake.
  relayActions none;
  core.challenge(key::NewDisco().Public(), relayAP, se.VNI, challengeFor(se), t0, none);
  core.challenge(serverDisco, relayAP, se.VNI + 1, challengeFor(se), t0, none);
  EXPECT_TRUE(none.empty());

  // The challenge: answered with this handshake's generation, then a ping.
  relayActions answered;
  core.challenge(serverDisco, relayAP, se.VNI, challengeFor(se), t0.Add(Second), answered);
  const auto answers = sentOf<disco::BindUDPRelayEndpointAnswer>(answered);
  const auto pings = sentOf<disco::Ping>(answered);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(answers[0].second.Generation, gen);
  EXPECT_EQ(answers[0].second.Challenge[0], 0x42);
  EXPECT_EQ(answered.sends[0].dstDisco, serverDisco);
  EXPECT_EQ(answered.sends[1].dstDisco, peerDisco);
  EXPECT_EQ(pings[0].second.NodeKey, host.node);
  // A second challenge is dropped.
  relayActions twice;
  core.challenge(serverDisco, relayAP, se.VNI, challengeFor(se), t0.Add(Second), twice);
  EXPECT_TRUE(twice.empty());

  // Relayed pings: each answered, each followed by a ping of ours while
  // fewer than 10 were made.
  std::vector<stun::TxID> ours = {pings[0].second.TxID};
  for (int i = 0; i < 12; ++i) {
    relayActions a;
    core.relayedPing(peerDisco, relayAP, se.VNI, relayed, t0.Add(2 * Second), a);
    EXPECT_EQ(sentOf<disco::Pong>(a).size(), 1u);
    for (const auto& [_, p] : sentOf<disco::Ping>(a)) ours.push_back(p.TxID);
  }
  EXPECT_EQ(ours.size(), 10u);

  // A pong of another transaction is ignored; one of the first ping proves
  // the path with its latency.
  disco::Pong other;
  other.TxID[0] = 0xAB;
  relayActions ignored;
  core.relayedPong(relayAP, se.VNI, other, t0.Add(3 * Second), ignored);
  EXPECT_TRUE(ignored.empty());
  disco::Pong ok;
  ok.TxID = ours[0];
  relayActions done;
  core.relayedPong(relayAP, se.VNI | 0x01000000, ok, t0.Add(1500 * Millisecond), done);
  ASSERT_EQ(done.readies.size(), 1u);
  EXPECT_EQ(done.readies[0].ep, peer);
  EXPECT_EQ(done.readies[0].path.addr.String(), "192.0.2.7:7777:vni:31250");
  EXPECT_EQ(done.readies[0].path.relayServerDisco, serverDisco);
  EXPECT_EQ(done.readies[0].path.latency, 500 * Millisecond);
  EXPECT_EQ(done.readies[0].path.wireMTU, 1360);
  EXPECT_EQ(done.sealReleased, std::vector<key::DiscoPublic>{serverDisco});
  EXPECT_FALSE(core.hasActiveWork());

  // With no handshake left, relayed pings are still answered.
  relayActions after;
  core.relayedPing(peerDisco, relayAP, se.VNI, relayed, t0.Add(4 * Second), after);
  EXPECT_EQ(sentOf<disco::Pong>(after).size(), 1u);
  EXPECT_EQ(after.sends.size(), 1u);
}

// The tenth ping's pong completes the handshake as the first one's does.
TEST_F(RelayCoreTest, PongOfTheLastPing) {
  const ServerEndpoint se = endpointFor();
  announce(se);
  relayActions a;
  core.challenge(serverDisco, relayAP, se.VNI, challengeFor(se), t0, a);
  disco::Ping relayed;
  stun::TxID last{};
  for (int i = 0; i < 11; ++i) {
    relayActions r;
    core.relayedPing(peer->disco, relayAP, se.VNI, relayed, t0, r);
    for (const auto& [_, p] : sentOf<disco::Ping>(r)) last = p.TxID;
  }
  EXPECT_EQ(last[0], 10) << "the host hands out TxIDs 1, 2, ...";
  disco::Pong pong;
  pong.TxID = last;
  relayActions done;
  core.relayedPong(relayAP, se.VNI, pong, t0, done);
  EXPECT_EQ(done.readies.size(), 1u);
}

// Challenges the handshake ignores: another VNI inside, another remote key,
// so it keeps waiting; and a stop reports failure.
TEST_F(RelayCoreTest, IgnoredChallengesAndStop) {
  const ServerEndpoint se = endpointFor();
  struct Case {
    const char* name;
    std::function<void(disco::BindUDPRelayEndpointChallenge&)> spoil;
  };
  const Case cases[] = {
      {"another VNI inside", [](auto& c) { c.VNI += 1; }},
      {"another remote key", [](auto& c) { c.RemoteKey = key::NewDisco().Public(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    announce(se);
    auto ch = challengeFor(se);
    tc.spoil(ch);
    relayActions a;
    core.challenge(serverDisco, relayAP, se.VNI, ch, t0, a);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(core.hasActiveWork());
    relayActions stop;
    core.stopWork(peer.get(), t0, stop);
    EXPECT_TRUE(stop.readies.empty());
    EXPECT_EQ(stop.sealReleased, std::vector<key::DiscoPublic>{serverDisco});
    EXPECT_FALSE(core.hasActiveWork());
    EXPECT_EQ(core.nextWake(), std::nullopt);
  }
  // A peer without disco state: no handshake.
  peer->disco = key::DiscoPublic();
  relayActions a = announce(se);
  EXPECT_TRUE(a.sends.empty());
  EXPECT_FALSE(core.hasActiveWork());
}

}  // namespace
}  // namespace vd::rozivodod
