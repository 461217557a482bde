/*
 * Checks that first use happens once, from one thread or several, and that whatever it produced,
 * error included, is what later calls return.
 */
#include "types/lazy/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vd::lazy {
namespace {

using platform::Error;
using platform::NewError;

TEST(SyncValueTest, ConcurrentFirstUseRunsFillOnce) {
  SyncValue<std::string> v;
  std::atomic<int> fills{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    // The threads spin until go is raised, so their first calls of Get overlap instead of running
    // one after another as each thread starts.
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = v.Get([&] { return ++fills, std::string("v1.2.3"); });
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(fills.load(), 1);
  for (const std::string& s : got) EXPECT_EQ(s, "v1.2.3");
}

TEST(SyncValueTest, FailedFillIsKeptAndNotRetried) {
  SyncValue<int> v;
  Error boom = NewError("detect: boom");
  int fills = 0;
  auto fill = [&] { return ++fills, std::pair<int, Error>(7, boom); };
  for (int i = 0; i < 3; ++i) {
    auto [val, err] = v.GetErr(fill);
    EXPECT_EQ(val, 7);
    EXPECT_EQ(err, boom);
  }
  EXPECT_EQ(fills, 1);
  // Get after a failed GetErr: the value the failing fill returned.
  EXPECT_EQ(v.Get([] { return 99; }), 7);
}

TEST(SyncValueTest, GetErrAfterGet) {
  SyncValue<std::string> v;
  EXPECT_EQ(v.Get([] { return std::string("a"); }), "a");
  // Get has already raised the shared guard, so this fill never runs: the value stays "a" and the
  // error is still the default, empty one.
  auto [val, err] = v.GetErr([] { return std::pair<std::string, Error>("b", NewError("x")); });
  EXPECT_EQ(val, "a");
  EXPECT_FALSE(err);
}

// The value sits in an optional and is emplaced from fill's result, so T needs no default
// constructor.
TEST(SyncValueTest, NonDefaultConstructible) {
  struct NoDefault {
    explicit NoDefault(int x) : x(x) {}
    int x;
  };
  SyncValue<NoDefault> v;
  EXPECT_EQ(v.Get([] { return NoDefault(5); }).x, 5);
}

TEST(DeferredInitTest, EmptyList) {
  DeferredInit d;
  EXPECT_FALSE(d.Do());
  EXPECT_FALSE(d.Do());
}

TEST(DeferredInitTest, StopsAtFirstErrorAndRemembersIt) {
  DeferredInit d;
  std::vector<int> ran;
  Error second = NewError("second failed");
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(d.Defer([&] { return ran.push_back(1), Error(); }));
  ASSERT_TRUE(d.Defer([&] { return ran.push_back(2), second; }));
  ASSERT_TRUE(d.Defer([&, held] { return ran.push_back(3), Error(); }));
  // One reference is the local variable, the other the copy captured by the third step, which the
  // list still owns. Do drops that copy even though the step never runs.
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(held.use_count(), 1);  // the list was released
  // The refused step must not run later either, which the unchanged size of ran confirms after one
  // more Do.
  EXPECT_FALSE(d.Defer([&] { return ran.push_back(4), Error(); }));
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(ran.size(), 2u);
}

TEST(DeferredInitTest, ConcurrentDoRunsOnce) {
  DeferredInit d;
  std::atomic<int> runs{0};
  d.Defer([&] { return ++runs, Error(); });
  std::vector<std::thread> ts;
  // Every caller must see the finished, error-free outcome, whether it ran the step, waited on the
  // mutex or came later.
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { EXPECT_FALSE(d.Do()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace vd::lazy
