#include "util/eventbus/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/chan/select.h"
#include "platform/task/task.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/queue.h"
#include "util/eventbus/testing_test.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::eventbus {
namespace {

using busdemo::Alpha;
using busdemo::Beta;
using busdemo::Gamma;
using platform::Event;
using platform::Second;
using vdtest::WaitUntil;

TEST(TypeIdTest, TokensAndDisplayNames) {
  EXPECT_EQ(TypeOf<Alpha>(), TypeOf<Alpha>());
  EXPECT_FALSE(TypeOf<Alpha>() == TypeOf<Beta>());
  EXPECT_EQ(TypeOf<Alpha>().Name(), "busdemo.Alpha");
  EXPECT_EQ(TypeOf<Gamma>().Name(), "demo.G");
  EXPECT_EQ(DisplayTypeName("vd::netmon::ChangeDelta"), "netmon.ChangeDelta");
  EXPECT_EQ(DisplayTypeName("health.Change"), "health.Change");
  EXPECT_EQ(DisplayTypeName("Plain"), "Plain");
  AnyEvent e = AnyEvent::Of(Alpha{7});
  ASSERT_NE(e.As<Alpha>(), nullptr);
  EXPECT_EQ(e.As<Alpha>()->n, 7);
  EXPECT_EQ(e.As<Beta>(), nullptr);
}

TEST(QueueTest, BoundedQueueGrowsToItsBoundAndCompacts) {
  internal::Queue<int> q(16);
  std::vector<size_t> reserved;
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(q.Full());
    q.Add(i);
    reserved.push_back(q.Reserved());
  }
  EXPECT_EQ(reserved, (std::vector<size_t>{1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16}));
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.Len(), 16u);
  q.Drop();
  q.Drop();
  EXPECT_FALSE(q.Full());  // room after compaction
  q.Add(16);
  EXPECT_EQ(q.Reserved(), 16u);
  EXPECT_EQ(q.Peek(), 2);
  EXPECT_EQ(q.Snapshot().front(), 2);
  EXPECT_EQ(q.Snapshot().back(), 16);
  EXPECT_EQ(q.Len(), 15u);
  while (!q.Empty()) q.Drop();
  EXPECT_EQ(q.Peek(), 0);
  EXPECT_TRUE(q.Snapshot().empty());
  EXPECT_EQ(q.Reserved(), 16u);  // kept for reuse
  q.Drop();                      // on empty: nothing
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueDeathTest, AddOnFullQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  internal::Queue<int> q(2);
  q.Add(1);
  q.Add(2);
  EXPECT_DEATH(q.Add(3), "Add on a full queue");
}

TEST(HookTest, RunsInOrderAndRemoves) {
  internal::Hook<int> h;
  EXPECT_FALSE(h.active());
  std::vector<int> got;
  auto r1 = h.add([&](int v) { got.push_back(v); });
  auto r2 = h.add([&](int v) { got.push_back(v * 10); });
  EXPECT_TRUE(h.active());
  h.run(3);
  r1();
  r1();  // again: harmless
  h.run(4);
  r2();
  EXPECT_FALSE(h.active());
  EXPECT_EQ(got, (std::vector<int>{3, 30, 40}));
  const uint64_t a = internal::NextHookID();
  EXPECT_GT(internal::NextHookID(), a);
}

// Records what one subscribing client saw, as "type:publisher:seq".
struct Recorder {
  platform::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  void Add(std::string s) {
    platform::MutexLock lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    platform::MutexLock lock(mu);
    return seen;
  }
};

