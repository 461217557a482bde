/*
 * Tests a policy reader and the source over it against a TestStore, which gives the values, errors
 * and failures a test sets and counts reads, closes and registered callbacks. Creating a reader
 * registers for changes and does a first read, so a test prepares those failures before it makes
 * the reader. A store change then leaves a token in each open session and the next GetSettings
 * rereads, while ReadSettings rereads even without a change, until the reader closes. The source
 * tests check that one reader, or one failure, is kept, and who closes the store.
 */
#include "util/syspolicy/source/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"
#include "util/syspolicy/setting/definition.h"
#include "vdtest/policystore/test_store.h"
#include "vdtest/wait/wait_until.h"

namespace vd::syspolicy::source {
namespace {

using platform::Error;
using platform::NewError;
using setting::Definition;
using setting::Origin;
using setting::PolicyScope;
using setting::PreferenceOption;
using setting::RawValue;
using setting::Scope;
using setting::Type;
using setting::Visibility;
using ::testing::HasSubstr;
using vdtest::TestStore;
using vdtest::WaitUntil;

// The definitions every test of this binary sees (the registry is fixed on
// first use).
void RegisterDefinitions() {
  // SetUp calls this before every test; the function-local static runs the registration once per
  // process, as later calls find it initialized.
  static const bool once = [] {
    const std::vector<std::tuple<std::string, Scope, Type>> defs = {
        {"Device.Bool", Scope::kDevice, Type::kBoolean}, {"User.Bool", Scope::kUser, Type::kBoolean},
        {"User.Int", Scope::kUser, Type::kInteger},      {"User.String", Scope::kUser, Type::kString},
        {"User.List", Scope::kUser, Type::kStringList},  {"User.Pref", Scope::kUser, Type::kPreferenceOption},
        {"User.Vis", Scope::kUser, Type::kVisibility},   {"User.Dur", Scope::kUser, Type::kDuration},
        {"User.Invalid", Scope::kUser, Type::kInvalid},
    };
    for (const auto& [key, scope, typ] : defs) {
      EXPECT_TRUE(setting::Register(std::make_shared<Definition>(key, scope, typ)));
    }
    return true;
  }();
  (void)once;
}

// The process's standard log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetOutput([this](std::string_view line) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the output no longer points at lines_ when it goes.
  ~LogCapture() { platform::log::SetOutput(nullptr); }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterDefinitions(); }

