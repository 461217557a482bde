// A WireGuard-only peer's path decisions: the address a batch goes to,
// when ping passes start and what they ping, and how echo answers and
// received packets move the best path. The host's randomness and the
// echoes are the test's; time moves only when a case says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "wgengine/rozivodod/path_core.h"
#include "wgengine/rozivodod/path_core_testing.h"

namespace vd::rozivodod {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

const AddrPort V4 = MustParseAddrPort("192.0.2.1:51820");
const AddrPort V4b = MustParseAddrPort("198.51.100.7:51820");
const AddrPort V6 = MustParseAddrPort("[2001:db8::1]:51820");

struct wgCore {
  wgCore() : c(host, false, /*isWireguardOnly=*/true) { host.disco = false; }

  void map(std::vector<AddrPort> eps, int64_t home = 0) {
    nodeRecord r;
    r.homeDERP = home;
    r.endpoints = eps;
    c.updateFromNode(now, r);
  }
  // The index a random pick must be to land on ap: its place in the
  // core's own (undefined) order of candidates.
  size_t indexOf(const AddrPort& ap) const {
    size_t i = 0;
    for (const auto& [cand, _] : c.candidates()) {
      if (cand == ap) return i;
      ++i;
    }
    ADD_FAILURE() << ap.String() << " is no candidate";
    return 0;
  }
  // Runs a pass's echoes: each answered candidate after its latency.
  void answer(const pathActions& a, const std::vector<std::pair<AddrPort, Duration>>& rtts) {
    for (const AddrPort& ap : a.wireGuardPings) {
      c.setLastPing(ap, a.wireGuardPassAt);
      for (const auto& [to, rtt] : rtts) {
        if (to == ap) c.addWireGuardOnlyPong(ap, rtt, a.wireGuardPassAt);
      }
    }
  }
  void recv(const AddrPort& from) {
    c.noteRecvActivity(epAddr{from, {}}, [&] { return now; });
  }

