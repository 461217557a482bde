/*
 * Exercises a bus's inspection handle and routed-event watch against live buses, from client lists
 * and queue contents to the JSON records. Publish returns once the router has taken an event, so
 * the tests wait with WaitUntil, an Event or a blocking Recv before checking what happens later on
 * other threads. ShouldPublish on a type without subscribers serves as the probe for an attached
 * watch, since only a watch can make it true there.
 */
#include "util/eventbus/debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/testing_test.h"
#include "vdtest/wait/wait_until.h"

namespace vd::eventbus {
namespace {

using busdemo::Alpha;
using busdemo::Beta;
using platform::Event;
using vdtest::WaitUntil;

// Keeps the order of its input, because callers compare it with the sorted client list or with the
// order of delivery.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Client>>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c->Name());
  return out;
}

// Sorted, since the type queries promise no order; duplicates stay, so two publishers of one type
// remain two entries.
std::vector<std::string> TypeNames(std::vector<TypeId> ts) {
  std::vector<std::string> out;
  for (TypeId t : ts) out.push_back(t.Name());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DebuggerTest, ClientsAreSortedByNameAndKeptUntilTheBusCloses) {
  auto bus = New();
  auto b = bus->Client("b");
  // Two clients may share a name. They compare equal in the sort, so their relative order is open
  // and the test compares names only.
  auto a2 = bus->Client("a");
  auto c = bus->Client("c");
  auto a1 = bus->Client("a");
  auto d = bus->Debugger();
  c->Close();
  EXPECT_EQ(Names(d.Clients()), (std::vector<std::string>{"a", "a", "b", "c"}));
  bus->Close();
  EXPECT_TRUE(d.Clients().empty());
  EXPECT_TRUE(d.PublishQueue().empty()) << "the router has stopped";
}

TEST(DebuggerTest, TypesOfPublishersAndSubscriptions) {
  auto bus = New();
  auto d = bus->Debugger();
  auto c = bus->Client("c");
  auto p1 = Publish<Alpha>(*c);
  auto p2 = Publish<Alpha>(*c);
  auto p3 = Publish<Beta>(*c);
  auto s1 = Subscribe<Alpha>(*c);
  auto s2 = SubscribeFunc<Beta>(*c, [](Beta) {});
  EXPECT_EQ(TypeNames(d.PublishTypes(*c)), (std::vector<std::string>{"busdemo.Alpha", "busdemo.Alpha", "busdemo.Beta"}))
      << "one entry per publisher";
  EXPECT_EQ(TypeNames(d.SubscribeTypes(*c)), (std::vector<std::string>{"busdemo.Alpha", "busdemo.Beta"}));
  // Closing one of the two Alpha publishers must remove a single entry: the queries list live
  // publishers, not distinct types.
  p2.Close();
  s1.Close();
  EXPECT_EQ(TypeNames(d.PublishTypes(*c)), (std::vector<std::string>{"busdemo.Alpha", "busdemo.Beta"}));
  EXPECT_EQ(TypeNames(d.SubscribeTypes(*c)), (std::vector<std::string>{"busdemo.Beta"}));
  c->Close();
  EXPECT_TRUE(d.PublishTypes(*c).empty());
  EXPECT_TRUE(d.SubscribeTypes(*c).empty());
  bus->Close();
}

TEST(DebuggerTest, SubscribeQueueHoldsTheRunningDeliveryFirst) {
  auto bus = New();
  auto d = bus->Debugger();
  Event entered, release;
  auto rx = bus->Client("rx");
  auto fs = SubscribeFunc<Alpha>(*rx, [&](Alpha a) {
    if (a.n == 0) {
      entered.Set();
      release.Wait();
    }
  });
  auto txc = bus->Client("tx");
  auto pub = Publish<Alpha>(*txc);
  EXPECT_TRUE(d.SubscribeQueue(*txc).empty()) << "a client that only publishes";
  pub.Publish(Alpha{0});
  // Makes sure delivery 0 is running, and held in the callback, before the others are sent.
  entered.Wait();
  for (int i = 1; i <= 3; ++i) pub.Publish(Alpha{i});
  // The router may still be handing events over when the last Publish returns, hence the wait. The
  // 4 is the held delivery 0 plus the pending 1, 2 and 3.
  ASSERT_TRUE(WaitUntil([&] { return d.SubscribeQueue(*rx).size() == 4; }));
  std::vector<int> queued;
  for (const DeliveredEvent& e : d.SubscribeQueue(*rx)) {
    queued.push_back(e.event.As<Alpha>()->n);
    EXPECT_EQ(e.from, txc);
    EXPECT_EQ(e.to, rx);
  }
  EXPECT_EQ(queued, (std::vector<int>{0, 1, 2, 3}));
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return d.SubscribeQueue(*rx).empty(); }));
  rx->Close();
  EXPECT_TRUE(d.SubscribeQueue(*rx).empty());
  bus->Close();
}