  // Names the origin "test", which is why the log lines expected below read "test (User(u1))". A
  // failed creation is recorded without ending the test, and the caller gets null.
  std::shared_ptr<Reader> MustReader(std::shared_ptr<TestStore> s, PolicyScope scope = PolicyScope::User("u1")) {
    auto r = Reader::New(std::move(s), Origin(std::move(scope), "test"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::shared_ptr<ReadingSession> MustSession(Reader& r) {
    auto s = r.OpenSession();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // Whether a token waits in the session's channel (taking it).
  static bool TakeToken(ReadingSession& s) { return s.PolicyChanged().TryRecv().has_value(); }

  // GoogleTest builds a new fixture for each test, so the counts of this store start afresh.
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
};

// Each setting type read from a store holding a value or an error.
TEST_F(ReaderTest, ReadsEachTypeAsItsDefinitionSays) {
  const Error denied = NewError("access denied");
  // A row with neither value nor err leaves its key untouched in the store. want_item false means
  // the snapshot has no entry for the key at all; want_item true with no want_value means an entry
  // that carries only an error.
  struct Case {
    std::string name;
    std::string key;
    std::optional<TestStore::Value> value;
    Error err;
    PolicyScope scope = PolicyScope::User("u1");
    bool want_item = true;
    std::optional<RawValue::Value> want_value;
    std::string want_err;
  };
  // An error or unusable text ends in a fallback that depends on the type: false for a boolean,
  // the user's choice for an option, visible for a visibility, and no value for a duration. Text
  // is matched by case, so "Always" and "HIDE" do not count as "always" and "hide". A wrong type
  // is an error too: "42" stored as a string reads as integer 0 with a mismatch text. A key that
  // is not held or not configured gives no entry.
  const std::vector<Case> cases = {
      {"boolean", "User.Bool", true, {}, PolicyScope::User("u1"), true, true, ""},
      {"boolean beside an error", "User.Bool", {}, denied, PolicyScope::User("u1"), true, false, "access denied"},
      {"integer", "User.Int", uint64_t{42}, {}, PolicyScope::User("u1"), true, uint64_t{42}, ""},
      {"string", "User.String", std::string("corp"), {}, PolicyScope::User("u1"), true, std::string("corp"), ""},
      {"string list", "User.List", std::vector<std::string>{"a", "b"}, {}, PolicyScope::User("u1"), true,
       platform::json::List<std::string>(std::vector<std::string>{"a", "b"}), ""},
      {"option always", "User.Pref", std::string("always"), {}, PolicyScope::User("u1"), true,
       PreferenceOption(PreferenceOption::kAlwaysByPolicy), ""},
      {"option never", "User.Pref", std::string("never"), {}, PolicyScope::User("u1"), true,
       PreferenceOption(PreferenceOption::kNeverByPolicy), ""},
      {"option in other case leaves it to the user", "User.Pref", std::string("Always"), {}, PolicyScope::User("u1"),
       true, PreferenceOption(), ""},
      {"option beside an error leaves it to the user", "User.Pref", {}, denied, PolicyScope::User("u1"), true,
       PreferenceOption(), "access denied"},
      {"visibility hide", "User.Vis", std::string("hide"), {}, PolicyScope::User("u1"), true,
       Visibility(Visibility::kHidden), ""},
      {"visibility other text shows", "User.Vis", std::string("HIDE"), {}, PolicyScope::User("u1"), true,
       Visibility(Visibility::kVisible), ""},
      {"visibility beside an error shows", "User.Vis", {}, denied, PolicyScope::User("u1"), true,
       Visibility(Visibility::kVisible), "access denied"},
      {"duration", "User.Dur", std::string("1h30m"), {}, PolicyScope::User("u1"), true, 90 * platform::Minute, ""},
      {"duration that does not parse has no value", "User.Dur", std::string("soon"), {}, PolicyScope::User("u1"),
       true, std::nullopt, "time: invalid duration \"soon\""},
      {"duration beside an error has no value", "User.Dur", {}, denied, PolicyScope::User("u1"), true, std::nullopt,
       "access denied"},
      {"a value of another type", "User.Int", std::string("42"), {}, PolicyScope::User("u1"), true, uint64_t{0},
       "type mismatch: \"User.Int\" is not of the type read"},
      {"not held by the store", "User.String", {}, {}, PolicyScope::User("u1"), false, std::nullopt, ""},
      {"not configured", "User.String", {}, setting::ErrNotConfigured, PolicyScope::User("u1"), false, std::nullopt,
       ""},
      {"a device setting in a user store is not read", "Device.Bool", true, {}, PolicyScope::User("u1"), false,
       std::nullopt, ""},
      {"a device setting in a device store", "Device.Bool", true, {}, PolicyScope::Device(), true, true, ""},
      {"an invalid type", "User.Invalid", {}, {}, PolicyScope::User("u1"), true, std::nullopt,
       "type mismatch: unsupported setting type: Invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<TestStore>();
    // Set before the reader is made, because its creation already takes the first snapshot.
    if (c.value) s->Set(c.key, *c.value);
    if (c.err) s->SetError(c.key, c.err);
    auto r = MustReader(s, c.scope);
    ASSERT_TRUE(r);
    auto snap = r->GetSettings();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Summary().Origin(), Origin(c.scope, "test"));
    auto it = snap->Items().find(c.key);
    if (!c.want_item) {
      EXPECT_EQ(it, snap->Items().end());
    } else {
      ASSERT_NE(it, snap->Items().end());
      EXPECT_EQ(it->second.Value().Get(), c.want_value);
      EXPECT_EQ(it->second.ErrorTextOf() ? it->second.ErrorTextOf()->text : "", c.want_err);
      EXPECT_EQ(it->second.Origin(), Origin(c.scope, "test"));
    }
    // An Error is true when it holds a failure, so this expects the close to succeed.
    EXPECT_FALSE(r->Close());
  }
}

TEST_F(ReaderTest, EqualReloadKeepsTheSnapshotAndTellsNobody) {
  store->Set("User.String", std::string("a"));
  auto r = MustReader(store);
  auto session = MustSession(*r);
  auto first = r->GetSettings();
  // Reads the store again although no change was announced; the equal result is dropped in favour
  // of the snapshot already held.
  auto again = r->ReadSettings();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first.get()) << "the same snapshot object";
  EXPECT_FALSE(TakeToken(*session));
  EXPECT_FALSE(r->Close());
}

TEST_F(ReaderTest, StoreChangesMergeIntoOneTokenPerSessionAndTheNextReadRereads) {
  store->Set("User.String", std::string("a"));
  auto r = MustReader(store);
  auto s1 = MustSession(*r);
  auto s2 = MustSession(*r);
  // Counted after the reader and both sessions exist, as creating the reader has already read the
  // store.
  const int reads = store->Reads();
  store->Set("User.String", std::string("b"));
  store->Set("User.String", std::string("c"));
  store->Set("User.Int", uint64_t{3});
  EXPECT_EQ(store->Reads(), reads) << "a change alone reads nothing";
  for (auto* s : {s1.get(), s2.get()}) {
    EXPECT_TRUE(TakeToken(*s));
    EXPECT_FALSE(TakeToken(*s)) << "one token for three changes";
  }
  // One session's read refreshes the reader for all: s2 gets no second token, and the reader's own
  // GetSettings below returns this same snapshot object.
  auto snap = s1->GetSettings();
  EXPECT_GT(store->Reads(), reads);
  EXPECT_EQ(snap->Items().at("User.String").Value().Get(), RawValue::Value(std::string("c")));
  EXPECT_EQ(snap->Items().at("User.Int").Value().Get(), RawValue::Value(uint64_t{3}));
  EXPECT_FALSE(TakeToken(*s1)) << "the read after a change does not tell again";
  EXPECT_FALSE(TakeToken(*s2));
  const int after = store->Reads();
  EXPECT_EQ(r->GetSettings().get(), snap.get());
  EXPECT_EQ(store->Reads(), after) << "up to date: no read";
  EXPECT_FALSE(r->Close());
}

TEST_F(ReaderTest, ForcedReadThatFindsAChangeTellsTheSessions) {
  // Has to come before the reader is made, since that is when the callback is registered. The
  // failure is only logged; the reader is still created.
  store->FailRegister(NewError("no notifications"));
  LogCapture logs;
  auto r = MustReader(store);
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(HasSubstr(
                  "syspolicy: failed to register test (User(u1)) policy change callback: no notifications")));
  auto session = MustSession(*r);
  store->Set("User.String", std::string("quiet"));  // nobody is told: no callback
  EXPECT_FALSE(TakeToken(*session));
  EXPECT_EQ(r->GetSettings()->Items().count("User.String"), 0u) << "still up to date with the old read";
  auto forced = session->ReadSettings();
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ((*forced)->Items().at("User.String").Value().Get(), RawValue::Value(std::string("quiet")));
  // The token can only come from the read itself, which found a difference no callback had
  // announced.
  EXPECT_TRUE(TakeToken(*session));
  EXPECT_FALSE(r->Close());
}

TEST_F(ReaderTest, LockFailureFailsTheReloadAndKeepsTheLastSnapshot) {
  store->Set("User.String", std::string("a"));
  auto r = MustReader(store);
  auto first = r->GetSettings();
  const Error busy = NewError("store busy");
  // Set after the reader is made, because its first read takes the lock too.
  store->FailLock(busy);
  auto forced = r->ReadSettings();
  ASSERT_FALSE(forced.ok());
  // The caller of the forced read gets the store's own error; the plain read below logs it instead
  // and answers with the old snapshot.
  EXPECT_EQ(forced.error(), busy);

  LogCapture logs;
  // Marks the reader stale. Without a change GetSettings would answer from its snapshot and not
  // try the lock.
  store->Set("User.String", std::string("b"));
  EXPECT_EQ(r->GetSettings().get(), first.get());
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("syspolicy: failed to reload test (User(u1)) policy: store busy")));
  store->FailLock({});
  EXPECT_EQ(r->GetSettings()->Items().at("User.String").Value().Get(), RawValue::Value(std::string("b")))
      << "still stale, so the next read retries";
  EXPECT_FALSE(r->Close());
}

