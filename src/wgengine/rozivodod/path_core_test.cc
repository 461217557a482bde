/*
 * Drives a pathCore by hand through sends, pongs, wake-ups, node records and resets, and checks
 * what it decides: where a batch goes, which pings leave and when it next has to wake. The core
 * gets the time from its caller and sees its surroundings through a fakePathHost, so nothing here
 * really waits. The core fixture joins host, core and clock; a typical test maps candidates, may
 * plant a best path through pathCoreTestPeer, sends, moves the clock and feeds back pongs. Order
 * counts: a pong needs an outstanding ping, and wake-ups have to run in time order. Many tests are
 * tables with a fresh core per row.
 */
#include "wgengine/rozivodod/path_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/path_core_testing.h"

namespace vd::rozivodod {

// Sets what the core's events only reach through long histories.
class pathCoreTestPeer {
 public:
  // Writes the fields straight into the active state instead of going through setBestAddr, so what
  // that method does on a path change does not happen. Use changeBest when that reaction is itself
  // under test.
  static void setBest(pathCore& c, const addrQuality& q, Time trustUntil) {
    c.act().bestAddr = q;
    // A time before now plants a lapsed path: the tables pass now plus a negative trustFor for
    // that.
    c.act().trustBestAddrUntil = trustUntil;
  }
  static void setLastFullPing(pathCore& c, Time t) { c.act().lastFullPing = t; }
  // As a pong or a proven relay path changes it.
  static void changeBest(pathCore& c, const addrQuality& q) { c.setBestAddr(q); }
};

namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

const AddrPort A = MustParseAddrPort("192.0.2.1:41641");    // public
const AddrPort A2 = MustParseAddrPort("192.0.2.1:41642");   // the same host, another port
// In BestPathRules this address wins over A although it is slower (12 ms against 10 ms), and keeps
// its place against A at an equal 10 ms.
const AddrPort B = MustParseAddrPort("10.0.0.2:41641");     // private
// The IPv6 candidate: its headers take 48 bytes where those of A take 28, which moves the size
// limit of pings, and at equal latency it is preferred to A.
const AddrPort C = MustParseAddrPort("[2001:db8::3]:41641");
const AddrPort R = MustParseAddrPort("203.0.113.9:3478");   // a peer-relay server
const AddrPort kHome = DERPAddr(1).ap;

// Leaves vni unset, which is what tells a direct path from one through a peer relay; relay() sets
// it.
epAddr direct(const AddrPort& ap) { return epAddr{ap, {}}; }
epAddr relay() {
  epAddr p{R, {}};
  p.vni.Set(7);
  return p;
}
// The second field, the relay server's disco key, stays empty here. Tests that compare relay
// servers fill it in themselves.
addrQuality path(const epAddr& p, Duration latency, WireMTU mtu = kDefaultWireMTU) {
  return addrQuality{p, {}, latency, mtu};
}

// "Purpose path" of each ping, sorted.
std::vector<std::string> pinged(const std::vector<pathPing>& ps) {
  // Sorted so that expectations do not depend on the order in which the core walks its candidates.
  // Tables pass their expected lists through sorted() for the same reason.
  std::vector<std::string> out;
  for (const pathPing& p : ps) out.push_back(purposeString(p.purpose) + " " + p.to.String());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keeps the order of the changes, unlike pinged: BestPathRules checks that the switch is recorded
// before the latency.
std::vector<std::string> whats(const std::vector<EndpointChange>& cs) {
  std::vector<std::string> out;
  for (const EndpointChange& c : cs) out.push_back(c.What);
  return out;
}

// A core with its host and a clock that moves only when a test moves it. Calls on c do not change
// now, so two sends in a row happen at the same instant unless advance or an assignment comes
// between them.
struct core {
  explicit core(bool wireguardOnly = false) : c(host, false, wireguardOnly) {}

  // A home of 0 means that the peer has no home region. Calling this again acts as a later network
  // map: candidates known only from the earlier map and missing in eps are dropped.
  void map(std::vector<AddrPort> eps, int64_t home = 0, bool heartbeatDisabled = false, bool expired = false) {
    nodeRecord r;
    r.heartbeatDisabled = heartbeatDisabled;
    r.expired = expired;
    r.homeDERP = home;
    r.endpoints = eps;
    c.updateFromNode(now, r);
  }
  // Moves time on by d, running each wake-up due on the way at its time,
  // as the endpoint's timer does; the pings they sent.
  std::vector<pathPing> advance(Duration d) {
    // Collects the pings alone. A call-me-maybe or a relay discovery request that a wake-up
    // returns is not passed on, so a test that needs those has to call wake itself.
    std::vector<pathPing> sent;
    const Time target = now.Add(d);
    // A wake-up due exactly at target still runs. Advancing by kHeartbeatInterval right after a
    // send therefore includes the tick at its end, and advancing by kPingTimeout includes the
    // time-out.
    while (!c.nextWake().IsZero() && !c.nextWake().After(target)) {
      now = c.nextWake();
      const pathActions a = c.wake(now);
      sent.insert(sent.end(), a.pings.begin(), a.pings.end());
      // Without this check a wake-up that leaves itself due would keep the loop running at the
      // same instant for good; here it fails the test instead.
      if (!c.nextWake().IsZero() && !c.nextWake().After(now)) {
        ADD_FAILURE() << "a wake-up left its own time as the next one";
        break;
      }
    }
    // The last wake-up may have been earlier than target, or there may have been none, so the
    // clock is set to the full distance.
    now = target;
    return sent;
  }
  // The newest outstanding ping to p.
  std::optional<stun::TxID> pingTo(const epAddr& p) const {
    // Several pings to one path can be outstanding at once. In
    // AnUnansweredRequestRidesOnTheHeartbeat, A may have a CLI ping from 0 s and a Discovery ping
    // from 3 s, and the test needs the latter. At equal times the one later in map order wins.
    std::optional<stun::TxID> tx;
    Time at;
    for (const auto& [id, sp] : c.sentPings()) {
      if (sp.to == p && (!tx || !sp.at.Before(at))) {
        tx = id;
        at = sp.at;
      }
    }
    return tx;
  }
  // The pong to the outstanding ping to `to`, from `from`, latency later.
  pongOutcome answer(const epAddr& to, Duration latency, const epAddr& from) {
    // The ID is copied out first, because the wake-ups run by advance may drop entries from
    // sentPings. A latency of kPingTimeout or more would time the ping out before its pong
    // arrives.
    const auto tx = pingTo(to);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty outcome returned below.
    EXPECT_TRUE(tx) << "no ping to " << to.String();
    if (!tx) return {};
    advance(latency);
    return c.handlePong(now, *tx, from, from.ap);
  }
  pongOutcome answer(const epAddr& to, Duration latency = Millisecond * 10) { return answer(to, latency, to); }

  // Has to stand before c: members are constructed in the order of their declaration, and c is
  // given the host in its constructor. Tests change host fields later on, and the core acts on the
  // new values.
  fakePathHost host;
  pathCore c;
  // A zero Time stands for "not set" throughout the core, so the clock has to start at something
  // else. GatesAndResets repeats this number to measure elapsed time; change both together.
  Time now = Time::FromUnix(1767225600);
};

TEST(PathCoreHelpers, Table) {
  const struct {
    // A ping takes 124 bytes without padding, so smaller sizes get none and 1000 gets 1000 - 124 =
    // 876. The row for 5000 expects 1824 rather than 4876, so the plain subtraction does not hold
    // for every size.
    int size, want;
  } padding[] = {{0, 0}, {124, 0}, {125, 1}, {1000, 876}, {kMaxDiscoPingSize, kMaxDiscoPingSize - 124}, {5000, 1824}};
  for (const auto& p : padding) EXPECT_EQ(pingPadding(p.size), p.want) << p.size;

  const mono::Time t0 = mono::Now();
  const struct {
    // The limit itself does not count as due: exactly 10 s gives false, and one unit of Duration
    // more gives true.
    Duration since;
    bool want;
  } recv[] = {{Second * 5, false}, {Second * 10, false}, {Second * 10 + Duration(1), true}, {Second * 60, true}};
  for (const auto& r : recv) EXPECT_EQ(recvWGDue(t0, t0.Add(r.since)), r.want) << r.since.Seconds();
}

// Which paths a batch and a ping of each size go to.
TEST(PathCoreAddrs, ForSendAndForPingSize) {
  // A sized ping takes the best path only if its size plus the IP and UDP headers fits the path's
  // wire MTU, 1360 here. Over IPv4 that adds 28 bytes: 1000 becomes 1028 and fits, 1340 becomes
  // 1368 and goes to the home region instead. Over IPv6 it adds 48, so 1312 fills the MTU exactly
  // and 1313 is too much.
  const struct Case {
    const char* name;
    std::optional<addrQuality> best;
    Duration trustFor;  // from now; negative: lapsed
    int64_t home;
    bool mirror;
    int size;  // < 0: a batch, else a ping of this size
    // An empty epAddr or AddrPort means that nothing goes that way. Both may be set, as for a
    // lapsed best path: the batch then goes over it and the home region alike.
    epAddr wantUDP;
    AddrPort wantDERP;
  } cases[] = {
      {"no path, no home", {}, Second, 0, false, -1, {}, {}},
      {"no path: the home region", {}, Second, 1, false, -1, {}, kHome},
      {"trusted best alone", path(direct(A), Millisecond), Second, 1, false, -1, direct(A), {}},
      {"trusted until exactly now", path(direct(A), Millisecond), Duration(0), 1, false, -1, direct(A), {}},
      {"mirrored: the best and the home", path(direct(A), Millisecond), Second, 1, true, -1, direct(A), kHome},
      {"lapsed: the best and the home", path(direct(A), Millisecond), -Duration(1), 1, false, -1, direct(A), kHome},
      {"lapsed, no home", path(direct(A), Millisecond), -Second, 0, false, -1, direct(A), {}},
      {"unsized ping: as a batch", path(direct(A), Millisecond), Second, 1, false, 0, direct(A), {}},
      {"sized ping within the MTU", path(direct(A), Millisecond), Second, 1, false, 1000, direct(A), {}},
      {"sized ping, lapsed", path(direct(A), Millisecond), -Second, 1, false, 1000, direct(A), kHome},
      {"sized ping over the MTU (1368 > 1360)", path(direct(A), Millisecond), Second, 1, false, 1340, {}, kHome},
      {"sized ping, no best", {}, Second, 1, false, 500, {}, kHome},
      {"IPv6: 1312 bytes fill 1360", path(direct(C), Millisecond), Second, 1, false, 1312, direct(C), {}},
      {"IPv6: 1313 bytes do not", path(direct(C), Millisecond), Second, 1, false, 1313, {}, kHome},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A, C}, tc.home);
    // With a trustFor of zero the trust ends at this very instant, and the path still counts as
    // trusted; it lapses just after.
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    const sendAddrs got = tc.size < 0 ? k.c.addrForSend(k.now, tc.mirror) : k.c.addrForPingSize(k.now, tc.size);
    EXPECT_EQ(got.udp, tc.wantUDP) << tc.name;
    EXPECT_EQ(got.derp, tc.wantDERP) << tc.name;
  }
}

