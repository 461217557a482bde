#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/chan/select.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

using vdtest::FakeClock;
using vdtest::WaitUntil;

const ContextKey<std::string> kReason("reason");
const ContextKey<int> kAttempt("attempt");

TEST(Context, NamedErrors) {
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
  EXPECT_FALSE(ErrCanceled.Timeout());
  EXPECT_TRUE(ErrDeadlineExceeded.Timeout());
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(Cause(bg));
}

// Cancelling a context ends its whole subtree (also through value and
// deadline contexts) and wakes tasks blocked on a descendant's Done; the
// parent and siblings stay live when only a child is cancelled.
TEST(Context, CancelReachesDescendantsAndWakesBlockedReceivers) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(WithValue(root, kAttempt, 1));
  auto [sibling, cancel_sibling] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 3600 * Second);

  cancel_sibling();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(child.Err());

  constexpr int kWaiters = 4;
  Chan<int> never;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, ctx = grandchild] {
      Select(OnRecv(never), OnEvent(ctx.Done(), [&] { woke++; }));
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return never.Waiting() == kWaiters; }));
  cancel_root();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
  for (const Context& c : {root, child, grandchild}) {
    EXPECT_TRUE(c.Done().IsSet());
    EXPECT_EQ(c.Err(), ErrCanceled);
    EXPECT_EQ(Cause(c), ErrCanceled);
  }
  cancel_child();
  cancel_grandchild();
  cancel_root();  // again: nothing changes
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
}

TEST(Context, CauseIsReportedDownTheTree) {
  const Error lost = NewError("peer went away");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(WithValue(ctx, kReason, std::string("poll")));
  EXPECT_FALSE(Cause(ctx));
  cancel(lost);
  cancel(NewError("later cause is ignored"));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(Cause(ctx), lost);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(Cause(child), lost);
  // A child made after the end is born ended, with the same cause.
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_EQ(Cause(late), lost);
  cancel_child();
  cancel_late();

  auto [plain, cancel_plain] = WithCancelCause(Background());
  cancel_plain(Error());
  EXPECT_EQ(Cause(plain), ErrCanceled);
}

// Deadlines run on the clock the context was made with: the fake clock
// drives them, the earlier of parent and child deadline wins, and cancel
// stops the timer.
TEST(Context, DeadlineOnAFakeClock) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second, clock);
  auto [later, cancel_later] = WithTimeout(ctx, 60 * Second, clock);
  auto [sooner, cancel_sooner] = WithDeadline(ctx, start.Add(2 * Second), clock);
  EXPECT_EQ(ctx.Deadline(), start.Add(5 * Second));
  EXPECT_EQ(later.Deadline(), start.Add(5 * Second));
  EXPECT_EQ(sooner.Deadline(), start.Add(2 * Second));
  EXPECT_EQ(clock.PendingTimers(), 2u);  // ctx and sooner; later needs none

  clock.Advance(2 * Second);
  EXPECT_EQ(sooner.Err(), ErrDeadlineExceeded);
  EXPECT_TRUE(sooner.Err().Timeout());
  EXPECT_FALSE(ctx.Err());
  clock.Advance(3 * Second - Nanosecond);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(Nanosecond);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(Cause(later), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);  // the first end stays
  cancel_later();
  cancel_sooner();

  auto [stopped, cancel_stopped] = WithTimeout(Background(), Second, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel_stopped();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10 * Second);
  EXPECT_EQ(stopped.Err(), ErrCanceled);

  auto [past, cancel_past] = WithDeadline(Background(), start, clock);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel_past();
}

