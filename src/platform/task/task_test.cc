#include "platform/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "platform/chan/event.h"
#include "platform/log/log.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

using vdtest::WaitUntil;

// Under load (many producers, tasks that start tasks) every task runs exactly
// once.
TEST(TaskPool, RunsEveryTaskExactlyOnceUnderLoad) {
  TaskPool pool;
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::atomic<int>> runs(kProducers * kEach * 2);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        int id = (p * kEach + i) * 2;
        pool.Go([&pool, &runs, id] {
          runs[id]++;
          pool.Go([&runs, id] { runs[id + 1]++; });
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  pool.Shutdown();  // drains nested tasks too
  for (auto& n : runs) ASSERT_EQ(n.load(), 1);
  EXPECT_EQ(pool.GetStats().tasks_run, runs.size());
  EXPECT_EQ(pool.GetStats().threads, 0u);
}

// Tasks that block hold their threads; the pool grows so that all of them run
// at once (each waits for all the others to have started).
TEST(TaskPool, GrowsSoBlockedTasksDoNotStarveOthers) {
  TaskPool pool;
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  Event all_started;
  WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) {
    wg.Add();
    pool.Go([&] {
      if (++started == kTasks) all_started.Set();
      all_started.Wait();
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(30 * Second));
  EXPECT_GE(pool.GetStats().threads_started, uint64_t{kTasks});
}

// Tasks queued while no thread is free each get a thread started by the
// Go that queued them, not one after another by the threads before them: a
// blocking task queued behind others waits for no earlier task's thread to
// get going first (a start that, on a busy machine, can take a whole
// scheduling period each).
TEST(TaskPool, QueuedTasksGetTheirThreadsStartedAtOnce) {
  TaskPool pool;
  constexpr size_t kTasks = 6;
  Event release;
  WaitGroup wg;
  for (size_t i = 0; i < kTasks; ++i) {
    wg.Add();
    pool.Go([&] {
      release.Wait();
      wg.Done();
    });
    // No task of this test has returned, so none can take another's place:
    // every queued task has a thread of its own on its way already.
    EXPECT_EQ(pool.GetStats().threads, i + 1);
  }
  release.Set();
  EXPECT_TRUE(wg.WaitFor(30 * Second));
}

// Collects the standard logger's lines for the life of the object.
class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogLines() { log::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// At the cap, blocked tasks hold every thread and the rest wait in the queue
// (with one warning) until threads come back.
TEST(TaskPool, QueuesBeyondTheThreadCap) {
  LogLines logs;
  TaskPool pool(TaskPool::Options{.max_threads = 3});
  constexpr int kTasks = 12;
  std::atomic<int> started{0};
  Event release;
  WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) {
    wg.Add();
    pool.Go([&] {
      ++started;
      release.Wait();
      wg.Done();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.GetStats().threads, 3u);
  EXPECT_EQ(started.load(), 3);
  release.Set();
  EXPECT_TRUE(wg.WaitFor(30 * Second));
  EXPECT_EQ(started.load(), kTasks);
  EXPECT_LE(pool.GetStats().threads_started, uint64_t{3});
  const std::string text = logs.Text();
  EXPECT_NE(text.find("task pool: 3 threads, the most it runs"), std::string::npos) << text;
  EXPECT_EQ(text.find("the most it runs"), text.rfind("the most it runs")) << text;
}

// A thread the system refuses (here: a stack no address space can hold)
// is a warning, not the end of the process; the task stays queued.
TEST(TaskPool, ThreadThatCannotStartIsAWarning) {
  LogLines logs;
  TaskPool pool(TaskPool::Options{.stack_size = size_t{1} << 46});
  std::atomic<bool> ran{false};
  pool.Go([&] { ran = true; });
  pool.Go([&] { ran = true; });
  EXPECT_EQ(pool.GetStats().threads, 0u);
  EXPECT_EQ(pool.GetStats().threads_started, 0u);
  EXPECT_FALSE(ran.load());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("task pool: cannot map a thread stack"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot map"), text.rfind("cannot map")) << "warned once: " << text;
  pool.Shutdown();  // returns: no thread to wait for
}

// The reuse half has an idle time-out no stall of the test thread reaches, so
// the thread cannot retire between two tasks; the retire half a short one.
TEST(TaskPool, ReusesIdleThreadsAndRetiresThemLater) {
  {
    TaskPool pool(TaskPool::Options{.stack_size = 0, .idle_timeout = Hour});
    for (int i = 0; i < 20; ++i) {
      Event done;
      pool.Go([&] { done.Set(); });
      done.Wait();
      // Once the thread is back waiting, the next task goes to it.
      ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().idle == 1; }));
    }
    EXPECT_EQ(pool.GetStats().threads_started, 1u);
  }
  TaskPool pool(TaskPool::Options{.stack_size = 0, .idle_timeout = 50 * Millisecond});
  Event first;
  pool.Go([&] { first.Set(); });
  first.Wait();
  EXPECT_TRUE(WaitUntil([&] { return pool.GetStats().threads == 0; }));
  // A retired pool starts again on demand.
  Event done;
  pool.Go([&] { done.Set(); });
  EXPECT_TRUE(done.WaitFor(30 * Second));
}

// The stack size a pool thread reports about itself.
size_t StackSizeOfATask(TaskPool& pool) {
  std::atomic<size_t> size{0};
  WaitGroup wg;
  wg.Add();
  pool.Go([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t s = 0;
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
      size = s;
    }
    wg.Done();
  });
  wg.Wait();
  return size.load();
}

TEST(TaskPool, ThreadsHaveTheBoundedStack) {
  // A finished std::thread leaves its 8 MiB stack in glibc's cache, which
  // would hand it to any new thread asking for 2 MiB or more.
  std::thread([] {}).join();
  for (size_t want : {size_t{2} << 20, size_t{3} << 20, DefaultTaskStackSize()}) {
    SCOPED_TRACE(want);
    TaskPool pool(TaskPool::Options{.stack_size = want});
    EXPECT_EQ(StackSizeOfATask(pool), want);
    // A stack kept from a joined thread is the same size again.
    pool.Shutdown();
    EXPECT_EQ(StackSizeOfATask(pool), want);
  }
  EXPECT_LT(DefaultTaskStackSize(), size_t{8} << 20);
}

// A frame past the end of the stack lands in the guard region below it and
// stops the process rather than writing into another mapping. (The stack is
// the default one: under ThreadSanitizer a much smaller one cannot start a
// thread at all, which would leave the task queued.)
TEST(TaskPoolDeathTest, RunningOffTheStackFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskPool pool;
        WaitGroup wg;
        wg.Add();
        pool.Go([&] {
          pthread_attr_t attr;
          void* low = nullptr;
          size_t size = 0;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstack(&attr, &low, &size);
          pthread_attr_destroy(&attr);
          // Just below the usable stack.
          volatile char* below = static_cast<char*>(low) - 100;
          *below = 1;
          wg.Done();
        });
        wg.Wait();
      },
      "");
}

TEST(TaskPool, ShutdownWaitsForRunningAndChainedTasks) {
  TaskPool pool;
  std::atomic<int> steps{0};
  Event release;
  std::function<void()> step = [&] {
    release.Wait();
    if (++steps < 100) pool.Go(step);
  };
  pool.Go(step);
  std::thread shutdown([&] { pool.Shutdown(); });
  release.Set();
  shutdown.join();
  EXPECT_EQ(steps.load(), 100);
  EXPECT_EQ(pool.GetStats().threads, 0u);
}

TEST(WaitGroup, WaitsForGoTasks) {
  WaitGroup wg;
  std::atomic<int> n{0};
  Event gate;
  for (int i = 0; i < 50; ++i) {
    wg.Go([&] {
      gate.Wait();
      n++;
    });
  }
  EXPECT_FALSE(wg.WaitFor(Millisecond));
  gate.Set();
  wg.Wait();
  EXPECT_EQ(n.load(), 50);
}

}  // namespace
}  // namespace vd::platform