// A WireGuard send: where the batch goes, the discovery it starts, the
// heartbeat.
TEST(PathCoreSend, Table) {
  const std::string dA = "Discovery " + A.String(), dB = "Discovery " + B.String();
  const struct Case {
    const char* name;
    std::vector<AddrPort> eps;
    int64_t home;
    std::optional<addrQuality> best;
    Duration trustFor;
    bool expired, heartbeatOff, noDisco, neverDirect, mirror;
    // Empty means that the send is accepted. For a refused one the rows check that no ping,
    // call-me-maybe or heartbeat started, and leave the addresses unchecked.
    std::string_view wantRefusal;
    std::vector<std::string> wantPings;
    // A call-me-maybe travels through the home region, so the row without one expects none
    // although it does ping its candidate.
    bool wantCallMeMaybe;
    epAddr wantUDP;
    AddrPort wantDERP;
    // Set when there is neither a UDP path nor a home region. Both addresses of the decision are
    // then empty, and the flag tells the caller that the batch still needs a region.
    bool wantFallback, wantHeartbeat;
  } cases[] = {
      {"expired key: refused, nothing starts", {A}, 1, {}, {}, true, false, false, false, false,
       "peer's node key has expired", {}, false, {}, {}, false, false},
      {"trusted direct best: alone, no discovery", {A, B}, 1, path(direct(A), Millisecond), Second, false, false,
       false, false, false, "", {}, false, direct(A), {}, false, true},
      {"no best: every candidate and a call-me-maybe", {A, B}, 1, {}, {}, false, false, false, false, false, "",
       {dB, dA}, true, {}, kHome, false, true},
      {"no best, no home: the fallback region", {A}, 0, {}, {}, false, false, false, false, false, "", {dA}, false, {},
       {}, true, true},
      {"lapsed best: the best, the home and discovery", {A, B}, 1, path(direct(A), Millisecond), -Second, false,
       false, false, false, false, "", {dB, dA}, true, direct(A), kHome, false, true},
      {"trusted peer-relay best: discovery of the direct candidates", {A}, 1, path(relay(), Millisecond), Second,
       false, false, false, false, false, "", {dA}, true, relay(), {}, false, true},
      {"mirrored: the best and the home, no discovery", {A}, 1, path(direct(A), Millisecond), Second, false, false,
       false, false, true, "", {}, false, direct(A), kHome, false, true},
      {"VD_DEBUG_NEVER_DIRECT_UDP: no discovery", {A}, 1, {}, {}, false, false, false, true, false, "", {}, false, {},
       kHome, false, true},
      {"no disco keys: no pings, the call-me-maybe still goes", {A}, 1, {}, {}, false, false, true, false, false, "",
       {}, true, {}, kHome, false, true},
      {"heartbeats off: none starts", {A}, 1, path(direct(A), Millisecond), Second, false, true, false, false, false,
       "", {}, false, direct(A), {}, false, false},
  };
  for (const Case& tc : cases) {
    core k;
    // The host settings come before the send, which reads them. Without disco keys no ping can go
    // out, yet the call-me-maybe is still expected.
    k.host.disco = !tc.noDisco;
    k.host.neverDirect = tc.neverDirect;
    k.map(tc.eps, tc.home, tc.heartbeatOff, tc.expired);
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    const sendDecision d = k.c.send(k.now, tc.mirror);
    EXPECT_EQ(d.refusal, tc.wantRefusal) << tc.name;
    EXPECT_EQ(pinged(d.actions.pings), sorted(tc.wantPings)) << tc.name;
    // callMeMaybe carries the address to send it to, and an invalid AddrPort stands for none.
    EXPECT_EQ(d.actions.callMeMaybe, tc.wantCallMeMaybe ? kHome : AddrPort()) << tc.name;
    // A pong is matched by its transaction ID against sentPings, so a ping handed out without a
    // record could not be answered or timed out.
    EXPECT_EQ(k.c.sentPings().size(), d.actions.pings.size()) << tc.name << ": every ping is recorded";
    EXPECT_EQ(k.c.heartbeatDue(), tc.wantHeartbeat ? k.now.Add(kHeartbeatInterval) : Time()) << tc.name;
    if (!tc.wantRefusal.empty()) continue;
    EXPECT_EQ(d.addrs.udp, tc.wantUDP) << tc.name;
    EXPECT_EQ(d.addrs.derp, tc.wantDERP) << tc.name;
    EXPECT_EQ(d.fallbackDERP, tc.wantFallback) << tc.name;
  }
}

// Sends ping each candidate at most once per 5 s.
TEST(PathCoreSend, DiscoveryOncePerFiveSeconds) {
  core k;
  k.map({A}, 1);
  EXPECT_EQ(k.c.send(k.now, false).actions.pings.size(), 1u);
  // Takes the clock to 4.999 s, past the heartbeat tick at 3 s. That tick sends nothing: there is
  // no best path, and A was pinged too recently for another discovery ping.
  EXPECT_TRUE(k.advance(kDiscoPingInterval - Millisecond).empty()) << "the heartbeat has no path to ping";
  EXPECT_TRUE(k.c.send(k.now, false).actions.pings.empty());
  // At 5 s two limits fall together: the first ping times out, which the wake-up handles, and A
  // may be pinged again, which the next send does.
  k.advance(Millisecond);
  EXPECT_TRUE(k.c.sentPings().empty()) << "the first ping timed out";
  const sendDecision d = k.c.send(k.now, false);
  EXPECT_EQ(pinged(d.actions.pings), std::vector<std::string>{"Discovery " + A.String()});
  EXPECT_EQ(d.actions.callMeMaybe, kHome);
}

// A best path that a send's discovery pass drops as stale (learned from a
// ping 45 s ago) is no longer where the batch goes.
TEST(PathCoreSend, APassDroppingTheBestPathTakesItFromTheBatch) {
  core k;
  // A must not be in the map: a candidate that a map lists does not age, and this test needs one
  // that does.
  k.map({}, 1);
  EXPECT_FALSE(k.c.addCandidateEndpoint(k.now, A, stun::TxID{1}));
  // 46 s after its ping, A is past the 45 s for which a candidate learned from a ping is kept.
  k.now = k.now.Add(kPeerSessionActiveTimeout + Second);
  // The trust has to be lapsed already, or the send would use A alone and start no discovery pass
  // to find it stale.
  pathCoreTestPeer::setBest(k.c, path(direct(A), Millisecond), k.now.Add(-Second));
  const sendDecision d = k.c.send(k.now, false);
  // The pass runs inside send, so the addresses have to reflect the state after it. Taken from
  // before the pass, they would still name A, which is no longer a candidate.
  EXPECT_EQ(d.addrs.udp, epAddr{});
  EXPECT_EQ(d.addrs.derp, kHome);
  EXPECT_TRUE(d.actions.pings.empty());
  EXPECT_FALSE(k.c.candidates().contains(A));
  EXPECT_EQ(whats(k.host.changes).back(), "deleteEndpointLocked-bestAddr-sendPingsLocked");
}

