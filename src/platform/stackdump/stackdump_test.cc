/*
 * Worker threads register themselves and park on a Gate, so their stacks stand at a known function
 * while the main thread takes a dump and searches its text. The parking tests follow one order:
 * wait until the worker is parked, dump, open the gate, join. The join comes before the Gate
 * leaves scope, as the worker still uses its mutex. The last test has no gate and lets threads
 * register and leave during the dumps.
 */
#include "platform/stackdump/stackdump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::stackdump {

// A thread parks here until released; external linkage (and -rdynamic on the
// test) so the dump can name it.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool parked GUARDED_BY(mu) = false;
  bool open GUARDED_BY(mu) = false;
  // parked is set with mu held, and the worker gives mu up only inside its wait. A true result
  // therefore means that the worker has registered and reached the wait.
  bool Parked() {
    MutexLock lock(mu);
    return parked;
  }
  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.SignalAll();
  }
};

__attribute__((noinline)) void ParkedInStackDumpTest(Gate& g) {
  MutexLock lock(g.mu);
  g.parked = true;
  g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.open; });
  asm volatile("" ::: "memory");  // no tail call: keep this frame on the stack
}

namespace {

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(StackDumpTest, BlockedRegisteredThreadShowsItsFrames) {
  const size_t before = RegisteredThreads();
  Gate g;
  std::thread t([&] {
    ThreadRegistration reg("parked-worker");
    ThreadRegistration nested("ignored");  // already registered: no second entry
    ParkedInStackDumpTest(g);
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return g.Parked(); }));
  EXPECT_EQ(RegisteredThreads(), before + 1);

  const std::string dump = DumpThreads(10 * Second);
  EXPECT_EQ(dump.find("thread "), 0u) << dump;
  EXPECT_NE(dump.find("(current):\n"), std::string::npos) << dump;
  // The calling thread's header has " (current)" between name and colon, so this pattern matches
  // only another thread's entry.
  const size_t header = dump.find("\"parked-worker\":\n");
  ASSERT_NE(header, std::string::npos) << dump;
  EXPECT_EQ(Count(dump, "\"ignored\""), 0u);
  // Cuts out this worker's entry up to the next blank line. If it is the last entry, find gives
  // npos and the huge length makes substr run to the end.
  const std::string worker = dump.substr(header, dump.find("\n\n", header) - header);
  EXPECT_NE(worker.find("vd::platform::stackdump::ParkedInStackDumpTest("), std::string::npos) << worker;
  EXPECT_NE(worker.find("  #0 0x"), std::string::npos) << worker;
  EXPECT_EQ(worker.find("(no answer)"), std::string::npos) << worker;

  g.Open();
  t.join();
  EXPECT_EQ(RegisteredThreads(), before);
  EXPECT_EQ(DumpThreads().find("parked-worker"), std::string::npos);
}

TEST(StackDumpTest, ThreadThatCannotAnswerIsListedAfterTheTimeOut) {
  Gate g;
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 4);
    // Blocked before registering, so the dump's signal stays pending and the handler cannot run
    // before the time-out.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ThreadRegistration reg("deaf-worker");
    ParkedInStackDumpTest(g);
    // Runs while reg is still alive, so the handler finds the slot and posts an answer that no
    // dump is waiting for.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the pending request arrives late
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return g.Parked(); }));
  const std::string dump = DumpThreads(50 * Millisecond);
  const size_t header = dump.find("\"deaf-worker\":\n");
  ASSERT_NE(header, std::string::npos) << dump;
  // The line must follow the header directly: the header text from the opening quote is 15
  // characters long, so it is expected at header + 15.
  EXPECT_EQ(dump.find("  (no answer)\n", header), header + std::string_view("\"deaf-worker\":\n").size()) << dump;
  g.Open();
  t.join();
  // The late answer is drained; the next dump is complete.
  Gate g2;
  std::thread t2([&] {
    ThreadRegistration reg("next-worker");
    ParkedInStackDumpTest(g2);
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return g2.Parked(); }));
  const std::string next = DumpThreads(10 * Second);
  EXPECT_NE(next.find("\"next-worker\":\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("(no answer)"), std::string::npos) << next;
  g2.Open();
  t2.join();
}

// A thread leaving while a dump holds its slot waits in the ThreadRegistration destructor and can
// still run the handler there. So every thread the dump lists is expected to answer, even in
// mid-departure.
TEST(StackDumpTest, DumpsWhileThreadsComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i) {
    churn.emplace_back([&] {
      while (!stop.load()) {
        ThreadRegistration reg("churn");
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string dump = DumpThreads(10 * Second);
    EXPECT_EQ(dump.find("(no answer)"), std::string::npos) << dump;
  }
  // Must be set before the joins, since the workers loop until they see it.
  stop = true;
  for (auto& t : churn) t.join();
}

}  // namespace
}  // namespace vd::platform::stackdump
