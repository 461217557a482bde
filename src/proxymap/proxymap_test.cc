/*
 * Exercises the mapper's table operations directly and its polling lookup on a fake clock. The
 * timed tests run the lookup on a second thread and move the clock only once a timer is pending.
 * Without that handshake the clock could advance before the lookup had armed its timer, which
 * would then wait for an advance that never comes. The result is read only after the join.
 */
#include "proxymap/proxymap.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/net/addr.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::proxymap {
namespace {

using platform::Millisecond;
using platform::net::MustParseAddr;

AddrPort AP(const char* ip, uint16_t port) { return AddrPort(MustParseAddr(ip), port); }

TEST(MapperTest, RegisterOnceAndString) {
  Mapper m;
  EXPECT_EQ(m.String(), "no mappings");
  ASSERT_FALSE(m.RegisterIPPortIdentity("tcp", AP("127.0.0.1", 50000), MustParseAddr("100.64.0.7")));
  platform::Error err = m.RegisterIPPortIdentity("tcp", AP("127.0.0.1", 50000), MustParseAddr("100.64.0.8"));
  EXPECT_EQ(err.Message(), "proxymap: RegisterIPPortIdentity: already registered: tcp/127.0.0.1:50000=>100.64.0.7");
  // The same address and port under udp is another key.
  ASSERT_FALSE(m.RegisterIPPortIdentity("udp", AP("127.0.0.1", 50000), MustParseAddr("fd7a::9")));
  // Entries come out in key order, so "tcp" stands before "udp".
  EXPECT_EQ(m.String(), "tcp/127.0.0.1:50000=>100.64.0.7\nudp/127.0.0.1:50000=>fd7a::9\n");
  auto [peer, ok] = m.WhoIsIPPort("tcp", AP("127.0.0.1", 50000));
  EXPECT_TRUE(ok);
  EXPECT_EQ(peer.String(), "100.64.0.7");
  m.UnregisterIPPortIdentity("tcp", AP("127.0.0.1", 50000));
  m.UnregisterIPPortIdentity("tcp", AP("127.0.0.1", 50000));  // missing: ignored
  EXPECT_EQ(m.String(), "udp/127.0.0.1:50000=>fd7a::9\n");
}

TEST(MapperTest, LookupWaitsForLateRegistration) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Mapper m;
  m.clock = vdtime::DefaultClock(clock);
  std::pair<Addr, bool> got;
  std::thread lookup([&] { got = m.WhoIsIPPort("tcp", AP("127.0.0.1", 40000)); });
  // First try found nothing; the lookup now waits 10 ms, then 20 ms.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(10 * Millisecond);
  // The first timer has fired, so the one pending now is the 20 ms wait, due 10 + 20 = 30 ms after
  // the start.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(5 * Millisecond);  // 15 ms after the start
  ASSERT_FALSE(m.RegisterIPPortIdentity("tcp", AP("127.0.0.1", 40000), MustParseAddr("100.64.0.2")));
  clock->Advance(15 * Millisecond);  // the third try
  lookup.join();
  EXPECT_TRUE(got.second);
  EXPECT_EQ(got.first.String(), "100.64.0.2");
}

TEST(MapperTest, LookupGivesUpAfterFiveTries) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  Mapper m;
  m.clock = vdtime::DefaultClock(clock);
  // Starts out as a found result, so the false checked at the end must have come from the lookup.
  std::pair<Addr, bool> got{MustParseAddr("1.1.1.1"), true};
  std::atomic<bool> done{false};
  std::thread lookup([&] {
    got = m.WhoIsIPPort("udp", AP("127.0.0.1", 1));
    done = true;
  });
  platform::Duration total;
  // The zero wait makes no timer, so five tries leave four waits to drive.
  for (platform::Duration d : {10 * Millisecond, 20 * Millisecond, 50 * Millisecond, 100 * Millisecond}) {
    ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
    EXPECT_FALSE(done);
    clock->Advance(d);
    total = total + d;
  }
  lookup.join();
  EXPECT_FALSE(got.second);
  EXPECT_EQ(total, 180 * Millisecond);
}

}  // namespace
}  // namespace vd::proxymap
