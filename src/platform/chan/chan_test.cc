#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "platform/chan/select.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

using vdtest::WaitUntil;

// Every value sent is received exactly once, whatever the buffering, with
// several senders and receivers racing.
TEST(Chan, ManyToManyDeliversEachValueOnce) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}, chan_internal::kUnbounded}) {
    SCOPED_TRACE(cap);
    Chan<int> c(cap);
    constexpr int kSenders = 4, kReceivers = 4, kEach = 2000;
    std::vector<std::atomic<int>> seen(kSenders * kEach);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(c.Send(s * kEach + i));
      });
    }
    std::atomic<int> received{0};
    for (int r = 0; r < kReceivers; ++r) {
      threads.emplace_back([&] {
        while (std::optional<int> v = c.Recv()) {
          seen[*v].fetch_add(1);
          received.fetch_add(1);
        }
      });
    }
    for (int s = 0; s < kSenders; ++s) threads[s].join();
    c.Close();
    for (size_t t = kSenders; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(received.load(), kSenders * kEach);
    for (auto& n : seen) ASSERT_EQ(n.load(), 1);
  }
}

TEST(Chan, OneSenderKeepsOrder) {
  Chan<int> c(3);
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) c.Send(i);
    c.Close();
  });
  int want = 0;
  while (std::optional<int> v = c.Recv()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 1000);
  sender.join();
}

// A full bounded channel: TrySend fails, a blocked Send moves in behind the
// buffered values when a receiver makes room.
TEST(Chan, BoundedFullBlocksSenderUntilRoom) {
  Chan<std::string> c(2);
  EXPECT_TRUE(c.TrySend("a"));
  EXPECT_TRUE(c.TrySend("b"));
  EXPECT_FALSE(c.TrySend("x"));
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = c.Send("c"); });
  ASSERT_TRUE(WaitUntil([&] { return c.Waiting() == 1; }));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), "a");
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Recv(), "b");
  EXPECT_EQ(c.Recv(), "c");
}

TEST(Chan, UnbufferedTrySendNeedsAWaitingReceiver) {
  Chan<int> c;
  EXPECT_FALSE(c.TrySend(1));
  bool closed = true;
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
  std::optional<int> got;
  std::thread receiver([&] { got = c.Recv(); });
  ASSERT_TRUE(WaitUntil([&] { return c.Waiting() == 1; }));
  EXPECT_TRUE(c.TrySend(5));
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(Chan, UnboundedNeverBlocks) {
  auto c = Chan<std::unique_ptr<int>>::Unbounded();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(c.TrySend(std::make_unique<int>(i)));
  EXPECT_EQ(c.Len(), 10000u);
  EXPECT_EQ(**c.Recv(), 0);
}

// Close wakes receivers blocked on an empty channel and senders blocked on a
// full one; buffered values survive the close, then receives report closed.
TEST(Chan, CloseWakesWaitingSendersAndReceivers) {
  Chan<int> empty;
  Chan<int> full(2);
  ASSERT_TRUE(full.TrySend(1));
  ASSERT_TRUE(full.TrySend(2));
  constexpr int kEach = 4;
  std::atomic<int> receivers_closed{0}, senders_refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      if (!empty.Recv()) receivers_closed++;
    });
    threads.emplace_back([&] {
      if (!full.Send(9)) senders_refused++;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return empty.Waiting() == kEach && full.Waiting() == kEach; }));
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(receivers_closed.load(), kEach);
  EXPECT_EQ(senders_refused.load(), kEach);

  EXPECT_FALSE(full.Send(3));
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_EQ(full.Recv(), 1);
  EXPECT_EQ(full.Recv(), 2);
  bool closed = false;
  EXPECT_EQ(full.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_EQ(full.Recv(), std::nullopt);
  full.Close();  // harmless
}

TEST(Event, SetWakesEveryWaiterAndStaysSetUntilReset) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(10 * Millisecond));
  constexpr int kWaiters = 6;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      e.Wait();
      woken++;
    });
  }
  // Also one waiter with a (long) time-out.
  threads.emplace_back([&] {
    EXPECT_TRUE(e.WaitFor(30 * Second));
    woken++;
  });
  EXPECT_EQ(woken.load(), 0);
  e.Set();
  e.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters + 1);
  EXPECT_TRUE(e.WaitFor(Duration(0)));
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(Millisecond));
}

