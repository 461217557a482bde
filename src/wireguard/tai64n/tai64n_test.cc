#include "wireguard/tai64n/tai64n.h"

#include <gtest/gtest.h>

namespace vd::tai64n {
namespace {

using platform::Time;

TEST(Timestamp, LayoutAndOrder) {
  // 2026-01-01T00:00:00.5Z: label 0x400000000000000a + 1767225600 seconds;
  // 500,000,000 ns = 0x1dcd6500, whose low 24 bits are cleared.
  Timestamp t = Timestamp::Of(Time::FromUnix(1767225600, 500000000));
  std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0x69, 0x55, 0xb9, 0x0a, 0x1d, 0, 0, 0};
  EXPECT_EQ(t.Bytes(), want);

  struct Case {
    Time a, b;
    bool a_after_b;
  };
  Case cases[] = {
      {Time::FromUnix(100, 0), Time::FromUnix(99, 999999999), true},
      {Time::FromUnix(100, 1 << 24), Time::FromUnix(100, 0), true},
      // Within one 16.8 ms step: equal, so not later either way.
      {Time::FromUnix(100, (1 << 24) - 1), Time::FromUnix(100, 0), false},
      {Time::FromUnix(100, 0), Time::FromUnix(100, 0), false},
      // The seconds outweigh the nanoseconds, byte-wise.
      {Time::FromUnix(256, 0), Time::FromUnix(255, 999999999), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Timestamp::Of(c.a).After(Timestamp::Of(c.b)), c.a_after_b) << c.a.String() << " vs " << c.b.String();
    if (c.a_after_b) {
      EXPECT_FALSE(Timestamp::Of(c.b).After(Timestamp::Of(c.a)));
    }
  }
}

TEST(Timestamp, StringIsTheTimeItStandsFor) {
  Time t = Time::FromUnix(1767225600, 3 << 24);
  EXPECT_EQ(Timestamp::Of(t).String(), t.Local().String());
}

TEST(Timestamp, NowMovesForward) {
  Timestamp a = Now();
  Timestamp b = Timestamp::Of(Time::Now().Add(platform::Duration(20 * 1000 * 1000)));
  EXPECT_TRUE(b.After(a));
}

}  // namespace
}  // namespace vd::tai64n