TEST(BusTest, EveryClientSeesOneGlobalOrder) {
  auto bus = New();
  constexpr int kPublishers = 3;
  constexpr int kEach = 200;
  // Four subscribing clients: callbacks, a channel reader, and one client
  // holding both kinds (a callback for Alpha, a channel for Beta).
  Recorder rec[4];
  std::vector<std::shared_ptr<Client>> subs;
  std::vector<SubscriberFunc<Alpha>> fa;
  std::vector<SubscriberFunc<Beta>> fb;
  for (int i = 0; i < 2; ++i) {
    auto c = bus->Client("func" + std::to_string(i));
    fa.push_back(SubscribeFunc<Alpha>(*c, [&, i](Alpha a) { rec[i].Add("A" + std::to_string(a.n)); }));
    fb.push_back(SubscribeFunc<Beta>(*c, [&, i](const Beta& b) { rec[i].Add("B" + b.s); }));
    subs.push_back(c);
  }
  auto chan_client = bus->Client("chan");
  auto ca = Subscribe<Alpha>(*chan_client);
  auto cb = Subscribe<Beta>(*chan_client);
  auto mixed = bus->Client("mixed");
  auto ma = SubscribeFunc<Alpha>(*mixed, [&](Alpha a) { rec[3].Add("A" + std::to_string(a.n)); });
  auto mb = Subscribe<Beta>(*mixed);

  constexpr int kTotal = kPublishers * kEach;
  platform::WaitGroup readers;
  readers.Go([&] {
    for (int got = 0; got < kTotal;) {
      platform::Select(platform::OnRecv(ca.Events(), [&](std::optional<Alpha> a) {
                         rec[2].Add("A" + std::to_string(a->n));
                         ++got;
                       }),
                       platform::OnRecv(cb.Events(), [&](std::optional<Beta> b) {
                         rec[2].Add("B" + b->s);
                         ++got;
                       }));
    }
  });
  readers.Go([&] {
    for (int got = 0; got < kEach; ++got) rec[3].Add("B" + mb.Events().Recv()->s);
  });

  // Publishers 0 and 1 send Alpha (n = p*1000 + seq), publisher 2 sends Beta.
  platform::WaitGroup pubs;
  for (int p = 0; p < kPublishers; ++p) {
    auto c = bus->Client("pub" + std::to_string(p));
    pubs.Go([c, p] {
      auto pa = Publish<Alpha>(*c);
      auto pb = Publish<Beta>(*c);
      for (int i = 0; i < kEach; ++i) {
        if (p < 2) {
          pa.Publish(Alpha{p * 1000 + i});
        } else {
          pb.Publish(Beta{std::to_string(i)});
        }
      }
    });
  }
  pubs.Wait();
  readers.Wait();
  ASSERT_TRUE(WaitUntil([&] { return rec[0].Seen().size() == kTotal && rec[1].Seen().size() == kTotal; }));
  ASSERT_TRUE(WaitUntil([&] { return rec[3].Seen().size() == kTotal; }));
  const auto order = rec[0].Seen();
  for (int i = 1; i < 3; ++i) EXPECT_EQ(rec[i].Seen(), order) << "client " << i;
  // The mixed client records from two threads (its callback and its reader),
  // so only the order within each type is observable there.
  auto only = [](std::vector<std::string> v, char type) {
    std::erase_if(v, [type](const std::string& s) { return s[0] != type; });
    return v;
  };
  EXPECT_EQ(only(rec[3].Seen(), 'A'), only(order, 'A'));
  EXPECT_EQ(only(rec[3].Seen(), 'B'), only(order, 'B'));
  // Each publisher's events arrive in publication order.
  std::map<int, int> next;
  int next_beta = 0;
  for (const auto& s : order) {
    if (s[0] == 'A') {
      const int n = std::stoi(s.substr(1));
      EXPECT_EQ(n % 1000, next[n / 1000]++) << s;
    } else {
      EXPECT_EQ(std::stoi(s.substr(1)), next_beta++);
    }
  }
  bus->Close();
}

