#include "util/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/chan/event.h"
#include "vdtest/wait/wait_until.h"

namespace vd::tasks {
namespace {

TEST(TrackerTest, CountsTasksAndRunsCallbacksOncePerTask) {
  Tracker t;
  std::atomic<int> a_calls{0}, b_calls{0};
  auto remove_a = t.AddDoneCallback([&] { ++a_calls; });
  t.AddDoneCallback([&] { ++b_calls; });
  platform::Event release;
  t.Spawn([&] { release.Wait(); });
  EXPECT_EQ(t.RunningTasks(), 1);
  release.Set();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return a_calls.load() == 1 && b_calls.load() == 1; }));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return t.RunningTasks() == 0; }));

  remove_a();
  remove_a();  // a second call does nothing
  std::atomic<int> c_calls{0};
  t.AddDoneCallback([&] { ++c_calls; });
  t.Spawn([] {});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return b_calls.load() == 2 && c_calls.load() == 1; }));
  EXPECT_EQ(a_calls.load(), 1);
}

TEST(ScrubHexTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a=0x1234 b=0x1234 c=0x9a1 d=0x0", "a=v1%4__ b=v1%4__ c=v2%1_ d=0x0"},
      {"0x5", "v1%"},
      {"0xg", "?_g"},
      {"pc=0x0000000000401000 sp=0x401000", "pc=v1%0______________ sp=v2%0____"},
      {"0x10000000000000000", "?__________________"},  // beyond 64 bits
      {"no addresses, 0X12", "no addresses, 0X12"},
      {"0x", "?_"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    ScrubHex(s);
    EXPECT_EQ(s, c.want) << c.in;
    EXPECT_EQ(s.size(), c.in.size());
  }
}

}  // namespace
}  // namespace vd::tasks
