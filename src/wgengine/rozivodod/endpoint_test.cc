#include "wgengine/rozivodod/endpoint.h"

#include <gtest/gtest.h>

#include "vdtest/clock/fake_clock.h"
#include "wgengine/rozivodod/addrquality.h"

namespace vd::rozivodod {

// Reads an endpoint's outstanding pings (their IDs are random).
class endpointTestPeer {
 public:
  static std::vector<stun::TxID> pings(endpoint& e) {
    platform::MutexLock l(e.mu_);
    std::vector<stun::TxID> out;
    for (const auto& [tx, _] : e.sentPing_) out.push_back(tx);
    return out;
  }
  static epAddr pingedPath(endpoint& e, const stun::TxID& tx) {
    platform::MutexLock l(e.mu_);
    return e.sentPing_.at(tx).to;
  }
  static void setBest(endpoint& e, const addrQuality& q, Time trustUntil) {
    platform::MutexLock l(e.mu_);
    e.bestAddr_ = q;
    e.trustBestAddrUntil_ = trustUntil;
  }
  static void deleteCandidate(endpoint& e, const AddrPort& ap) {
    platform::MutexLock l(e.mu_);
    e.deleteEndpointLocked("test", ap);
  }
};

namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

addrQuality Q(std::string_view ap, int64_t latencyMs, uint32_t vni = 0, WireMTU mtu = 0) {
  addrQuality q;
  q.addr.ap = MustParseAddrPort(ap);
  if (vni != 0) q.addr.vni.Set(vni);
  q.latency = Millisecond * latencyMs;
  q.wireMTU = mtu;
  return q;
}

TEST(BetterAddr, Table) {
  struct Case {
    const char* name;
    addrQuality a, b;
    bool want;
  } cases[] = {
      {"equal public v4 paths", Q("1.2.3.4:1", 10), Q("5.6.7.8:1", 10), false},
      {"private 12ms beats public 10ms (20 > 17)", Q("10.0.0.1:1", 12), Q("1.2.3.4:1", 10), true},
      {"public 10ms loses to private 12ms", Q("1.2.3.4:1", 10), Q("10.0.0.1:1", 12), false},
      {"99ms vs 100ms: 1 point is not enough", Q("1.2.3.4:1", 99), Q("5.6.7.8:1", 100), false},
      {"98ms vs 100ms: 2 points", Q("1.2.3.4:1", 98), Q("5.6.7.8:1", 100), true},
      {"IPv6 beats IPv4 of equal latency", Q("[2001:db8::1]:1", 10), Q("1.2.3.4:1", 10), true},
      {"IPv4 loses to IPv6", Q("1.2.3.4:1", 10), Q("[2001:db8::1]:1", 10), false},
      {"loopback beats private", Q("127.0.0.1:1", 10), Q("10.0.0.1:1", 10), true},
      {"link-local beats private", Q("169.254.1.1:1", 10), Q("192.168.1.1:1", 10), true},
      {"private v6 (fc00::/7) beats public v6", Q("[fd00::1]:1", 10), Q("[2001:db8::1]:1", 10), true},
      {"direct 200ms beats relay 5ms", Q("1.2.3.4:1", 200), Q("5.6.7.8:1", 5, 7), true},
      {"relay 5ms loses to direct 200ms", Q("5.6.7.8:1", 5, 7), Q("1.2.3.4:1", 200), false},
      {"anything beats no path", Q("1.2.3.4:1", 500), addrQuality{}, true},
      {"no path beats nothing", addrQuality{}, Q("1.2.3.4:1", 500), false},
      {"same path, larger MTU", Q("1.2.3.4:1", 10, 0, 1500), Q("1.2.3.4:1", 5, 0, 1360), true},
      {"same path, equal MTU", Q("1.2.3.4:1", 1, 0, 1360), Q("1.2.3.4:1", 50, 0, 1360), false},
      {"same path, smaller MTU", Q("1.2.3.4:1", 1, 0, 1200), Q("1.2.3.4:1", 50, 0, 1360), false},
      {"same address, other VNI is another path", Q("5.6.7.8:1", 5, 8), Q("5.6.7.8:1", 10, 7), true},
      {"zero latencies: bonuses decide", Q("10.0.0.1:1", 0), Q("1.2.3.4:1", 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(betterAddr(c.a, c.b), c.want) << c.name;
}

TEST(PingSize, PacketLength) {
  epAddr v4{MustParseAddrPort("1.2.3.4:1"), {}}, v6{MustParseAddrPort("[2001:db8::1]:1"), {}}, relay = v4;
  relay.vni.Set(5);
  EXPECT_EQ(pingSizeToPktLen(0, v6), 1360);
  EXPECT_EQ(pingSizeToPktLen(1000, v4), 1028);
  EXPECT_EQ(pingSizeToPktLen(1000, v6), 1048);
  EXPECT_EQ(pingSizeToPktLen(1000, relay), 1036);
  EXPECT_EQ(purposeString(discoPingPurpose::HeartbeatForUDPLifetime), "HeartbeatForUDPLifetime");
  EXPECT_EQ(purposeString(static_cast<discoPingPurpose>(9)), "discoPingPurpose(9)");
}

key::DiscoPublic discoKey() { return key::NewDisco().Public(); }

struct bareEndpoint {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::vector<std::function<void()>> tasks;
  endpointPtr ep;

  explicit bareEndpoint(key::DiscoPublic dk = discoKey()) {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(7);
    o.publicKey = key::NewNode().Public();
    o.discoKey = dk;
    o.clock = vdtime::DefaultClock(clock);
    o.runTask = [this](std::function<void()> f) { tasks.push_back(std::move(f)); };
    ep = std::make_shared<endpoint>(std::move(o));
  }
  void runTasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  void setMap(std::vector<AddrPort> eps, int64_t homeDERP = 0) {
    veldcfg::Node n;
    n.Key = ep->publicKey;
    n.DiscoKey = ep->disco() ? ep->disco()->controlKey : key::DiscoPublic();
    n.Endpoints = platform::json::List<AddrPort>(std::move(eps));
    n.HomeDERP = homeDERP;
    ep->updateFromNode(&n, false);
  }
};

// The rules of the two disco keys: which one is active after each update,
// and whether a sender key is recognised.
TEST(EndpointDisco, KeyRules) {
  const key::DiscoPublic c1 = discoKey(), c2 = discoKey(), v1 = discoKey();

  bareEndpoint e(c1);
  EXPECT_FALSE(e.ep->updateDiscoKey(c1));  // unchanged
  EXPECT_TRUE(e.ep->updateVDMPDiscoKey(v1));
  EXPECT_EQ(e.ep->disco()->key(), v1);
  EXPECT_FALSE(e.ep->updateVDMPDiscoKey(v1));
  // A new control key leaves a different, active VDMP key active.
  EXPECT_TRUE(e.ep->updateDiscoKey(c2));
  EXPECT_EQ(e.ep->disco()->key(), v1);
  EXPECT_EQ(e.ep->disco()->controlKey, c2);

  // A VDMP key that only repeated the control key gives way to a new one.
  bareEndpoint copy(c1);
  EXPECT_TRUE(copy.ep->updateVDMPDiscoKey(c1));
  EXPECT_TRUE(copy.ep->updateDiscoKey(c2));
  EXPECT_FALSE(copy.ep->disco()->vdmpActive);
  EXPECT_EQ(copy.ep->disco()->key(), c2);

  // The inactive key flips the active one exactly once.
  auto [d1, known1] = e.ep->checkAndUpdateDiscoKey(c2);
  EXPECT_TRUE(known1);
  EXPECT_EQ(d1->key(), c2);
  auto [d2, known2] = e.ep->checkAndUpdateDiscoKey(c2);
  EXPECT_TRUE(known2);
  EXPECT_EQ(d2, d1);  // no further change
  EXPECT_FALSE(e.ep->checkAndUpdateDiscoKey(discoKey()).second);

  // Clearing both keys leaves no disco state.
  EXPECT_TRUE(e.ep->updateVDMPDiscoKey(key::DiscoPublic()));
  EXPECT_TRUE(e.ep->updateDiscoKey(key::DiscoPublic()));
  EXPECT_EQ(e.ep->disco(), nullptr);
  EXPECT_EQ(e.ep->checkAndUpdateDiscoKey(c2).first, nullptr);
  EXPECT_FALSE(e.ep->updateDiscoKey(key::DiscoPublic()));
}

// Candidates from the network map, from pings and from call-me-maybe, and
// what each keeps them alive.
TEST(EndpointCandidates, Origins) {
  bareEndpoint e;
  const AddrPort a = MustParseAddrPort("1.1.1.1:1"), b = MustParseAddrPort("2.2.2.2:2"),
                 p = MustParseAddrPort("3.3.3.3:3");
  e.setMap({a, b, a});
  auto cands = e.ep->candidates();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[a].index, 2);  // the last occurrence

  const stun::TxID tx1{1}, tx2{2};
  EXPECT_FALSE(e.ep->addCandidateEndpoint(p, tx1));
  EXPECT_TRUE(e.ep->addCandidateEndpoint(p, tx1)) << "the same ping again is a duplicate";
  EXPECT_FALSE(e.ep->addCandidateEndpoint(p, tx2));
  EXPECT_FALSE(e.ep->addCandidateEndpoint(b, tx1));  // a map candidate pinged from
  EXPECT_TRUE(e.ep->candidates()[b].lastGotPing.IsZero()) << "a map candidate keeps a zero lastGotPing";

  // Leaving the map drops map-only candidates; the ping-learned one stays
  // until 45 s after its last ping.
  e.setMap({});
  cands = e.ep->candidates();
  EXPECT_FALSE(cands.contains(a));
  EXPECT_FALSE(cands.contains(b));
  EXPECT_TRUE(cands.contains(p));
  e.clock->Advance(Second * 46);
  e.setMap({});
  EXPECT_FALSE(e.ep->candidates().contains(p));

  // A call-me-maybe adds its addresses (no IPv6 link-local) and the next
  // one drops what it no longer lists, even a map candidate.
  e.setMap({a});
  e.ep->handleCallMeMaybe(disco::CallMeMaybe{{a, b, MustParseAddrPort("[fe80::1]:5")}});
  cands = e.ep->candidates();
  EXPECT_EQ(cands.size(), 2u);
  EXPECT_FALSE(cands[b].callMeMaybeTime.IsZero());
  e.ep->handleCallMeMaybe(disco::CallMeMaybe{{b}});
  cands = e.ep->candidates();
  EXPECT_FALSE(cands.contains(a));
  EXPECT_TRUE(cands.contains(b));
}

// Pong matching: a pong answers exactly one outstanding ping; where the
// candidate is gone or the pong came over DERP, no path changes; a
// ping-API request gets one result however many pongs answer it.
TEST(EndpointPongs, Matching) {
  const AddrPort a = MustParseAddrPort("1.1.1.1:1"), b = MustParseAddrPort("2.2.2.2:2");
  const epAddr derp = DERPAddr(7);

  {
    SCOPED_TRACE("a direct pong becomes the best path");
    bareEndpoint e;
    e.setMap({a});
    e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
    auto txs = endpointTestPeer::pings(*e.ep);
    ASSERT_EQ(txs.size(), 1u);
    e.clock->Advance(Millisecond * 20);
    EXPECT_FALSE(e.ep->handlePongConnLocked(disco::Pong{stun::TxID{9}, a}, epAddr{a, {}}, nullptr));
    EXPECT_TRUE(e.ep->handlePongConnLocked(disco::Pong{txs[0], a}, epAddr{a, {}}, nullptr));
    EXPECT_EQ(e.ep->bestAddr().addr, (epAddr{a, {}}));
    EXPECT_EQ(e.ep->bestAddr().latency, Millisecond * 20);
    EXPECT_EQ(e.ep->bestAddr().wireMTU, kDefaultWireMTU);
    EXPECT_EQ(e.ep->trustBestAddrUntil(), e.clock->Now().Add(kTrustUDPAddrDuration));
    EXPECT_EQ(e.ep->candidates()[a].recentPongs.size(), 1u);
    EXPECT_FALSE(e.ep->handlePongConnLocked(disco::Pong{txs[0], a}, epAddr{a, {}}, nullptr)) << "already answered";
  }
  {
    SCOPED_TRACE("a pong for a deleted candidate");
    bareEndpoint e;
    e.setMap({a});
    bool delivered = false;
    e.ep->discoPing(ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult&) { delivered = true; });
    auto txs = endpointTestPeer::pings(*e.ep);
    ASSERT_EQ(txs.size(), 1u);
    endpointTestPeer::deleteCandidate(*e.ep, a);
    EXPECT_TRUE(e.ep->handlePongConnLocked(disco::Pong{txs[0], a}, epAddr{a, {}}, nullptr));
    e.runTasks();
    EXPECT_EQ(e.ep->pendingPings(), 0u);
    EXPECT_FALSE(e.ep->bestAddr().addr.ap.IsValid());
    EXPECT_FALSE(delivered);
  }
  {
    SCOPED_TRACE("a DERP pong and a direct pong for one ping-API request");
    bareEndpoint e;
    e.setMap({a, b}, 7);
    int results = 0;
    ipnstate::PingResult got;
    e.ep->discoPing(ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult& r) {
      ++results;
      got = r;
    });
    auto txs = endpointTestPeer::pings(*e.ep);
    ASSERT_EQ(txs.size(), 3u);  // DERP and both candidates
    stun::TxID derpTx{}, aTx{};
    for (const auto& tx : txs) {
      const epAddr to = endpointTestPeer::pingedPath(*e.ep, tx);
      if (to == derp) derpTx = tx;
      if (to == epAddr{a, {}}) aTx = tx;
    }
    e.clock->Advance(Millisecond * 30);
    EXPECT_TRUE(e.ep->handlePongConnLocked(disco::Pong{derpTx, a}, derp, nullptr));
    EXPECT_FALSE(e.ep->bestAddr().addr.ap.IsValid()) << "DERP is never the best path";
    EXPECT_TRUE(e.ep->handlePongConnLocked(disco::Pong{aTx, a}, epAddr{a, {}}, nullptr));
    EXPECT_EQ(e.ep->bestAddr().addr, (epAddr{a, {}}));
    e.runTasks();
    EXPECT_EQ(results, 1);
    EXPECT_EQ(got.DERPRegionID, 7);
    EXPECT_TRUE(got.Endpoint.empty());
    EXPECT_DOUBLE_EQ(got.LatencySeconds, 0.03);
  }
  {
    SCOPED_TRACE("a trusted best path stays until a better one answers");
    bareEndpoint e;
    e.setMap({a, b});
    endpointTestPeer::setBest(*e.ep, Q("1.1.1.1:1", 5, 0, kDefaultWireMTU), e.clock->Now().Add(Second));
    e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
    auto txs = endpointTestPeer::pings(*e.ep);
    ASSERT_EQ(txs.size(), 1u) << "a trusted direct path is pinged alone";
    EXPECT_EQ(endpointTestPeer::pingedPath(*e.ep, txs[0]), (epAddr{a, {}}));
  }
}

// Ping-API requests that are answered at once.
TEST(EndpointPongs, ImmediateErrors) {
  bareEndpoint e;
  std::string err;
  e.ep->discoPing(ipnstate::PingResult{}, kMaxDiscoPingSize + 1, [&](const ipnstate::PingResult& r) { err = r.Err; });
  EXPECT_EQ(err, "ping size too big");
  veldcfg::Node n;
  n.Key = e.ep->publicKey;
  n.DiscoKey = e.ep->disco()->controlKey;
  n.Expired = true;
  e.ep->updateFromNode(&n, false);
  e.ep->discoPing(ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult& r) { err = r.Err; });
  EXPECT_EQ(err, "peer's node key has expired");
}

