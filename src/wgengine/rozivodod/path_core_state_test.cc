// The path core's split between what every peer keeps (candidates, home
// region, flags) and the active state only traffic and pings need: an idle
// peer holds none of the latter, and a peer whose active state is back at
// its zero values lets it go, with every read and decision unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "wgengine/rozivodod/path_core.h"
#include "wgengine/rozivodod/path_core_testing.h"

namespace vd::rozivodod {

class pathCoreStateTestPeer {
 public:
  static bool active(const pathCore& c) { return c.act_ != nullptr; }
};

namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

const AddrPort A = MustParseAddrPort("192.0.2.1:41641");
const AddrPort B = MustParseAddrPort("[2001:db8::2]:41641");
const AddrPort R = MustParseAddrPort("203.0.113.9:3478");  // a peer-relay server

bool active(const pathCore& c) { return pathCoreStateTestPeer::active(c); }

struct kit {
  explicit kit(bool wireguardOnly = false) : c(host, false, wireguardOnly) {
    const std::vector<AddrPort> eps{A, B};
    nodeRecord r;
    r.homeDERP = 1;
    r.endpoints = eps;
    c.updateFromNode(now, r);
  }
  // The pong to the outstanding ping to p, 10 ms later.
  void answer(const epAddr& p) {
    for (const auto& [tx, sp] : c.sentPings()) {
      if (sp.to == p) {
        const stun::TxID id = tx;
        now = now.Add(Millisecond * 10);
        (void)c.handlePong(now, id, p, p.ap);
        return;
      }
    }
    ADD_FAILURE() << "no ping to " << p.String();
  }
  // Runs the wake-ups due up to d from now.
  void advance(Duration d) {
    const Time target = now.Add(d);
    while (!c.nextWake().IsZero() && !c.nextWake().After(target)) {
      now = c.nextWake();
      (void)c.wake(now);
    }
    now = target;
  }

