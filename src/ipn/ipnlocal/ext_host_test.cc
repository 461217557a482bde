/*
 * Runs ExtensionHost against a backend whose operations do nothing, with extensions that write
 * their Init and Shutdown calls into a shared Journal. In the table test, define turns Specs into
 * factories, and a row compares the construction error or else the type lookup, the log and the
 * journal with what it expects. Other tests add hooks or queue operations to check audit logging,
 * shutdown, the order of work and the removal of keys from prefs. Journals and backends are
 * declared before the host, which must not outlive them because it and its extensions keep
 * pointers to them.
 */
#include "ipn/ipnlocal/ext_host.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/local.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

// The record every test extension writes what happened to it into.
struct Journal {
  // Shared by the extensions of one host, so a single comparison checks both which calls were made
  // and their order across extensions.
  std::vector<std::string> events;
};

enum class Outcome { kOK, kSkip, kFail };

// The text names the step that ended early: with "make", kSkip gives "make: skipping extension"
// and kFail gives "make broke", the wording the table looks for.
platform::Error outcomeError(Outcome o, const std::string& what) {
  switch (o) {
    case Outcome::kOK:
      return {};
    case Outcome::kSkip:
      // %w keeps ErrSkipExtension inside the new error, so the host's platform::Is still
      // recognises it; formatting it as plain text would turn the skip into a failure.
      return platform::Errorf("%s: %w", what, ipnext::ErrSkipExtension);
    case Outcome::kFail:
      return platform::NewError(what + " broke");
  }
  // The switch returns for the three enumerators; this covers a value outside them.
  return {};
}

// Extensions of this type may share it (they permit double registration).
class TestExtension final : public ipnext::Extension, public PermitsDoubleRegister {
 public:
  TestExtension(std::string name, Outcome init, Journal* j) : name_(std::move(name)), init_(init), j_(j) {}
  platform::Error Init(ipnext::Host&) override {
    // Written before the outcome is returned, so a failing Init leaves its "init" entry with no
    // "shutdown" entry to match.
    j_->events.push_back("init " + name_);
    return outcomeError(init_, "init");
  }
  std::string Name() const override { return name_; }
  platform::Error Shutdown() override {
    j_->events.push_back("shutdown " + name_);
    return {};
  }
  // The body is empty because the host tests for the base class with dynamic_cast and does not
  // call this.
  void PermitDoubleRegister() override {}

 private:
  const std::string name_;
  const Outcome init_;
  Journal* const j_;
};

// One extension of this type per host.
class SingleExtension final : public ipnext::Extension {
 public:
  explicit SingleExtension(std::string name) : name_(std::move(name)) {}
  // Neither Init nor Shutdown writes to a journal, so the row with a lone SingleExtension expects
  // no events although the log lists it as active.
  platform::Error Init(ipnext::Host&) override { return {}; }
  std::string Name() const override { return name_; }
  platform::Error Shutdown() override { return {}; }

 private:
  const std::string name_;
};

// make decides what the factory returns and is looked at first; init is passed to a TestExtension
// and has no effect when single is set.
struct Spec {
  std::string name;
  Outcome make = Outcome::kOK;
  Outcome init = Outcome::kOK;
  bool single = false;
};

ipnext::Definition define(const Spec& s, Journal* j) {
  // The Spec is captured by value because a caller may pass a temporary, as the shutdown test
  // does; the journal is captured as a pointer and must outlive the extension.
  return ipnext::Definition(s.name, [s, j](logger::Logf logf, ipnext::SafeBackend&)
                                        -> platform::Result<std::unique_ptr<ipnext::Extension>> {
    // Logged before the outcome is known, through the logger the host passes in, which lets the
    // table test check that this logger has no host prefix.
    logf("making %s", s.name);
    if (platform::Error err = outcomeError(s.make, "make")) return err;
    if (s.single) return std::unique_ptr<ipnext::Extension>(std::make_unique<SingleExtension>(s.name));
    return std::unique_ptr<ipnext::Extension>(std::make_unique<TestExtension>(s.name, s.init, j));
  });
}