TEST_F(ReaderTest, CreationFailures) {
  {
    SCOPED_TRACE("the first reload fails");
    auto s = std::make_shared<TestStore>();
    // The callback is registered before this lock is tried, so the failed creation has something
    // to undo.
    s->FailLock(NewError("locked out"));
    auto r = Reader::New(s, Origin(PolicyScope::User("u1")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "locked out");
    EXPECT_EQ(s->Callbacks(), 0u) << "the change callback is unregistered again";
  }
  {
    SCOPED_TRACE("an expired store");
    auto s = std::make_shared<TestStore>();
    s->Expire();
    auto r = Reader::New(s, Origin(PolicyScope::User("u1")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrStoreClosed);
    EXPECT_EQ(s->Reads(), 0);
  }
}

TEST_F(ReaderTest, CloseEndsSessionsOnceAndRefusesNewOnes) {
  auto r = MustReader(store);
  auto kept = MustSession(*r);
  auto left = MustSession(*r);
  left->Close();
  left->Close();  // once
  // TryRecv returns nothing for an empty channel as well as for a closed one; only the flag tells
  // the two apart.
  bool closed = false;
  EXPECT_FALSE(left->PolicyChanged().TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
  store->NotifyChange();
  // Takes the token, leaving the channel empty, so the check after the close sees the close and
  // not a leftover token.
  EXPECT_TRUE(TakeToken(*kept));

  // One callback serves the reader, however many sessions it has: two were opened here.
  EXPECT_EQ(store->Callbacks(), 1u);
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(r->Done().IsSet());
  EXPECT_EQ(store->Closes(), 1);
  EXPECT_EQ(store->Callbacks(), 0u);
  closed = false;
  EXPECT_FALSE(kept->PolicyChanged().TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
  kept->Close();  // after the reader's close: nothing more
  auto refused = r->OpenSession();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrStoreClosed);
  const int reads = store->Reads();
  EXPECT_TRUE(r->ReadSettings().ok()) << "a closing reader answers with its last snapshot";
  EXPECT_EQ(store->Reads(), reads);
  EXPECT_FALSE(r->Close()) << "a second close does nothing";
  EXPECT_EQ(store->Closes(), 1);
}

TEST_F(ReaderTest, FailedStoreCloseLeavesTheReaderClosingWithItsSessions) {
  auto r = MustReader(store);
  auto session = MustSession(*r);
  // The close fails in the store, so the reader starts closing but does not finish: Done stays
  // unset and the open session survives, yet new sessions are refused.
  store->FailClose(NewError("cannot close"));
  Error err = r->Close();
  EXPECT_EQ(err.Message(), "cannot close");
  EXPECT_FALSE(r->Done().IsSet());
  bool closed = false;
  EXPECT_FALSE(session->PolicyChanged().TryRecv(&closed).has_value());
  EXPECT_FALSE(closed) << "the session stays open";
  EXPECT_FALSE(r->OpenSession().ok());
  // Returns no error, although the first close failed: the reader is already closing, and the
  // failure is reported once.
  EXPECT_FALSE(r->Close());
  session->Close();
}

TEST_F(ReaderTest, ExpiringStoreClosesItsReader) {
  auto r = MustReader(store);
  auto session = MustSession(*r);
  store->Expire();
  // The reader may notice the expiry on another thread, so the test waits for the session's
  // channel to close.
  ASSERT_TRUE(WaitUntil([&] {
    bool closed = false;
    (void)session->PolicyChanged().TryRecv(&closed);
    return closed;
  }));
  // Checked without a further wait, so the reader has to raise Done and close the store before it
  // closes the channel.
  EXPECT_TRUE(r->Done().IsSet());
  EXPECT_EQ(store->Closes(), 1);
}

// Store changes from another thread while sessions read: the last read
// after the last change sees it.
TEST_F(ReaderTest, ConcurrentChangesAndReads) {
  auto r = MustReader(store);
  auto session = MustSession(*r);
  constexpr int kChanges = 200;
  std::thread writer([&] {
    // Writes 1 to 200, each a change that makes the reader stale again, so changes can land in the
    // middle of a reload.
    for (int i = 1; i <= kChanges; ++i) store->Set("User.Int", uint64_t(i));
  });
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)session->GetSettings();
  });
  writer.join();
  stop = true;
  reader.join();
  // Must be 200: a change that arrived during a reload may not be lost when that reload ends.
  EXPECT_EQ(session->GetSettings()->Items().at("User.Int").Value().Get(), RawValue::Value(uint64_t{kChanges}));
  EXPECT_FALSE(r->Close());
}