// A ping that gets no answer times out after 5 s and, when it was to the
// untrusted best path, takes that path away.
TEST(EndpointPongs, TimeoutClearsAnUntrustedBestPath) {
  bareEndpoint e;
  const AddrPort a = MustParseAddrPort("1.1.1.1:1");
  e.setMap({a});
  endpointTestPeer::setBest(*e.ep, Q("1.1.1.1:1", 5, 0, kDefaultWireMTU), e.clock->Now());
  e.clock->Advance(Second);
  e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
  const auto txs = endpointTestPeer::pings(*e.ep);
  ASSERT_EQ(txs.size(), 1u);
  e.clock->Advance(kPingTimeout - Millisecond);
  EXPECT_TRUE(e.ep->bestAddr().addr.ap.IsValid());
  e.clock->Advance(Millisecond);
  const auto left = endpointTestPeer::pings(*e.ep);
  EXPECT_EQ(std::find(left.begin(), left.end(), txs[0]), left.end());
  EXPECT_FALSE(e.ep->bestAddr().addr.ap.IsValid());
}

TEST(EndpointState, PongRingWraps) {
  endpointState st;
  for (int i = 0; i < 70; ++i) st.addPongReplyLocked(pongReply{Millisecond * i, {}, {}, {}});
  EXPECT_EQ(st.recentPongs.size(), kMaxRecentPongs);
  EXPECT_EQ(st.recentPong, 5);
  EXPECT_EQ(st.latencyLocked(), Millisecond * 69);
  st.clear();
  EXPECT_FALSE(st.latencyLocked());
}

}  // namespace
}  // namespace vd::rozivodod