// A backend that only counts what the host asks of it.
class CountingBackend final : public Backend {
 public:
  const vdtime::Clock& Clock() const override { return clock_; }
  // There is no System to return a reference to, so a test that gets here stops at once.
  vdd::System& Sys() const override { std::abort(); }
  std::string VeldrosinVarRoot() const override { return {}; }
  ipnext::NodeBackend* NodeBackend() override { return nullptr; }
  void SendNotify(ipn::Notify) override {}
  void authReconfig() override {}

 private:
  vdtime::StdClock clock_;
};

TEST(ExtensionHostTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    // When this is set, construction must fail with exactly this message and the row's remaining
    // expectations are not looked at.
    std::string construct_error;
    // Lines that must be present; their order is not checked, and further lines do not fail the
    // row.
    std::vector<std::string> logs;
    // Compared as a whole, so a missing, extra or misplaced call fails the row.
    std::vector<std::string> events;  // after Init and Shutdown
    std::string got_ext;              // the TestExtension GetExt finds; "" for none
  };
  const Case cases[] = {
      {"a skipping factory is logged and the others are made",
       {{.name = "a"}, {.name = "skipper", .make = Outcome::kSkip}, {.name = "b"}},
       "",
       {"ipnext: \"skipper\": make: skipping extension", "ipnext: active extensions: a, b"},
       {"init a", "init b", "shutdown b", "shutdown a"},
       "b"},
      {"made, initialised and shut down in registration order; factories log unprefixed",
       {{.name = "c"}, {.name = "a"}, {.name = "b"}},
       "",
       {"making c", "making a", "making b", "ipnext: active extensions: c, a, b"},
       {"init c", "init a", "init b", "shutdown b", "shutdown a", "shutdown c"},
       "b"},
      {"a type of its own is found; a double registration is not needed",
       {{.name = "s", .single = true}},
       "",
       {"ipnext: active extensions: s"},
       {},
       ""},
      {"a failing factory ends construction",
       {{.name = "a"}, {.name = "broken", .make = Outcome::kFail}},
       "failed to create \"broken\" extension: make broke",
       {},
       {},
       ""},
      {"two extensions of one name", {{.name = "a"}, {.name = "a", .single = true}}, "duplicate extension name \"a\"",
       {}, {}, ""},
      {"two extensions of one type", {{.name = "a", .single = true}, {.name = "b", .single = true}},
       "duplicate extension type vd::ipnlocal::(anonymous namespace)::SingleExtension", {}, {}, ""},
      {"shut down in reverse; a failed init is never shut down",
       {{.name = "a"}, {.name = "b", .init = Outcome::kFail}, {.name = "c"}},
       "",
       {"ipnext: \"b\" init failed: init broke", "ipnext: active extensions: a, c"},
       {"init a", "init b", "init c", "shutdown c", "shutdown a"},
       "c"},
      {"none active",
       {{.name = "a", .init = Outcome::kSkip}},
       "",
       {"ipnext: \"a\": init: skipping extension", "ipnext: active extensions: "},
       {"init a"},
       "a"},
  };
  for (const Case& c : cases) {
    Journal j;
    std::vector<ipnext::Definition> defs;
    for (const Spec& s : c.specs) defs.push_back(define(s, &j));
    LogCapture log;
    CountingBackend backend;
    auto host = ExtensionHost::newExtensionHost(log.Logf(), &backend, &defs);
    if (!c.construct_error.empty()) {
      ASSERT_FALSE(host.ok()) << c.name;
      EXPECT_EQ(host.error().Message(), c.construct_error) << c.name;
      continue;
    }
    ASSERT_TRUE(host.ok()) << c.name << ": " << host.error().Message();
    // A type registered twice is found as its later extension.
    auto* got = (*host)->GetExt<TestExtension>();
    // The lookup happens before Init and does not depend on it: the "none active" row still finds
    // "a", whose Init later asks to be skipped.
    EXPECT_EQ(got == nullptr ? "" : got->Name(), c.got_ext) << c.name;
    // The factories have already run at this point, so their "making" lines are in the log if they
    // are ever going to be.
    EXPECT_FALSE(log.Has("ipnext: making")) << c.name;
    (*host)->Init();
    (*host)->Shutdown();
    for (const std::string& line : c.logs) EXPECT_TRUE(log.Has(line)) << c.name << ": " << line;
    // For a, b (failing Init) and c, the active list becomes a, c; Shutdown walks it backwards,
    // giving "shutdown c", "shutdown a" and nothing for b.
    EXPECT_EQ(j.events, c.events) << c.name;
  }
}