// What a pong does, by the ping it answers and where it came from.
TEST(PathCorePong, Table) {
  // How the ping came about: discovery pings come from a WireGuard send, cli ones from a ping-API
  // request. Only the latter have a request that a pong can answer with a result.
  enum Via { discovery, cli };
  const struct Case {
    const char* name;
    Via via;
    // Used by the cli rows alone; 0 is an unsized ping.
    int size;
    epAddr to, from;
    bool dropFirst;  // the candidate is deleted before the pong
    // An empty value means that the pong must not make a path. Since each row starts without a
    // best path, this also decides firstContact and whether trust is given.
    std::optional<epAddr> wantBest;
    bool wantBind;
    std::string wantResult;  // "": none
    // The size of the ping plus the headers of the path it took: 1000 + 28 = 1028 over IPv4. It is
    // 0 for an unsized ping, which shows nothing about the MTU.
    WireMTU wantProbed;
  } cases[] = {
      {"direct pong: the pinged path becomes the best", discovery, 0, direct(A), direct(A), false, direct(A), true, "",
       0},
      {"from another port of the peer: still the pinged path", discovery, 0, direct(A), direct(A2), false, direct(A),
       true, "", 0},
      {"ping-API pong over the relay region: a result, no path", cli, 0, DERPAddr(1), DERPAddr(1), false, {}, false,
       "derp=1", 0},
      {"ping-API pong over UDP: a result with the endpoint", cli, 0, direct(A), direct(A), false, direct(A), true,
       "endpoint=" + A.String(), 0},
      {"sized ping: the probed MTU is the path's", cli, 1000, direct(A), direct(A), false, direct(A), true,
       "endpoint=" + A.String(), 1028},
      {"candidate dropped meanwhile: nothing changes", discovery, 0, direct(A), direct(A), true, {}, false, "", 0},
      {"ping-API pong for a dropped candidate: no result either", cli, 0, direct(A), direct(A), true, {}, false, "",
       0},
      {"peer-relay pong for a dropped candidate's ping: no path", discovery, 0, direct(A), relay(), true, {}, false,
       "", 0},
      {"peer-relay pong for a relay-region ping: no path", cli, 0, DERPAddr(1), relay(), false, {}, false,
       "relay=" + relay().String(), 0},
      {"relay-region pong for a direct ping: no path", discovery, 0, direct(A), DERPAddr(1), false, {}, false, "", 0},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A, B}, 1);
    if (tc.via == discovery) {
      (void)k.c.send(k.now, false);
    } else {
      (void)k.c.discoPing(k.now, tc.size, std::make_shared<pingResultAndCallback>());
    }
    // Deleting a candidate leaves its pings outstanding, so the pong is still known and uses up
    // the record; it just must not bring the address back as a path.
    if (tc.dropFirst) k.c.deleteEndpoint(k.now, "test", tc.to.ap);
    const auto tx = k.pingTo(tc.to);
    ASSERT_TRUE(tx) << tc.name;
    const pongOutcome o = k.answer(tc.to, Millisecond * 20, tc.from);
    EXPECT_TRUE(o.known) << tc.name;
    EXPECT_FALSE(k.c.sentPings().contains(*tx)) << tc.name;
    // The first pong removes the record, so a second one with the same ID has nothing to match.
    // The checks below also show that it changed nothing.
    EXPECT_FALSE(k.c.handlePong(k.now, *tx, tc.from, tc.from.ap).known) << tc.name << ": answered once";
    EXPECT_EQ(k.c.bestAddr().addr, tc.wantBest.value_or(epAddr{})) << tc.name;
    EXPECT_EQ(o.firstContact, tc.wantBest.has_value()) << tc.name;
    EXPECT_EQ(o.bindSource, tc.wantBind) << tc.name;
    EXPECT_EQ(o.probedMTU, tc.wantProbed) << tc.name;
    std::string result;
    if (o.result) {
      // A result names one kind of path: a relay region, a UDP endpoint or a peer relay. Turning
      // it into one prefixed string lets the table tell them apart.
      const ipnstate::PingResult& r = o.result->res;
      if (r.DERPRegionID != 0) result = "derp=" + std::to_string(r.DERPRegionID);
      if (!r.Endpoint.empty()) result = "endpoint=" + r.Endpoint;
      if (!r.PeerRelay.empty()) result = "relay=" + r.PeerRelay;
      EXPECT_DOUBLE_EQ(r.LatencySeconds, 0.02) << tc.name;
    }
    EXPECT_EQ(result, tc.wantResult) << tc.name;
    EXPECT_EQ(o.derpResult, tc.wantResult.starts_with("derp=")) << tc.name;
    if (tc.wantBest) {
      EXPECT_EQ(k.c.bestAddr().latency, Millisecond * 20) << tc.name;
      // An unsized ping leaves the path at the default MTU, while a sized one lowers it to what
      // was shown to get through.
      EXPECT_EQ(k.c.bestAddr().wireMTU, tc.wantProbed != 0 ? tc.wantProbed : kDefaultWireMTU) << tc.name;
      EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(kTrustUDPAddrDuration)) << tc.name;
      // The pong is filed under the address that was pinged. When the pong for A comes from A2,
      // which is not a candidate, the history and the log line still belong to A.
      EXPECT_EQ(k.c.candidates().at(tc.to.ap).recentPongs.size(), 1u) << tc.name;
      EXPECT_EQ(k.host.count("now using " + tc.to.String()), 1) << tc.name;
    } else {
      EXPECT_TRUE(k.c.trustBestAddrUntil().IsZero()) << tc.name;
    }
  }
}

// When a confirmed path replaces the best one.
TEST(PathCorePong, BestPathRules) {
  // A switch records both, in this order: the new path first, then its latency and trust. A pong
  // on the current path records the second alone.
  const std::string update = "handlePongConnLocked-bestAddr-update", renew = "handlePongConnLocked-bestAddr-latency";
  const struct Case {
    const char* name;
    addrQuality best;
    Duration trustFor;
    AddrPort pongFrom;
    Duration latency;
    epAddr wantBest;
    std::vector<std::string> wantChanges;
  } cases[] = {
      {"a better path while trusted: switch", path(direct(A), Millisecond * 10), Second, B, Millisecond * 12,
       direct(B), {update, renew}},
      {"a worse path while trusted: kept", path(direct(B), Millisecond * 10), Second, A, Millisecond * 10, direct(B),
       {}},
      {"any path once lapsed: switch", path(direct(B), Millisecond), -Second, A, Millisecond * 50, direct(A),
       {update, renew}},
      {"the same path: latency and trust renewed", path(direct(A), Millisecond * 50), Second, A, Millisecond * 10,
       direct(A), {renew}},
      {"IPv6 over IPv4 of equal latency: switch", path(direct(A), Millisecond * 10), Second, C, Millisecond * 10,
       direct(C), {update, renew}},
      {"a direct path over a trusted peer relay: switch", path(relay(), Millisecond), Second, A, Millisecond * 200,
       direct(A), {update, renew}},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A, B, C});
    pathCoreTestPeer::setBest(k.c, tc.best, k.now.Add(tc.trustFor));
    // An empty call-me-maybe serves as a trigger: it pings each candidate whatever the trust or
    // the time of the last ping. It removes none, as there was no earlier list to compare with.
    const pathActions a = k.c.handleCallMeMaybe(k.now, {});  // pings every candidate
    ASSERT_EQ(a.pings.size(), 3u) << tc.name;
    const Time trustBefore = k.c.trustBestAddrUntil();
    // Clears what the map and the call above recorded, so that the comparison sees the changes of
    // the pong alone.
    k.host.changes.clear();
    // The clock moves by the latency before the pong is handled. The longest, 200 ms, still ends
    // within the 1 s of trust, so the rows marked trusted are judged as trusted.
    const pongOutcome o = k.answer(direct(tc.pongFrom), tc.latency);
    EXPECT_FALSE(o.firstContact) << tc.name;
    EXPECT_EQ(k.c.bestAddr().addr, tc.wantBest) << tc.name;
    EXPECT_EQ(whats(k.host.changes), tc.wantChanges) << tc.name;
    // A pong from a path that did not win must not extend the trust of the one that stays, as it
    // says nothing about it.
    if (tc.wantChanges.empty()) {
      EXPECT_EQ(k.c.trustBestAddrUntil(), trustBefore) << tc.name;
    } else {
      EXPECT_EQ(k.c.bestAddr().latency, tc.latency) << tc.name;
      EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(kTrustUDPAddrDuration)) << tc.name;
    }
  }
}

