#include "util/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "vdtest/wait/wait_until.h"

namespace vd::singleflight {
namespace internal {
// How many callers have joined the call in flight for key (0 when none).
template <class G>
struct GroupPeer {
  template <class K>
  static int Dups(G& g, const K& key) {
    platform::MutexLock lock(g.mu_);
    auto it = g.m_.find(key);
    return it == g.m_.end() ? 0 : it->second->dups;
  }
};
}  // namespace internal

namespace {

template <class G, class K>
int Dups(G& g, const K& key) {
  return internal::GroupPeer<G>::Dups(g, key);
}

using platform::Error;
using platform::Event;

TEST(DoTest, JoinersShareOneExecution) {
  Group<std::string, int> g;
  Event release;
  std::atomic<int> runs{0};
  auto fn = [&] {
    ++runs;
    release.Wait();
    return std::pair<int, Error>(42, Error());
  };
  std::tuple<int, Error, bool> first, second;
  std::thread a([&] { first = g.Do("conn", fn); });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return runs.load() == 1; }));
  std::thread b([&] { second = g.Do("conn", fn); });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Dups(g, std::string("conn")) == 1; }));
  // Another key runs on its own meanwhile.
  auto [v, err, shared] = g.Do("other", [] { return std::pair<int, Error>(1, Error()); });
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(shared);
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1) << "fn ran again for a joiner";
  EXPECT_EQ(std::get<0>(first), 42);
  EXPECT_EQ(std::get<0>(second), 42);
  EXPECT_TRUE(std::get<2>(second));
  EXPECT_TRUE(std::get<2>(first));
}

TEST(DoTest, SingleCallerNotSharedAndNoCaching) {
  Group<int, std::string> g;
  int runs = 0;
  auto fn = [&] { return std::pair<std::string, Error>("v" + std::to_string(++runs), Error()); };
  auto [v1, e1, s1] = g.Do(1, fn);
  auto [v2, e2, s2] = g.Do(1, fn);
  EXPECT_EQ(v1, "v1");
  EXPECT_EQ(v2, "v2");  // the previous call had finished: fn runs again
  EXPECT_FALSE(s1);
  EXPECT_FALSE(s2);
  Error boom = platform::NewError("dial failed");
  auto [v3, e3, s3] = g.Do(2, [&] { return std::pair<std::string, Error>("", boom); });
  EXPECT_EQ(e3, boom);
}

TEST(DoTest, FaultReachesRunnerAndJoiner) {
  Group<int, int> g;
  Event release;
  std::atomic<bool> started{false};
  std::atomic<int> faults{0};
  auto fn = [&]() -> std::pair<int, Error> {
    started = true;
    release.Wait();
    throw std::runtime_error("boom");
  };
  std::thread a([&] {
    try {
      g.Do(7, fn);
    } catch (const std::runtime_error&) {
      ++faults;
    }
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return started.load(); }));
  std::thread b([&] {
    try {
      g.Do(7, fn);
    } catch (const std::runtime_error&) {
      ++faults;
    }
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Dups(g, 7) == 1; }));
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(faults.load(), 2);  // the runner and the joiner see the same fault
  auto [v, err, shared] = g.Do(7, [] { return std::pair<int, Error>(3, Error()); });  // nothing left under the key
  EXPECT_EQ(v, 3);
}

TEST(DoChanContextTest, GivingUpCallerDoesNotStopOthers) {
  Group<std::string, std::string> g;
  Event release;
  std::atomic<int> runs{0};
  std::atomic<bool> call_cancelled{false};
  auto fn = [&](const platform::Context& ctx) {
    ++runs;
    platform::Select(platform::OnEvent(release), platform::OnEvent(ctx.Done()));
    if (ctx.Err()) call_cancelled = true;
    return std::pair<std::string, Error>("10.0.0.1", Error());
  };
  auto [ctx1, cancel1] = platform::WithCancel(platform::Background());
  auto c1 = g.DoChanContext(ctx1, "host", fn);
  auto c2 = g.DoChanContext(platform::Background(), "host", fn);
  auto c3 = g.DoChanContext(platform::Background(), "host", fn);
  EXPECT_EQ(Dups(g, std::string("host")), 2);
  cancel1();
  auto r1 = c1.Recv();
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(platform::Is(r1->Err, platform::ErrCanceled));
  EXPECT_FALSE(r1->Shared);
  release.Set();
  auto r2 = c2.Recv();
  auto r3 = c3.Recv();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->Val, "10.0.0.1");
  EXPECT_TRUE(r2->Shared);
  EXPECT_EQ(r3->Val, "10.0.0.1");
  EXPECT_FALSE(call_cancelled.load());
  EXPECT_EQ(runs.load(), 1);
}

