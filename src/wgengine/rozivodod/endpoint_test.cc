#include "wgengine/rozivodod/endpoint.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <tuple>

#include "vdtest/clock/fake_clock.h"
#include "wgengine/rozivodod/addrquality.h"
#include "wgengine/rozivodod/exitnode_hooks.h"
#include "vdtest/testderp/server.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {

// Reads an endpoint's outstanding pings (their IDs are random).
class endpointTestPeer {
 public:
  static std::vector<stun::TxID> pings(endpoint& e) {
    platform::MutexLock l(e.mu_);
    std::vector<stun::TxID> out;
    for (const auto& [tx, _] : e.path_.sentPings()) out.push_back(tx);
    return out;
  }
  // A ping in flight to the path, if any.
  static std::optional<stun::TxID> pingTo(endpoint& e, const epAddr& to) {
    platform::MutexLock l(e.mu_);
    for (const auto& [tx, sp] : e.path_.sentPings()) {
      if (sp.to == to) return tx;
    }
    return std::nullopt;
  }
  static epAddr pingedPath(endpoint& e, const stun::TxID& tx) {
    platform::MutexLock l(e.mu_);
    return e.path_.sentPings().at(tx).to;
  }
  static void setBest(endpoint& e, const addrQuality& q, Time trustUntil) {
    platform::MutexLock l(e.mu_);
    e.path_.act().bestAddr = q;
    e.path_.act().trustBestAddrUntil = trustUntil;
  }
  static void addPong(endpoint& e, const AddrPort& ap, const pongReply& r) {
    platform::MutexLock l(e.mu_);
    e.path_.endpointState_.at(ap).addPongReplyLocked(r);
  }
  static void deleteCandidate(endpoint& e, const AddrPort& ap) {
    platform::MutexLock l(e.mu_);
    e.deleteEndpointLocked("test", ap);
  }
};

namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddr;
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

  explicit bareEndpoint(key::DiscoPublic dk = discoKey(), size_t history = 16) {
    endpointOptions o;
    o.historySize = history;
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

// The device's destination address is the peer's first address, of
// either family, as given (an IPv4 address is not shown IPv4-mapped).
TEST(EndpointIdentity, DstIPIsTheNodeAddress) {
  for (const char* text : {"100.64.0.9", "fd7a:115c:a1e0::9", "::ffff:100.64.0.9", ""}) {
    SCOPED_TRACE(text);
    const Addr want = *text ? MustParseAddr(text) : Addr();
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(7);
    o.publicKey = key::NewNode().Public();
    o.nodeAddr = want;
    const auto ep = std::make_shared<endpoint>(std::move(o));
    EXPECT_EQ(ep->DstIP(), want);
    EXPECT_EQ(ep->nodeAddr(), want);
    EXPECT_EQ(ep->DstIP().String(), want.String());
  }
}

// A disco record holds each state of the two keys as given, the advertised
// key kept apart only when it or its mark is set; copies are deep (the
// assigned-over copy keeps nothing of what it held, the original nothing of
// the copy's).
TEST(EndpointDisco, RecordKeepsBothKeysAndWhichIsActive) {
  const key::DiscoPublic c = discoKey(), v = discoKey();
  struct Case {
    const char* name;
    key::DiscoPublic control, vdmp;
    bool active;
    key::DiscoPublic want;
  };
  for (const Case& t : {Case{"control only", c, {}, false, c}, Case{"advertised inactive", c, v, false, c},
                        Case{"advertised active", c, v, true, v}, Case{"advertised alone", {}, v, true, v}}) {
    SCOPED_TRACE(t.name);
    const endpointDisco d(t.control, t.vdmp, t.active);
    EXPECT_EQ(d.controlKey, t.control);
    EXPECT_EQ(d.vdmpKey(), t.vdmp);
    EXPECT_EQ(d.vdmpActive(), t.active);
    EXPECT_EQ(d.key(), t.want);
    endpointDisco copy = d;
    EXPECT_EQ(copy.vdmpKey(), t.vdmp);
    EXPECT_EQ(copy.key(), t.want);
    copy = endpointDisco(v);
    EXPECT_EQ(copy.key(), v);
    EXPECT_TRUE(copy.vdmpKey().IsZero());
    EXPECT_FALSE(copy.vdmpActive());
    EXPECT_EQ(d.key(), t.want) << "the assigned-over copy shared the original's advertised key";
  }
}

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
  EXPECT_FALSE(copy.ep->disco()->vdmpActive());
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

// The first ping between two nodes that have just come up: the request
// found only the peer's relay home, where the peer was not yet connected (so
// that ping was lost), and the peer's candidates reached this node's map
// only after it. The heartbeat the request started pings them and the pong
// answers the request, as it would the request's own ping.
TEST(EndpointPongs, ARequestSentBeforeThePeersPathsWereKnownIsAnswered) {
  const AddrPort a = MustParseAddrPort("1.1.1.1:1");
  bareEndpoint e;
  e.setMap({}, 7);
  int results = 0;
  ipnstate::PingResult got;
  e.ep->discoPing(ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult& r) {
    ++results;
    got = r;
  });
  ASSERT_EQ(endpointTestPeer::pings(*e.ep).size(), 1u) << "the relay home alone";
  e.runTasks();
  e.setMap({a}, 7);
  e.clock->Advance(kHeartbeatInterval);
  const std::optional<stun::TxID> tx = endpointTestPeer::pingTo(*e.ep, epAddr{a, {}});
  ASSERT_TRUE(tx.has_value()) << "the heartbeat pings the new candidate";
  e.clock->Advance(Millisecond * 4);
  EXPECT_TRUE(e.ep->handlePongConnLocked(disco::Pong{*tx, a}, epAddr{a, {}}, nullptr));
  e.runTasks();
  EXPECT_EQ(results, 1);
  EXPECT_EQ(got.Endpoint, a.String());
  EXPECT_DOUBLE_EQ(got.LatencySeconds, 0.004);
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

// The pings' time-outs and the heartbeat share the endpoint's one timer,
// armed for the earliest of them; a reset stops it.
TEST(EndpointTimer, OnePendingTimer) {
  bareEndpoint e;
  e.setMap({MustParseAddrPort("1.1.1.1:1"), MustParseAddrPort("2.2.2.2:2")}, 7);
  EXPECT_EQ(e.clock->PendingTimers(), 0u);
  e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
  EXPECT_EQ(e.ep->pendingPings(), 3u);  // the relay region and both candidates
  EXPECT_TRUE(e.ep->heartbeatRunning());
  EXPECT_EQ(e.clock->PendingTimers(), 1u);
  e.clock->Advance(kHeartbeatInterval);
  EXPECT_EQ(e.ep->pendingPings(), 5u) << "the tick pinged both candidates";
  EXPECT_EQ(e.clock->PendingTimers(), 1u);
  e.clock->Advance(kPingTimeout - kHeartbeatInterval);
  EXPECT_EQ(e.ep->pendingPings(), 2u) << "the first three timed out";
  EXPECT_EQ(e.clock->PendingTimers(), 1u);
  e.ep->stopAndReset();
  EXPECT_EQ(e.clock->PendingTimers(), 0u);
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

// The path-change history: what each network-map update and reset wrote,
// oldest first, stamped with the endpoint's clock; a full ring keeps the
// newest entries.
TEST(EndpointHistory, RecordsPathChanges) {
  const AddrPort a = MustParseAddrPort("192.0.2.1:41641"), b = MustParseAddrPort("198.51.100.2:41641");
  const std::string home1 = AddrPort(DERPMagicIPAddr(), 1).String(), home2 = AddrPort(DERPMagicIPAddr(), 2).String();
  struct Want {
    std::string what, from, to;
    bool operator==(const Want&) const = default;
  };
  auto entries = [](const endpoint& ep) {
    std::vector<Want> got;
    for (const EndpointChange& c : ep.changes()) got.push_back({c.What, c.From, c.To});
    return got;
  };
  const std::vector<Want> want = {
      {"updateFromNode-DERP", "", home1},
      {"updateFromNode-new-Endpoints", "", a.String() + ", " + b.String()},
      {"updateFromNode-DERP", home1, home2},
      {"deleteEndpointLocked-updateFromNode", b.String(), ""},
      {"updateFromNode-remove-DERP", home2, ""},
      {"stopAndReset-resetLocked", "", ""},
  };
  auto replay = [&](bareEndpoint& e) {
    e.setMap({a, b}, 1);
    e.setMap({a, b}, 1);  // the same node again changes nothing
    e.clock->Advance(platform::Second);
    e.setMap({a}, 2);
    e.setMap({a}, 0);
    e.ep->stopAndReset();
  };

  bareEndpoint e;
  const platform::Time start = e.clock->Now();
  replay(e);
  EXPECT_EQ(entries(*e.ep), want);
  const auto changes = e.ep->changes();
  ASSERT_EQ(changes.size(), want.size());
  EXPECT_EQ(changes.front().When, start);
  EXPECT_EQ(changes.back().When, start.Add(platform::Second));

  bareEndpoint small(discoKey(), 2);
  replay(small);
  EXPECT_EQ(entries(*small.ep), std::vector<Want>(want.end() - 2, want.end()));
}

TEST(EndpointHistory, RingSizeSharesTheBudget) {
  const struct {
    size_t peers, want;
  } cases[] = {{0, 2}, {1, 8192}, {100, 81}, {4096, 2}, {1 << 20, 2}};
  for (const auto& c : cases) EXPECT_EQ(debugRingBufferSize(c.peers), c.want) << c.peers << " peers";
}

}  // namespace
}  // namespace vd::rozivodod