// What a watch reports: every event routed after it was attached, with its
// publisher and its recipients in delivery order (none for a type nobody
// subscribes to).
TEST(DebuggerTest, WatchReportsEachRoutingDecisionInOrder) {
  auto bus = New();
  auto d = bus->Debugger();
  auto first = bus->Client("first");
  auto second = bus->Client("second");
  std::atomic<int> got{0};
  auto s1 = SubscribeFunc<Alpha>(*first, [&](Alpha) { got++; });
  auto s2 = SubscribeFunc<Alpha>(*second, [&](Alpha) { got++; });
  auto tx = bus->Client("tx");
  auto pa = Publish<Alpha>(*tx);
  auto pb = Publish<Beta>(*tx);
  EXPECT_FALSE(pb.ShouldPublish());

  pa.Publish(Alpha{0});  // before the watch: not reported
  // The hook runs before an event's hand-offs, so once both subscribers have Alpha{0} its routing
  // record is past. Without this wait the watch could attach in time to report it as the first
  // record.
  ASSERT_TRUE(WaitUntil([&] { return got == 2; }));

  RoutedEventWatch w = d.WatchBus();
  EXPECT_TRUE(pb.ShouldPublish()) << "every type is wanted while a watch is attached";
  pb.Publish(Beta{"nobody"});
  pa.Publish(Alpha{1});
  pa.Publish(Alpha{2});

  struct Want {
    std::string type;
    std::vector<std::string> to;
  };
  const std::vector<Want> want = {
      {"busdemo.Beta", {}},
      {"busdemo.Alpha", {"first", "second"}},
      {"busdemo.Alpha", {"first", "second"}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    std::optional<RoutedEvent> r = w.Events().Recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->event.Type().Name(), want[i].type) << i;
    EXPECT_EQ(r->from, tx) << i;
    EXPECT_EQ(Names(r->to), want[i].to) << i;
    // Record 0 is the Beta, for which As<Alpha> gives null. After it the Alpha number equals the
    // index: record 1 carries Alpha{1}.
    if (i > 0) {
      EXPECT_EQ(r->event.As<Alpha>()->n, static_cast<int>(i)) << i;
    }
  }
  EXPECT_EQ(w.Dropped(), 0u);
  w.Close();
  EXPECT_TRUE(w.Done().IsSet());
  EXPECT_FALSE(pb.ShouldPublish());
  pb.Publish(Beta{"after"});
  EXPECT_EQ(w.Events().Len(), 0u) << "a closed watch takes no more records";
  bus->Close();
}

