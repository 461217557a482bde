/*
 * Tests the syncs primitives for their edge cases and for behaviour under concurrent use. The
 * typed tests run the same AtomicValue cases over word, sequence-lock and shared-record cells,
 * with sample values supplied by Values<T>. Further tests cover record lifetime, nested loads and
 * races between readers and a writer, then the map, semaphore, sharded counter, lock check, wait
 * group and raised event. Checks that must stop the process use death tests, which run their
 * statement in a child process and leave the parent's objects unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "syncs/assert_locked.h"
#include "syncs/atomic_value.h"
#include "syncs/map.h"
#include "syncs/semaphore.h"
#include "syncs/sharded_int.h"
#include "syncs/waitgroupchan.h"
#include "platform/chan/select.h"
#include "platform/sync/mutex.h"

namespace vd::syncs {
namespace {

using platform::Duration;
using platform::Time;

// Four words wide, so a torn read can show up as words from two different stores.
struct Key32 {
  std::array<uint64_t, 4> b{};
  bool operator==(const Key32&) const = default;
};

// These pin which cell each kind of type gets. A change to a type's size, padding or copy
// constructor could otherwise switch its representation silently, and the typed tests below would
// no longer cover all three.
static_assert(internal::kWordSized<int64_t>);
static_assert(internal::kWordSized<Duration>);
static_assert(internal::kWordSized<int*>);
static_assert(internal::kSeqLocked<Time>);
static_assert(internal::kSeqLocked<Key32>);
// A double fits in 8 bytes but fails the unique-representation test, since 0.0 and -0.0 compare
// equal with different bits. It therefore goes to the sequence lock.
static_assert(internal::kSeqLocked<double>);  // no unique representation
static_assert(!internal::kWordSized<std::string> && !internal::kSeqLocked<std::string>);

// The same edge cases over each representation: a value type with a zero
// value and two distinct non-zero values.
template <class T>
struct Values;
template <>
struct Values<int64_t> {
  static int64_t A() { return 7; }
  // Negative, so the upper bits of the 64-bit word are in use too.
  static int64_t B() { return -9; }
};
template <>
struct Values<Time> {
  static Time A() { return Time::FromUnix(1700000000, 5); }
  static Time B() {
    // Static, so that repeated calls to B() return the same instant and can be compared with each
    // other.
    static const Time now = Time::Now();  // with a monotonic reading
    return now;
  }
};
template <>
struct Values<Key32> {
  static Key32 A() { return Key32{{1, 2, 3, 4}}; }
  static Key32 B() { return Key32{{~0ULL, 0, 0, 1}}; }
};
template <>
struct Values<std::string> {
  static std::string A() { return "token-a"; }
  // Longer than the usual small-string buffer, so the text lives on the heap and a record freed
  // too early is easier to detect.
  static std::string B() { return std::string(100, 'b'); }
};
template <>
struct Values<double> {
  static double A() { return 1.5; }
  static double B() { return -2.25; }
};

template <class T>
class AtomicValueTest : public ::testing::Test {};
using Kinds = ::testing::Types<int64_t, Time, Key32, std::string, double>;
TYPED_TEST_SUITE(AtomicValueTest, Kinds);

TYPED_TEST(AtomicValueTest, FreshCell) {
  using T = TypeParam;
  AtomicValue<T> v;
  EXPECT_TRUE(v.Load() == T{});
  auto [got, ok] = v.LoadOk();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(got == T{});
  v.Store(T{});  // storing the zero value makes the cell set
  EXPECT_TRUE(v.LoadOk().second);
}

TYPED_TEST(AtomicValueTest, StoreSwap) {
  using T = TypeParam;
  AtomicValue<T> v;
  // Swap on an empty cell has no earlier value to return and gives T{}.
  EXPECT_TRUE(v.Swap(Values<T>::A()) == T{});
  EXPECT_TRUE(v.Load() == Values<T>::A());
  EXPECT_TRUE(v.Swap(Values<T>::B()) == Values<T>::A());
  auto [got, ok] = v.LoadOk();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == Values<T>::B());
}

TYPED_TEST(AtomicValueTest, CompareAndSwap) {
  using T = TypeParam;
  AtomicValue<T> fresh;
  EXPECT_FALSE(fresh.CompareAndSwap(Values<T>::A(), Values<T>::B()));
  // A failed exchange must not mark the cell as set: it still counts as never written.
  EXPECT_FALSE(fresh.LoadOk().second);
  EXPECT_TRUE(fresh.CompareAndSwap(T{}, Values<T>::A()));  // zero old matches an empty cell
  EXPECT_TRUE(fresh.Load() == Values<T>::A());

  AtomicValue<T> zero;
  zero.Store(T{});
  EXPECT_TRUE(zero.CompareAndSwap(T{}, Values<T>::A()));  // and a cell holding zero

  AtomicValue<T> b;
  b.Store(Values<T>::B());
  EXPECT_FALSE(b.CompareAndSwap(Values<T>::A(), T{}));
  EXPECT_TRUE(b.Load() == Values<T>::B());
  EXPECT_TRUE(b.CompareAndSwap(Values<T>::B(), Values<T>::A()));
  EXPECT_TRUE(b.Load() == Values<T>::A());
}

TEST(AtomicValueTest, FunctionAndErrorCells) {
  AtomicValue<std::function<int()>> f;
  EXPECT_FALSE(static_cast<bool>(f.Load()));
  EXPECT_FALSE(f.LoadOk().second);
  // LoadOk has to tell this stored empty function from the fresh cell above, although both load as
  // an empty function.
  f.Store(nullptr);  // the absent function, stored
  auto [fn, ok] = f.LoadOk();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(static_cast<bool>(fn));
  f.Store([] { return 3; });
  EXPECT_EQ(f.Load()(), 3);

  AtomicValue<platform::Error> e;
  e.Store(platform::Error());
  EXPECT_TRUE(e.LoadOk().second);
  EXPECT_FALSE(e.Load());
  platform::Error boom = platform::NewError("read: boom");
  e.Store(boom);
  EXPECT_EQ(e.Load(), boom);
}

TEST(AtomicValueTest, ReplacedValuesAreReleased) {
  auto first = std::make_shared<int>(1);
  {
    AtomicValue<std::shared_ptr<int>> v;
    v.Store(first);
    // One reference is held by first and one by the cell's record.
    EXPECT_EQ(first.use_count(), 2);
    // Load returns a copy that dies with this expression, so it does not disturb the counts
    // checked later.
    EXPECT_EQ(*v.Load(), 1);
    // Store retires the old record and, finding no slot that announces it, deletes it within the
    // same call. The count is therefore back to 1 on the next line.
    v.Store(std::make_shared<int>(2));  // no reader holds the old record
    EXPECT_EQ(first.use_count(), 1);
    v.Store(first);
    EXPECT_EQ(first.use_count(), 2);
  }
  EXPECT_EQ(first.use_count(), 1);  // the cell's destruction frees its record
}

// A value whose copy reads another cell: the outer record must stay
// protected while the nested load runs, even when the outer cell is
// rewritten meanwhile.
struct Probe;
AtomicValue<std::string>* probe_inner = nullptr;
// Doubles as the trigger: while it is null, copying a Probe is an ordinary copy.
AtomicValue<Probe>* probe_outer = nullptr;
struct Probe {
  std::string text;
  Probe() = default;
  explicit Probe(std::string t) : text(std::move(t)) {}
  Probe(const Probe& o) : text(o.text) {
    if (!probe_outer) return;
    // Disarmed before the Store below, which copies Probe values itself. With the pointer still
    // set, those copies would enter this branch again and recurse.
    AtomicValue<Probe>* outer = std::exchange(probe_outer, nullptr);  // act once
    (void)probe_inner->Load();
    // Runs on the reading thread while its guard still announces o's record. Store finds that
    // announcement and keeps the record in retired_ instead of deleting it.
    outer->Store(Probe("replaced"));  // retires o's record unless it is protected
    text = o.text;                    // o must still be alive
  }
  Probe& operator=(const Probe&) = default;
  bool operator==(const Probe&) const = default;
};

TEST(AtomicValueTest, NestedLoadsKeepOuterRecordAlive) {
  AtomicValue<std::string> inner;
  inner.Store("inner");
  AtomicValue<Probe> outer;
  outer.Store(Probe(std::string(64, 'x')));
  // Armed only after outer holds its value, so that the first copy to run the branch is the one
  // made by Load.
  probe_inner = &inner;
  probe_outer = &outer;
  // The outer load takes the slot at depth 0 and the copy's inner load the one at depth 1. Giving
  // back the inner slot must leave the outer announcement in place.
  Probe got = outer.Load();  // ASan reports a use after free if unprotected
  probe_inner = nullptr;
  // The copy keeps the old text even though the cell was rewritten halfway through it.
  EXPECT_EQ(got.text, std::string(64, 'x'));
  EXPECT_EQ(outer.Load().text, "replaced");
}

TEST(AtomicValueTest, PointerCompareByIdentity) {
  int x = 1, y = 1;
  AtomicValue<int*> p;
  p.Store(&x);
  EXPECT_FALSE(p.CompareAndSwap(&y, nullptr));  // equal pointee, different pointer
  EXPECT_TRUE(p.CompareAndSwap(&x, &y));
  EXPECT_EQ(p.Load(), &y);
}

// Readers racing with writers always see one whole stored value.
template <class T, class Make, class Check>
void RaceReadersWriters(Make make, Check check) {
  AtomicValue<T> v;
  // Stored before any reader starts; otherwise a reader could load T{}, and the empty string would
  // fail its check.
  v.Store(make(0));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A failed ASSERT returns only from check, so the read is still counted and the wait for
        // 1000 reads ends.
        check(v.Load());
        reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t i = 1; i < 20000; ++i) {
      // Rotates through the three writing operations: i = 1 stores, 2 compares and swaps, 3 swaps.
      // With a single writer, the value just loaded is still current, so the exchange succeeds.
      if (i % 3 == 0) {
        v.Swap(make(i));
      } else if (i % 3 == 1) {
        v.Store(make(i));
      } else {
        v.CompareAndSwap(v.Load(), make(i));
      }
    }
  });
  // The writer may finish before the readers have done much, so the loop after this waits until at
  // least 1000 loads have been checked.
  writer.join();
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(AtomicValueTest, ConcurrentWholeValues) {
  // All four words carry the same i, so a mix of two stores shows as unequal words.
  RaceReadersWriters<Key32>([](uint64_t i) { return Key32{{i, i, i, i}}; },
                            [](const Key32& k) { ASSERT_TRUE(k.b[0] == k.b[1] && k.b[1] == k.b[2] && k.b[2] == k.b[3]); });
  // Length and letter both follow i: 27 gives 28 times 'b'. Lengths run from 1 to 50, and a value
  // mixing two stores would contain a second letter.
  RaceReadersWriters<std::string>([](uint64_t i) { return std::string(i % 50 + 1, static_cast<char>('a' + i % 26)); },
                                  [](const std::string& s) {
                                    ASSERT_FALSE(s.empty());
                                    ASSERT_EQ(s.find_first_not_of(s[0]), std::string::npos);
                                  });
}

TEST(MapTest, Operations) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Len(), 0u);
  m.Delete("absent");  // zero map, never written: no effect
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("b", 2), 0);  // absent: zero value, and the key is present now
  EXPECT_EQ(m.Load("b"), std::make_pair(2, true));
  EXPECT_EQ(m.Swap("b", 3), 2);
  m.Delete("a");
  EXPECT_EQ(m.Len(), 1u);
}

TEST(MapTest, KeysStopsEarlyAndReleasesLock) {
  Map<int, int> m;
  for (int i = 0; i < 5; ++i) m.Store(i, i);
  int visited = 0;
  // The comma expression counts the key and then returns false, which ends the walk after the
  // first one.
  m.Keys([&](int) { return ++visited, false; });
  EXPECT_EQ(visited, 1);
  m.Store(9, 9);  // would deadlock if the read lock were still held
  std::vector<int> all;
  m.Keys([&](int k) { return all.push_back(k), true; });
  EXPECT_THAT(all, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 9));
}

TEST(MapTest, LoadOrInitRunsInitOncePerKey) {
  Map<std::string, int> m;
  std::atomic<int> inits{0};
  std::atomic<int> loaded{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Several threads may miss in the first lookup, but LoadOrInit looks again under the write
      // lock. One thread runs init and gets false; the other seven find 42 and get true.
      auto [v, was_loaded] = m.LoadOrInit("k", [&] { return ++inits, 42; });
      EXPECT_EQ(v, 42);
      if (was_loaded) ++loaded;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(inits.load(), 1);
  EXPECT_EQ(loaded.load(), 7);
}

TEST(SemaphoreTest, CapacityTwenty) {
  Semaphore s(20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.TryAcquire()) << i;
  EXPECT_FALSE(s.TryAcquire());
  s.Release();
  // Exactly one slot came back, so one attempt succeeds and the next fails.
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
}

TEST(SemaphoreDeathTest, ReleaseWithoutSlot) {
  Semaphore s(1);
  // The free count starts at the capacity of 1, so this Release finds nothing held.
  EXPECT_DEATH(s.Release(), "released without a held slot");
}

TEST(SemaphoreTest, ConcurrentNeverOversubscribed) {
  Semaphore s(3);
  std::atomic<int> in{0};
  std::atomic<int> max_in{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A failed attempt is skipped, not repeated, so a thread may enter fewer than 2000 times.
        if (!s.TryAcquire()) continue;
        int now = ++in;
        int prev = max_in.load();
        // Raises max_in to now unless another thread has already recorded as much; a failed
        // exchange reloads prev.
        while (now > prev && !max_in.compare_exchange_weak(prev, now)) {
        }
        // Must come before Release. The other way round, a new holder could enter while this
        // thread was still counted, and max_in could reach 4 with only 3 slots taken.
        --in;
        s.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(max_in.load(), 3);
  // With every thread finished, all three slots must be free again and no fourth may have
  // appeared.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
}

TEST(ShardedIntTest, SumsAllShards) {
  ShardedInt n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) n.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  // May land on a shard that holds nothing yet and leave it negative; only the sum counts, 8 *
  // 1000 - 3 = 7997.
  n.Add(-3);
  EXPECT_EQ(n.Value(), 7997);
}

TEST(AssertLockedTest, HeldReturns) {
  std::mutex mu;
  std::lock_guard lock(mu);
  AssertLocked(mu);  // must not stop the process
  SUCCEED();
}

TEST(AssertLockedTest, HeldAnnotatedMutexReturns) {
  platform::Mutex mu;
  platform::MutexLock lock(mu);
  AssertLocked(mu);
  SUCCEED();
}

TEST(AssertLockedDeathTest, FreeStops) {
  std::mutex mu;
  // Each overload is tried on a free mutex, since they are separate implementations of the same
  // check.
  EXPECT_DEATH(AssertLocked(mu), "mutex is not locked");
  platform::Mutex pmu;
  EXPECT_DEATH(AssertLocked(pmu), "mutex is not locked");
}

TEST(WaitGroupChanTest, RaisedByTheCallReachingZero) {
  WaitGroupChan wg;
  wg.Add(2);
  wg.Decr();
  EXPECT_FALSE(wg.DoneChan().IsSet());
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    platform::Select(platform::OnEvent(wg.DoneChan()));
    released = true;
  });
  // Holds whether or not the waiter has started: the count is still 1, so the event cannot have
  // been raised.
  EXPECT_FALSE(released.load());
  wg.Decr();
  waiter.join();
  EXPECT_TRUE(released.load());
  wg.Wait();  // returns at once now
}

TEST(WaitGroupChanTest, AddZeroRaisesAtOnce) {
  WaitGroupChan wg;
  // The count goes from 0 to 0, and reaching zero is what raises the event, even without any
  // earlier addition.
  wg.Add(0);
  EXPECT_TRUE(wg.DoneChan().IsSet());
}

TEST(WaitGroupChanTest, ManyConcurrentDecrementsRaiseOnce) {
  WaitGroupChan wg;
  // Matches 8 threads with 100 decrements each, so only the last one reaches zero. A second
  // arrival at zero would stop the process and fail the test.
  wg.Add(800);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) wg.Decr();
    });
  }
  // May begin waiting before or after the event is raised; Wait has to return in both cases.
  std::thread waiter([&] { wg.Wait(); });
  for (auto& t : ts) t.join();
  waiter.join();
  EXPECT_TRUE(wg.DoneChan().IsSet());
}

TEST(WaitGroupChanDeathTest, ZeroTwiceStops) {
  WaitGroupChan wg;
  wg.Add(1);
  wg.Decr();
  // Add(1) takes the count from 0 to 1 without complaint; the decrement back to 0 then finds the
  // event already set.
  EXPECT_DEATH((wg.Add(1), wg.Decr()), "reached zero twice");
  // The count here is still 0, because the statement above ran in a child process. One more
  // decrement makes it -1.
  EXPECT_DEATH(wg.Decr(), "below zero");
}

TEST(RaisedEventTest, AlwaysRaised) {
  EXPECT_TRUE(RaisedEvent().IsSet());
  // Each call must return the same process-wide object, not a fresh event.
  EXPECT_EQ(&RaisedEvent(), &RaisedEvent());
  RaisedEvent().Wait();
  EXPECT_TRUE(RaisedEvent().WaitFor(platform::Duration()));
}

}  // namespace
}  // namespace vd::syncs
