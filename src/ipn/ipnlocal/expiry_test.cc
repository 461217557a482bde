/*
 * Checks expiryManager against a fake clock set to kNow and without a bus, so control time is
 * handed to onControlTime directly. The tests cover the threshold for keeping a clock delta, the
 * replacement of expired peers and its logging, the effect of control's clock, the guard against
 * an early corrected time and the choice of the next expiry. Maps are built from Peer records, and
 * captured log text is checked next to the results.
 */
#include "ipn/ipnlocal/expiry.h"

#include <gtest/gtest.h>

#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::Duration;
using platform::Hour;
using platform::Minute;
using platform::Second;
using platform::Time;

const Time kNow = Time::FromUnix(1767225600);  // 2026-01-01 00:00:00 UTC

// The relay and the endpoint are filled in so that a test can see them cleared. Each call makes a
// new key, and a zero expiry means that the key does not expire.
veldcfg::NodeView Peer(std::string id, Time expiry, bool expired_by_control = false) {
  veldcfg::Node n;
  n.StableID = veldcfg::StableNodeID(std::move(id));
  n.Key = key::NewNode().Public();
  n.KeyExpiry = expiry;
  n.Expired = expired_by_control;
  n.HomeDERP = 3;
  n.Endpoints = {platform::net::AddrPort(platform::net::MustParseAddr("192.0.2.1"), 41641)};
  return json::NewView(std::move(n));
}

// Members are initialized in the order of declaration, so log and clock must stay ahead of em,
// whose initializer uses both.
class ExpiryTest : public ::testing::Test {
 protected:
  LogCapture log;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>(kNow);
  expiryManager em{log.Logf(), nullptr, clock};
};

TEST_F(ExpiryTest, ControlTimeKeepsADeltaBeyondAMinuteEitherWay) {
  struct Case {
    Duration ahead;
    Duration want;
  } cases[] = {
      {60 * Second, Duration(0)}, {61 * Second, 61 * Second}, {-60 * Second, Duration(0)},
      {-61 * Second, -61 * Second}, {Duration(0), Duration(0)},
  };
  // One manager serves the cases in turn, so -60 s after 61 s also shows that an earlier delta is
  // dropped. The log is cleared for each case, or a line from an earlier one would satisfy Has.
  for (const Case& c : cases) {
    log.Clear();
    em.onControlTime(kNow.Add(c.ahead));
    EXPECT_EQ(em.clockDelta().String(), c.want.String()) << c.ahead.String();
    EXPECT_EQ(log.Has("setting clock delta to"), c.want != Duration(0)) << c.ahead.String();
  }
}

TEST_F(ExpiryTest, ExpiredPeersAreReplacedByUnusableCopiesAndLoggedOnce) {
  netmap::NetworkMap nm;
  nm.Peers = {Peer("expired", kNow.Add(-Second)), Peer("future", kNow.Add(Hour)), Peer("never", Time()),
              Peer("marked", kNow.Add(-Hour), true)};
  // Copies the views, which still refer to the original records, so the checks below can compare
  // old and new.
  const std::vector<veldcfg::NodeView> before = nm.Peers;

  em.flagExpiredPeers(nm, kNow);
  const veldcfg::Node& flagged = *nm.Peers[0].get();
  EXPECT_TRUE(flagged.Expired);
  EXPECT_TRUE(flagged.Endpoints.empty());
  EXPECT_EQ(flagged.HomeDERP, 0);
  const auto& raw = flagged.Key.Raw32();
  const auto& old_raw = before[0].get()->Key.Raw32();
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 6),
            (std::vector<uint8_t>{0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74}));
  EXPECT_TRUE(std::equal(raw.begin() + 6, raw.end(), old_raw.begin() + 6));
  EXPECT_EQ(flagged.StableID, before[0].get()->StableID);
  // The record the map held before is untouched.
  EXPECT_FALSE(before[0].get()->Expired);
  EXPECT_EQ(before[0].get()->HomeDERP, 3);
  // Compares pointers: the other peers must keep the very same record, including the one that
  // control marked itself.
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(nm.Peers[i].get(), before[i].get()) << i;
  EXPECT_EQ(log.Count("clearing expired peer expired"), 1);
  EXPECT_EQ(log.Count("clearing expired peer"), 1);

  // The next map with the same peer flags it again but logs nothing more.
  netmap::NetworkMap again;
  // before still holds the unflagged record, so this map brings the expired peer back as if
  // nothing had been replaced.
  again.Peers = before;
  em.flagExpiredPeers(again, kNow);
  EXPECT_TRUE(again.Peers[0].get()->Expired);
  EXPECT_EQ(log.Count("clearing expired peer"), 1);

  // A renewed key forgets the peer, so its next expiry is logged again.
  netmap::NetworkMap renewed;
  // em carries its set of logged peers across these maps. An expiry an hour ahead removes the peer
  // from it, which is why the count rises from 1 to 2 below.
  renewed.Peers = {Peer("expired", kNow.Add(Hour))};
  em.flagExpiredPeers(renewed, kNow);
  EXPECT_FALSE(renewed.Peers[0].get()->Expired);
  netmap::NetworkMap expired_again;
  expired_again.Peers = before;
  em.flagExpiredPeers(expired_again, kNow);
  EXPECT_EQ(log.Count("clearing expired peer"), 2);
}