// The usual wait: a reply, a timer and the context's end in one Select,
// driven by a fake clock; whichever comes due first wins.
TEST(Context, SelectOverReplyTimerAndDoneOnAFakeClock) {
  for (bool timer_first : {true, false}) {
    SCOPED_TRACE(timer_first);
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Background(), (timer_first ? 20 : 10) * Second, clock);
    Chan<int> replies;
    std::atomic<int> chosen{-1};
    std::thread waiter([&, ctx = ctx] {
      auto [timer, fired] = clock.NewTimer(15 * Second);
      chosen = Select(OnRecv(replies), OnRecv(fired), OnEvent(ctx.Done()));
      timer->Stop();
    });
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() == 2 && replies.Waiting() == 1; }));
    clock.Advance(12 * Second);
    if (timer_first) {
      EXPECT_FALSE(ctx.Err());
      clock.Advance(5 * Second);
    }
    waiter.join();
    EXPECT_EQ(chosen.load(), timer_first ? 1 : 2);
    EXPECT_EQ(ctx.Err(), timer_first ? Error() : ErrDeadlineExceeded);
    cancel();
  }
}

TEST(Context, RealClockDeadlineWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Background(), Millisecond);
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, AfterFuncRunsOnceOnEndUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> kept{0}, stopped_runs{0};
  Event ran;
  auto stop_kept = AfterFunc(ctx, [&] {
    kept++;
    ran.Set();
  });
  auto stop_early = AfterFunc(ctx, [&] { stopped_runs++; });
  EXPECT_TRUE(stop_early());
  EXPECT_FALSE(stop_early());
  cancel();
  cancel();
  EXPECT_TRUE(ran.WaitFor(30 * Second));
  EXPECT_FALSE(stop_kept());  // already started
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(stopped_runs.load(), 0);

  // On an ended context it runs at once.
  Event now;
  auto stop_now = AfterFunc(ctx, [&] { now.Set(); });
  EXPECT_TRUE(now.WaitFor(30 * Second));
  EXPECT_FALSE(stop_now());

  // A context that never ends never runs it.
  auto stop_bg = AfterFunc(Background(), [] { ADD_FAILURE(); });
  EXPECT_TRUE(stop_bg());
  EXPECT_FALSE(stop_bg());
}

TEST(Context, TypedValuesAndWithoutCancel) {
  // Two keys with the same name are different keys.
  const ContextKey<std::string> other_reason("reason");
  Context a = WithValue(Background(), kReason, std::string("first"));
  Context b = WithValue(WithValue(a, kAttempt, 3), kReason, std::string("second"));
  ASSERT_NE(b.Value(kReason), nullptr);
  EXPECT_EQ(*b.Value(kReason), "second");
  EXPECT_EQ(*a.Value(kReason), "first");
  EXPECT_EQ(*b.Value(kAttempt), 3);
  EXPECT_EQ(a.Value(kAttempt), nullptr);
  EXPECT_EQ(b.Value(other_reason), nullptr);

  auto [ctx, cancel] = WithTimeout(b, 3600 * Second);
  Context detached = WithoutCancel(ctx);
  auto [detached_child, cancel_detached_child] = WithCancel(detached);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached_child.Err());
  EXPECT_EQ(*detached.Value(kAttempt), 3);
  cancel_detached_child();
}

// Children made, cancelled and reached by the parent's cancellation from
// many threads at once all end, each exactly once.
TEST(Context, ConcurrentChildrenAndCancellation) {
  auto made_parent = WithCancel(Background());
  Context parent = made_parent.first;
  CancelFunc cancel_parent = made_parent.second;
  constexpr int kThreads = 6, kEach = 300;
  std::atomic<int> ended_funcs{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<Context>> made(kThreads);
  std::vector<std::vector<CancelFunc>> cancels(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [c, cancel] = WithCancel(parent);
        AfterFunc(c, [&] { ended_funcs++; });
        if (i % 2 == 0) cancel();
        if (i == kEach / 2 && t == 0) cancel_parent();
        made[t].push_back(c);
        cancels[t].push_back(cancel);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& list : made) {
    for (const Context& c : list) EXPECT_EQ(c.Err(), ErrCanceled);
  }
  EXPECT_TRUE(WaitUntil([&] { return ended_funcs.load() == kThreads * kEach; }));
  for (auto& list : cancels) {
    for (auto& cancel : list) cancel();
  }
}

}  // namespace
}  // namespace vd::platform