namespace vd::rozivodod {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

// A transport with peers from a network map, on a fake clock.
class EndpointSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewConn(f.options());
    ASSERT_TRUE(r.ok()) << r.error().String();
    c = *r;
    ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
    auto pc = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    raw = std::move(*pc);
  }
  void TearDown() override { EXPECT_FALSE(c->Close()); }

  endpointPtr peer(int64_t id, std::vector<AddrPort> eps, int64_t home = 0) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(id);
    n.Key = key::NewNode().Public();
    n.DiscoKey = key::NewDisco().Public();
    n.Endpoints = platform::json::List<AddrPort>(std::move(eps));
    n.HomeDERP = home;
    nodes.push_back(platform::json::NewView(std::move(n)));
    c->setNetworkMapInternal(veldcfg::NodeView(), nodes, false);
    platform::MutexLock l(c->mu());
    return c->peerMapLocked().endpointForNodeKey(nodes.back().get()->Key);
  }
  AddrPort rawAddr() const { return raw->LocalAddr().IPPort(); }
  // A WireGuard message behind the 8 bytes of headroom the bind asks for.
  static std::vector<uint8_t> wg(std::vector<uint8_t> msg) {
    msg.insert(msg.begin(), kOffset, 0);
    return msg;
  }
  static constexpr int kOffset = 8;
  std::vector<uint8_t> recv() {
    (void)raw->SetReadDeadline(platform::Time::Now().Add(Second * 10));  // a missing datagram fails the read
    std::vector<uint8_t> buf(2048);
    auto r = raw->ReadFrom(buf);
    if (!r.ok()) return {};
    buf.resize(r->n);
    return buf;
  }

  transportFixture f;
  std::shared_ptr<Transport> c;
  std::unique_ptr<PacketConn> raw;
  std::vector<veldcfg::NodeView> nodes;
};