TEST(DoChanContextTest, AllGiveUpCancelsTheCallAndWaitsForIt) {
  Group<std::string, int> g;
  std::atomic<bool> fn_returned{false};
  Event fn_saw_cancel;
  Event let_return;
  auto fn = [&](const platform::Context& ctx) {
    ctx.Done().Wait();
    fn_saw_cancel.Set();
    let_return.Wait();
    fn_returned = true;
    return std::pair<int, Error>(0, ctx.Err());
  };
  auto [ctx1, cancel1] = platform::WithCancel(platform::Background());
  auto [ctx2, cancel2] = platform::WithCancel(platform::Background());
  auto c1 = g.DoChanContext(ctx1, "k", fn);
  auto c2 = g.DoChanContext(ctx2, "k", fn);
  cancel1();
  auto r1 = c1.Recv();  // not the last: delivered at once
  ASSERT_TRUE(r1);
  EXPECT_TRUE(platform::Is(r1->Err, platform::ErrCanceled));
  cancel2();
  fn_saw_cancel.Wait();  // the last caller's giving up cancelled the call
  EXPECT_FALSE(c2.TryRecv().has_value());  // held until fn has returned
  let_return.Set();
  auto r2 = c2.Recv();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(fn_returned.load());
  EXPECT_TRUE(platform::Is(r2->Err, platform::ErrCanceled));
}

TEST(DoChanContextTest, SingleCallerGetsUnsharedResult) {
  Group<int, int> g;
  auto c = g.DoChanContext(platform::Background(), 1, [](const platform::Context&) {
    return std::pair<int, Error>(5, Error());
  });
  auto r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 5);
  EXPECT_FALSE(r->Err);
  EXPECT_FALSE(r->Shared);
}

// A hash that, once armed, waits (up to a time-out) until the test has
// destroyed the group: a group lookup after the last caller has its answer
// then reads freed memory, which ASan reports.
std::atomic<Event*> destroyed_gate{nullptr};
struct GatedHash {
  size_t operator()(int k) const {
    if (Event* e = destroyed_gate.load()) (void)e->WaitFor(platform::Millisecond * 300);
    return std::hash<int>()(k);
  }
};

// The caller that gave up last receives its answer only once the call no
// longer touches the group, so the group may be destroyed right away.
TEST(DoChanContextTest, GroupMayBeDestroyedOnceTheLastCallerHasItsAnswer) {
  Event destroyed, armed;
  auto g = std::make_unique<Group<int, int, GatedHash>>();
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto c = g->DoChanContext(ctx, 1, [&](const platform::Context&) {
    armed.Wait();
    return std::pair<int, Error>(7, Error());
  });
  destroyed_gate = &destroyed;
  armed.Set();
  cancel();
  auto r = c.Recv();
  ASSERT_TRUE(r);
  g.reset();
  destroyed.Set();
  destroyed_gate = nullptr;
}

// A channel call whose fn throws: no caller could receive the fault.
void ThrowingChannelCall() {
  Group<int, int> g;
  auto c = g.DoChanContext(platform::Background(), 1, [](const platform::Context&) -> std::pair<int, Error> {
    throw std::runtime_error("lookup exploded");
  });
  c.Recv();
}

TEST(DoChanContextDeathTest, FaultStopsTheProcess) {
  // The call runs on the process's task pool, whose threads a forked child
  // lacks once earlier tests started them: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ThrowingChannelCall(), "lookup exploded");
}

}  // namespace
}  // namespace vd::singleflight