// The waiter may destroy the Event as soon as its wait returns, while the Set
// that woke it is still finishing (a use after free here shows under ASan and
// TSan). Time-outs racing the Set must leave nothing queued either.
TEST(Event, WaiterMayDestroyItRightAfterTheWait) {
  for (int i = 0; i < 300; ++i) {
    auto e = std::make_unique<Event>();
    Event* raw = e.get();
    std::thread setter([raw] { raw->Set(); });
    if (i % 2 == 0) {
      e->Wait();
    } else {
      Select(OnEvent(*e));
    }
    e.reset();
    setter.join();
  }
  for (int i = 0; i < 300; ++i) {
    Event e;
    std::thread setter([&] { e.Set(); });
    e.WaitFor((i % 3) * Microsecond);  // either outcome; nothing may stay queued
    setter.join();
    EXPECT_TRUE(e.WaitFor(Duration(0)));
  }
}

// The same hand-over, forced: the waiter is woken while Set still holds the
// Event, and must not leave Wait (and destroy the Event) before Set has let
// go of it.
TEST(Event, AWokenWaiterLeavesWaitOnlyAfterSetLetGo) {
  auto e = std::make_unique<Event>();
  Event* raw = e.get();
  std::atomic<bool> returned{false};
  std::jthread waiter, setter;  // outlive the points, which release them
  SyncPoints points;
  points.Arm("Event::Wait queued", raw);
  points.Arm("Event::Wait relock", raw);
  points.Arm("Event::Set woke", raw);
  waiter = std::jthread([&] {
    e->Wait();
    returned = true;
    e.reset();
  });
  ASSERT_TRUE(points.WaitHeld("Event::Wait queued"));
  setter = std::jthread([raw] { raw->Set(); });
  ASSERT_TRUE(points.WaitHeld("Event::Set woke"));
  points.Release("Event::Wait queued");
  // Woken, the waiter reaches its last lock, or returns without one.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return returned.load() || points.Held("Event::Wait relock"); }));
  EXPECT_FALSE(returned.load()) << "Wait returned while Set still held the Event";
  points.Release("Event::Set woke");
  setter.join();
  points.Release("Event::Wait relock");
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// A waker signals after it let go of the waiter's lock, so its signal may
// arrive when the woken thread has returned and waits again, on the same
// (leased) waiter: that next wait must take the signal for a spurious one
// and go on waiting for its own counterpart.
TEST(Chan, ALateSignalDoesNotEndTheWaitersNextWait) {
  Chan<int> first, second(1);
  std::optional<int> got_first, got_second;
  std::atomic<bool> first_done{false}, second_done{false};
  std::jthread waiter, sender;  // outlive the points, which release them
  SyncPoints points;
  points.Arm("chan::Waiter::Block");
  points.Arm("chan::Waiter::Wake unlocked");
  waiter = std::jthread([&] {
    got_first = first.Recv();
    first_done = true;
    got_second = second.Recv();  // the same thread's waiter, leased again
    second_done = true;
  });
  // Queued on the first channel, not yet asleep.
  ASSERT_TRUE(points.WaitHeld("chan::Waiter::Block"));
  sender = std::jthread([&] { (void)first.Send(1); });
  // The sender marked the waiter woken and let go of it; its signal is
  // held back.
  ASSERT_TRUE(points.WaitHeld("chan::Waiter::Wake unlocked"));
  points.Release("chan::Waiter::Block");
  ASSERT_TRUE(WaitUntil([&] { return first_done.load(); })) << "a woken waiter returns without the signal";
  points.Release("chan::Waiter::Wake unlocked");  // the late signal, while the waiter waits on the second
  sender.join();
  EXPECT_FALSE(second_done.load()) << "the second Recv returned before anything was sent";
  ASSERT_TRUE(second.Send(7));
  waiter.join();
  EXPECT_EQ(got_first, std::optional<int>(1));
  EXPECT_EQ(got_second, std::optional<int>(7));
}

}  // namespace
}  // namespace vd::platform