// A trusted direct best path carries the batch alone and starts no pings.
TEST_F(EndpointSendTest, TrustedDirectPathAlone) {
  endpointPtr ep = peer(1, {rawAddr()}, 900);
  endpointTestPeer::setBest(*ep, addrQuality{epAddr{rawAddr(), {}}, {}, Millisecond * 3, kDefaultWireMTU},
                            f.clock->Now().Add(kTrustUDPAddrDuration));
  std::vector<std::tuple<AddrPort, int, int, bool>> counted;
  c->SetConnectionCounter([&](ipproto::Proto, AddrPort, AddrPort physical, int packets, int bytes, bool received) {
    counted.emplace_back(physical, packets, bytes, received);
  });
  std::vector<uint8_t> p1 = wg({4, 0, 0, 0, 1, 2, 3}), p2 = wg({4, 0, 0, 0, 4, 5, 6});
  std::vector<std::span<uint8_t>> bufs = {p1, p2};
  Error sendErr = c->SendTo(0, bufs, ep, kOffset);
  ASSERT_FALSE(sendErr) << sendErr.String();
  c->SetConnectionCounter(nullptr);
  ASSERT_EQ(counted.size(), 1u) << "one report for the batch, none for a relay";
  EXPECT_EQ(counted[0], std::make_tuple(rawAddr(), 2, 14, false));
  EXPECT_EQ(ep->pendingPings(), 0u);
  EXPECT_EQ(recv(), std::vector<uint8_t>(p1.begin() + kOffset, p1.end()));
  EXPECT_EQ(recv(), std::vector<uint8_t>(p2.begin() + kOffset, p2.end()));
  EXPECT_TRUE(ep->heartbeatRunning());
}

// With no path at all the send fails, yet starts the heartbeat; heartbeats
// go on while the peer is in use and end once it has been idle for 45 s.
TEST_F(EndpointSendTest, NoPathStillStartsTheHeartbeatWhichEndsWhenIdle) {
  endpointPtr ep = peer(1, {});
  std::vector<uint8_t> p = wg({4, 0, 0, 0, 1});
  std::vector<std::span<uint8_t>> bufs = {p};
  Error err = ep->send(0, bufs, kOffset, false);
  EXPECT_EQ(err.String(), "no UDP or DERP addr");
  EXPECT_TRUE(ep->heartbeatRunning());
  f.clock->Advance(Second * 44);
  EXPECT_TRUE(ep->heartbeatRunning());
  f.clock->Advance(Second * 4);
  EXPECT_FALSE(ep->heartbeatRunning());
  (void)ep->send(0, bufs, kOffset, false);  // fails again (no path); only the heartbeat matters here
  EXPECT_TRUE(ep->heartbeatRunning()) << "the next send re-arms it";
}

// An untrusted path: the batch goes to the old best path, and every
// candidate not pinged within 5 s gets a discovery ping.
TEST_F(EndpointSendTest, UntrustedPathStartsDiscovery) {
  const AddrPort other = MustParseAddrPort("127.0.0.1:9");
  endpointPtr ep = peer(1, {rawAddr(), other});
  endpointTestPeer::setBest(*ep, addrQuality{epAddr{rawAddr(), {}}, {}, Millisecond * 3, kDefaultWireMTU},
                            f.clock->Now());
  f.clock->Advance(Second);
  std::vector<uint8_t> p = wg({4, 0, 0, 0, 1});
  std::vector<std::span<uint8_t>> bufs = {p};
  ASSERT_FALSE(ep->send(0, bufs, kOffset, false));
  EXPECT_EQ(ep->pendingPings(), 2u);
  ASSERT_FALSE(ep->send(0, bufs, kOffset, false));
  EXPECT_EQ(ep->pendingPings(), 2u) << "each candidate at most once per 5 s";
}