  fakePathHost host;
  pathCore c;
  Time now = Time::FromUnix(1767225600);
};

// "purpose path" of each ping and the call-me-maybe's relay address.
std::vector<std::string> sendText(const sendDecision& d) {
  std::vector<std::string> out;
  for (const pathPing& p : d.actions.pings) out.push_back(purposeString(p.purpose) + " " + p.to.String());
  std::sort(out.begin(), out.end());
  out.push_back("cmm " + d.actions.callMeMaybe.String());
  out.push_back("udp " + d.addrs.udp.String() + " derp " + d.addrs.derp.String());
  return out;
}

TEST(PathCoreState, IdleEventsLeaveNoActiveState) {
  const probeUDPLifetimeConfig& probe = probeUDPLifetimeConfig::defaults();
  const struct Case {
    const char* name;
    std::function<void(kit&)> event;
  } cases[] = {
      {"a map record", [](kit& k) { k.c.setEndpoints(k.now, std::vector<AddrPort>{A, B}); }},
      {"a home region", [](kit& k) { k.c.setDERPHome(2); }},
      {"lifetime probing on and off",
       [&](kit& k) {
         k.host.smallerKey = true;
         k.c.setProbeUDPLifetimeConfig(&probe);
         k.c.setProbeUDPLifetimeConfig(nullptr);
         k.c.setProbeUDPLifetimeConfig(&probe);
       }},
      {"a ping from the peer", [](kit& k) { (void)k.c.addCandidateEndpoint(k.now, R, stun::TxID{}); }},
      {"a candidate deleted", [](kit& k) { k.c.deleteEndpoint(k.now, "test", B); }},
      {"a pong nobody asked for", [](kit& k) { (void)k.c.handlePong(k.now, stun::TxID{}, epAddr{A, {}}, A); }},
      {"a ping that could not be sent", [](kit& k) { k.c.forgetDiscoPing(stun::TxID{}); }},
      {"resets",
       [](kit& k) {
         k.c.noteBadEndpoint(epAddr{A, {}});
         k.c.noteConnectivityChange();
         k.c.clearTrust();
         k.c.invalidateDiscoPath();
         k.c.reset();
         k.c.stopAndReset(k.now);
       }},
      {"a wake-up with nothing due", [](kit& k) { (void)k.c.wake(k.now); }},
      {"traffic from a candidate", [](kit& k) { k.c.noteRecvActivity(epAddr{A, {}}, [&] { return k.now; }); }},
      {"reads",
       [](kit& k) {
         ipnstate::PeerStatus ps;
         k.c.fillPeerStatus(k.now, ps);
         EXPECT_TRUE(ps.LastWrite.IsZero());
         EXPECT_EQ(k.c.addrForSend(k.now, false).derp, DERPAddr(1).ap);
         EXPECT_TRUE(k.c.nextWake().IsZero());
         EXPECT_TRUE(k.c.exitNodeIdle(k.now, false));
       }},
  };
  for (const Case& tc : cases) {
    kit k;
    kit fresh;
    tc.event(k);
    EXPECT_FALSE(active(k.c)) << tc.name;
    // The first send decides as on a peer that never saw the event (whose
    // candidates and home region it kept).
    if (k.c.candidates().size() == fresh.c.candidates().size() && k.c.derpAddr() == fresh.c.derpAddr()) {
      EXPECT_EQ(sendText(k.c.send(k.now, false)), sendText(fresh.c.send(fresh.now, false))) << tc.name;
    }
  }
}

TEST(PathCoreState, ActiveStateStaysWhileReadAndGoesWhenEmpty) {
  const struct Case {
    const char* name;
    std::function<void(kit&)> use;
    bool wantActive;
  } cases[] = {
      {"a send", [](kit& k) { (void)k.c.send(k.now, false); }, true},
      {"a send, its pings answered and the session idle for a minute",
       [](kit& k) {
         (void)k.c.send(k.now, false);
         k.answer(epAddr{A, {}});
         k.advance(Second * 60);
       },
       true},
      {"a send, then the peer left the index",
       [](kit& k) {
         (void)k.c.send(k.now, false);
         k.answer(epAddr{A, {}});
         k.c.stopAndReset(k.now);
       },
       false},
      {"a ping-API request, then the peer left the index",
       [](kit& k) {
         (void)k.c.discoPing(k.now, 0, std::make_shared<pingResultAndCallback>());
         k.c.stopAndReset(k.now);
       },
       false},
      {"a proven relay path that then failed",
       [](kit& k) {
         epAddr p{R, {}};
         p.vni.Set(7);
         ASSERT_TRUE(k.c.udpRelayEndpointReady(k.now, addrQuality{p, {}, Millisecond, kDefaultWireMTU}));
         ASSERT_TRUE(active(k.c));
         k.c.noteBadEndpoint(p);
       },
       false},
  };
  for (const Case& tc : cases) {
    kit k;
    tc.use(k);
    EXPECT_EQ(active(k.c), tc.wantActive) << tc.name;
    if (tc.wantActive) continue;
    // Nothing of the past session is left to read, and the next send starts
    // afresh: discovery to every candidate and a call-me-maybe.
    ipnstate::PeerStatus ps;
    k.c.fillPeerStatus(k.now, ps);
    EXPECT_TRUE(ps.LastWrite.IsZero()) << tc.name;
    EXPECT_TRUE(k.c.nextWake().IsZero()) << tc.name;
    EXPECT_FALSE(k.c.bestAddr().addr.ap.IsValid()) << tc.name;
    kit fresh;
    k.now = k.now.Add(Second * 10);  // past the candidates' ping interval
    fresh.now = k.now;
    EXPECT_EQ(sendText(k.c.send(k.now, false)), sendText(fresh.c.send(fresh.now, false))) << tc.name;
  }
}

// The candidates' map exists only while it holds one: an absent map reads
// as an empty one (its iterators at their end), and one whose last
// candidate goes is gone and made again by the next.
TEST(CandidateMap, ReadsLikeAMapAndGoesWithItsLastEntry) {
  candidateMap m;
  const candidateMap& cm = m;
  auto expectEmpty = [&](const char* when) {
    EXPECT_TRUE(m.empty()) << when;
    EXPECT_EQ(m.size(), 0u) << when;
    EXPECT_FALSE(m.contains(A)) << when;
    EXPECT_TRUE(m.begin() == m.end()) << when;
    EXPECT_TRUE(cm.begin() == cm.end()) << when;
    EXPECT_TRUE(m.find(A) == m.end()) << when;
    EXPECT_TRUE(cm.find(A) == cm.end()) << when;
    EXPECT_TRUE(m.get().empty()) << when;
  };
  expectEmpty("never used");
  m.erase(A);
  expectEmpty("an erase of an absent map");
  m[A].index = 3;
  auto [it, isNew] = m.try_emplace(B);
  EXPECT_TRUE(isNew);
  it->second.index = 4;
  EXPECT_FALSE(m.try_emplace(A).second);
  EXPECT_EQ(m.size(), 2u);
  ASSERT_TRUE(m.find(A) != m.end());
  EXPECT_EQ(m.find(A)->second.index, 3);
  EXPECT_EQ(cm.find(B)->second.index, 4);
  int sum = 0;
  for (const auto& [ap, st] : cm) sum += st.index;
  EXPECT_EQ(sum, 7);
  m.erase(A);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains(B));
  m.erase(B);
  expectEmpty("after its last entry went");
  m[B].index = 5;
  EXPECT_EQ(m.get().at(B).index, 5);
}

// What a call-me-maybe listed is kept in the active state, yet outlives a
// reset as the candidates do: the next call-me-maybe still removes what it
// no longer lists.
TEST(PathCoreState, ACallMeMaybeListOutlivesResets) {
  const AddrPort C = MustParseAddrPort("198.51.100.3:41641");
  kit k;
  (void)k.c.handleCallMeMaybe(k.now, std::vector<AddrPort>{A, C});
  ASSERT_TRUE(k.c.candidates().contains(C));
  k.c.stopAndReset(k.now);
  k.c.reset();
  (void)k.c.handleCallMeMaybe(k.now, std::vector<AddrPort>{A});
  EXPECT_FALSE(k.c.candidates().contains(C)) << "the reset forgot what the first call-me-maybe listed";
  EXPECT_TRUE(k.c.candidates().contains(A));
  EXPECT_TRUE(k.c.candidates().contains(B)) << "a map candidate the call-me-maybe never listed";
}

// An ended session keeps what status and the exit-node rule read: the
// last send, which only a reset forgets.
TEST(PathCoreState, AnEndedSessionKeepsItsLastSend) {
  kit k;
  const Time sentAt = k.now;
  (void)k.c.send(k.now, false);
  k.answer(epAddr{A, {}});
  k.advance(Second * 60);
  ASSERT_FALSE(k.c.heartbeatRunning());
  ipnstate::PeerStatus ps;
  k.c.fillPeerStatus(k.now, ps);
  EXPECT_EQ(ps.LastWrite, sentAt);
  EXPECT_FALSE(ps.Active);
  EXPECT_FALSE(k.c.exitNodeIdle(sentAt.Add(Second), false));
}

}  // namespace
}  // namespace vd::rozivodod