TEST_F(ExpiryTest, TheControlServersClockDecidesWhatHasExpired) {
  // The corrected time becomes 02:00 while local time is 00:00, so a key expiring at 01:00 has
  // expired and one expiring at 03:00 has not.
  em.onControlTime(kNow.Add(2 * Hour));
  netmap::NetworkMap nm;
  nm.Peers = {Peer("in-an-hour", kNow.Add(Hour)), Peer("in-three", kNow.Add(3 * Hour))};
  em.flagExpiredPeers(nm, kNow);
  EXPECT_TRUE(nm.Peers[0].get()->Expired);
  EXPECT_FALSE(nm.Peers[1].get()->Expired);
}

TEST_F(ExpiryTest, ABrokenLocalClockFlagsNothingAndSchedulesNothing) {
  // One second before the epoch. em has no delta yet, so this is also the corrected time. Without
  // the guard, "old" would be flagged and "soon" would be the next expiry.
  const Time broken = Time::FromUnix(1673373066 - 1);
  netmap::NetworkMap nm;
  nm.Peers = {Peer("old", broken.Add(-Hour)), Peer("soon", broken.Add(Hour))};
  em.flagExpiredPeers(nm, broken);
  EXPECT_FALSE(nm.Peers[0].get()->Expired);
  EXPECT_TRUE(em.nextPeerExpiry(&nm, broken).IsZero());
  EXPECT_TRUE(log.Has("flagExpiredPeers: [unexpected] delta-adjusted current time is before hardcoded epoch"));
  EXPECT_TRUE(log.Has("nextPeerExpiry: [unexpected] delta-adjusted current time is before hardcoded epoch"));
}

TEST_F(ExpiryTest, NextExpiry) {
  struct Case {
    const char* name;
    std::vector<veldcfg::NodeView> peers;
    Time self;  // zero: never expires
    Duration delta;
    Time want;
  } cases[] = {
      {"no peers, no self expiry", {}, Time(), Duration(0), Time()},
      {"earliest future peer",
       {Peer("a", kNow.Add(2 * Hour)), Peer("b", kNow.Add(Hour)), Peer("c", kNow.Add(3 * Hour))},
       Time(),
       Duration(0),
       kNow.Add(Hour)},
      {"expired and marked peers do not count",
       {Peer("past", kNow.Add(-Minute)), Peer("marked", kNow.Add(Minute), true), Peer("b", kNow.Add(Hour))},
       Time(),
       Duration(0),
       kNow.Add(Hour)},
      {"an earlier self expiry wins", {Peer("a", kNow.Add(Hour))}, kNow.Add(30 * Minute), Duration(0),
       kNow.Add(30 * Minute)},
      {"a later self expiry does not", {Peer("a", kNow.Add(Hour))}, kNow.Add(2 * Hour), Duration(0), kNow.Add(Hour)},
      {"a past self expiry does not count", {Peer("a", kNow.Add(Hour))}, kNow.Add(-Minute), Duration(0),
       kNow.Add(Hour)},
      {"only the self node", {}, kNow.Add(Hour), Duration(0), kNow.Add(Hour)},
      // Control's clock is two hours behind: an expiry an hour ago is still
      // ahead by its clock, but local time has passed it.
      {"clock skew gives half a minute", {Peer("a", kNow.Add(-Hour))}, Time(), -2 * Hour, kNow.Add(30 * Second)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case keeps one case's delta from reaching the next.
    expiryManager m(log.Logf(), nullptr, clock);
    if (c.delta != Duration(0)) m.onControlTime(kNow.Add(c.delta));
    netmap::NetworkMap nm;
    nm.Peers = c.peers;
    if (!c.self.IsZero()) {
      veldcfg::Node self;
      self.KeyExpiry = c.self;
      nm.SelfNode = json::NewView(std::move(self));
    }
    log.Clear();
    EXPECT_EQ(m.nextPeerExpiry(&nm, kNow), c.want);
    // Only the skew case has a delta, so a nonzero delta doubles as the expectation of the log
    // line.
    EXPECT_EQ(log.Has("due to clock skew"), c.delta != Duration(0));
  }
  // A null map gives the zero time, the same answer as a map in which nothing expires.
  EXPECT_TRUE(em.nextPeerExpiry(nullptr, kNow).IsZero());
}

}  // namespace
}  // namespace vd::ipnlocal