// With heartbeats off, received traffic from the best path keeps it
// trusted; an initiation that only names its key does not, until the
// device has authenticated the sender and the source is bound to it.
TEST_F(EndpointSendTest, InitiationKeyAloneDoesNotExtendTrust) {
  c->SetSilentDisco(true);
  endpointPtr ep = peer(1, {rawAddr()});
  const epAddr src{rawAddr(), {}};
  const Time trust = f.clock->Now();
  endpointTestPeer::setBest(*ep, addrQuality{src, {}, Millisecond * 3, kDefaultWireMTU}, trust);
  f.clock->Advance(Second);

  conn::PublicKey pk;
  std::copy(ep->publicKey.Raw32().begin(), ep->publicKey.Raw32().end(), pk.begin());
  lazyEndpoint le(c.get(), nullptr, src);
  le.InitiationMessagePublicKey(pk);
  EXPECT_EQ(ep->trustBestAddrUntil(), trust);
  EXPECT_FALSE(ep->lastRecvUDPAny.Load().IsZero()) << "the receive time is noted";

  le.FromPeer(pk);
  std::vector<uint8_t> data(64, 0);
  data[0] = 4;
  epAddrEndpointCache cache;
  conn::ReceivedPacket slot{.Offset = 0, .Size = 64, .Endpoint = nullptr};
  ASSERT_TRUE(c->receiveIP(data, src.ap, cache, slot));
  EXPECT_EQ(slot.Endpoint, ep);
  EXPECT_EQ(ep->trustBestAddrUntil(), f.clock->Now().Add(kTrustUDPAddrDuration));

  // A packet from another address extends nothing.
  f.clock->Advance(Second);
  EXPECT_FALSE(ep->noteRecvActivity(epAddr{MustParseAddrPort("127.0.0.1:9"), {}}, mono::Now()));
  EXPECT_EQ(ep->trustBestAddrUntil(), f.clock->Now().Add(kTrustUDPAddrDuration - Second));
}

}  // namespace
}  // namespace vd::rozivodod

namespace vd::rozivodod {
namespace {

// A resent hybrid handshake (the top bit of the fourth byte) goes over the
// relay as well as over the trusted direct path; other batches do not.
TEST(EndpointSendDERP, RetryFlagAlsoUsesTheRelay) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<veldcfg::DERPMap>(relay.DERPMap(900));
  struct side {
    transportFixture f;
    std::shared_ptr<Transport> c;
    key::NodePrivate key = key::NewNode();
    platform::Mutex mu;
    std::vector<std::vector<uint8_t>> got GUARDED_BY(mu);
  };
  side a, b;
  std::vector<std::thread> receivers;
  for (side* s : {&a, &b}) {
    auto o = s->f.options();
    o.ExtraRootCAs = relay.RootCAs();
    o.Clock = vdtime::DefaultClock();
    o.OnDERPRecv = [s](int64_t, const key::NodePublic&, std::span<const uint8_t> pkt) {
      platform::MutexLock l(s->mu);
      s->got.emplace_back(pkt.begin(), pkt.end());
      return true;
    };
    auto r = NewConn(o);
    ASSERT_TRUE(r.ok());
    s->c = *r;
    ASSERT_FALSE(s->c->SetPrivateKey(s->key));
    s->c->setDERPMap(dm, false);
    netcheck::Report home;
    home.PreferredDERP = 900;
    EXPECT_EQ(s->c->maybeSetNearestDERP(home, true), 900);
    auto open = s->c->bind()->Open(0);
    ASSERT_TRUE(open.ok());
    for (auto& fn : open->fns) {
      receivers.emplace_back([fn] {
        std::vector<uint8_t> buf(64 * 2048);
        std::vector<conn::ReceivedPacket> pkts(64);
        while (!fn(buf, pkts).err) {
        }
      });
    }
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));