class SourceTest : public ReaderTest {};

TEST_F(SourceTest, ReaderIsMadeOnceAndItsFailureKept) {
  auto src = std::make_shared<Source>("corp", PolicyScope::Device(), store);
  EXPECT_EQ(src->Origin(), Origin(PolicyScope::Device(), "corp"));
  auto a = src->Reader();
  auto b = src->Reader();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  // The reader exists, so closing the source closes it, and the reader closes the store: one close
  // in all.
  EXPECT_FALSE(src->Close());
  EXPECT_TRUE((*a)->Done().IsSet());
  EXPECT_EQ(store->Closes(), 1);

  auto locked = std::make_shared<TestStore>();
  locked->FailLock(NewError("locked out"));
  Source failing("locked", PolicyScope::Device(), locked);
  EXPECT_EQ(failing.Reader().error().Message(), "locked out");
  locked->FailLock({});
  EXPECT_EQ(failing.Reader().error().Message(), "locked out") << "the first outcome holds";
  EXPECT_FALSE(failing.Close());
  EXPECT_EQ(locked->Closes(), 1) << "no reader owns the store: the source closes it";
}

TEST_F(SourceTest, CloseBeforeAnyReaderClosesTheStoreOnce) {
  Source src("corp", PolicyScope::Device(), store);
  EXPECT_FALSE(src.Close());
  EXPECT_FALSE(src.Close());
  EXPECT_EQ(store->Closes(), 1);
  // The close has filled the reader slot, so no reader is made and the store stays unread.
  EXPECT_EQ(src.Reader().error(), ErrStoreClosed);
  EXPECT_EQ(store->Reads(), 0);
}

