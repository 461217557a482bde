#include "util/execqueue/execqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/wait/wait_until.h"

namespace vd::execqueue {
namespace {

using ::testing::ElementsAre;
using platform::Background;
using platform::Event;

struct Log {
  platform::Mutex mu;
  std::vector<int> order GUARDED_BY(mu);
  void Add(int i) {
    platform::MutexLock lock(mu);
    order.push_back(i);
  }
  std::vector<int> Get() {
    platform::MutexLock lock(mu);
    return order;
  }
};

TEST(ExecQueueTest, RunsInOrderAndWaitCoversAll) {
  Log log;
  ExecQueue q;
  std::atomic<std::thread::id> first_thread{};
  std::atomic<bool> same_thread{true};
  for (int i = 1; i <= 3; ++i) {
    q.Add([&, i] {
      if (i == 1) first_thread = std::this_thread::get_id();
      else if (first_thread.load() != std::this_thread::get_id()) same_thread = false;
      log.Add(i);
    });
  }
  EXPECT_FALSE(q.Wait(Background()));
  EXPECT_THAT(log.Get(), ElementsAre(1, 2, 3));
  EXPECT_TRUE(same_thread.load());
}

TEST(ExecQueueTest, AddFromInsideRunsAfterOnSameWorker) {
  Log log;
  ExecQueue q;
  q.Add([&] {
    log.Add(1);
    q.Add([&] { log.Add(3); });
    log.Add(2);
  });
  EXPECT_FALSE(q.Wait(Background()));
  EXPECT_THAT(log.Get(), ElementsAre(1, 2, 3));
}

TEST(ExecQueueTest, IdleAndShutDownWaits) {
  ExecQueue q;
  EXPECT_FALSE(q.Wait(Background()));  // never ran anything
  q.Shutdown();
  EXPECT_TRUE(platform::Is(q.Wait(Background()), ErrShutdown));
  EXPECT_EQ(ErrShutdown.Message(), "execqueue shut down");
  std::atomic<bool> ran{false};
  q.Add([&] { ran = true; });  // ignored
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_FALSE(ran.load());
}

TEST(ExecQueueTest, ShutdownDropsQueuedWorkAndWaitsForCurrent) {
  Event started, release;  // outlive the queue, whose destructor waits for f1
  Log log;
  ExecQueue q;
  q.Add([&] {
    started.Set();
    release.Wait();
    log.Add(1);
  });
  q.Add([&] { log.Add(2); });
  q.Add([&] { log.Add(3); });
  started.Wait();
  std::atomic<bool> waiter_done{false};
  platform::Error wait_err;
  std::thread waiter([&] {
    wait_err = q.Wait(Background());
    waiter_done = true;
  });
  std::atomic<bool> shut{false};
  std::thread closer([&] {
    EXPECT_FALSE(q.ShutdownAndWait(Background()));
    shut = true;
  });
  // The waiter learns of the shutdown at once; the closer waits for f1.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return waiter_done.load(); }));
  EXPECT_TRUE(platform::Is(wait_err, ErrShutdown));
  EXPECT_FALSE(shut.load());
  release.Set();
  closer.join();
  waiter.join();
  EXPECT_THAT(log.Get(), ElementsAre(1));
}

// A task that takes a strong reference to the queue's owner may drop the
// last one: the owner and its queue are then destroyed on the queue's own
// worker, which must neither wait for itself nor touch the queue after.
TEST(ExecQueueTest, ATaskDroppingTheLastReferenceToTheOwnerDestroysItOnTheWorker) {
  Event destroyed;
  struct Mark {
    Event* e = nullptr;
    ~Mark() {
      if (e) e->Set();
    }
  };
  struct Owner {
    Mark mark;  // destroyed after the queue
    ExecQueue q;
  };
  auto owner = std::make_shared<Owner>();
  owner->mark.e = &destroyed;
  std::weak_ptr<Owner> weak = owner;
  Event held, release;
  owner->q.Add([weak, &held, &release] {
    std::shared_ptr<Owner> o = weak.lock();
    held.Set();
    release.Wait();
  });
  owner->q.Add([] {});  // dropped with the queue
  ASSERT_TRUE(held.WaitFor(10 * platform::Second));
  owner.reset();  // the task's reference is the last
  release.Set();
  EXPECT_TRUE(destroyed.WaitFor(10 * platform::Second)) << "the queue's destruction waited for its own worker";
}

TEST(ExecQueueTest, WaitHonoursCallerContext) {
  Event release;  // outlives the queue, whose destructor waits for the function
  ExecQueue q;
  q.Add([&] { release.Wait(); });
  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  EXPECT_TRUE(platform::Is(q.Wait(ctx), platform::ErrCanceled));
  auto [ctx2, cancel2] = platform::WithCancel(Background());
  cancel2();
  EXPECT_TRUE(platform::Is(q.ShutdownAndWait(ctx2), platform::ErrCanceled));
  release.Set();
  // The destructor waits for the function in progress.
}

}  // namespace
}  // namespace vd::execqueue