  const AddrPort bAddr(MustParseAddr("127.0.0.1"), b.c->LocalPort());
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(2);
  n.Key = b.key.Public();
  n.DiscoKey = b.c->DiscoPublicKey();
  n.Endpoints = {bAddr};
  n.HomeDERP = 900;
  a.c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(std::move(n))}, false);
  endpointPtr ep;
  {
    platform::MutexLock l(a.c->mu());
    ep = a.c->peerMapLocked().endpointForNodeKey(b.key.Public());
  }
  ASSERT_TRUE(ep);
  endpointTestPeer::setBest(*ep, addrQuality{epAddr{bAddr, {}}, {}, Millisecond, kDefaultWireMTU},
                            platform::Time::Now().Add(Second * 60));

  std::vector<uint8_t> plain = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};
  std::vector<uint8_t> retry = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x80, 2};
  for (auto* p : {&plain, &retry}) {
    std::vector<std::span<uint8_t>> bufs = {*p};
    Error err = a.c->SendTo(0, bufs, ep, 8);
    ASSERT_FALSE(err) << err.String();
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    platform::MutexLock l(b.mu);
    return !b.got.empty();
  }));
  {
    platform::MutexLock l(b.mu);
    EXPECT_EQ(b.got[0], std::vector<uint8_t>(retry.begin() + 8, retry.end())) << "only the retry went over the relay";
  }
  for (side* s : {&a, &b}) {
    EXPECT_FALSE(s->c->Close());
    EXPECT_FALSE(s->c->bind()->Close());
  }
  for (auto& t : receivers) t.join();
}