TEST_F(SourceTest, CompareAndStableSortPutNarrowScopesFirst) {
  struct Case {
    PolicyScope a, b;
    int want;
  };
  // User is narrowest, then profile, then device. Only the kind counts, so users u and v compare
  // as equal.
  const std::vector<Case> cases = {
      {PolicyScope::User("u"), PolicyScope::Device(), -1},
      {PolicyScope::Device(), PolicyScope::User("u"), 1},
      {PolicyScope::Profile("p"), PolicyScope::Device(), -1},
      {PolicyScope::User("u"), PolicyScope::Profile("p"), -1},
      {PolicyScope::User("u"), PolicyScope::User("v"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    Source a("a", c.a, store), b("b", c.b, store);
    EXPECT_EQ(a.Compare(b), c.want);
  }

  ReadableSources list;
  std::vector<std::shared_ptr<TestStore>> stores;
  for (auto [name, scope] : std::vector<std::pair<std::string, PolicyScope>>{{"dev1", PolicyScope::Device()},
                                                                            {"user1", PolicyScope::User("u")},
                                                                            {"prof", PolicyScope::Profile("p")},
                                                                            {"dev2", PolicyScope::Device()},
                                                                            {"user2", PolicyScope::User("u")}}) {
    stores.push_back(std::make_shared<TestStore>());
    auto src = std::make_shared<Source>(name, scope, stores.back());
    auto reader = src->Reader();
    ASSERT_TRUE(reader.ok());
    list.list().push_back({src, MustSession(**reader)});
  }
  // From dev1, user1, prof, dev2, user2 the sort moves users to the front and devices to the end;
  // user1 stays before user2 and dev1 before dev2, as they were added.
  list.StableSort();
  std::vector<std::string> order;
  for (const auto& rs : list.list()) order.push_back(rs.source->Name());
  EXPECT_EQ(order, (std::vector<std::string>{"user1", "user2", "prof", "dev1", "dev2"}));
  // Kept by a pointer of its own, because Close empties the list and the session is examined
  // afterwards.
  auto first_session = list.list().front().session;
  list.Close();
  EXPECT_TRUE(list.empty());
  bool closed = false;
  (void)first_session->PolicyChanged().TryRecv(&closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace vd::syspolicy::source