  fakePathHost host;
  pathCore c;
  Time now = Time::FromUnix(1767225600);
};

std::vector<AddrPort> sortedAddrs(std::vector<AddrPort> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The address each send picks and whether it asks for a ping pass.
TEST(PathCoreWireGuardOnly, Choice) {
  const struct Case {
    const char* name;
    std::vector<AddrPort> eps;
    // Echo answers stored before the send; empty: none.
    std::vector<std::pair<AddrPort, Duration>> rtts;
    // The random pick, by candidate (unset: none must be made).
    std::optional<AddrPort> randomPick;
    AddrPort want;
    bool wantPass;
  } cases[] = {
      {"one candidate: itself, never a pass", {V4}, {}, V4, V4, false},
      {"one answered candidate: itself, never a pass", {V4}, {{V4, Millisecond * 20}}, {}, V4, false},
      {"no answers: the random pick, and a pass", {V4, V6}, {}, V6, V6, true},
      {"no answers, the other pick", {V4, V6}, {}, V4, V4, true},
      {"the lower latency", {V4, V6}, {{V4, Millisecond * 10}, {V6, Millisecond * 30}}, {}, V4, true},
      {"equal latency: IPv6", {V4, V6}, {{V4, Millisecond * 10}, {V6, Millisecond * 10}}, {}, V6, true},
      {"two IPv4: the lower, not at random", {V4, V4b}, {{V4, Millisecond * 2}, {V4b, Millisecond}}, {}, V4b, true},
      {"only one answered: it", {V4, V6}, {{V4, Millisecond * 50}}, {}, V4, true},
      {"a latency of 1 h counts for nothing (IPv4)", {V4, V6}, {{V4, Second * 3600}}, V6, V6, true},
      {"a latency of 1 h holds for IPv6", {V4, V6}, {{V6, Second * 3600}}, {}, V6, true},
  };
  for (const Case& tc : cases) {
    wgCore k;
    k.map(tc.eps);
    if (!tc.rtts.empty()) {
      // Answers of a pass 10 s ago.
      pathActions a;
      a.wireGuardPassAt = k.now.Add(-Second * 10);
      a.wireGuardPings = tc.eps;
      k.answer(a, tc.rtts);
    }
    if (tc.randomPick) k.host.random = k.indexOf(*tc.randomPick);
    const wireGuardChoice w = k.c.addrForWireGuardSend(k.now);
    EXPECT_EQ(w.addr, tc.want) << tc.name;
    EXPECT_EQ(w.pingPass, tc.wantPass) << tc.name;
    EXPECT_EQ(k.host.randomAsked, tc.randomPick ? 1 : 0) << tc.name;
    EXPECT_EQ(k.c.bestAddr().addr, (epAddr{tc.want, {}})) << tc.name;
    EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(kWireGuardOnlyChoiceTrust)) << tc.name;
  }
}

// A pass is wanted once the oldest echo of two or more candidates is more
// than 5 s old; candidates never pinged count as oldest.
TEST(PathCoreWireGuardOnly, PassWantedByAge) {
  const struct {
    const char* name;
    Duration v4Age, v6Age;  // negative: never pinged
    bool want;
  } cases[] = {
      {"both pinged 5 s ago", Second * 5, Second * 5, false},
      {"both pinged just over 5 s ago", Second * 5 + Millisecond, Second * 5 + Millisecond, true},
      {"one old, one fresh", Second * 9, Second, true},
      {"both fresh", Second, Second * 2, false},
      {"never pinged", -Second, -Second, true},
  };
  for (const auto& tc : cases) {
    wgCore k;
    k.map({V4, V6});
    if (tc.v4Age >= Duration()) k.c.setLastPing(V4, k.now.Add(-tc.v4Age));
    if (tc.v6Age >= Duration()) k.c.setLastPing(V6, k.now.Add(-tc.v6Age));
    EXPECT_EQ(k.c.addrForWireGuardSend(k.now).pingPass, tc.want) << tc.name;
  }
}

// What a send answers: the address, the pass's echoes and no relay region.
TEST(PathCoreWireGuardOnly, Send) {
  const struct Case {
    const char* name;
    std::vector<AddrPort> eps;
    bool noV4, noV6, expired;
    std::vector<AddrPort> wantEchoes;
    bool wantFallback;
    std::string_view wantRefusal;
  } cases[] = {
      {"two candidates: both echoed", {V4, V6}, false, false, false, {V4, V6}, false, ""},
      {"no IPv4: the IPv4 candidate skipped", {V4, V6}, true, false, false, {V6}, false, ""},
      {"no IPv6: the IPv6 candidate skipped", {V4, V6}, false, true, false, {V4}, false, ""},
      {"neither family: a pass of nothing", {V4, V6}, true, true, false, {}, false, ""},
      {"one candidate: no pass", {V4}, false, false, false, {}, false, ""},
      {"no candidates: no address, the fallback region", {}, false, false, false, {}, true, ""},
      {"expired key: refused", {V4, V6}, false, false, true, {}, false, "peer's node key has expired"},
  };
  for (const Case& tc : cases) {
    nodeRecord r;
    r.homeDERP = 1;  // never used for such a peer
    r.expired = tc.expired;
    r.endpoints = tc.eps;
    for (const bool mirror : {false, true}) {
      wgCore fresh;
      fresh.host.v4Missing = tc.noV4;
      fresh.host.v6Missing = tc.noV6;
      fresh.c.updateFromNode(fresh.now, r);
      const sendDecision d = fresh.c.send(fresh.now, mirror);
      EXPECT_EQ(d.refusal, tc.wantRefusal) << tc.name;
      if (!tc.wantRefusal.empty()) continue;
      EXPECT_EQ(sortedAddrs(d.actions.wireGuardPings), sortedAddrs(tc.wantEchoes)) << tc.name;
      EXPECT_TRUE(d.actions.pings.empty()) << tc.name << ": no disco pings";
      EXPECT_FALSE(d.actions.callMeMaybe.IsValid()) << tc.name;
      EXPECT_FALSE(d.addrs.derp.IsValid()) << tc.name << (mirror ? " (mirrored)" : "") << ": no relay region";
      EXPECT_EQ(d.fallbackDERP, tc.wantFallback) << tc.name;
      EXPECT_EQ(d.addrs.udp.ap.IsValid(), !tc.eps.empty()) << tc.name;
      if (!tc.eps.empty()) {
        EXPECT_TRUE(fresh.c.candidates().contains(d.addrs.udp.ap)) << tc.name;
      }
      EXPECT_EQ(fresh.host.count("no candidates available for endpoint"), tc.eps.empty() ? 1 : 0) << tc.name;
      EXPECT_EQ(fresh.c.lastFullPing(), tc.eps.size() > 1 ? fresh.now : Time()) << tc.name;
    }
  }
}

// A pass holds back the next for more than 10 s, even while one is wanted;
// so does a heartbeat's discovery pass, which pings nothing here.
TEST(PathCoreWireGuardOnly, PassGap) {
  const struct {
    const char* name;
    bool heartbeatFirst;
    Duration second;
    bool wantSecondPass;
  } cases[] = {
      {"2 s later: no pass", false, Second * 2, false},
      {"10 s later: still none", false, Second * 10, false},
      {"just over 10 s later: a pass", false, Second * 10 + Millisecond, true},
      {"after a heartbeat's discovery pass: none within 10 s", true, Second * 9, false},
      {"after a heartbeat's discovery pass: one after", true, Second * 11, true},
  };
  for (const auto& tc : cases) {
    wgCore k;
    k.map({V4, V6});
    const sendDecision first = k.c.send(k.now, false);
    ASSERT_EQ(first.actions.wireGuardPings.size(), 2u) << tc.name;
    // The echoes are still on their way (not stamped): every later choice
    // wants a pass.
    const Time firstAt = k.now;
    if (tc.heartbeatFirst) {
      // The heartbeat 3 s after the send finds no trusted path and runs a
      // discovery pass: no disco state, so no pings, but the pass counts.
      k.now = k.now.Add(kHeartbeatInterval);
      const pathActions hb = k.c.wake(k.now);
      EXPECT_TRUE(hb.pings.empty()) << tc.name;
      EXPECT_EQ(k.c.lastFullPing(), k.now) << tc.name;
    }
    const Time secondAt = (tc.heartbeatFirst ? k.now : firstAt).Add(tc.second);
    k.now = secondAt;
    const sendDecision second = k.c.send(k.now, false);
    EXPECT_EQ(!second.actions.wireGuardPings.empty(), tc.wantSecondPass) << tc.name;
  }
}

// Echo answers and packets from the peer move the best path: a choice
// holds 1 s, each packet pins its source for 5 s.
TEST(PathCoreWireGuardOnly, TrustFromTraffic) {
  wgCore k;
  k.map({V4, V6});
  k.host.random = k.indexOf(V4);
  sendDecision d = k.c.send(k.now, false);
  EXPECT_EQ(d.addrs.udp.ap, V4) << "no answers yet: the random pick";
  EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(Second));