TEST(ExtensionHostTest, AuditLoggerCombinesTheProviders) {
  struct Case {
    const char* name;
    // The length sets how many providers are added, and the index of an entry becomes the number
    // at the start of its call record.
    std::vector<std::string> provider_errors;  // per provider, "" for success
    bool shut_down = false;
    std::string want_error;                    // "" for success
    std::vector<std::string> want_calls;
    // At most one, however many providers there are, because the host logs the action itself
    // before it calls their loggers.
    int want_log_lines;
  };
  const Case cases[] = {
      {"no providers", {}, false, "", {}, 1},
      {"two that succeed", {"", ""}, false, "", {"0 login alice", "1 login alice"}, 1},
      {"the one of two that fails", {"", "disk full"}, false, "disk full", {"0 login alice", "1 login alice"}, 1},
      {"both fail, joined in call order", {"first", "second"}, false, "first\nsecond",
       {"0 login alice", "1 login alice"}, 1},
      {"shutting down: nothing is asked or logged", {"broken"}, true, "", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ipnext::Definition> defs;
    CountingBackend backend;
    LogCapture log;
    auto host = ExtensionHost::newExtensionHost(log.Logf(), &backend, &defs);
    ASSERT_TRUE(host.ok());
    std::vector<std::string> calls;
    int providers_asked = 0;
    // The lambdas copy i, which changes before they run, and refer to the row's other locals,
    // which live until the audit call is over.
    for (size_t i = 0; i < c.provider_errors.size(); ++i) {
      (*host)->Hooks().AuditLoggers.Add([&, i]() -> ipnauth::AuditLogFunc {
        ++providers_asked;
        return [&, i](std::string_view action, std::string_view details) {
          calls.push_back(std::to_string(i) + " " + std::string(action) + " " + std::string(details));
          const std::string& e = c.provider_errors[i];
          return e.empty() ? platform::Error() : platform::NewError(e);
        };
      });
    }
    // Comes before AuditLogger because the flag is tested when the logger is made; a logger
    // obtained earlier would still call its providers.
    if (c.shut_down) (*host)->Shutdown();
    ipnauth::AuditLogFunc audit = (*host)->AuditLogger();
    // The providers are asked when the logger is made, not when it is used.
    EXPECT_EQ(providers_asked, c.shut_down ? 0 : static_cast<int>(c.provider_errors.size())) << c.name;
    platform::Error err = audit("login", "alice");
    // With errors "first" and "second", both loggers are called and the joined message is
    // "first\nsecond"; a success among them adds no text, so "" and "disk full" give just "disk
    // full".
    EXPECT_EQ(err ? err.Message() : "", c.want_error) << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(log.Count("ipnext: auditlog: login: alice"), c.want_log_lines) << c.name;
  }
}

TEST(ExtensionHostTest, GetExtOfNoBackendFindsNothing) {
  // The free GetExt takes a backend, unlike the host's member template, and reports a miss through
  // both a null pointer and a false flag.
  auto [ext, found] = GetExt<ipnext::Extension>(nullptr);
  EXPECT_EQ(ext, nullptr);
  EXPECT_FALSE(found);
}

TEST(ExtensionHostTest, AfterShutdownNothingInitialisesOrIsTold) {
  Journal j;
  std::vector<ipnext::Definition> defs{define({.name = "a"}, &j)};
  CountingBackend backend;
  auto host = ExtensionHost::newExtensionHost(logger::DiscardLogf(), &backend, &defs);
  ASSERT_TRUE(host.ok());
  int new_client_hooks = 0;
  (*host)->Hooks().NewControlClient.Add([&](controlclient::Client&, const ipn::LoginProfileView&) {
    ++new_client_hooks;
    // Returns a callable function, so if the hook did run, the list checked below would not be
    // empty either.
    return std::function<void()>([] {});
  });
  (*host)->Shutdown();
  // True although no extension was initialised: Shutdown used up the one initialisation, which is
  // why the Init that follows does nothing.
  EXPECT_TRUE((*host)->initDone());
  (*host)->Init();
  vdtest::FakeClient cc(controlclient::Options(), nullptr);
  EXPECT_TRUE((*host)->NotifyNewControlClient(cc, {}).empty());
  EXPECT_EQ(new_client_hooks, 0);
  // There is no "shutdown a" either, since an extension becomes active through Init and Shutdown
  // visits just the active ones.
  EXPECT_TRUE(j.events.empty());
}

TEST(ExtensionHostTest, WorkQueuedBeforeInitRunsAfterItInOrder) {
  std::vector<ipnext::Definition> defs;
  CountingBackend backend;
  auto host = ExtensionHost::newExtensionHost(logger::DiscardLogf(), &backend, &defs);
  ASSERT_TRUE(host.ok());
  std::vector<int> ran;
  // Guards ran, which the operations append to on the work queue's task while the test reads it
  // from its own.
  platform::Mutex mu;
  auto op = [&](int n) {
    return [&, n](Backend&) {
      platform::MutexLock lock(mu);
      ran.push_back(n);
    };
  };
  (*host)->enqueueBackendOperation(op(1));
  (*host)->enqueueBackendOperation(op(2));
  {
    // Nothing can have run yet: before Init the host keeps operations in its own list and hands
    // none to the work queue.
    platform::MutexLock lock(mu);
    EXPECT_TRUE(ran.empty());
  }
  (*host)->Init();
  (*host)->enqueueBackendOperation(op(3));
  // Init and enqueueBackendOperation return without waiting for the queue, so the result has to be
  // polled for.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    platform::MutexLock lock(mu);
    return ran.size() == 3;
  }));
  platform::MutexLock lock(mu);
  // Operations 1 and 2 go onto the queue as one batch during Init, and 3 is added behind that
  // batch.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ExtensionHostTest, ProfileChangesStripKeysAndReachTheHooks) {
  std::vector<ipnext::Definition> defs;
  CountingBackend backend;
  auto host = ExtensionHost::newExtensionHost(logger::DiscardLogf(), &backend, &defs);
  ASSERT_TRUE(host.ok());
  std::vector<bool> same_node;
  (*host)->Hooks().ProfileStateChange.Add(
      [&](const ipn::LoginProfileView&, const ipn::PrefsView& prefs, bool same) {
        // Hooks run inside the Notify call on the same thread, so the record needs neither a lock
        // nor a wait.
        EXPECT_TRUE(prefs.get()->Persist->PrivateNodeKey.IsZero());
        same_node.push_back(same);
      });
  const ipn::Prefs p = LoggedInPrefs(true);
  ipn::LoginProfile lp;
  lp.Name = "alice";
  (*host)->NotifyProfileChange(json::NewView(lp), json::NewView(p.Clone()), false);
  (*host)->NotifyProfilePrefsChanged(json::NewView(lp), {}, json::NewView(p.Clone()));
  // The first value is the argument passed through; the second is the true that
  // NotifyProfilePrefsChanged supplies itself, since it takes no such argument. The empty old
  // prefs passed there are ignored.
  EXPECT_EQ(same_node, (std::vector<bool>{false, true}));
  auto [profile, prefs] = (*host)->CurrentProfileState();
  EXPECT_EQ(profile.Name(), "alice");
  EXPECT_TRUE(prefs.get()->Persist->PrivateNodeKey.IsZero());
  // Stripping must leave the rest of Persist alone: the node ID is still there while the private
  // key reads as zero.
  EXPECT_EQ(prefs.get()->Persist->NodeID, p.Persist->NodeID);
}

}  // namespace
}  // namespace vd::ipnlocal