// The debug page of a transport with three peers: one in the map with
// traffic, a relay best path and three pongs; one in the map that never
// exchanged traffic; one in the index only, with a full ring of pongs.
TEST(DebugPage, Golden) {
  transportFixture f;
  auto r = NewConn(f.options());
  ASSERT_TRUE(r.ok());
  const std::shared_ptr<Transport> c = *r;
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  auto fixedKey = [](uint8_t b) {
    std::array<uint8_t, 32> raw;
    raw.fill(b);
    return key::NodePublicFromRaw32(raw);
  };
  const AddrPort a4 = MustParseAddrPort("192.0.2.1:41641"), a6 = MustParseAddrPort("[2001:db8::1]:41641");
  const AddrPort b4 = MustParseAddrPort("198.51.100.3:41641");
  veldcfg::Node n1;
  n1.ID = veldcfg::NodeID(1);
  n1.Key = fixedKey(0x11);
  n1.DiscoKey = key::NewDisco().Public();
  n1.Name = "alpha.example.veld.";
  n1.Endpoints = {a6, a4};
  veldcfg::Node n2;
  n2.ID = veldcfg::NodeID(2);
  n2.Key = fixedKey(0x22);
  n2.DiscoKey = key::NewDisco().Public();
  n2.Name = "beta<&>";
  c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(veldcfg::Node(n1)),
                                                  platform::json::NewView(veldcfg::Node(n2))},
                           false);
  endpointOptions o;
  o.nodeID = veldcfg::NodeID(3);
  o.publicKey = fixedKey(0x33);
  o.discoKey = key::NewDisco().Public();
  o.host = c->asEndpointHost();
  o.clock = vdtime::DefaultClock(f.clock);
  auto e3 = std::make_shared<endpoint>(o);
  veldcfg::Node n3;
  n3.Key = o.publicKey;
  n3.DiscoKey = o.discoKey;
  n3.Endpoints = {b4};
  e3->updateFromNode(&n3, false);
  endpointPtr e1;
  {
    platform::MutexLock l(c->mu());
    c->peerMapLocked().upsertEndpoint(e3, false, {});
    epAddr relay{a4, {}};
    relay.vni.Set(7);
    c->peerMapLocked().setNodeKeyForEpAddr(relay, e3->publicKey);
    c->peerMapLocked().setNodeKeyForEpAddr(epAddr{a4, {}}, n1.Key);
    e1 = c->peerMapLocked().endpointForNodeKey(n1.Key);
  }
  ASSERT_TRUE(e1);
  const Time now = f.clock->Now();
  e1->lastRecvWG.Store(mono::Now());
  e3->lastRecvWG.Store(mono::Now());
  addrQuality best = Q("192.0.2.1:41641", 12, 7, 1360);
  endpointTestPeer::setBest(*e1, best, now.Add(2 * Second));
  for (int i = 0; i < 3; ++i) {
    endpointTestPeer::addPong(*e1, a4,
                              pongReply{.latency = platform::Duration(1'234'567 * (i + 1)),
                                        .pongAt = now.Add(-Second * (10 - i)),
                                        .from = a4,
                                        .pongSrc = MustParseAddrPort("203.0.113.1:1")});
  }
  for (int i = 0; i < 70; ++i) {
    endpointTestPeer::addPong(*e3, b4,
                              pongReply{.latency = Millisecond * (i + 1),
                                        .pongAt = now.Add(-Second * (100 - i)),
                                        .from = b4,
                                        .pongSrc = MustParseAddrPort("203.0.113.3:3")});
  }
  const std::string zero = Time().String();
  const std::string want =
      "<h1>rozivodod</h1><h2 id=derp><a href=#derp>#</a> DERP</h2><ul></ul>\n"
      "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul>"
      "<li>192.0.2.1:41641: <a href='#ERERE'>[ERERE]</a></li>\n"
      "<li>192.0.2.1:41641:vni:7: <a href='#MzMzM'>[MzMzM]</a></li>\n"
      "</ul>\n"
      "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>"
      "<h3 id=ERERE><a href='#ERERE'>[ERERE]</a> - alpha</h3>\n"
      "<p>Best: <b>192.0.2.1:41641:vni:7@12ms+1360</b>, - ago (for 2s)</p>\n"
      "<p>heartbeating: false</p>\n"
      "<p>lastSend: - ago</p>\n"
      "<p>lastFullPing: - ago</p>\n"
      "<p>Endpoints:</p><ul>"
      "<li>192.0.2.1:41641: ...<ul><li>lastPing: - ago</li>\n"
      "<li>disco-learned-at: -</li>\n"
      "<li>callMeMaybeTime: " + zero + "</li>\n"
      "<li>pong 8s ago: in 3.7ms, from 192.0.2.1:41641 src 203.0.113.1:1</li>\n"
      "<li>pong 9s ago: in 2.5ms, from 192.0.2.1:41641 src 203.0.113.1:1</li>\n"
      "<li>pong 10s ago: in 1.2ms, from 192.0.2.1:41641 src 203.0.113.1:1</li>\n"
      "</ul></li>\n"
      "<li>[2001:db8::1]:41641: ...<ul><li>lastPing: - ago</li>\n"
      "<li>disco-learned-at: -</li>\n"
      "<li>callMeMaybeTime: " + zero + "</li>\n"
      "</ul></li>\n"
      "</ul>"
      "<h3 id=IiIiI><a href='#IiIiI'>[IiIiI]</a> - beta&lt;&amp;&gt;</h3>\n"
      "<h3 id=MzMzM><a href='#MzMzM'>[MzMzM]</a> - </h3>\n"
      // No best path: its trust ran out long ago.
      "<p>Best: <b>invalid AddrPort@0s+0</b>, - ago (for -2562047h47m16.854775808s)</p>\n"
      "<p>heartbeating: false</p>\n"
      "<p>lastSend: - ago</p>\n"
      "<p>lastFullPing: - ago</p>\n"
      "<p>Endpoints:</p><ul>"
      "<li>198.51.100.3:41641: ...<ul><li>lastPing: - ago</li>\n"
      "<li>disco-learned-at: -</li>\n"
      "<li>callMeMaybeTime: " + zero + "</li>\n"
      "<li>pong 31s ago: in 70ms, from 198.51.100.3:41641 src 203.0.113.3:3</li>\n"
      "<li>pong 32s ago: in 69ms, from 198.51.100.3:41641 src 203.0.113.3:3</li>\n"
      "<li>pong 33s ago: in 68ms, from 198.51.100.3:41641 src 203.0.113.3:3</li>\n"
      "<li>pong 34s ago: in 67ms, from 198.51.100.3:41641 src 203.0.113.3:3</li>\n"
      "<li>pong 35s ago: in 66ms, from 198.51.100.3:41641 src 203.0.113.3:3</li>\n"
      "</ul></li>\n"
      "</ul>";
  EXPECT_EQ(c->DebugPageHTML(), want);
  EXPECT_FALSE(c->Close());
}