  // Within the second the choice holds, whatever the randomness says.
  k.host.random = k.indexOf(V6);
  k.now = k.now.Add(Millisecond * 900);
  d = k.c.send(k.now, false);
  EXPECT_EQ(d.addrs.udp.ap, V4);
  EXPECT_EQ(k.host.randomAsked, 1);

  // The peer answers from V6 (its handshake reply): V6 holds 5 s per packet.
  k.recv(V6);
  EXPECT_EQ(k.c.bestAddr().addr.ap, V6);
  EXPECT_EQ(k.c.trustBestAddrUntil(), k.now.Add(kWireGuardOnlyRecvTrust));
  k.now = k.now.Add(Second * 4);
  k.recv(V6);
  k.now = k.now.Add(Second * 4);
  d = k.c.send(k.now, false);
  EXPECT_EQ(d.addrs.udp.ap, V6) << "each packet extends the trust";
  EXPECT_EQ(k.host.randomAsked, 1);

  // Once the trust lapses the latencies decide: V4 answered faster.
  pathActions pass;
  pass.wireGuardPassAt = k.now;
  pass.wireGuardPings = {V4, V6};
  k.answer(pass, {{V4, Millisecond * 5}, {V6, Millisecond * 40}});
  k.now = k.now.Add(Second * 6);
  d = k.c.send(k.now, false);
  EXPECT_EQ(d.addrs.udp.ap, V4);
  EXPECT_EQ(k.host.randomAsked, 1) << "a measured choice is no random one";
}

// Only a packet from one of the candidates, directly, pins its source.
TEST(PathCoreWireGuardOnly, RecvPinsOnlyCandidates) {
  epAddr viaRelay{V4, {}};
  viaRelay.vni.Set(3);
  const struct {
    const char* name;
    epAddr from;
    bool wantPinned;
  } cases[] = {
      {"a candidate", epAddr{V6, {}}, true},
      {"no candidate", epAddr{MustParseAddrPort("203.0.113.5:51820"), {}}, false},
      {"a relay region", DERPAddr(1), false},
      {"a candidate behind a VNI", viaRelay, false},
  };
  for (const auto& tc : cases) {
    wgCore k;
    k.map({V4, V6});
    k.c.noteRecvActivity(tc.from, [&] { return k.now; });
    EXPECT_EQ(k.c.bestAddr().addr == tc.from, tc.wantPinned) << tc.name;
    EXPECT_EQ(k.c.trustBestAddrUntil(), tc.wantPinned ? k.now.Add(kWireGuardOnlyRecvTrust) : Time()) << tc.name;
  }
}

// An echo whose candidate left the map meanwhile stores nothing.
TEST(PathCoreWireGuardOnly, EchoOfAGoneCandidate) {
  wgCore k;
  k.map({V4, V6});
  const sendDecision d = k.c.send(k.now, false);
  ASSERT_EQ(d.actions.wireGuardPings.size(), 2u);
  k.map({V6});
  k.c.setLastPing(V4, k.now);
  k.c.addWireGuardOnlyPong(V4, Millisecond, k.now);
  EXPECT_FALSE(k.c.candidates().contains(V4));
  k.c.addWireGuardOnlyPong(V6, Millisecond * 3, k.now);
  const auto& st = k.c.candidates().at(V6);
  ASSERT_EQ(st.recentPongs.size(), 1u);
  EXPECT_EQ(st.recentPongs[0].latency, Millisecond * 3);
  EXPECT_EQ(st.recentPongs[0].pongAt, k.now);
  EXPECT_EQ(st.recentPongs[0].from, V6);
}

}  // namespace
}  // namespace vd::rozivodod