// A ping that gets no pong in 5 s: it is dropped, and it takes the best
// path along when it was to that path and the trust had lapsed.
TEST(PathCoreWake, PingTimeouts) {
  const struct Case {
    const char* name;
    // Counted from the moment of the pings, while their time-out comes at 5 s. A trust of 4 s has
    // lapsed by then and the path goes; one of 6 s still holds and the path stays.
    std::optional<Duration> trustFor;  // of a best path to A; none: no best
    bool debugDisco;
    bool wantKept;
    // One line for each timed-out ping, and two are sent, to A and to B. A trusted best path keeps
    // both quiet, B's included, unless debugging is on.
    int wantLines;
  } cases[] = {
      {"lapsed best: cleared, both lines", Second * 4, false, false, 2},
      {"trusted best: kept, quietly", Second * 6, false, true, 0},
      {"trusted best, VD_DEBUG_DISCO: the lines", Second * 6, true, true, 2},
      {"no best: the lines", {}, false, false, 2},
  };
  for (const Case& tc : cases) {
    core k;
    k.host.debugDiscoKnob = tc.debugDisco;
    k.map({A, B});
    if (tc.trustFor) pathCoreTestPeer::setBest(k.c, path(direct(A), Millisecond * 5), k.now.Add(*tc.trustFor));
    ASSERT_EQ(k.c.handleCallMeMaybe(k.now, {}).pings.size(), 2u) << tc.name;
    // No send has happened, so no heartbeat runs and the time-out is the one reason to wake.
    EXPECT_EQ(k.c.nextWake(), k.now.Add(kPingTimeout)) << tc.name;
    k.advance(kPingTimeout - Millisecond);
    EXPECT_EQ(k.c.sentPings().size(), 2u) << tc.name;
    k.advance(Millisecond);
    EXPECT_TRUE(k.c.sentPings().empty()) << tc.name;
    EXPECT_EQ(k.c.bestAddr().addr.ap.IsValid(), tc.wantKept) << tc.name;
    EXPECT_EQ(k.host.count("timeout waiting for pong"), tc.wantLines) << tc.name;
    EXPECT_TRUE(k.c.nextWake().IsZero()) << tc.name << ": nothing left to wake for";
  }
}

// The heartbeat pings the best path every 3 s while the peer is in use,
// ends once it has been idle for 45 s, and the next send starts it again.
TEST(PathCoreWake, Heartbeat) {
  core k;
  k.map({A}, 1);
  // Trust for an hour and a latency of 3 ms keep full passes out of the way, so that the pings
  // counted below are heartbeats to A alone.
  pathCoreTestPeer::setBest(k.c, path(direct(A), Millisecond * 3), k.now.Add(platform::Hour));
  EXPECT_TRUE(k.c.nextWake().IsZero());
  EXPECT_TRUE(k.c.send(k.now, false).actions.pings.empty());
  EXPECT_EQ(k.c.nextWake(), k.now.Add(kHeartbeatInterval));

  const std::vector<pathPing> first = k.advance(kHeartbeatInterval);
  EXPECT_EQ(pinged(first), std::vector<std::string>{"Heartbeat " + A.String()});
  EXPECT_EQ(k.c.nextWake(), k.now.Add(kHeartbeatInterval)) << "the next tick comes before the ping's time-out";

  const std::vector<pathPing> rest = k.advance(kPeerSessionActiveTimeout);  // to 48 s
  EXPECT_EQ(rest.size(), 14u) << "ticks at 6, 9, ..., 45 s; the one at 48 s finds the peer idle";
  for (const pathPing& p : rest) EXPECT_EQ(p.purpose, discoPingPurpose::Heartbeat);
  EXPECT_FALSE(k.c.heartbeatRunning());
  EXPECT_EQ(k.host.count("ending heartbeats for idle session"), 1);
  // At 48 s the ping of 42 s has timed out (at 47 s) and the one of 45 s is the single entry left,
  // so begin() is that ping and the wake-up is due at 50 s.
  EXPECT_EQ(k.c.nextWake(), k.c.sentPings().begin()->second.at.Add(kPingTimeout)) << "the last ping's time-out";
  k.advance(kPingTimeout);
  EXPECT_TRUE(k.c.nextWake().IsZero());

  (void)k.c.send(k.now, false);
  EXPECT_EQ(k.c.heartbeatDue(), k.now.Add(kHeartbeatInterval)) << "the next send starts it again";
  // This does not stop a running heartbeat at once. The tick already scheduled still comes, sends
  // nothing and ends it.
  k.c.setHeartbeatDisabled(true);
  EXPECT_TRUE(k.advance(kHeartbeatInterval).empty());
  EXPECT_FALSE(k.c.heartbeatRunning()) << "a tick with heartbeats off ends them";
}

// When a heartbeat tick also pings every candidate.
TEST(PathCoreWake, HeartbeatFullPass) {
  const struct Case {
    const char* name;
    addrQuality best;
    Duration trustFor;      // from the send
    // The ticks come at 3 s and 6 s after the send, so this age grows by as much. A pass 30 s old
    // is 36 s old at most and not due, while one 57 s old reaches 60 s at the first tick.
    Duration lastFullPass;  // before the send
    // The peer-relay row needs 6 s: the send itself pings the candidates, and they may be pinged
    // again only after 5 s, so the first tick skips them.
    Duration within;        // the ticks looked at
    bool wantPass;
  } cases[] = {
      {"latency good enough: never", path(direct(A), Millisecond * 5), platform::Hour, Second * 100, Second * 6, false},
      {"slower, last pass 30 s ago: not yet", path(direct(A), Millisecond * 20), platform::Hour, Second * 30,
       Second * 6, false},
      {"slower, last pass 60 s ago: a pass", path(direct(A), Millisecond * 20), platform::Hour, Second * 57,
       Second * 3, true},
      {"trust lapsed: a pass", path(direct(A), Millisecond * 5), Second, Second * 10, Second * 3, true},
      {"a peer-relay best: a pass", path(relay(), Millisecond * 5), platform::Hour, Second * 10, Second * 6, true},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A, B});
    pathCoreTestPeer::setBest(k.c, tc.best, k.now.Add(tc.trustFor));
    // Has to be set before the send, which starts the heartbeat and may itself make a pass.
    pathCoreTestPeer::setLastFullPing(k.c, k.now.Add(-tc.lastFullPass));
    (void)k.c.send(k.now, false);  // a relay best: a pass now, so none in the tick 3 s later
    const std::vector<std::string> ticks = pinged(k.advance(tc.within));
    // Looks for B because it is not the best path in any row: heartbeat pings do not go there, so
    // a ping to B proves a full pass.
    const bool pass = std::find(ticks.begin(), ticks.end(), "Discovery " + B.String()) != ticks.end();
    EXPECT_EQ(pass, tc.wantPass) << tc.name;
  }
}

// A tick that drops the best path as stale drops it before pinging it.
TEST(PathCoreWake, HeartbeatDropsAStaleBestPathBeforePingingIt) {
  core k;
  k.map({}, 1);
  EXPECT_FALSE(k.c.addCandidateEndpoint(k.now, A, stun::TxID{1}));
  // At exactly 45 s. The trust of 1 s set below keeps the send from making a pass, and has lapsed
  // by the tick at 48 s. That tick makes one, finds A older than 45 s and drops it.
  k.now = k.now.Add(kPeerSessionActiveTimeout);
  pathCoreTestPeer::setBest(k.c, path(direct(A), Millisecond), k.now.Add(Second));
  EXPECT_TRUE(k.c.send(k.now, false).actions.pings.empty()) << "trusted: no pass";
  EXPECT_TRUE(k.advance(kHeartbeatInterval).empty());
  EXPECT_FALSE(k.c.candidates().contains(A));
  EXPECT_FALSE(k.c.bestAddr().addr.ap.IsValid());
  // The host would log this if the tick had chosen its path before the pass and then pinged the
  // dropped candidate.
  EXPECT_EQ(k.host.count("attempt to ping no longer live endpoint"), 0);
}

