#include "platform/chan/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

using vdtest::WaitUntil;

TEST(Select, DefaultOnlyWhenNothingIsReady) {
  Chan<int> a(1), b;
  Event e;
  bool defaulted = false;
  EXPECT_EQ(Select(OnRecv(a), OnRecv(b), OnEvent(e), OnDefault([&] { defaulted = true; })), 3);
  EXPECT_TRUE(defaulted);

  ASSERT_TRUE(a.TrySend(4));
  std::optional<int> got;
  EXPECT_EQ(Select(OnDefault(), OnRecv(a, [&](std::optional<int> v) { got = v; }), OnRecv(b)), 1);
  EXPECT_EQ(got, 4);

  e.Set();
  EXPECT_EQ(Select(OnRecv(b), OnEvent(e), OnDefault()), 1);
  // A send case on a full channel is not ready; on a closed one it is, and
  // reports that nothing was sent.
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(Select(OnSend(a, 2), OnDefault()), 1);
  a.Close();
  bool sent = true;
  EXPECT_EQ(Select(OnSend(a, 2, [&](bool ok) { sent = ok; }), OnDefault()), 0);
  EXPECT_FALSE(sent);
}

// A blocked Select wakes for whichever case becomes ready, completes that one
// only, and leaves its other cases without effect.
TEST(Select, WakesForTheCaseThatBecomesReady) {
  enum Which { kRecvA, kRecvB, kSendC, kEvent };
  for (int which : {kRecvA, kRecvB, kSendC, kEvent}) {
    SCOPED_TRACE(which);
    Chan<int> a, b, c;
    Event e;
    std::optional<int> got;
    std::atomic<int> chosen{-1};
    std::thread selector([&] {
      chosen = Select(OnRecv(a, [&](std::optional<int> v) { got = v; }),
                      OnRecv(b, [&](std::optional<int> v) { got = v; }), OnSend(c, 30), OnEvent(e));
    });
    ASSERT_TRUE(WaitUntil([&] { return a.Waiting() == 1 && b.Waiting() == 1 && c.Waiting() == 1; }));
    switch (which) {
      case kRecvA: EXPECT_TRUE(a.Send(10)); break;
      case kRecvB: EXPECT_TRUE(b.Send(20)); break;
      case kSendC: EXPECT_EQ(c.Recv(), 30); break;
      case kEvent: e.Set(); break;
    }
    selector.join();
    EXPECT_EQ(chosen.load(), which);
    if (which == kRecvA) {
      EXPECT_EQ(got, 10);
    }
    if (which == kRecvB) {
      EXPECT_EQ(got, 20);
    }
    // Nothing is left queued, and the send case that lost sent nothing.
    EXPECT_EQ(a.Waiting() + b.Waiting() + c.Waiting(), 0u);
    if (which != kSendC) {
      EXPECT_EQ(c.TryRecv(), std::nullopt);
    }
  }
}

// A case on Event::Never() (the Done of a context that cannot end) never
// completes and does not get in the way of the others.
TEST(Select, NeverEventCaseIsInert) {
  Chan<int> c(1);
  EXPECT_EQ(Select(OnEvent(Event::Never()), OnDefault()), 1);
  std::thread sender([&] { c.Send(3); });
  EXPECT_EQ(Select(OnEvent(Event::Never()), OnRecv(c)), 1);
  sender.join();
  EXPECT_FALSE(Event::Never().WaitFor(Millisecond));
}

TEST(Select, CloseWakesAReceiveCase) {
  Chan<int> a, b;
  bool closed = false;
  std::thread selector([&] { Select(OnRecv(a), OnRecv(b, [&](std::optional<int> v) { closed = !v; })); });
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  b.Close();
  selector.join();
  EXPECT_TRUE(closed);
}

// With two cases always ready, each is chosen about half the time; a fixed
// poll order would pick one every time.
TEST(Select, ChoiceAmongReadyCasesIsFair) {
  auto a = Chan<int>::Unbounded(), b = Chan<int>::Unbounded();
  Event e;
  e.Set();
  constexpr int kRounds = 6000;
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < kRounds; ++i) {
    a.TrySend(i);
    b.TrySend(i);
    counts[Select(OnRecv(a), OnRecv(b), OnEvent(e))]++;
  }
  for (int n : counts) {
    EXPECT_GT(n, kRounds / 3 - kRounds / 10);
    EXPECT_LT(n, kRounds / 3 + kRounds / 10);
  }
}

// Selecting senders against selecting receivers over the same channels: each
// value is delivered exactly once and no one is left blocked (a lost wake-up
// or a double claim would hang or miscount).
TEST(Select, SendersAndReceiversRacingOverSeveralChannels) {
  Chan<int> a, b(1), c(4);
  Event stop;
  constexpr int kSenders = 4, kReceivers = 4, kEach = 3000;
  std::vector<std::atomic<int>> seen(kSenders * kEach);
  std::atomic<int> received{0};
  std::vector<std::thread> senders, receivers;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        int v = s * kEach + i;
        if (i % 3 == 0) {
          ASSERT_TRUE(a.Send(v));  // plain sends mixed with selects
        } else {
          Select(OnSend(a, v), OnSend(b, v), OnSend(c, v));
        }
      }
    });
  }
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      auto take = [&](std::optional<int> v) {
        seen[*v]++;
        received++;
      };
      for (bool done = false; !done;) {
        Select(OnRecv(a, take), OnRecv(b, take), OnRecv(c, take), OnEvent(stop, [&] { done = true; }));
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(WaitUntil([&] { return received.load() == kSenders * kEach; }));
  stop.Set();
  for (auto& t : receivers) t.join();
  for (auto& n : seen) ASSERT_EQ(n.load(), 1);
  EXPECT_EQ(a.Len() + b.Len() + c.Len(), 0u);
}

TEST(Select, SameChannelTwiceAndMoveOnlyValues) {
  Chan<std::unique_ptr<int>> c(1);
  std::unique_ptr<int> got;
  int chosen = Select(OnSend(c, std::make_unique<int>(7)), OnRecv(c));
  EXPECT_EQ(chosen, 0);  // the buffer had room; nothing to receive yet
  chosen = Select(OnSend(c, std::make_unique<int>(8)),
                  OnRecv(c, [&](std::optional<std::unique_ptr<int>> v) { got = std::move(*v); }));
  EXPECT_EQ(chosen, 1);  // full: only the receive can proceed
  EXPECT_EQ(*got, 7);
}

}  // namespace
}  // namespace vd::platform
