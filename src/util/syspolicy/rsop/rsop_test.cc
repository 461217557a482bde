/*
 * Exercises policies against test stores and a fake clock, so the 5 s and 15 s reload delays are
 * stepped through exactly instead of waited for. A test registers its sources first and asks for
 * the policy afterwards, since a source counts only for policies made later. Store changes that
 * must start the timers go through Synced, which returns once the reload watcher has taken the
 * request; only then may the clock advance. Results produced by other tasks are polled with
 * WaitUntil. The last test needs no fixture and compares hand-made snapshots through PolicyChange.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/syncpoint/syncpoint.h"
#include "util/syspolicy/setting/definition.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/policystore/test_store.h"
#include "vdtest/wait/wait_until.h"

namespace vd::syspolicy::rsop {
namespace {

using platform::Millisecond;
using platform::NewError;
using platform::Second;
using setting::Definition;
using setting::ItemMap;
using setting::Origin;
using setting::PolicyScope;
using setting::RawItem;
using setting::RawValue;
using setting::Scope;
using setting::Snapshot;
using setting::Type;
using vdtest::TestStore;
using vdtest::WaitUntil;

// Armed together with a policy's address, which ties the wait to that policy's own watcher.
constexpr const char* kHandled = "rsop: reload request handled";

// Runs its body once per process through the static initialiser. Register refuses definitions once
// Definitions has run, so repeating the calls in a later test's SetUp would return false and fail
// the expectations.
void RegisterDefinitions() {
  static const bool once = [] {
    EXPECT_TRUE(setting::Register(std::make_shared<Definition>("Device.Bool", Scope::kDevice, Type::kBoolean)));
    EXPECT_TRUE(setting::Register(std::make_shared<Definition>("User.String", Scope::kUser, Type::kString)));
    EXPECT_TRUE(setting::Register(std::make_shared<Definition>("User.Int", Scope::kUser, Type::kInteger)));
    return true;
  }();
  (void)once;
}

// Gives nullopt for a null snapshot, so the result of Seen::Last can be passed in before any
// callback has run. The error half of GetErr is dropped.
std::optional<RawValue::Value> ValueOf(const SnapshotPtr& s, const std::string& key) {
  if (!s) return std::nullopt;
  return s->GetErr(key).first;
}

RawValue::Value Str(std::string s) { return RawValue::Value(std::move(s)); }

// Policies on a fake clock, with the sources each test registers taken out
// again and its policies closed.
class RsopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDefinitions();
    // Set before the test body makes a policy, because a policy keeps the clock it was made with.
    SetClockForTest(clock);
  }
  void TearDown() override {
    // Policies close before their sources are taken out. Close waits for nothing, hence the poll
    // on Done. It is also idempotent, so a policy filed twice, or already closed by the test,
    // passes through here unharmed.
    for (auto& p : policies) {
      p->Close();
      EXPECT_TRUE(WaitUntil([&] { return p->Done().IsSet(); }));
    }
    for (auto& unregister : unregisters) unregister();
    // Null puts the real clock back for policies made later.
    SetClockForTest(nullptr);
  }

  // Call it before MustPolicy: a policy that already exists does not gain the source. The scope
  // decides which policies read the store, and the name shows up in the Origin of the items it
  // supplies. The test keeps the store to change it or make it fail.
  std::shared_ptr<TestStore> AddSource(std::string name, PolicyScope scope) {
    auto store = std::make_shared<TestStore>();
    unregisters.push_back(RegisterSource(std::make_shared<source::Source>(std::move(name), std::move(scope), store)));
    return store;
  }
  // Files the policy for TearDown. On failure it records the error and returns null without ending
  // the test, so callers that dereference the result assert it first.
  std::shared_ptr<Policy> MustPolicy(const PolicyScope& scope) {
    auto p = PolicyFor(scope);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    policies.push_back(*p);
    return *p;
  }
  // Runs change, which makes a source tell its policy, and waits until the
  // policy's reload watcher has taken the request that follows.
  template <class F>
  void Synced(Policy& p, F change) {
    platform::SyncPoints points;
    // Armed before the change runs; otherwise the watcher could pass the point before anyone waits
    // for it.
    points.Arm(kHandled, &p);
    change();
    // A failed assertion leaves only Synced, not the test that called it.
    ASSERT_TRUE(points.WaitHeld(kHandled));
    points.Release(kHandled);
  }

  // The new snapshots the change callbacks saw, in order.
  struct Seen {
    // Callbacks append on tasks of their own while the test thread polls Count, so both sides take
    // this lock.
    platform::Mutex mu;
    std::vector<SnapshotPtr> news GUARDED_BY(mu);
    size_t Count() {
      platform::MutexLock lock(mu);
      return news.size();
    }
    SnapshotPtr Last() {
      platform::MutexLock lock(mu);
      return news.empty() ? nullptr : news.back();
    }
  };
  // The function that would remove the callback is dropped, so the callback stays filed until
  // closing drops it.
  void Watch(Policy& p, Seen& seen) {
    (void)p.RegisterChangeCallback([&seen](const PolicyChange& c) {
      platform::MutexLock lock(seen.mu);
      seen.news.push_back(c.New());
    });
  }

  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::vector<std::function<void()>> unregisters;
  // Holding these pointers also keeps closed policies alive until the test ends.
  std::vector<std::shared_ptr<Policy>> policies;
};

TEST_F(RsopTest, WithoutSourcesTheSnapshotIsEmptyAndNamesTheScope) {
  const PolicyScope scope = PolicyScope::User("nobody");
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  SnapshotPtr s = p->Get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(s->Summary().Scope(), scope);
  // No source contributed, so there is no single origin to name.
  EXPECT_FALSE(s->Summary().Origin().has_value());
  auto again = p->Reload();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), s.get()) << "the snapshot it has, without reading";
  // Without sources no watcher task starts, so nothing ever arms a quiet or cap timer.
  EXPECT_EQ(clock->PendingTimers(), 0u);
  p->Close();
  ASSERT_TRUE(WaitUntil([&] { return p->Done().IsSet(); })) << "one task finishes closing";
  EXPECT_FALSE(p->IsValid());
}

TEST_F(RsopTest, OnePolicyPerScopeWhileOpen) {
  auto a = MustPolicy(PolicyScope::User("share"));
  auto b = MustPolicy(PolicyScope::User("share"));
  auto other = MustPolicy(PolicyScope::User("share-2"));
  auto device = MustPolicy(PolicyScope::Device());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_NE(a, device);
  EXPECT_EQ(MustPolicy(PolicyScope::User("share")), a) << "found again after another scope of its kind";
  a->Close();
  // Asked for without waiting for Done, so closing may still be under way. The test still holds
  // the old policy, so the new one cannot reuse its address and the pointer comparison is
  // reliable.
  auto fresh = MustPolicy(PolicyScope::User("share"));
  EXPECT_NE(fresh, a) << "a closing policy is never handed out";
  EXPECT_TRUE(fresh->IsValid());
}

TEST_F(RsopTest, ConcurrentCallersShareOnePolicy) {
  const PolicyScope scope = PolicyScope::User("racing");
  (void)AddSource("s", scope);
  constexpr int kCallers = 8;
  // Sized up front so that each thread writes only its own element and needs no lock. MustPolicy
  // is avoided in the threads because it appends to the shared policies vector.
  std::vector<std::shared_ptr<Policy>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto p = PolicyFor(scope);
      if (p.ok()) got[i] = *p;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
  // All callers got the same policy, so filing one pointer is enough for TearDown.
  policies.push_back(got[0]);
}

TEST_F(RsopTest, BroaderSourcesWin) {
  const PolicyScope scope = PolicyScope::User("merge");
  auto user = AddSource("user-store", scope);
  auto device = AddSource("device-store", PolicyScope::Device());
  auto elsewhere = AddSource("other-user", PolicyScope::User("someone-else"));
  // One key is set in both stores and one in each store alone, so the merge has to pick the device
  // value for User.String yet keep the user store's 5 for User.Int.
  user->SetMany({{"User.String", std::string("from user")}, {"User.Int", uint64_t{5}}});
  device->SetMany({{"User.String", std::string("from device")}, {"Device.Bool", true}});
  elsewhere->Set("User.Int", uint64_t{99});

  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  SnapshotPtr s = p->Get();
  EXPECT_EQ(ValueOf(s, "User.String"), Str("from device"));
  EXPECT_EQ(ValueOf(s, "User.Int"), RawValue::Value(uint64_t{5}));
  EXPECT_EQ(ValueOf(s, "Device.Bool"), RawValue::Value(true));
  EXPECT_EQ(s->Items().at("User.String").Origin(), Origin(PolicyScope::Device(), "device-store"));
  EXPECT_EQ(s->Items().at("User.Int").Origin(), Origin(scope, "user-store"));
  EXPECT_EQ(s->Summary().Scope(), scope);
  EXPECT_FALSE(s->Summary().Origin().has_value()) << "two sources contributed";
  EXPECT_EQ(elsewhere->Reads(), 0) << "a source of another scope is not read";
}

TEST_F(RsopTest, OneContributingSourceNamesItsOrigin) {
  const PolicyScope scope = PolicyScope::User("single");
  auto user = AddSource("user-store", scope);
  (void)AddSource("device-store", PolicyScope::Device());
  // The device store is in scope but stays empty. Only sources that supply items count towards the
  // summary's origin, so the user store is named alone.
  user->Set("User.Int", uint64_t{1});
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Get()->Summary().Scope(), scope);
  EXPECT_EQ(p->Get()->Summary().Origin(), Origin(scope, "user-store"));
}

// A burst of changes, each within 5 s of the one before, reloads once, 5 s
// after the last.
TEST_F(RsopTest, BurstWithinFiveSecondsReloadsOnce) {
  const PolicyScope scope = PolicyScope::User("burst");
  auto store = AddSource("s", scope);
  store->Set("User.String", std::string("v0"));
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  Seen seen;
  Watch(*p, seen);
  // Changes fall at 0, 2 and 4 s, and the clock stands at 4 s after the loop. Each change moves
  // the quiet deadline, finally to 4 + 5 = 9 s, while the cap stays at 0 + 15 = 15 s.
  for (int t : {0, 2, 4}) {
    Synced(*p, [&] { store->Set("User.String", "v" + std::to_string(t)); });
    if (t < 4) clock->Advance(2 * Second);
  }
  EXPECT_EQ(clock->PendingTimers(), 2u) << "the quiet and the cap timer";
  clock->Advance(5 * Second - Millisecond);  // 8.999 s
  EXPECT_EQ(clock->PendingTimers(), 2u) << "neither timer has fired";
  EXPECT_EQ(seen.Count(), 0u);
  // The store already holds v4; the policy keeps its old snapshot until the reload.
  EXPECT_EQ(ValueOf(p->Get(), "User.String"), Str("v0"));
  clock->Advance(Millisecond);  // 9 s: 5 s after the last change
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  EXPECT_EQ(ValueOf(seen.Last(), "User.String"), Str("v4"));
  EXPECT_EQ(ValueOf(p->Get(), "User.String"), Str("v4"));
  EXPECT_EQ(clock->PendingTimers(), 0u) << "the cap timer went with the reload";
  // Moves to 29 s, past the old 15 s cap deadline, to show that no second reload follows.
  clock->Advance(20 * Second);
  EXPECT_EQ(seen.Count(), 1u);
}

// Changes every 4 s keep the quiet timer from firing; the cap reloads 15 s
// after the first.
TEST_F(RsopTest, TokensEveryFourSecondsReloadAtFifteen) {
  const PolicyScope scope = PolicyScope::User("steady");
  auto store = AddSource("s", scope);
  store->Set("User.Int", uint64_t{100});
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  Seen seen;
  Watch(*p, seen);
  // Changes fall at 0, 4, 8 and 12 s. The last one puts the quiet deadline at 12 + 5 = 17 s, so
  // the cap, fixed at 15 s by the first change, comes due before it.
  for (int t : {0, 4, 8, 12}) {
    Synced(*p, [&] { store->Set("User.Int", uint64_t(t)); });
    if (t < 12) clock->Advance(4 * Second);
  }
  clock->Advance(3 * Second - Millisecond);  // 14.999 s
  EXPECT_EQ(clock->PendingTimers(), 2u) << "neither timer has fired";
  EXPECT_EQ(seen.Count(), 0u);
  clock->Advance(Millisecond);  // 15 s
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  EXPECT_EQ(ValueOf(seen.Last(), "User.Int"), RawValue::Value(uint64_t{12}));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Moves to 25 s, past the 17 s quiet deadline that the cap's reload made void.
  clock->Advance(10 * Second);
  EXPECT_EQ(seen.Count(), 1u);
}

// A forced reload inside a burst reloads at once and reads every source
// again, also one that reported nothing.
TEST_F(RsopTest, ForcedReloadInABurstReadsEverySourceNow) {
  const PolicyScope scope = PolicyScope::User("forced");
  auto loud = AddSource("loud", scope);
  auto quiet = std::make_shared<TestStore>();
  // Set before the policy is made, so the policy can read this store but never hears of its
  // changes.
  quiet->FailRegister(NewError("cannot watch"));
  unregisters.push_back(RegisterSource(std::make_shared<source::Source>("quiet", PolicyScope::Device(), quiet)));
  quiet->Set("Device.Bool", false);
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  Synced(*p, [&] { loud->Set("User.Int", uint64_t{1}); });
  // Both timers are running, which proves that the forced reload below lands inside a burst. The
  // clock does not move again, so neither timer can cause the new values.
  EXPECT_EQ(clock->PendingTimers(), 2u);
  quiet->Set("Device.Bool", true);  // nobody is told
  auto got = p->Reload();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(ValueOf(*got, "Device.Bool"), RawValue::Value(true));
  EXPECT_EQ(ValueOf(*got, "User.Int"), RawValue::Value(uint64_t{1}));
  // Compares pointers: Reload hands back the very snapshot that is now effective.
  EXPECT_EQ(p->Get().get(), got->get());
}

TEST_F(RsopTest, ReloadWithEqualItemsCallsNoCallback) {
  const PolicyScope scope = PolicyScope::User("equal");
  auto store = AddSource("s", scope);
  store->Set("User.Int", uint64_t{7});
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  Seen seen;
  Watch(*p, seen);
  SnapshotPtr before = p->Get();
  // Storing the same 7 still produces a reload request, so the comparison of merged items is what
  // must keep the callback silent.
  Synced(*p, [&] { store->Set("User.Int", uint64_t{7}); });
  Synced(*p, [&] { clock->Advance(kReloadQuiet); });  // the reload, then the watcher's next turn
  // Meaningful only because the second Synced waited until the watcher was past the reload; a
  // check straight after Advance could run too early.
  EXPECT_EQ(seen.Count(), 0u);
  // Compares signatures rather than pointers, since a reload may yield a new snapshot object with
  // equal items.
  EXPECT_EQ(p->Get()->Sig(), before->Sig());
}

TEST_F(RsopTest, CallbacksRunConcurrentlyAndReloadWaitsForThem) {
  const PolicyScope scope = PolicyScope::User("callbacks");
  auto store = AddSource("s", scope);
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  std::atomic<int> entered{0}, finished{0};
  for (int i = 0; i < 2; ++i) {
    (void)p->RegisterChangeCallback([&](const PolicyChange& c) {
      EXPECT_TRUE(c.HasChanged("User.Int"));
      entered++;
      // Each waits for the other: only callbacks that overlap get past.
      EXPECT_TRUE(WaitUntil([&] { return entered == 2; }));
      finished++;
    });
  }
  // Removed before the change, so running it at all is a failure.
  auto remove_third = p->RegisterChangeCallback([](const PolicyChange&) { ADD_FAILURE() << "removed"; });
  remove_third();
  store->Set("User.Int", uint64_t{3});
  // Reloads at once; the clock stays still, so the quiet timer started by Set plays no part.
  auto got = p->Reload();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(finished, 2) << "Reload returns after every callback";
}

TEST_F(RsopTest, AReaderClosedUnderneathEndsThePolicy) {
  const PolicyScope scope = PolicyScope::User("expiring");
  auto store = AddSource("s", scope);
  auto p = MustPolicy(scope);
  ASSERT_TRUE(p);
  // The policy closes by itself here; the test never calls Close before checking Done.
  store->Expire();
  ASSERT_TRUE(WaitUntil([&] { return p->Done().IsSet(); }));
  EXPECT_FALSE(p->IsValid());
  auto reload = p->Reload();
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.error(), ErrPolicyClosed);
  // The source's reader has closed for good.
  auto again = PolicyFor(scope);
  // The expired source is still registered, so making a new policy for this scope has to open it
  // again and fails.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "failed to open a reading session: the policy store has been closed");
}

TEST_F(RsopTest, ASourceThatCannotBeReadFailsPolicyFor) {
  const PolicyScope scope = PolicyScope::User("unreadable");
  (void)AddSource("fine", PolicyScope::Device());
  auto broken = AddSource("broken", scope);
  // One unreadable source is enough to fail the call, although the device source can be read. This
  // failure arises while getting the store reader, a step before the session error of the expired
  // store, hence the other prefix.
  broken->FailLock(NewError("locked out"));
  auto p = PolicyFor(scope);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "failed to get a store reader: locked out");
}

TEST(PolicyChangeTest, HasChanged) {
  // Shared by every item and snapshot below, so a difference can come only from a value or an
  // error.
  const Origin o(PolicyScope::Device());
  auto snap = [&](ItemMap m) { return Snapshot::New(m, o); };
  auto item = [&](auto v) { return setting::RawItemWith(v, std::nullopt, o); };
  auto failed = [&](std::string text) { return RawItem(RawValue(), setting::ErrorText{std::move(text)}, o); };
  using List = platform::json::List<std::string>;
  const RawItem none(RawValue(), std::nullopt, o);
  struct Case {
    std::string name;
    SnapshotPtr next, old;
    bool want = false;
  };
  // Each row gives the new snapshot, then the old one. Two errors count as unchanged whatever
  // their text, while an error against a value is a change. Types are compared too: the string "1"
  // and the number 1 differ. An absent key equals another absent key, also when a snapshot is
  // null.
  const std::vector<Case> cases = {
      {"absent from both", snap({}), snap({}), false},
      {"no snapshots", nullptr, nullptr, false},
      {"new only", snap({{"K", item(true)}}), snap({}), true},
      {"old only", nullptr, snap({{"K", item(true)}}), true},
      {"errors of different text", snap({{"K", failed("a")}}), snap({{"K", failed("b")}}), false},
      {"an error and a value", snap({{"K", failed("a")}}), snap({{"K", item(true)}}), true},
      {"equal booleans", snap({{"K", item(true)}}), snap({{"K", item(true)}}), false},
      {"other boolean", snap({{"K", item(true)}}), snap({{"K", item(false)}}), true},
      {"another type", snap({{"K", item(std::string("1"))}}), snap({{"K", item(uint64_t{1})}}), true},
      {"equal numbers", snap({{"K", item(uint64_t{1})}}), snap({{"K", item(uint64_t{1})}}), false},
      {"equal lists", snap({{"K", item(List(std::vector<std::string>{"a", "b"}))}}),
       snap({{"K", item(List(std::vector<std::string>{"a", "b"}))}}), false},
      {"a longer list", snap({{"K", item(List(std::vector<std::string>{"a", "b"}))}}),
       snap({{"K", item(List(std::vector<std::string>{"a"}))}}), true},
      {"a list differing at one place", snap({{"K", item(List(std::vector<std::string>{"a", "b"}))}}),
       snap({{"K", item(List(std::vector<std::string>{"a", "c"}))}}), true},
      {"a list against a string", snap({{"K", item(List(std::vector<std::string>{"a"}))}}),
       snap({{"K", item(std::string("a"))}}), true},
      {"other option", snap({{"K", item(setting::PreferenceOption(setting::PreferenceOption::kAlwaysByPolicy))}}),
       snap({{"K", item(setting::PreferenceOption())}}), true},
      {"equal durations", snap({{"K", item(5 * Second)}}), snap({{"K", item(5 * Second)}}), false},
      {"no value on both sides", snap({{"K", none}}), snap({{"K", none}}), false},
      {"no value against a value", snap({{"K", none}}), snap({{"K", item(true)}}), true},
  };
  std::vector<std::string> lines;
  // Collects log lines because an item with neither value nor error is reported there, besides
  // counting as unchanged.
  platform::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PolicyChange(c.next, c.old).HasChanged("K"), c.want);
  }
  // Restored before lines is read and before it goes out of scope, as the sink holds a reference
  // to it.
  platform::log::SetOutput(nullptr);
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(
                         "syspolicy: [unexpected] \"K\" has an unsupported value type: <nil>")));

  const PolicyChange change(snap({{"A", item(true)}, {"B", item(true)}}), snap({{"B", item(false)}}));
  EXPECT_FALSE(change.HasChangedAnyOf({}));
  EXPECT_FALSE(change.HasChangedAnyOf({"C"}));
  // C is absent from both snapshots and comes first, so the search must go on to B, which went
  // from false to true.
  EXPECT_TRUE(change.HasChangedAnyOf({"C", "B"}));
}

}  // namespace
}  // namespace vd::syspolicy::rsop