// Candidates from network maps and from pings, and when they go.
TEST(PathCoreCandidates, FromMapsAndPings) {
  core k;
  k.map({A, AddrPort(), B, A});
  EXPECT_EQ(k.host.count("rozivodod: bogus netmap endpoint from"), 1);
  EXPECT_EQ(k.c.candidates().size(), 2u);
  // Positions are counted in the list as given, with the invalid entry included: A stands at 0 and
  // 3, and the later one wins.
  EXPECT_EQ(k.c.candidates().at(A).index, 3) << "the last occurrence";
  ASSERT_FALSE(k.host.changes.empty());
  EXPECT_EQ(k.host.changes.back().What, "updateFromNode-new-Endpoints");
  EXPECT_EQ(k.host.changes.back().To, A.String() + ", " + B.String());

  // The rows run in order on one core, each 1 s after the last, and build on one another.
  // Duplicates are found per address: ID 1 from A is new although C has used it already.
  const struct {
    const char* name;
    AddrPort from;
    stun::TxID tx;
    bool wantDuplicate, wantTimeSet;
  } pings[] = {
      {"a new address: added", C, {1}, false, true},
      {"the same ping again: a duplicate", C, {1}, true, true},
      {"another ping from there", C, {2}, false, true},
      {"a map candidate keeps a zero time", A, {1}, false, false},
      {"and repeats are still found", A, {1}, true, false},
  };
  for (const auto& p : pings) {
    k.now = k.now.Add(Second);
    EXPECT_EQ(k.c.addCandidateEndpoint(k.now, p.from, p.tx), p.wantDuplicate) << p.name;
    // The time of the last ping is what ages a candidate. It stays zero for one that the map
    // lists, and a duplicate ping still renews it for the others.
    const Time got = k.c.candidates().at(p.from).lastGotPing;
    EXPECT_EQ(got == k.now, p.wantTimeSet) << p.name;
  }

  // Leaving the map drops map-only candidates (the best path with them);
  // the ping-learned one stays until 45 s after its last ping.
  pathCoreTestPeer::setBest(k.c, path(direct(B), Millisecond), k.now.Add(Second));
  k.host.changes.clear();
  k.map({});
  EXPECT_EQ(whats(k.host.changes).size(), 3u);
  EXPECT_FALSE(k.c.bestAddr().addr.ap.IsValid());
  EXPECT_TRUE(k.c.candidates().contains(C));
  // Time alone removes nothing here: C goes when the next map record is handled and finds its last
  // ping more than 45 s old.
  k.now = k.now.Add(kPeerSessionActiveTimeout + Second);
  k.map({});
  EXPECT_TRUE(k.c.candidates().empty());
}

TEST(PathCoreCandidates, PrunedAboveAHundred) {
  core k;
  for (int i = 0; i < 101; ++i) {
    // The last octet runs from 0 to 100, which gives 101 different addresses, one more than the
    // limit.
    const AddrPort ap(platform::net::Addr::From4({198, 51, 100, static_cast<uint8_t>(i)}), 41641);
    EXPECT_FALSE(k.c.addCandidateEndpoint(k.now, ap, stun::TxID{1}));
  }
  EXPECT_EQ(k.c.candidates().size(), 101u) << "fresh candidates survive pruning";
  // Makes all 101 stale at once. Adding A then brings the set to 102 and prunes it, and only A,
  // just heard from, is left.
  k.now = k.now.Add(kPeerSessionActiveTimeout + Second);
  EXPECT_FALSE(k.c.addCandidateEndpoint(k.now, A, stun::TxID{1}));
  EXPECT_EQ(k.c.candidates().size(), 1u);
  EXPECT_EQ(k.host.count("candidate set from 102 to 1 entries"), 1);
}

// A call-me-maybe: its addresses become candidates (no IPv6 link-local),
// what the previous one listed and this one does not goes, and every
// candidate is pinged at once, without a call-me-maybe in return.
TEST(PathCoreCandidates, CallMeMaybe) {
  core k;
  k.map({A}, 1);
  (void)k.c.send(k.now, false);  // A was just pinged
  // 1 s after its last ping a send would leave A alone, but a call-me-maybe pings it again, as the
  // peer is trying to get through at this moment.
  k.now = k.now.Add(Second);
  const pathActions first = k.c.handleCallMeMaybe(k.now, std::vector<AddrPort>{A, B, MustParseAddrPort("[fe80::1]:5")});
  EXPECT_EQ(pinged(first.pings), sorted({"Discovery " + A.String(), "Discovery " + B.String()}));
  EXPECT_FALSE(first.callMeMaybe.IsValid());
  EXPECT_EQ(k.c.candidates().size(), 2u);
  EXPECT_EQ(k.host.changes.back().What, "handleCallMeMaybe-new-endpoints");

  // The list is compared with the previous one, which named A. This one does not, so A goes
  // although the map still has it.
  const pathActions second = k.c.handleCallMeMaybe(k.now, std::vector<AddrPort>{B});
  EXPECT_FALSE(k.c.candidates().contains(A)) << "even a map candidate goes";
  EXPECT_EQ(pinged(second.pings), std::vector<std::string>{"Discovery " + B.String()});
}

// Received traffic extends the trust only with heartbeats off, and only
// from the best path.
TEST(PathCoreRecv, TrustFromTraffic) {
  const struct {
    const char* name;
    bool heartbeatOff;
    epAddr from;
    bool wantExtended;
  } cases[] = {
      {"heartbeats off, from the best path", true, direct(A), true},
      {"heartbeats off, from elsewhere", true, direct(B), false},
      {"heartbeats off, over the relay region", true, DERPAddr(1), false},
      {"heartbeats on", false, direct(A), false},
  };
  for (const auto& tc : cases) {
    core k;
    k.map({A, B}, 1, tc.heartbeatOff);
    const Time trust = k.now.Add(Second);
    pathCoreTestPeer::setBest(k.c, path(direct(A), Millisecond), trust);
    // The trust lapsed 2 s ago by now, so the first row shows that traffic also revives lapsed
    // trust, counted from the time of receipt.
    k.now = k.now.Add(Second * 3);
    k.c.noteRecvActivity(tc.from, [&] { return k.now; });
    EXPECT_EQ(k.c.trustBestAddrUntil(), tc.wantExtended ? k.now.Add(kTrustUDPAddrDuration) : trust) << tc.name;
  }
}

// What each reset forgets. Before it: A is the confirmed best path, a ping
// to B is outstanding, the heartbeat runs.
TEST(PathCoreResets, Table) {
  const struct Case {
    const char* name;
    bool wireguardOnly;
    std::function<void(core&)> reset;
    // lastPing holds a candidate's next discovery ping back; a reset that clears it lets the next
    // send ping at once. recentPongs is the record of confirmed round trips. Pings still
    // outstanding can be answered after the reset.
    bool wantBest, wantTrust, wantPings, wantLastPingA, wantPongsA, wantLastPingB, wantHeartbeat;
  } cases[] = {
      {"a bad endpoint", false, [](core& k) { k.c.noteBadEndpoint(direct(A)); }, false, false, true, false, false,
       true, true},
      {"a bad peer-relay path", false, [](core& k) { k.c.noteBadEndpoint(relay()); }, false, false, true, true, true,
       true, true},
      {"a connectivity change", false, [](core& k) { k.c.noteConnectivityChange(); }, false, false, true, false,
       false, false, true},
      {"a disco key switch", false,
       [](core& k) {
         k.c.clearTrust();
         k.c.invalidateDiscoPath();
       },
       true, false, false, false, true, false, true},
      {"a disco key switch, WireGuard-only peer", true,
       [](core& k) {
         k.c.clearTrust();
         k.c.invalidateDiscoPath();
       },
       true, false, true, false, true, false, true},
      {"a reset", false, [](core& k) { k.c.reset(); }, false, false, false, false, true, false, true},
      {"stop and reset", false, [](core& k) { k.c.stopAndReset(k.now); }, false, false, false, false, true, false,
       false},
  };
  for (const Case& tc : cases) {
    core k(tc.wireguardOnly);
    k.map({A, B}, 1);
    if (tc.wireguardOnly) {
      // Such a peer's send pings nothing over disco; it picks A, and a
      // call-me-maybe's pass pings both.
      size_t i = 0;
      // A WireGuard-only peer's path is picked by the host's random number, used as a position
      // among the candidates. The loop finds where A stands instead of assuming an order of the
      // map.
      for (const auto& [ap, _] : k.c.candidates()) {
        if (ap == A) k.host.random = i;
        ++i;
      }
      (void)k.c.send(k.now, false);
      (void)k.c.handleCallMeMaybe(k.now, {});
    } else {
      (void)k.c.send(k.now, false);
    }
    (void)k.answer(direct(A));
    // The table describes what a reset takes away, so a row whose starting state is not reached
    // has to stop here.
    ASSERT_EQ(k.c.bestAddr().addr, direct(A)) << tc.name;
    k.host.changes.clear();
    tc.reset(k);
    const auto& cands = k.c.candidates();
    EXPECT_EQ(k.c.bestAddr().addr.ap.IsValid(), tc.wantBest) << tc.name;
    EXPECT_EQ(!k.c.trustBestAddrUntil().IsZero(), tc.wantTrust) << tc.name;
    EXPECT_EQ(!k.c.sentPings().empty(), tc.wantPings) << tc.name;
    EXPECT_EQ(!cands.at(A).lastPing.IsZero(), tc.wantLastPingA) << tc.name;
    EXPECT_EQ(!cands.at(A).recentPongs.empty(), tc.wantPongsA) << tc.name;
    EXPECT_EQ(!cands.at(B).lastPing.IsZero(), tc.wantLastPingB) << tc.name;
    EXPECT_EQ(k.c.heartbeatRunning(), tc.wantHeartbeat) << tc.name;
    EXPECT_EQ(k.c.derpAddr(), kHome) << tc.name << ": the home region stays";
    // Just the heartbeat and the time-outs of outstanding pings ask for a wake-up here. With both
    // gone there must be none.
    EXPECT_EQ(k.c.nextWake().IsZero(), !tc.wantHeartbeat && !tc.wantPings) << tc.name;
  }
}

