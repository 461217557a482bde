// The resultant policy of a scope: the merge of the snapshots of every
// registered policy source whose scope holds it, a broader source winning
// over a narrower one (device over profile over user). PolicyFor hands out
// one shared, live Policy per scope.
//
// A policy with sources watches them: a change a source reports becomes an
// asynchronous reload request (at most one waits; more are dropped), and the
// reload watcher reloads 5 s after the last request of a burst, and at most
// 15 s after its first. Reload asks for a forced reload now and waits for
// it. When a reload's merged items differ from the previous ones, the
// change callbacks run with (new, old).
//
// In this system no source is ever registered: every Policy has none, its
// effective snapshot holds no items and its summary names the scope, no
// watcher task starts, and a reload returns the snapshot it has.
//
// Lock order: a policy's lock, then the open-policies lock; PolicyFor makes
// a new policy without holding the latter, and when another caller made one
// for the same scope meanwhile, closes its own and returns that one. Every
// function and method is thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "util/syspolicy/rsop/change_callbacks.h"
#include "util/syspolicy/setting/policy_scope.h"
#include "util/syspolicy/source/source.h"
#include "vdtime/clock.h"

namespace vd::syspolicy::rsop {

// "effective policy closed".
extern const platform::Error ErrPolicyClosed;

// The watcher's quiet and cap delays.
inline constexpr platform::Duration kReloadQuiet = 5 * platform::Second;
inline constexpr platform::Duration kReloadCap = 15 * platform::Second;

class Policy;

// The live policy of scope, shared by every caller asking for an equal
// scope while it is open. Fails when the policy system's set-up failed, or
// with "failed to get a store reader: %w" / "failed to open a reading
// session: %w" when a source cannot be read; nothing is kept then.
platform::Result<std::shared_ptr<Policy>> PolicyFor(const setting::PolicyScope& scope);

// Adds a source for the policies made from now on (the process-wide list,
// empty in this system). The returned function takes it out again.
std::function<void()> RegisterSource(std::shared_ptr<source::Source> s);

// The clock of the reload watchers of policies made from now on; null: the
// real clock. Tests only (stops the process elsewhere).
void SetClockForTest(std::shared_ptr<const vdtime::Clock> clock);

class Policy : public std::enable_shared_from_this<Policy> {
  struct PassKey {};

 public:
  Policy(PassKey, setting::PolicyScope scope, source::ReadableSources sources,
         std::shared_ptr<const vdtime::Clock> clock);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // The effective snapshot; takes no lock.
  SnapshotPtr Get() const { return effective_.Load(); }
  const setting::PolicyScope& Scope() const { return scope_; }
  // True until closing starts.
  bool IsValid() const { return !close_->IsSet(); }
  // Raised once closing has finished.
  platform::Event& Done() { return *done_; }
  // Starts closing (idempotent): sessions closed, callbacks dropped, the
  // policy leaves PolicyFor's list, then Done. Waits for nothing.
  void Close() EXCLUDES(mu_);
  // A forced reload through the watcher, waited for; with no sources (or
  // once closing) the effective snapshot without reading. Fails with the
  // reload's error, or ErrPolicyClosed when closing starts first.
  platform::Result<SnapshotPtr> Reload() { return reload(true); }
  // Files a change callback; the returned function removes it. Callbacks
  // run on tasks of their own while the reload watcher waits for them, so a
  // callback must not wait for a Reload of its own policy.
  std::function<void()> RegisterChangeCallback(PolicyChangeCallback cb) { return callbacks_.Register(std::move(cb)); }

 private:
  friend platform::Result<std::shared_ptr<Policy>> newPolicy(const setting::PolicyScope& scope,
                                                            std::vector<std::shared_ptr<source::Source>> selected);
  struct ReloadResponse {
    SnapshotPtr policy;
    platform::Error err;
  };
  struct ReloadRequest {
    bool force = false;
    std::optional<platform::Chan<ReloadResponse>> resp;  // none: asynchronous
  };

  platform::Result<SnapshotPtr> reload(bool force) EXCLUDES(mu_);
  platform::Result<SnapshotPtr> reloadNow(bool force) EXCLUDES(mu_);
  platform::Result<SnapshotPtr> readAndMerge(bool force) EXCLUDES(mu_);
  bool startWatchReloadIfNeeded() EXCLUDES(mu_);
  bool startWatchReloadIfNeededLocked() REQUIRES(mu_);
  void watchReload();
  void watchPolicyChanges(source::ReadableSource s);
  void closeInternal() EXCLUDES(mu_);

  const setting::PolicyScope scope_;
  const platform::Chan<ReloadRequest> reload_ch_{1};
  // close_ is raised when closing starts, done_ when it has finished.
  const std::shared_ptr<platform::Event> close_ = std::make_shared<platform::Event>();
  const std::shared_ptr<platform::Event> done_ = std::make_shared<platform::Event>();
  syncs::AtomicValue<SnapshotPtr> effective_;
  PolicyChangeCallbacks callbacks_;
  const vdtime::DefaultClock clock_;

  platform::Mutex mu_;  // also serialises reading the sources
  bool watcher_started_ GUARDED_BY(mu_) = false;
  source::ReadableSources sources_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace vd::syspolicy::rsop
