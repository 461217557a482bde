#include "util/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "platform/chan/event.h"
#include "vdtest/wait/wait_until.h"
#include "vdtime/clock.h"

namespace vd::tasks {

// Frames the dumps must show: external linkage (and -rdynamic on the test)
// so that they have names, noinline and no tail call so they stay on the
// stack.
__attribute__((noinline)) void BlockedTrackedTaskInDumpTest(platform::Event& parked, platform::Event& release) {
  parked.Set();
  release.Wait();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) std::string DumpOwnStackInDumpTest() {
  std::string dump = ScrubbedTaskDump(false);
  asm volatile("" ::: "memory");
  return dump;
}

namespace {

// True when no memory address is left: every "0x" is the kept "0x0".
bool AddressesScrubbed(const std::string& dump) {
  for (size_t p = dump.find("0x"); p != std::string::npos; p = dump.find("0x", p + 2)) {
    const char next = p + 3 < dump.size() ? dump[p + 3] : ' ';
    if (dump.compare(p, 3, "0x0") != 0 || std::isxdigit(static_cast<unsigned char>(next))) return false;
  }
  return true;
}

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

TEST(ScrubbedTaskDumpTest, AllTasksShowsABlockedTaskWithAddressesScrubbed) {
  platform::Event parked, release;
  Tracker tracker;
  tracker.Spawn([&] { BlockedTrackedTaskInDumpTest(parked, release); });
  auto timer = vdtime::StdClock().AfterFunc(platform::Hour, [] {});  // the timer thread runs
  parked.Wait();

  const std::string dump = ScrubbedTaskDump(true);
  release.Set();
  // The timer thread registers itself once it has started.
  EXPECT_TRUE(vdtest::WaitUntil([] { return ScrubbedTaskDump(true).find("\"vd-timer\":\n") != std::string::npos; }));
  timer->Stop();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return tracker.RunningTasks() == 0; }));

  EXPECT_TRUE(AddressesScrubbed(dump)) << dump;
  EXPECT_NE(dump.find("  #0 v1%"), std::string::npos) << dump;  // the first frame's address
  // The blocked task's thread, with its frame named.
  size_t task = std::string::npos;
  for (size_t p = dump.find("\"vd-task\":\n"); p != std::string::npos; p = dump.find("\"vd-task\":\n", p + 1)) {
    const std::string block = dump.substr(p, dump.find("\n\n", p) - p);
    if (block.find("vd::tasks::BlockedTrackedTaskInDumpTest(") != std::string::npos) task = p;
  }
  // The blocked task answered with its frames. Other threads of the process
  // (idle pool workers) may miss the dump's one-second answer time on a
  // loaded machine under a sanitizer, so their "(no answer)" is no fault.
  EXPECT_NE(task, std::string::npos) << dump;
}

TEST(ScrubbedTaskDumpTest, CallerOnly) {
  const std::string dump = DumpOwnStackInDumpTest();
  EXPECT_TRUE(AddressesScrubbed(dump)) << dump;
  EXPECT_NE(dump.find("(current):\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("vd::tasks::DumpOwnStackInDumpTest"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\n\nthread "), std::string::npos) << dump;  // no other thread
}

TEST(ScrubbedTaskDumpTest, LongDumpIsCutAtOneMebibyte) {
  std::string big;
  while (big.size() <= kMaxTaskDump + 4096) big += "pc=0x4a2f1 ";
  const std::string out = ScrubCapturedDump(big);
  ASSERT_EQ(out.size(), size_t{1048576});
  EXPECT_EQ(out.compare(0, 11, "pc=v1%1___ "), 0) << out.substr(0, 11);
  EXPECT_TRUE(AddressesScrubbed(out));
}

}  // namespace
}  // namespace vd::tasks