TEST(BusTest, ClientReceivesItsOwnEventsAndUnsubscribedTypesAreDropped) {
  auto bus = New();
  std::vector<RoutedEvent> routed;
  platform::Mutex mu;
  auto detach = bus->routeDebug().add([&](const RoutedEvent& r) {
    platform::MutexLock lock(mu);
    routed.push_back(r);
  });
  auto c = bus->Client("self");
  auto sub = Subscribe<Alpha>(*c);
  auto pa = Publish<Alpha>(*c);
  auto pb = Publish<Beta>(*c);
  EXPECT_TRUE(pb.ShouldPublish());  // a debug watcher is attached
  pb.Publish(Beta{"nobody"});       // returns once the router took it
  pa.Publish(Alpha{1});
  EXPECT_EQ(sub.Events().Recv()->n, 1);
  {
    platform::MutexLock lock(mu);
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0].event.Type(), TypeOf<Beta>());
    EXPECT_TRUE(routed[0].to.empty());
    ASSERT_EQ(routed[1].to.size(), 1u);
    EXPECT_EQ(routed[1].to[0], c);
    EXPECT_EQ(routed[1].from, c);
  }
  detach();
  EXPECT_FALSE(pb.ShouldPublish());
  EXPECT_TRUE(pa.ShouldPublish());
  sub.Close();
  EXPECT_FALSE(pa.ShouldPublish());  // the type keeps an empty list
  bus->Close();
}

TEST(BusTest, PublishAfterCloseReturnsAndDeliversNothing) {
  auto bus = New();
  auto rx = bus->Client("rx");
  std::atomic<int> got{0};
  auto fs = SubscribeFunc<Alpha>(*rx, [&](Alpha) { got++; });
  auto c1 = bus->Client("closed-publisher");
  auto p1 = Publish<Alpha>(*c1);
  p1.Close();
  p1.Close();  // idempotent
  p1.Publish(Alpha{1});
  auto c2 = bus->Client("closed-client");
  auto p2 = Publish<Alpha>(*c2);
  EXPECT_EQ(c2->publishTypes().size(), 1u);
  c2->Close();
  EXPECT_TRUE(c2->Done().IsSet());
  EXPECT_TRUE(c2->publishTypes().empty());
  p2.Publish(Alpha{2});
  // A marker from a live publisher: once it arrives, the others would have.
  auto c3 = bus->Client("live");
  Publish<Alpha>(*c3).Publish(Alpha{3});
  ASSERT_TRUE(WaitUntil([&] { return got == 1 && rx->snapshotSubscribeQueue().empty(); }));
  EXPECT_EQ(got, 1);
  // Closed clients stay listed until the bus closes.
  EXPECT_EQ(bus->listClients().size(), 4u);
  c2->Close();  // again: nothing more
  bus->ProbeLocks();
  bus->Close();
  EXPECT_TRUE(bus->listClients().empty());
  EXPECT_TRUE(rx->Done().IsSet());
}

// A debug watcher runs on the router: while it holds the router, publishers
// wait at the hand-off, and closing a waiting publisher's client frees it
// without delivering.
TEST(BusTest, ClosingAClientFreesItsPublisherWaitingAtTheHandOff) {
  auto bus = New();
  Event in_hook, release;
  std::atomic<int> routed{0};
  auto detach = bus->routeDebug().add([&](const RoutedEvent&) {
    if (routed++ == 0) {
      in_hook.Set();
      release.Wait();
    }
  });
  std::atomic<int> got{0};
  auto rx = bus->Client("rx");
  auto fs = SubscribeFunc<Alpha>(*rx, [&](Alpha) { got++; });
  auto pubc = bus->Client("pub");
  auto pub = Publish<Alpha>(*pubc);
  platform::WaitGroup wg;
  std::atomic<bool> second_done{false};
  wg.Go([&] {
    pub.Publish(Alpha{1});  // accepted, then held in the hook
    pub.Publish(Alpha{2});  // waits at the hand-off
    second_done = true;
  });
  in_hook.Wait();
  EXPECT_FALSE(second_done);
  pubc->Close();
  ASSERT_TRUE(WaitUntil([&] { return second_done.load(); }));  // while the router is still held
  release.Set();
  wg.Wait();
  ASSERT_TRUE(WaitUntil([&] { return got == 1; }));
  EXPECT_EQ(routed, 1);  // the second event never reached the router
  detach();
  bus->Close();
  EXPECT_TRUE(bus->snapshotPublishQueue().empty());  // the router has stopped
}

}  // namespace
}  // namespace vd::eventbus