// A ping-API request: refused at once, or the paths its pings take.
TEST(PathCoreDiscoPing, Table) {
  const std::string derp = "CLI " + DERPAddr(1).String(), cA = "CLI " + A.String(), cB = "CLI " + B.String();
  const struct Case {
    const char* name;
    bool expired;
    std::optional<addrQuality> best;
    Duration trustFor;
    int64_t home;
    // 0 is unsized. kMaxDiscoPingSize itself is allowed and one more is refused. With 1400 the
    // ping would take 1428 bytes over IPv4, more than the best path's 1360, so it is treated as if
    // there were no usable best path.
    int size;
    std::string_view wantRefusal;
    std::vector<std::string> wantPings;
  } cases[] = {
      {"expired key", true, {}, {}, 1, 0, "peer's node key has expired", {}},
      {"too big", false, {}, {}, 1, kMaxDiscoPingSize + 1, "ping size too big", {}},
      {"the largest size: no path, the home and every candidate", false, {}, {}, 1, kMaxDiscoPingSize, "",
       {derp, cA, cB}},
      {"trusted direct best: it alone", false, path(direct(A), Millisecond), Second, 1, 0, "", {cA}},
      {"trusted peer-relay best: it and every candidate", false, path(relay(), Millisecond), Second, 1, 0, "",
       {"CLI " + relay().String(), cA, cB}},
      {"lapsed: the home and every candidate", false, path(direct(A), Millisecond), -Second, 1, 0, "",
       {derp, cA, cB}},
      {"too large for the best path: the home and every candidate", false, path(direct(A), Millisecond), Second, 1,
       1400, "", {derp, cA, cB}},
      {"no home, no best: every candidate", false, {}, {}, 0, 0, "", {cA, cB}},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A, B}, tc.home, false, tc.expired);
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    // The refusal is asked for separately, before any ping: refused rows do not call discoPing at
    // all.
    EXPECT_EQ(k.c.discoPingRefusal(tc.size), tc.wantRefusal) << tc.name;
    if (!tc.wantRefusal.empty()) continue;
    auto rc = std::make_shared<pingResultAndCallback>();
    const pathActions a = k.c.discoPing(k.now, tc.size, rc);
    EXPECT_EQ(pinged(a.pings), sorted(tc.wantPings)) << tc.name;
    for (const pathPing& p : a.pings) {
      EXPECT_EQ(p.size, tc.size) << tc.name;
      // All pings of a request point to the same object, so whichever pong comes first can answer
      // it.
      EXPECT_EQ(k.c.sentPings().at(p.tx).resCB, rc) << tc.name << ": every ping shares the request";
    }
    EXPECT_TRUE(k.c.heartbeatRunning()) << tc.name << ": a ping-API ping is a send from outside";
  }
}

// A ping-API request whose first pings nothing answered (a peer that has
// just come up: not yet on its relay region, its candidates not yet in
// this node's map, or this node's disco key not yet in the peer's map)
// rides on the pings of the heartbeat it started, over the paths known by
// then, until a pong answers it.
TEST(PathCoreDiscoPing, AnUnansweredRequestRidesOnTheHeartbeat) {
  const std::string derp = "CLI " + DERPAddr(1).String(), cA = "CLI " + A.String();
  const struct Case {
    const char* name;
    std::vector<AddrPort> candidates;  // at the request
    int64_t home;                      // at the request
    std::vector<std::string> wantFirst;
  } cases[] = {
      {"only the relay home, where the peer is not yet", {}, 1, {derp}},
      {"no path at all yet", {}, 0, {}},
      {"every path, but the peer could not answer yet", {A}, 1, {derp, cA}},
  };
  for (const Case& tc : cases) {
    // The row without any path sends nothing at first, yet the request still has to start the
    // heartbeat, or nothing would be there to carry it later.
    core k;
    k.map(tc.candidates, tc.home);
    auto rc = std::make_shared<pingResultAndCallback>();
    EXPECT_EQ(pinged(k.c.discoPing(k.now, 0, rc).pings), sorted(tc.wantFirst)) << tc.name;
    k.map({A}, 1);  // the peer's record catches up
    // In the last row A got a CLI ping 3 s earlier, and the tick still sends it a discovery ping:
    // the one of the request does not hold it back.
    EXPECT_EQ(pinged(k.advance(kHeartbeatInterval)), std::vector<std::string>{"Discovery " + A.String()}) << tc.name;
    const auto tx = k.pingTo(direct(A));
    ASSERT_TRUE(tx) << tc.name;
    // The discovery ping carries the waiting request as a rider, apart from resCB, which stays for
    // a ping's own request.
    EXPECT_EQ(k.c.sentPings().at(*tx).riders, std::vector{rc}) << tc.name;

    const pongOutcome o = k.answer(direct(A));
    EXPECT_EQ(o.result, nullptr) << tc.name << ": the discovery ping has no request of its own";
    ASSERT_EQ(o.riderResults, std::vector{rc}) << tc.name << ": the request it carried is answered";
    // The result is written into the caller's own object; 0.01 below is the default 10 ms of
    // answer, in seconds.
    EXPECT_EQ(rc->res.Endpoint, A.String()) << tc.name;
    EXPECT_DOUBLE_EQ(rc->res.LatencySeconds, 0.01) << tc.name;

    const std::vector<pathPing> next = k.advance(kHeartbeatInterval);
    EXPECT_FALSE(next.empty()) << tc.name;
    // The tick after the answer still pings the path, but must not take the request along, or the
    // caller would be answered twice.
    for (const pathPing& p : next) {
      EXPECT_TRUE(k.c.sentPings().at(p.tx).riders.empty()) << tc.name << ": an answered request is done";
    }
  }
}

// A request nothing answers is given up with its session, 45 s after it;
// with heartbeats off, or with a size (a heartbeat ping cannot probe the
// path's MTU), nothing carries it.
TEST(PathCoreDiscoPing, AnUnansweredRequestEndsWithItsSession) {
  const struct Case {
    const char* name;
    bool heartbeatDisabled;
    int size;
    bool wantCarried;
  } cases[] = {
      {"unsized", false, 0, true},
      {"heartbeats off", true, 0, false},
      {"sized", false, 1000, false},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A}, 1, tc.heartbeatDisabled);
    const Time start = k.now;
    (void)k.c.discoPing(k.now, tc.size, std::make_shared<pingResultAndCallback>());
    Time lastCarried;
    // Calls wake itself instead of using advance, because the riders have to be read at each tick:
    // by the end of a longer advance many of the pings would have timed out and left sentPings.
    // The 5 minutes bound the loop should the wake-ups not end.
    while (!k.c.nextWake().IsZero() && k.now.Sub(start) < platform::Minute * 5) {
      k.now = k.c.nextWake();
      for (const pathPing& p : k.c.wake(k.now).pings) {
        if (!k.c.sentPings().at(p.tx).riders.empty()) lastCarried = k.now;
      }
    }
    EXPECT_TRUE(k.c.nextWake().IsZero()) << tc.name << ": nothing left to wake for";
    EXPECT_FALSE(k.c.heartbeatRunning()) << tc.name;
    EXPECT_EQ(!lastCarried.IsZero(), tc.wantCarried) << tc.name;
    // If nothing was carried, lastCarried is still zero and lies long before start, so this holds
    // for those rows too.
    EXPECT_FALSE(lastCarried.Sub(start) > kPeerSessionActiveTimeout) << tc.name;
  }
}

// When a heartbeat reports the peer idle to the exit-node liveness hooks.
TEST(PathCoreExitNode, IdleRule) {
  const struct Case {
    const char* name;
    std::optional<Duration> sentAgo;  // the last send from outside; none: never
    bool heartbeatDisabled;
    bool offline;
    bool wantIdle;
  } cases[] = {
      {"never sent to", {}, false, false, true},
      {"sent to 10 s ago", Second * 10, false, false, false},
      {"sent to 45 s ago: still in use", kPeerSessionActiveTimeout, false, false, false},
      {"sent to more than 45 s ago", kPeerSessionActiveTimeout + Millisecond, false, false, true},
      {"in use, heartbeats off", Second * 10, true, false, true},
      {"in use, this node offline", Second * 10, false, true, true},
  };
  for (const Case& tc : cases) {
    core k;
    k.map({A}, 1, tc.heartbeatDisabled);
    // The send is given a time in the past and the clock stays put. No wake-up runs in between, so
    // the answer rests on the age of the send alone.
    if (tc.sentAgo) (void)k.c.send(k.now.Add(-*tc.sentAgo), false);
    EXPECT_EQ(k.c.exitNodeIdle(k.now, tc.offline), tc.wantIdle) << tc.name;
  }
}

