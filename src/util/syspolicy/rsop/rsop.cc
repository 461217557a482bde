/*
 * Keeps one valid policy per scope in an open list and keeps its merged snapshot current.
 * PolicyFor tries a cache, then the open list, then builds a policy from the registered sources
 * whose scope contains the requested one. After the first load, one watcher task per policy does
 * the reloads, fed through a channel by one task per source and by callers of reload. Close ends
 * these tasks through an event, and the cleanup then runs in the reload watcher, or in a task of
 * its own if no watcher was started.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/syncpoint/syncpoint.h"
#include "platform/task/task.h"
#include "util/syspolicy/loggerx/loggerx.h"
#include "util/syspolicy/setting/definition.h"
#include "util/testenv/testenv.h"

namespace vd::syspolicy::rsop {

using platform::Error;
using platform::MutexLock;
using platform::OnEvent;
using platform::OnRecv;
using platform::OnSend;
using platform::Result;
using platform::Select;
using setting::PolicyScope;

const Error ErrPolicyClosed = platform::NewError("effective policy closed");

namespace {

constexpr size_t kScopeKinds = 3;

struct Registry {
  platform::Mutex sources_mu;
  uint64_t next_id GUARDED_BY(sources_mu) = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<source::Source>>> sources GUARDED_BY(sources_mu);

  platform::Mutex policies_mu;
  std::vector<std::shared_ptr<Policy>> open GUARDED_BY(policies_mu);

  // The policy last handed out for each scope kind; read without a lock.
  std::array<syncs::AtomicValue<std::shared_ptr<Policy>>, kScopeKinds> cache;
  syncs::AtomicValue<std::shared_ptr<const vdtime::Clock>> clock;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

syncs::AtomicValue<std::shared_ptr<Policy>>& CacheSlot(setting::Scope kind) {
  // One slot per kind, not per scope: the policies of two users compete for the same slot.
  return TheRegistry().cache[static_cast<size_t>(kind) % kScopeKinds];
}

std::vector<std::shared_ptr<source::Source>> SourcesFor(const PolicyScope& scope) {
  Registry& reg = TheRegistry();
  MutexLock lock(reg.sources_mu);
  // Hands out shared pointers, so the sources lock is free again while sessions are opened.
  std::vector<std::shared_ptr<source::Source>> out;
  for (const auto& [_, s] : reg.sources) {
    if (s->Scope().Contains(scope)) out.push_back(s);
  }
  return out;
}

}  // namespace

std::function<void()> RegisterSource(std::shared_ptr<source::Source> s) {
  Registry& reg = TheRegistry();
  MutexLock lock(reg.sources_mu);
  // Ids are not reused, so calling a removal function twice cannot remove a later source.
  const uint64_t id = ++reg.next_id;
  reg.sources.emplace_back(id, std::move(s));
  return [id] {
    Registry& reg = TheRegistry();
    MutexLock lock(reg.sources_mu);
    std::erase_if(reg.sources, [id](const auto& e) { return e.first == id; });
  };
}

void SetClockForTest(std::shared_ptr<const vdtime::Clock> clock) {
  testenv::AssertInTest();
  // Read when a policy is made; policies that exist already keep their clock.
  TheRegistry().clock.Store(std::move(clock));
}

// ---- Making policies.

Result<std::shared_ptr<Policy>> newPolicy(const PolicyScope& scope, std::vector<std::shared_ptr<source::Source>> selected) {
  source::ReadableSources sources;
  for (const auto& s : selected) {
    auto reader = s->Reader();
    if (!reader.ok()) {
      // No policy owns the sessions opened so far, so they are closed here before the error goes
      // out.
      sources.Close();
      return platform::Errorf("failed to get a store reader: %w", reader.error());
    }
    auto session = (*reader)->OpenSession();
    if (!session.ok()) {
      sources.Close();
      return platform::Errorf("failed to open a reading session: %w", session.error());
    }
    sources.list().push_back({s, std::move(*session)});
  }
  // readAndMerge relies on this order to decide which source wins.
  sources.StableSort();
  auto p = std::make_shared<Policy>(Policy::PassKey{}, scope, std::move(sources), TheRegistry().clock.Load());
  // The first load runs here, before any watcher exists, so a failing source fails the creation.
  // There is no old snapshot yet, so no callback is invoked.
  if (auto first = p->reloadNow(false); !first.ok()) {
    p->Close();
    return first.error();
  }
  (void)p->startWatchReloadIfNeeded();
  return p;
}

Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope) {
  if (Error err = setting::DeferredInit().Do()) return err;
  auto& slot = CacheSlot(scope.Kind());
  // The scope is compared because the slot may hold another scope of the same kind, and validity
  // because a closed policy may not have left the slot yet.
  if (auto cached = slot.Load(); cached && cached->Scope() == scope && cached->IsValid()) return cached;

  Registry& reg = TheRegistry();
  auto find_open = [&]() REQUIRES(reg.policies_mu) -> std::shared_ptr<Policy> {
    for (const auto& open : reg.open) {
      if (open->Scope() == scope && open->IsValid()) return open;
    }
    return nullptr;
  };
  std::shared_ptr<Policy> p;
  {
    MutexLock lock(reg.policies_mu);
    p = find_open();
  }
  if (!p) {
    // Made without the open list's lock: making reads the sources under the
    // new policy's lock, and the lock order puts a policy's lock first.
    auto made = newPolicy(scope, SourcesFor(scope));
    if (!made.ok()) return made.error();
    std::shared_ptr<Policy> lost;
    {
      MutexLock lock(reg.policies_mu);
      // Searched again because the lock was free while the policy was being made.
      p = find_open();
      if (p) {
        lost = std::move(*made);  // another caller made one first
      } else {
        p = std::move(*made);
        reg.open.push_back(p);
      }
    }
    // Waits until the open list's lock is released, since Close takes the policy's own lock, which
    // must come first.
    if (lost) lost->Close();
  }
  // May push out another scope's policy of the same kind; that one stays in the open list and is
  // found there.
  slot.Store(p);
  return p;
}

// ---- Policy.

Policy::Policy(PassKey, PolicyScope scope, source::ReadableSources sources, std::shared_ptr<const vdtime::Clock> clock)
    : scope_(std::move(scope)), clock_(std::move(clock)), sources_(std::move(sources)) {}

Result<SnapshotPtr> Policy::readAndMerge(bool force) {
  // Held during the reads, so closeInternal cannot close the sessions halfway through a merge.
  MutexLock lock(mu_);
  SnapshotPtr result = setting::Snapshot::New({}, scope_);
  // Narrow sources come first and the second argument of a merge wins, so
  // a broader source's value wins over a narrower one's.
  for (const source::ReadableSource& s : sources_.list()) {
    SnapshotPtr snap;
    // A forced read goes through ReadSettings, which can fail; otherwise GetSettings supplies the
    // session's snapshot with no error to handle.
    if (force) {
      auto read = s.session->ReadSettings();
      if (!read.ok()) return read.error();
      snap = std::move(*read);
    } else {
      snap = s.session->GetSettings();
    }
    result = setting::MergeSnapshots(result, snap);
  }
  return result;
}

Result<SnapshotPtr> Policy::reloadNow(bool force) {
  auto next = readAndMerge(force);
  // One failing source fails the whole merge, and the effective snapshot then stays as it was.
  if (!next.ok()) return next.error();
  // The new snapshot is published before the callbacks run and is returned even when its items
  // equal the old ones.
  SnapshotPtr old = effective_.Swap(*next);
  // Returns after the last callback has, so the watcher handles no further request until then.
  if (old && !setting::EqualItems(next->get(), old.get())) callbacks_.Invoke(*next, old);
  return *next;
}

bool Policy::startWatchReloadIfNeeded() {
  MutexLock lock(mu_);
  return startWatchReloadIfNeededLocked();
}

bool Policy::startWatchReloadIfNeededLocked() {
  // False for a policy without sources, which has nothing to watch. A closing policy starts no new
  // tasks and just tells whether the watcher had been started.
  if (sources_.empty() || watcher_started_ || closing_) return watcher_started_;
  watcher_started_ = true;
  // The tasks hold strong references, so a watched policy lives until Close ends them, even if
  // callers drop theirs. This needs a shared owner, which is why the constructor does not start
  // them.
  auto self = shared_from_this();
  platform::Go([self] { self->watchReload(); });
  for (const source::ReadableSource& s : sources_.list()) {
    platform::Go([self, s] { self->watchPolicyChanges(s); });
  }
  return true;
}

void Policy::watchReload() {
  // Unarmed timers wait on a channel nobody sends to.
  const platform::Chan<platform::Time> never;
  std::shared_ptr<vdtime::TimerController> quiet, cap;
  platform::Chan<platform::Time> quiet_ch = never, cap_ch = never;
  // Going back to the silent channel also discards a tick that a stopped timer had already sent.
  // Without timers, the next request counts as the first of a new burst.
  auto disarm = [&] {
    if (quiet) quiet->Stop();
    if (cap) cap->Stop();
    quiet.reset();
    cap.reset();
    quiet_ch = never;
    cap_ch = never;
  };
  // Remembers a forced request until the next reload, whichever event triggers that one.
  bool force = false;
  auto reload_now = [&](const std::optional<platform::Chan<ReloadResponse>>& resp) {
    // A reload asked for directly also covers a waiting burst, so its timers are dropped.
    disarm();
    auto result = reloadNow(force);
    if (!result.ok()) loggerx::Errorf()("%v policy reload failed: %v\n", scope_.String(), result.error());
    if (resp) {
      ReloadResponse r;
      if (result.ok()) {
        r.policy = *result;
      } else {
        r.err = result.error();
      }
      (void)resp->TrySend(std::move(r));  // room for one, never taken by another
    }
    force = false;
  };
  for (;;) {
    bool closing = false, fired = false;
    std::optional<ReloadRequest> req;
    Select(OnEvent(*close_, [&] { closing = true; }),
           OnRecv(reload_ch_, [&](std::optional<ReloadRequest> r) { req = std::move(r); }),
           OnRecv(quiet_ch, [&](std::optional<platform::Time>) { fired = true; }),
           OnRecv(cap_ch, [&](std::optional<platform::Time>) { fired = true; }));
    if (closing) break;
    if (fired) {
      reload_now(std::nullopt);
    } else if (req) {
      if (req->force) force = true;
      if (req->resp) {
        reload_now(req->resp);
      } else {
        // A burst: one reload 5 s after its last request, and no later
        // than 15 s after its first.
        if (!quiet) std::tie(cap, cap_ch) = clock_.NewTimer(kReloadCap);
        // Each request restarts the quiet timer but not the cap: requests at 0, 4, 8 and 12 s
        // would move the quiet end to 17 s, and the cap fires at 15 s.
        if (quiet) quiet->Stop();
        std::tie(quiet, quiet_ch) = clock_.NewTimer(kReloadQuiet);
      }
    }
    platform::SyncPoint("rsop: reload request handled", this);
  }
  disarm();
  // Close leaves the cleanup to this task once the watcher has been started.
  closeInternal();
}

void Policy::watchPolicyChanges(source::ReadableSource s) {
  for (;;) {
    bool closing = false, session_closed = false;
    Select(OnEvent(*close_, [&] { closing = true; }),
           OnRecv(s.session->PolicyChanged(), [&](std::optional<source::PolicyChangedToken> t) {
             // An empty token means the session's channel was closed, not that the policy changed.
             session_closed = !t.has_value();
           }));
    if (closing) return;
    if (session_closed) break;
    bool started;
    {
      MutexLock lock(mu_);
      started = watcher_started_;
    }
    // At most one request waits; a burst needs no more than that.
    if (started) (void)reload_ch_.TrySend(ReloadRequest{});
  }
  // A reader that closed underneath (its store expired, say) ends the
  // policy, unless the policy itself let the session go.
  bool ours;
  {
    MutexLock lock(mu_);
    const auto& list = sources_.list();
    // Matches both source and session, so a session the policy no longer lists does not close it.
    ours = std::any_of(list.begin(), list.end(), [&](const source::ReadableSource& e) {
      return e.source == s.source && e.session == s.session;
    });
  }
  if (ours) Close();
}

Result<SnapshotPtr> Policy::reload(bool force) {
  // Without a watcher nobody would receive the request, so the current answer is returned instead.
  if (!startWatchReloadIfNeeded()) return Get();
  // Room for one reply lets the watcher answer without blocking, even if this caller has already
  // left because of a close.
  platform::Chan<ReloadResponse> resp(1);
  bool sent = false;
  // Both waits also watch close_; otherwise a caller would hang once the watcher has left its
  // loop.
  Select(OnSend(reload_ch_, ReloadRequest{force, resp}, [&](bool ok) { sent = ok; }), OnEvent(*close_));
  if (!sent) return ErrPolicyClosed;
  std::optional<ReloadResponse> got;
  Select(OnRecv(resp, [&](std::optional<ReloadResponse> r) { got = std::move(r); }), OnEvent(*close_));
  if (!got) return ErrPolicyClosed;
  if (got->err) return got->err;
  return got->policy;
}

void Policy::Close() {
  bool started;
  {
    MutexLock lock(mu_);
    // A second call returns at once and does not wait for the cleanup.
    if (closing_) return;
    closing_ = true;
    started = watcher_started_;
  }
  // closing_ is already set, so no watcher can start after the lock was released and the value in
  // started still holds.
  close_->Set();
  // A running reload watcher finishes the close when it sees close_.
  if (!started) platform::Go([self = shared_from_this()] { self->closeInternal(); });
}

// Runs once per policy, because closing_ lets a single Close through. The cache slot is cleared by
// compare-and-swap, so another policy stored there meanwhile stays.
void Policy::closeInternal() {
  MutexLock lock(mu_);
  sources_.Close();
  callbacks_.Close();
  done_->Set();
  // Lock order: this policy's lock, then the open list's.
  Registry& reg = TheRegistry();
  {
    MutexLock open_lock(reg.policies_mu);
    // This may drop the list's reference; the task running the cleanup holds its own, so the
    // object outlives the call.
    std::erase_if(reg.open, [this](const std::shared_ptr<Policy>& p) { return p.get() == this; });
  }
  (void)CacheSlot(scope_.Kind()).CompareAndSwap(shared_from_this(), nullptr);
}

}  // namespace vd::syspolicy::rsop
