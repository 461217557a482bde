#include "platform/sync/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vd::platform {
namespace {

using std::chrono::steady_clock;

struct Counter {
  Mutex mu;
  CondVar cv;
  int n GUARDED_BY(mu) = 0;
};

// Many writers under MutexLock; a waiter woken by the predicate sees every
// increment (a lost update or a missed wake-up fails or times out).
TEST(Mutex, GuardsAndWakes) {
  Counter c;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < kEach; ++i) {
        MutexLock lock(c.mu);
        ++c.n;
        c.cv.SignalAll();
      }
    });
  }
  {
    MutexLock lock(c.mu);
    bool done = c.cv.WaitUntil(c.mu, steady_clock::now() + std::chrono::seconds(30),
                               [&]() REQUIRES(c.mu) { return c.n == kThreads * kEach; });
    EXPECT_TRUE(done);
  }
  for (auto& t : threads) t.join();
}

TEST(Mutex, WaitUntilTimesOut) {
  Counter c;
  MutexLock lock(c.mu);
  auto start = steady_clock::now();
  EXPECT_FALSE(c.cv.WaitUntil(c.mu, start + std::chrono::milliseconds(20), [&]() REQUIRES(c.mu) { return c.n > 0; }));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));
}

// Readers share the lock: two readers hold it at once (each waits, holding
// it shared, for the other to arrive), which a plain mutex would deadlock.
TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex smu;
  Mutex mu;
  CondVar cv;
  int inside = 0;
  auto reader = [&] {
    ReaderMutexLock r(smu);
    MutexLock lock(mu);
    ++inside;
    cv.SignalAll();
    EXPECT_TRUE(cv.WaitUntil(mu, steady_clock::now() + std::chrono::seconds(30), [&] { return inside == 2; }));
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  WriterMutexLock w(smu);
  EXPECT_EQ(inside, 2);
}

}  // namespace
}  // namespace vd::platform