// A new disco key from the network map: pings and trust were for the old
// one.
TEST(PathCoreNode, DiscoKeyChange) {
  const struct {
    const char* name;
    // differs says that the record brings another key, changed that the core's disco state has
    // changed with it. The last row shows that the first by itself is noted but resets nothing.
    bool differs, changed;
    bool wantReset, wantNote;
  } cases[] = {
      {"the same key", false, false, false, false},
      {"another key that changed the state", true, true, true, true},
      {"another key that left the state", true, false, false, true},
  };
  for (const auto& tc : cases) {
    core k;
    k.map({A, B}, 1);
    (void)k.c.send(k.now, false);
    (void)k.answer(direct(A));
    k.host.changes.clear();
    nodeRecord r;
    r.homeDERP = 1;
    // The same candidates as before, so that the record causes no change besides that of the key.
    const std::vector<AddrPort> eps = {A, B};
    r.endpoints = eps;
    r.discoKeyDiffers = tc.differs;
    r.discoStateChanged = tc.changed;
    k.c.updateFromNode(k.now, r);
    // The ping to B is still unanswered at this point, so an empty map proves that it was dropped
    // by the reset.
    EXPECT_EQ(k.c.sentPings().empty(), tc.wantReset) << tc.name;
    EXPECT_EQ(k.c.trustBestAddrUntil().IsZero(), tc.wantReset) << tc.name;
    const std::vector<std::string> note = {"updateFromNode-disco-key-changed"};
    EXPECT_EQ(whats(k.host.changes), tc.wantNote ? note : std::vector<std::string>{}) << tc.name;
  }
}

TEST(PathCoreStatus, Table) {
  const struct {
    const char* name;
    bool sent;
    std::optional<addrQuality> best;
    Duration trustFor;
    // At exactly 45 s Active is already false, while exitNodeIdle still counts the peer as in use
    // at that age. The current address is shown as long as its trust lasts, idle or not.
    Duration since;  // since the send
    std::string wantCur, wantRelay;
    bool wantActive;
  } cases[] = {
      {"never sent: untouched", false, path(direct(A), Millisecond), platform::Hour, {}, "", "", false},
      {"trusted direct path", true, path(direct(A), Millisecond), platform::Hour, Second, A.String(), "", true},
      {"trusted peer-relay path", true, path(relay(), Millisecond), platform::Hour, Second, "", relay().String(), true},
      {"lapsed path: neither", true, path(direct(A), Millisecond), Second, Second * 2, "", "", true},
      {"idle", true, path(direct(A), Millisecond), platform::Hour, Second * 45, A.String(), "", false},
  };
  for (const auto& tc : cases) {
    core k;
    k.map({A}, 1);
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    const Time sentAt = k.now;
    if (tc.sent) (void)k.c.send(k.now, false);
    // Moves the clock without running wake-ups, so no heartbeat or time-out can change the planted
    // path before the status is read.
    k.now = k.now.Add(tc.since);
    ipnstate::PeerStatus ps;
    k.c.fillPeerStatus(k.now, ps);
    EXPECT_EQ(ps.LastWrite, tc.sent ? sentAt : Time()) << tc.name;
    EXPECT_EQ(ps.Active, tc.wantActive) << tc.name;
    EXPECT_EQ(ps.CurAddr, tc.wantCur) << tc.name;
    EXPECT_EQ(ps.PeerRelay, tc.wantRelay) << tc.name;
  }
}