// A watch that is never read fills its buffer and then drops and counts:
// the router goes on routing and the publishers never wait for it.
TEST(DebuggerTest, NeverReadWatchStallsNeitherRouterNorPublishers) {
  auto bus = New();
  auto d = bus->Debugger();
  RoutedEventWatch w = d.WatchBus();
  platform::Mutex mu;
  std::vector<int> delivered;
  auto rx = bus->Client("rx");
  auto fs = SubscribeFunc<Alpha>(*rx, [&](Alpha a) {
    platform::MutexLock lock(mu);
    delivered.push_back(a.n);
  });
  // Two publishers make 180 events against a buffer of 100, so 100 are kept and 80 dropped; 90
  // from one publisher alone would fit.
  constexpr int kPerPublisher = 90;
  platform::WaitGroup wg;
  for (int p = 0; p < 2; ++p) {
    wg.Go([&, p] {
      auto pub = Publish<Alpha>(*bus->Client("tx"));
      // The numbers 0 to 89 and 1000 to 1089 don't overlap, so the comparison below can tell any
      // two events apart.
      for (int i = 0; i < kPerPublisher; ++i) pub.Publish(Alpha{p * 1000 + i});
    });
  }
  // The result is kept and asserted only after wg.Wait, because a failed ASSERT leaves the test at
  // once while the tasks still use its locals.
  const bool all_delivered = WaitUntil([&] {
    platform::MutexLock lock(mu);
    return delivered.size() == 2 * kPerPublisher;
  });
  if (!all_delivered) w.Close();  // frees a router stuck on the full watch
  wg.Wait();
  ASSERT_TRUE(all_delivered) << "the router stalled on the unread watch";
  // Both counts are final here: each event is offered to the watch before its hand-off, and all
  // 180 have been delivered.
  EXPECT_EQ(w.Events().Len(), kWatchBuffer);
  EXPECT_EQ(w.Dropped(), 2 * kPerPublisher - kWatchBuffer);

  // The buffer holds the first records in routing order, the order in which
  // the subscriber received them.
  std::vector<int> watched;
  while (auto r = w.Events().TryRecv()) watched.push_back(r->event.As<Alpha>()->n);
  // Held until the test ends, bus->Close included. The 180 callbacks have already added their
  // numbers, so none is left to wait for it.
  platform::MutexLock lock(mu);
  EXPECT_EQ(watched, std::vector<int>(delivered.begin(), delivered.begin() + kWatchBuffer));
  w.Close();
  bus->Close();
}

TEST(DebuggerTest, DroppingTheLastCopyOfAWatchDetachesIt) {
  auto bus = New();
  auto pub = Publish<Alpha>(*bus->Client("tx"));
  {
    // Both copies share one handle, whose destructor closes the watch when the scope ends, without
    // a call to Close.
    RoutedEventWatch w = bus->Debugger().WatchBus();
    RoutedEventWatch copy = w;
    EXPECT_TRUE(pub.ShouldPublish());
  }
  EXPECT_FALSE(pub.ShouldPublish());
  bus->Close();
}

TEST(DebuggerTest, DebugRecordsJSON) {
  auto bus = New();
  auto tx = bus->Client("tx");
  auto a = bus->Client("a");
  auto b = bus->Client("b");
  // Built by hand and never routed, so the JSON check depends on no timing.
  RoutedEvent r{AnyEvent::Of(Alpha{4}), tx, {a, b}};
  platform::json::Value::Object ev;
  ev["n"] = 4;
  EXPECT_EQ(platform::json::Marshal(MakeDebugEvent(7, r, ev)),
            R"({"Count":7,"Type":"busdemo.Alpha","From":"tx","To":["a","b"],"Event":{"n":4}})");
  DebugTopics topics;
  topics.Topics.push_back({"busdemo.Alpha", "tx", {"a", "b"}});
  EXPECT_EQ(platform::json::Marshal(topics), R"({"Topics":[{"Name":"busdemo.Alpha","Publisher":"tx","Subscribers":["a","b"]}]})");
  bus->Close();
}

TEST(DebuggerDeathTest, ClientOfAnotherBusStopsTheProcess) {
  // The buses run tasks on other threads; this style runs the test afresh in a new process instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](auto query) {
    auto mine = New();
    auto other = New();
    auto c = other->Client("elsewhere");
    query(mine->Debugger(), *c);
  };
  // One text serves the three queries because they share checkClient, so it names SubscribeQueue
  // even for the type queries.
  const char* msg = "SubscribeQueue given client belonging to wrong bus";
  EXPECT_DEATH(run([](const Debugger& d, Client& c) { d.SubscribeQueue(c); }), msg);
  EXPECT_DEATH(run([](const Debugger& d, Client& c) { d.PublishTypes(c); }), msg);
  EXPECT_DEATH(run([](const Debugger& d, Client& c) { d.SubscribeTypes(c); }), msg);
}

}  // namespace
}  // namespace vd::eventbus