// What the exit-node liveness hooks heard, per peer. The hooks are set
// once for the whole test binary; each test reads only its own peer's
// calls.
struct exitNodeRecorder {
  struct call {
    bool idle = false, responded = false, responsiveness = false;
    platform::Duration window = {};
  };
  static exitNodeRecorder& get() {
    static exitNodeRecorder r;
    static std::once_flag once;
    std::call_once(once, [] {
      HookExitNodeHeartbeatState().Set([](const Conn*, mono::Time, bool idle, bool responded,
                                          platform::Duration window, const key::NodePublic& peer) {
        get().add(peer, call{.idle = idle, .responded = responded, .window = window});
      });
      HookExitNodeResponsiveness().Set([](const Conn*, const WireGuardPeerLookup&, const key::NodePublic& peer) {
        call c;
        c.responsiveness = true;
        get().add(peer, c);
      });
    });
    return r;
  }
  void add(const key::NodePublic& k, call c) {
    platform::MutexLock l(mu);
    calls[k].push_back(c);
  }
  std::vector<call> of(const key::NodePublic& k) {
    platform::MutexLock l(mu);
    return calls[k];
  }
  platform::Mutex mu;
  std::map<key::NodePublic, std::vector<call>> calls GUARDED_BY(mu);
};

// Heartbeat ticks report the state, then the responsiveness check; a pong
// reports the peer answering; a tick after 45 s without sends reports it
// idle.
TEST_F(EndpointSendTest, ExitNodeHooks) {
  exitNodeRecorder& rec = exitNodeRecorder::get();
  endpointPtr ep = peer(1, {rawAddr()}, 900);
  ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
  EXPECT_TRUE(rec.of(ep->publicKey).empty()) << "a ping-API request is no tick";
  f.clock->Advance(kHeartbeatInterval);
  auto calls = rec.of(ep->publicKey);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].idle);
  EXPECT_FALSE(calls[0].responded);
  EXPECT_EQ(calls[0].window, 45 * Second);
  EXPECT_TRUE(calls[1].responsiveness) << "after the state, with the lock released";

  // The ping to the UDP path (the one to the unknown relay region fails on
  // its send task and is forgotten, at a time of its own).
  const epAddr udp{rawAddr(), {}};
  const std::optional<stun::TxID> tx = endpointTestPeer::pingTo(*ep, udp);
  ASSERT_TRUE(tx.has_value());
  disco::Pong pong;
  pong.TxID = *tx;
  pong.Src = rawAddr();
  {
    platform::MutexLock l(c->mu());
    ASSERT_TRUE(ep->handlePongConnLocked(pong, udp, &c->peerMapLocked()));
  }
  calls = rec.of(ep->publicKey);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].responded);
  EXPECT_FALSE(calls[2].idle);

  // Ticks go on until the session has been idle for 45 s; the last one
  // reports it.
  for (int i = 0; i < 20 && ep->heartbeatRunning(); ++i) f.clock->Advance(kHeartbeatInterval);
  EXPECT_FALSE(ep->heartbeatRunning());
  calls = rec.of(ep->publicKey);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[calls.size() - 2].idle);
  EXPECT_TRUE(calls.back().responsiveness);
}

}  // namespace
}  // namespace vd::rozivodod
