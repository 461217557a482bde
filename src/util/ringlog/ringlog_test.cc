/*
 * Checks the log's order before and after it wraps, the creation of its storage under contention,
 * and the refusal of a zero capacity.
 */
#include "util/ringlog/ringlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace vd::ringlog {
namespace {

using ::testing::ElementsAre;

TEST(RingLogTest, KeepsTheLatest) {
  RingLog<std::string> r(3);
  EXPECT_TRUE(r.GetAll().empty());
  EXPECT_EQ(r.Len(), 0u);
  r.Add("a");
  r.Add("b");
  EXPECT_THAT(r.GetAll(), ElementsAre("a", "b"));
  // c fills the log, d replaces a in slot 0 and e replaces b in slot 1. The buffer then holds d,
  // e, c, and reading from slot 2 gives c, d, e.
  for (const char* s : {"c", "d", "e"}) r.Add(s);
  EXPECT_THAT(r.GetAll(), ElementsAre("c", "d", "e"));
  EXPECT_EQ(r.Len(), 3u);
  r.Add("f");
  EXPECT_THAT(r.GetAll(), ElementsAre("d", "e", "f"));
}

// The storage appears with the first record: first records added from
// several threads at once all land in one log.
TEST(RingLogTest, FirstRecordsFromManyThreadsAllLand) {
  for (int round = 0; round < 50; ++round) {
    // 64 exceeds the 32 records added, so nothing is overwritten and a missing number means a lost
    // record.
    RingLog<int> r(64);
    EXPECT_EQ(r.Len(), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&r, t] {
        for (int i = 0; i < 4; ++i) r.Add(t * 4 + i);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(r.Len(), 32u) << "round " << round;
    std::vector<int> got = r.GetAll();
    std::sort(got.begin(), got.end());
    for (int i = 0; i < 32; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i) << "round " << round;
  }
}

TEST(RingLogDeathTest, ZeroCapacity) { EXPECT_DEATH(RingLog<int>(0), "capacity below 1"); }

}  // namespace
}  // namespace vd::ringlog