// When a send asks the peer-relay manager for relay paths: only with relay
// servers, for a peer new enough, never over a trusted direct path, at most
// every 30 s, and over a trusted relay path again after 60 s.
TEST(PathCoreRelay, DiscoveryRequests) {
  const key::DiscoPublic server = key::NewDisco().Public();
  addrQuality relayBest = path(relay(), Millisecond);
  relayBest.relayServerDisco = server;
  struct Case {
    const char* name;
    bool servers;
    // The lowest version that qualifies is 121; 120 is refused.
    int64_t cap;
    std::optional<addrQuality> best;
    Duration trustFor;
    // Empty means no earlier request. With a trusted relay path that gives no request either: the
    // 60 s are counted from a real one.
    std::optional<Duration> lastRequestAgo;
    bool want;
  };
  const Case cases[] = {
      {"no relay servers", false, 121, {}, {}, {}, false},
      {"a peer of version 120", true, 120, {}, {}, {}, false},
      {"no best path", true, 121, {}, {}, {}, true},
      {"a trusted direct path", true, 121, path(direct(A), Millisecond), Second, {}, false},
      {"a lapsed direct path", true, 121, path(direct(A), Millisecond), -Second, {}, true},
      {"a trusted relay path, never asked", true, 121, relayBest, Second, {}, false},
      {"asked 29 s ago", true, 121, {}, {}, 29 * Second, false},
      {"asked 30 s ago", true, 121, {}, {}, 30 * Second, true},
      {"a trusted relay path, asked 59 s ago", true, 121, relayBest, 100 * Second, 59 * Second, false},
      {"a trusted relay path, asked 60 s ago", true, 121, relayBest, 100 * Second, 60 * Second, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core k;
    k.host.relayServers = tc.servers;
    nodeRecord r;
    r.homeDERP = 1;
    // No heartbeat: its own requests would move the time of the last one.
    r.heartbeatDisabled = true;
    const std::vector<AddrPort> eps = {A};
    r.endpoints = eps;
    r.cap = tc.cap;
    k.c.updateFromNode(k.now, r);
    if (tc.lastRequestAgo) {
      // An earlier request, from a send without a best path.
      const Time then = k.now;
      // Done before the best path is planted, since a trusted path would stop this request and
      // leave nothing to measure from.
      ASSERT_TRUE(k.c.send(then, false).actions.discoverRelayPaths);
      k.advance(*tc.lastRequestAgo);
    }
    // Planted after the clock has moved, so trustFor counts from the send under test and not from
    // the earlier request.
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    const sendDecision d = k.c.send(k.now, false);
    EXPECT_EQ(d.actions.discoverRelayPaths, tc.want);
    if (tc.want) {
      // The manager is told which best path the peer has and whether it is trusted. Without one
      // the address is empty and the flag false.
      EXPECT_EQ(d.actions.relayLastBest.addr, tc.best ? tc.best->addr : epAddr());
      EXPECT_EQ(d.actions.relayLastBestTrusted, tc.best && tc.trustFor > Duration());
      EXPECT_FALSE(k.c.send(k.now, false).actions.discoverRelayPaths) << "at most every 30 s";
    }
  }
}

// Whether a relay path the manager proved becomes the best path.
TEST(PathCoreRelay, EndpointReady) {
  const key::DiscoPublic s1 = key::NewDisco().Public(), s2 = key::NewDisco().Public();
  // The paths share the address R, so a vni of 8 against the default 7 is what shows whether the
  // new path took the old one's place.
  auto relayQ = [](const key::DiscoPublic& s, Duration latency, uint32_t vni = 7) {
    epAddr p{R, {}};
    p.vni.Set(vni);
    return addrQuality{p, s, latency, 1360};
  };
  struct Case {
    const char* name;
    std::optional<addrQuality> best;
    Duration trustFor;
    addrQuality q;
    // A trusted direct path is kept whatever the latencies, and a lapsed one gives way even to a
    // slower relay. Between relay paths the same server's newer one wins although slower (50 ms
    // over 1 ms), while another server's has to be faster.
    bool installed;
  };
  const Case cases[] = {
      {"no best path", {}, {}, relayQ(s1, 5 * Millisecond), true},
      {"a trusted direct path, slower", path(direct(A), 200 * Millisecond), Second, relayQ(s1, 5 * Millisecond),
       false},
      {"a lapsed direct path", path(direct(A), Millisecond), -Second, relayQ(s1, 50 * Millisecond), true},
      {"the same server, slower", relayQ(s1, Millisecond), Second, relayQ(s1, 50 * Millisecond, 8), true},
      {"another server, slower", relayQ(s1, Millisecond), Second, relayQ(s2, 50 * Millisecond, 8), false},
      {"another server, faster", relayQ(s1, 50 * Millisecond), Second, relayQ(s2, Millisecond, 8), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core k;
    k.map({A}, 1);
    if (tc.best) pathCoreTestPeer::setBest(k.c, *tc.best, k.now.Add(tc.trustFor));
    const addrQuality before = k.c.bestAddr();
    EXPECT_EQ(k.c.udpRelayEndpointReady(k.now, tc.q), tc.installed);
    if (tc.installed) {
      EXPECT_EQ(k.c.bestAddr().addr, tc.q.addr);
      EXPECT_EQ(k.c.bestAddr().relayServerDisco, tc.q.relayServerDisco);
      EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(kTrustUDPAddrDuration));
      EXPECT_EQ(k.host.count("now using " + tc.q.addr.String() + " mtu=1360"), 1);
    } else {
      EXPECT_EQ(k.c.bestAddr().addr, before.addr);
    }
  }
}

// NAT lifetime probing: a peer made idle, whose lifetime probes (one per
// cliff) are answered or not.
struct lifetimeCore : core {
  // The key order, the configuration and a best path are all in place before the send starts the
  // session. 1000 s of trust outlast the idle period, so the path does not lapse before probing
  // starts.
  lifetimeCore() {
    host.smallerKey = true;
    map({A}, 1);
    pathCoreTestPeer::setBest(c, path(direct(A), Millisecond), now.Add(1000 * Second));
    c.setProbeUDPLifetimeConfig(&probeUDPLifetimeConfig::defaults());
    (void)c.send(now, false);  // the peer in use: heartbeats run
  }
  // Moves time on (at most limit) until a lifetime probe is outstanding.
  std::optional<stun::TxID> nextProbe(Duration limit = 200 * Second) {
    // Steps by whole seconds, shorter than the 5 s a ping lives, so a probe cannot come and time
    // out unseen. Returning it unanswered leaves it to the caller whether a pong follows.
    for (Duration d; d < limit; d = d + Second) {
      for (const auto& [tx, sp] : c.sentPings()) {
        if (sp.purpose == discoPingPurpose::HeartbeatForUDPLifetime) return tx;
      }
      // The heartbeat's own pings are answered, so the path stays.
      for (const auto& [tx, sp] : std::map<stun::TxID, sentPing>(c.sentPings())) {
        if (sp.purpose == discoPingPurpose::Heartbeat) (void)c.handlePong(now, tx, direct(A), A);
      }
      advance(Second);
    }
    return std::nullopt;
  }
};

// The counters carry on from case to case, so the tests compare them with a value read beforehand
// instead of a fixed number.
int64_t value(clientmetric::Metric* m) { return m->Value(); }

// Cycles end at the highest answered cliff: none, 30 s, 60 s.
TEST(PathCoreLifetime, Cycles) {
  const discoMetrics& dm = discoMetricsOf();
  struct Case {
    const char* name;
    int answered;
    clientmetric::Metric* counter;
  };
  const Case cases[] = {{"no pong", 0, dm.udpLifetimeNoCliffReached},
                        {"two pongs", 2, dm.udpLifetimeAt30sCliff},
                        {"three pongs", 3, dm.udpLifetimeAt60sCliff}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    lifetimeCore k;
    const int64_t before = value(tc.counter), cycles = value(dm.udpLifetimeCyclesCompleted);
    std::vector<Time> sentAt;
    for (int i = 0; i < 3; ++i) {
      const auto tx = k.nextProbe();
      if (!tx) break;
      sentAt.push_back(k.c.sentPings().at(*tx).at);
      // This probe is to stay unanswered: its time-out ends the cycle at the cliff before it. With
      // two pongs the third probe times out, and the cycle counts for 30 s.
      if (i >= tc.answered) {
        k.advance(kPingTimeout);
        break;
      }
      k.advance(10 * Millisecond);
      (void)k.c.handlePong(k.now, *tx, direct(A), A);
    }
    // One probe more than the pongs, as the unanswered one was sent too, but no more than the
    // three cliffs: 0 gives 1, while 2 and 3 both give 3.
    ASSERT_EQ(sentAt.size(), static_cast<size_t>(std::min(tc.answered + 1, 3)));
    // A pong (10 ms after its probe) schedules the next cliff's probe:
    // 30 s - 2 s later, then 60 s - 2 s.
    if (sentAt.size() > 1) {
      EXPECT_EQ(sentAt[1].Sub(sentAt[0]), 28 * Second + 10 * Millisecond);
    }
    if (sentAt.size() > 2) {
      EXPECT_EQ(sentAt[2].Sub(sentAt[1]), 58 * Second + 10 * Millisecond);
    }
    EXPECT_EQ(value(tc.counter), before + 1);
    EXPECT_EQ(value(dm.udpLifetimeCyclesCompleted), cycles + 1);

    EXPECT_EQ(k.c.udpLifetimeProbeDue(), Time()) << "nothing scheduled after the cycle";
    // No new cycle within 24 h, even after another idle period.
    (void)k.c.send(k.now, false);
    // 120 s leave room for the session of about 48 s to end and for the first probe that would
    // follow it.
    EXPECT_FALSE(k.nextProbe(120 * Second));
  }
}

// Who probes and with which configuration; traffic while a probe waits;
// a path change during a cycle.
TEST(PathCoreLifetime, GatesAndResets) {
  const discoMetrics& dm = discoMetricsOf();
  {
    SCOPED_TRACE("the larger disco key does not probe");
    lifetimeCore k;
    k.host.smallerKey = false;
    EXPECT_FALSE(k.nextProbe(120 * Second));
  }
  {
    SCOPED_TRACE("invalid configurations are ignored");
    // A valid configuration has at least one cliff, cliffs that rise strictly and a cycle interval
    // above zero; a cliff of 4 s is too short. The array is declared before k and outlives it, so
    // a pointer the core kept would stay good.
    const probeUDPLifetimeConfig bad[] = {
        {.cliffs = {4 * Second, 30 * Second}, .cycleCanStartEvery = 3600 * Second},
        {.cliffs = {30 * Second, 10 * Second}, .cycleCanStartEvery = 3600 * Second},
        {.cliffs = {10 * Second, 10 * Second}, .cycleCanStartEvery = 3600 * Second},
        {.cliffs = {}, .cycleCanStartEvery = 3600 * Second},
        {.cliffs = {10 * Second}, .cycleCanStartEvery = Duration()},
    };
    core k;
    for (const auto& cfg : bad) {
      EXPECT_FALSE(cfg.valid());
      k.c.setProbeUDPLifetimeConfig(&cfg);
      EXPECT_FALSE(k.c.probingUDPLifetime());
    }
    k.c.setProbeUDPLifetimeConfig(&probeUDPLifetimeConfig::defaults());
    k.c.setProbeUDPLifetimeConfig(&bad[0]);
    EXPECT_TRUE(k.c.probingUDPLifetime()) << "the previous configuration stays";
    core wg(true);
    wg.c.setProbeUDPLifetimeConfig(&probeUDPLifetimeConfig::defaults());
    EXPECT_FALSE(wg.c.probingUDPLifetime()) << "WireGuard-only peers are never probed";
  }
  {
    SCOPED_TRACE("traffic while waiting reschedules");
    lifetimeCore k;
    // Stops as soon as a probe is scheduled but not yet sent, which nextProbe would run past.
    // Answering the heartbeat pings on the way keeps the path alive.
    while (k.c.udpLifetimeProbeDue().IsZero() && k.now.Sub(Time::FromUnix(1767225600)) < 120 * Second) {
      for (const auto& [tx, sp] : std::map<stun::TxID, sentPing>(k.c.sentPings())) {
        (void)k.c.handlePong(k.now, tx, direct(A), A);
      }
      k.advance(Second);
    }
    ASSERT_FALSE(k.c.udpLifetimeProbeDue().IsZero());
    const int64_t rescheduled = value(dm.udpLifetimeCliffsRescheduled);
    k.host.lastRecv = k.now;  // a datagram from the peer
    const Time due = k.c.udpLifetimeProbeDue();
    // Runs the wake-up at the old due time. It finds that the peer was heard from in the meantime,
    // so the NAT mapping was refreshed and a probe now would measure too short a silence. The wait
    // starts again from that datagram: the 10 s cliff less 2 s.
    k.advance(due.Sub(k.now));
    EXPECT_EQ(value(dm.udpLifetimeCliffsRescheduled), rescheduled + 1);
    EXPECT_EQ(k.c.udpLifetimeProbeDue(), k.host.lastRecv.Add(8 * Second));
  }
  {
    SCOPED_TRACE("a path change resets the cycle, uncounted");
    lifetimeCore k;
    const auto tx = k.nextProbe();
    ASSERT_TRUE(tx);
    k.advance(10 * Millisecond);
    (void)k.c.handlePong(k.now, *tx, direct(A), A);
    ASSERT_FALSE(k.c.udpLifetimeProbeDue().IsZero());
    const int64_t cycles = value(dm.udpLifetimeCyclesCompleted);
    // Goes through setBestAddr, which is where the cycle is reset. Writing the field as setBest
    // does would leave the old path's probe scheduled.
    pathCoreTestPeer::changeBest(k.c, path(direct(B), Millisecond));
    EXPECT_EQ(k.c.udpLifetimeProbeDue(), Time());
    // The next probe was due 28 s after the pong. 60 s cover it and its time-out, so a cycle left
    // running would have ended and been counted by now.
    k.advance(60 * Second);
    EXPECT_EQ(value(dm.udpLifetimeCyclesCompleted), cycles);
  }
}

}  // namespace
}  // namespace vd::rozivodod
