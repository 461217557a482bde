// Notifications to watchers: watch sessions with bounded queues, the
// per-session trimming of what they do not want, and what happens to a
// watcher that falls behind.

#include "ipn/ipnlocal/notify.h"

#include <utility>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "util/rands/rands.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "version/version.h"

namespace vd::ipnlocal {

namespace {

// The options that ask for something in the initial notification.
constexpr uint64_t kInitialNotifyBits =
    ipn::NotifyInitialState.v | ipn::NotifyInitialPrefs.v | ipn::NotifyInitialDriveShares.v |
    ipn::NotifyInitialSuggestedExitNode.v | ipn::NotifyInitialClientVersion.v | ipn::NotifyInitialStatus.v |
    ipn::NotifySysPolicyChanges.v | ipn::NotifyPeerWireGuardState.v;
// Changing an option above, or its value, stops the build here. buildInitialNotifyLocked returns
// early when a watcher's mask shares no bit with this set.
static_assert(kInitialNotifyBits == 0x64C26);

// Each watcher that asks for engine updates runs its own poll, so two such watchers cause about
// two requests in every 2 seconds.
constexpr platform::Duration kEnginePollPeriod = 2 * platform::Second;

// Either bit is enough: a watcher that asked for patches alone also keeps whole-peer changes,
// removals and user profiles.
bool wantsPeers(ipn::NotifyWatchOpt m) { return (m.v & (ipn::NotifyPeerChanges.v | ipn::NotifyPeerPatches.v)) != 0; }

// Runs f when the scope ends; the watch's way out is a stack of these.
class onScopeExit {
 public:
  // Starts with nothing to run, for a cleanup known only later. Set fills it in, and the
  // destructor skips an empty function.
  onScopeExit() = default;
  explicit onScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  onScopeExit(const onScopeExit&) = delete;
  onScopeExit& operator=(const onScopeExit&) = delete;
  ~onScopeExit() {
    if (f_) f_();
  }
  // Replaces the stored function without running the earlier one.
  void Set(std::function<void()> f) { f_ = std::move(f); }

 private:
  std::function<void()> f_;
};

// The base for messages the backend makes up itself. Callers that add a field copy the result
// first.
NotifyPtr versionOnly() {
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  return n;
}

// Callers hold mu, which the senders hold too, so the queue is still empty when the caller puts
// its own message in.
void drain(watchSession& s) {
  while (s.ch.TryRecv()) {
  }
}

}  // namespace

// Without a Persist the view comes back as it was. Otherwise the four keys are reset on a clone,
// since the original prefs are still in use, and the rest of Persist stays readable to watchers.
ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p) {
  if (!p.valid() || !p.get()->Persist) return p;
  auto stripped = std::make_shared<ipn::Prefs>(p.get()->Clone());
  persist::Persist& ps = *stripped->Persist;
  ps.PrivateNodeKey = key::NodePrivate();
  ps.OldPrivateNodeKey = key::NodePrivate();
  ps.NetworkLockKey = key::VLPrivate();
  ps.AttestationKey = persist::AttestationKeyRef();
  return ipn::PrefsView(std::shared_ptr<const ipn::Prefs>(std::move(stripped)));
}

// A null owner matches a broadcast only. Empty parts of the target do not restrict: with user "u1"
// and no client ID, every client of u1 matches. Once a client ID is set, an owner that has none is
// refused.
bool notificationTarget::match(const ipnauth::Actor* owner) const {
  if (isBroadcast()) return true;
  if (!owner) return false;
  if (!userID.empty() && userID != owner->UserID()) return false;
  if (clientID == ipnauth::ClientID()) return true;
  auto [cid, ok] = owner->GetClientID();
  return ok && cid == clientID;
}

// No actor gives the same empty target that send uses. An actor without a client ID gives a target
// for all of that user's clients.
notificationTarget toNotificationTarget(const ipnauth::Actor* actor) {
  if (!actor) return {};
  auto [cid, ok] = actor->GetClientID();
  return {actor->UserID(), ok ? cid : ipnauth::ClientID()};
}

// For watchers that did not ask for health actions: each action is folded into its warning's text.
// Text "Disk full.", label "Open" and URL U become "Disk full. Open: U". The notification may sit
// in other sessions' queues, so the change is made on a copy; with no warnings, n itself is
// returned.
NotifyPtr appendHealthActions(const NotifyPtr& n) {
  if (!n->Health || n->Health->Warnings.empty()) return n;
  auto health_copy = std::make_shared<health::State>();
  for (const auto& [code, w] : n->Health->Warnings) {
    health::UnhealthyState folded = w;
    if (folded.PrimaryAction) {
      folded.Text = platform::Sprintf("%s %s: %s", w.Text, w.PrimaryAction->Label, w.PrimaryAction->URL);
      folded.PrimaryAction.reset();
    }
    health_copy->Warnings[code] = std::move(folded);
  }
  auto c = std::make_shared<ipn::Notify>(*n);
  c->Health = std::move(health_copy);
  return c;
}

void LocalBackend::send(ipn::Notify n) { sendTo(std::move(n), {}); }

void LocalBackend::sendLocked(ipn::Notify n) { sendToLocked(std::move(n), {}); }

void LocalBackend::sendTo(ipn::Notify n, const notificationTarget& target) {
  backendLock lock(mu);
  sendToLocked(std::move(n), target);
}

// The caller holds mu. The order matters: keys are stripped and the version set before the hooks
// run, and the hooks finish before the notification becomes const and shared by all sessions.
void LocalBackend::sendToLocked(ipn::Notify n, const notificationTarget& target) {
  if (n.Prefs) n.Prefs = stripKeysFromPrefs(*n.Prefs);
  if (n.Version.empty()) n.Version = version::Long();
  for (const auto& hook : extHost->Hooks().MutateNotifyLocked) hook(n);
  const NotifyPtr shared = std::make_shared<const ipn::Notify>(std::move(n));
  // A session that falls behind may leave the map on the way: step past it
  // first.
  for (auto it = notifyWatchers.begin(); it != notifyWatchers.end();) {
    // The copied pointer keeps the session alive through the send: closing a lagging watch erases
    // the map's own reference.
    std::shared_ptr<watchSession> s = (it++)->second;
    if (s->suspended || !target.match(s->owner)) continue;
    sendToWatchSessionLocked(*s, notifyForSessionLocked(*s, shared));
  }
}

// Returns np itself when this session needs no change, otherwise a private copy. It also records
// what the session has been sent, before the send happens, so the result must be sent. If the
// queue is then full, the session is closed, waited for, or suspended, and a resume clears these
// records.
NotifyPtr LocalBackend::notifyForSessionLocked(watchSession& s, const NotifyPtr& np) {
  const ipn::Notify& n = *np;
  const bool want_peers = wantsPeers(s.mask);
  const bool want_patches = s.mask.Has(ipn::NotifyPeerPatches);

  if (n.SelfChange) {
    const auto& prev = s.lastSentSelf;
    // A different self node or user makes the session forget which profiles it was sent. This has
    // to come before the profile comparison below, so that a notification with both a new self and
    // profiles carries all of those profiles.
    const bool same = prev && prev->ID == n.SelfChange->ID && prev->StableID == n.SelfChange->StableID &&
                      prev->User == n.SelfChange->User;
    s.lastSentSelf = n.SelfChange;
    if (!same) s.lastSentUserProfile.reset();
  }

  const bool drop_changed = !n.PeersChanged.empty() && !want_peers;
  const bool drop_removed = !n.PeersRemoved.empty() && !want_peers;
  const bool has_patches = !n.PeerChangedPatch.empty();
  const bool drop_patches = has_patches && !want_patches;
  // True for a watcher with NotifyPeerChanges but not NotifyPeerPatches: it gets whole nodes in
  // place of patches. drop_patches is true as well then, so the copy must be expanded before its
  // patches are cleared.
  const bool expand_patches = has_patches && want_peers && !want_patches;
  const bool drop_state = !n.PeerState.empty() && !s.mask.Has(ipn::NotifyPeerWireGuardState);
  bool drop_profiles = false;
  std::optional<json::Map<veldcfg::UserID, veldcfg::UserProfileView>> delta;
  if (!n.UserProfiles.empty()) {
    if (!want_peers) {
      drop_profiles = true;
    } else {
      // Only profiles that differ from the last ones sent go out. Of three profiles with one
      // changed, delta holds that one; with none changed the field is dropped; with all three
      // changed neither flag is set and the original map can stay.
      auto& sent = s.lastSentUserProfile ? *s.lastSentUserProfile : s.lastSentUserProfile.emplace();
      json::Map<veldcfg::UserID, veldcfg::UserProfileView> changed;
      for (const auto& [id, up] : n.UserProfiles) {
        auto it = sent.find(id);
        if (it != sent.end() && veldcfg::UserProfileView(&it->second).Equal(up)) continue;
        changed[id] = up;
        sent[id] = up.AsStruct();
      }
      if (changed.empty()) {
        drop_profiles = true;
      } else if (changed.size() < n.UserProfiles.size()) {
        delta = std::move(changed);
      }
    }
  }

  const bool has_hooks = !extHost->Hooks().MutateNotifyForSessionLocked.Fns().empty();
  // The usual case shares one object among sessions. Session hooks force a copy even if nothing is
  // trimmed, because they write to the notification.
  if (!drop_changed && !drop_removed && !drop_patches && !expand_patches && !drop_state && !drop_profiles &&
      !delta && !has_hooks) {
    return np;
  }
  auto c = std::make_shared<ipn::Notify>(n);
  if (drop_changed) c->PeersChanged.SetNil();
  if (drop_removed) c->PeersRemoved.SetNil();
  if (expand_patches) {
    const std::shared_ptr<nodeBackend> nb = currentNode();
    for (const auto& patch : n.PeerChangedPatch) {
      if (!patch) continue;
      // The node is read from the current view, so a sender must apply a patch there before
      // sending it. A patch for a node no longer in the view is left out.
      auto [node, ok] = nb->NodeByID(patch->NodeID);
      if (ok) c->PeersChanged.push_back(std::make_shared<veldcfg::Node>(node.AsStruct()));
    }
  }
  if (drop_patches || expand_patches) c->PeerChangedPatch.SetNil();
  if (drop_state) c->PeerState.SetNil();
  if (drop_profiles) {
    c->UserProfiles.SetNil();
  } else if (delta) {
    c->UserProfiles = std::move(*delta);
  }
  // Nothing checks whether trimming left any content: a notification reduced to its version is
  // still sent.
  mutateNotifyForSessionLocked(s, *c);
  return c;
}

// n must belong to this session alone; a shared notification would carry one session's adjustments
// to the others.
void LocalBackend::mutateNotifyForSessionLocked(watchSession& s, ipn::Notify& n) {
  for (const auto& hook : extHost->Hooks().MutateNotifyForSessionLocked) hook(s, n);
}

// The caller holds mu and a reference to s. TrySend is given a copy of the pointer, so n is still
// there for the blocking path. Of the options for a full queue, NotifyInProcessNoDisconnect is
// tested first and wins if both are set.
void LocalBackend::sendToWatchSessionLocked(watchSession& s, NotifyPtr n) {
  if (s.ch.TrySend(n)) return;
  if (s.mask.Has(ipn::NotifyInProcessNoDisconnect)) {
    // This watcher asked never to miss anything: the sender (and with it
    // everything that needs mu) waits for it, or for the end of its watch.
    ipnlocal::metrics().watch_ipn_bus_behind_blocked->Add(1);
    platform::Select(platform::OnSend(s.ch, std::move(n)), platform::OnEvent(s.ctx.Done()));
    return;
  }
  if (s.mask.Has(ipn::NotifySuspendWhenBehind)) {
    ipnlocal::metrics().watch_ipn_bus_behind_suspended->Add(1);
    logf("IPN bus watcher %s fell behind; suspending it", s.sessionID);
    suspendLaggingWatchSessionLocked(s);
    return;
  }
  ipnlocal::metrics().watch_ipn_bus_behind_closed->Add(1);
  logf("IPN bus watcher %s fell behind; closing the watch", s.sessionID);
  closeLaggingWatchSessionLocked(s);
}

// The session stays in notifyWatchers, where ResumeWatchNotifications can find it, but
// sendToLocked passes over it. Whatever was queued is lost; the Suspended message takes its place.
void LocalBackend::suspendLaggingWatchSessionLocked(watchSession& s) {
  s.suspended = true;
  drain(s);
  auto n = std::make_shared<ipn::Notify>(*versionOnly());
  n->Suspended = true;
  (void)s.ch.TrySend(std::move(n));  // the queue was just emptied under mu: there is room
}

// Unlike a suspended session, this one leaves the map and cannot be resumed. The error is queued
// before Close, since nothing can be sent afterwards.
void LocalBackend::closeLaggingWatchSessionLocked(watchSession& s) {
  if (auto it = notifyWatchers.find(s.sessionID); it != notifyWatchers.end() && it->second.get() == &s) {
    notifyWatchers.erase(it);
  }
  drain(s);
  auto n = std::make_shared<ipn::Notify>(*versionOnly());
  n->ErrMessage = "IPN bus consumer fell behind; closing watch";
  (void)s.ch.TrySend(std::move(n));  // the queue was just emptied under mu: there is room
  s.ch.Close();
}

// Called without mu, as the engine fills in its part here. updateStatusLocked adds the backend's
// part later, under mu. Null means the watcher did not ask for a status.
std::unique_ptr<ipnstate::StatusBuilder> LocalBackend::initialStatusBuilder(ipn::NotifyWatchOpt mask) {
  if (!mask.Has(ipn::NotifyInitialStatus)) return nullptr;
  auto sb = std::make_unique<ipnstate::StatusBuilder>();
  sb->WantPeers = wantsPeers(mask);
  e->UpdateStatus(*sb);
  return sb;
}

void LocalBackend::waitPeerWGStateQueue(const platform::Context& ctx, ipn::NotifyWatchOpt mask) {
  if (!mask.Has(ipn::NotifyPeerWireGuardState)) return;
  // An error means the caller's context ended; the watch then ends at its
  // first wait.
  (void)peerWGStateQueue.Wait(ctx);
}

// Returns null if the mask asks for nothing initial, and callers then send nothing. sb may be
// null, which leaves InitialStatus out.
NotifyPtr LocalBackend::buildInitialNotifyLocked(watchSession& s, ipnstate::StatusBuilder* sb) {
  if ((s.mask.v & kInitialNotifyBits) == 0) return nullptr;
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (s.mask.Has(ipn::NotifyInitialState)) {
    n->SessionID = s.sessionID;
    n->State = state;
    if (state == ipn::State::NeedsLogin && !authURL.empty()) n->BrowseToURL = authURL;
  }
  if (s.mask.Has(ipn::NotifyInitialPrefs)) n->Prefs = stripKeysFromPrefs(prefs);
  if (sb) {
    updateStatusLocked(*sb);
    n->InitialStatus = std::make_shared<ipnstate::Status>(sb->Status());
  }
  if (s.mask.Has(ipn::NotifyInitialDriveShares) && DriveSharingEnabled()) {
    // Starts as an empty list, not a nil one, so sharing that is on with no shares differs from
    // sharing that is off.
    n->DriveShares = json::List<std::shared_ptr<drive::Share>>::Empty();
    for (const std::shared_ptr<drive::Share>& sh : prefs.get()->DriveShares) {
      if (sh) n->DriveShares.push_back(std::make_shared<drive::Share>(*sh));
    }
  }
  if (s.mask.Has(ipn::NotifyInitialHealthState)) n->Health = std::make_shared<health::State>(health.CurrentState());
  if (s.mask.Has(ipn::NotifyInitialSuggestedExitNode)) {
    // A failed suggestion leaves the member absent.
    if (platform::Result<ExitNodeSuggestionResponse> res = suggestExitNodeLocked(); res.ok()) {
      n->SuggestedExitNode = res->ID;
    }
  }
  if (s.mask.Has(ipn::NotifyInitialClientVersion) && prefs.valid() && prefs.get()->AutoUpdate.Check &&
      lastClientVersion) {
    n->ClientVersion = std::make_shared<veldcfg::ClientVersion>(*lastClientVersion);
  }
  if (s.mask.Has(ipn::NotifySysPolicyChanges)) {
    auto [snap, err] = polc->GetPolicySnapshot(s.policyUID);
    // An error is only logged: the rest of the initial notification still goes out, without Policy
    // if there is no snapshot.
    if (err) logf("syspolicy: GetPolicySnapshot(%q): %v", s.policyUID, err);
    if (snap) n->Policy = std::make_shared<ipn::PolicySnapshot>(ipn::PolicySnapshot{snap});
    s.policy = std::move(snap);
  }
  if (s.mask.Has(ipn::NotifyPeerWireGuardState)) n->PeerState = peerWGState;
  mutateNotifyForSessionLocked(s, *n);
  return n;
}

// Blocks its caller until the context ends, fn returns false or the backend closes the queue. fn
// is called without mu. An invalid mask gives fn one error message, and on_watch_added is not
// called.
void LocalBackend::WatchNotificationsAs(const platform::Context& ctx, const ipnauth::Actor* actor,
                                        ipn::NotifyWatchOpt mask, const std::function<void()>& on_watch_added,
                                        const WatchFunc& fn) {
  if (platform::Error err = ipn::ValidateNotifyWatchOpt(mask)) {
    auto n = std::make_shared<ipn::Notify>(*versionOnly());
    n->ErrMessage = err.Message();
    (void)fn(*n);  // the watch never started: there is nothing to continue
    return;
  }
  // The watchdog covers the registration, not the watch that follows it.
  const std::function<void()> done_registering = CheckDeadlocks();
  auto s = std::make_shared<watchSession>();
  s->sessionID = rands::HexString(16);
  const bool fold_health_actions = !mask.Has(ipn::NotifyHealthActions);
  auto deliver = [&](const NotifyPtr& n) { return fn(fold_health_actions ? *appendHealthActions(n) : *n); };

  std::unique_ptr<ipnstate::StatusBuilder> sb = initialStatusBuilder(mask);
  waitPeerWGStateQueue(ctx, mask);

  NotifyPtr initial;
  {
    // The initial state is built and the session registered under one hold of mu, so no change
    // made under mu can fall between the two and be missed.
    backendLock lock(mu);
    std::tie(s->ctx, s->cancel) = platform::WithCancel(ctx);
    s->owner = actor;
    s->mask = mask;
    if (mask.Has(ipn::NotifySysPolicyChanges) && actor) s->policyUID = actor->UserID();
    initial = buildInitialNotifyLocked(*s, sb.get());
    notifyWatchers[s->sessionID] = s;
  }
  done_registering();
  // The way out, in reverse order of these: the session's context is
  // cancelled, the policy callback unregistered, the gauge counted down,
  // the session removed, its foreground serve entry dropped.
  onScopeExit cancel_ctx([s] { s->cancel(); });
  onScopeExit unregister_policy;
  if (mask.Has(ipn::NotifySysPolicyChanges)) {
    // The registered callback holds the backend weakly, so a registration does not keep it alive;
    // a call after it is gone does nothing.
    std::weak_ptr<LocalBackend> weak = weak_from_this();
    auto [unregister, err] = polc->RegisterChangeCallback(
        s->policyUID, [weak, s](const syspolicy::policyclient::PolicyChange&) {
          if (auto b = weak.lock()) b->sysPolicyChangedForSession(s);
        });
    if (err) {
      logf("syspolicy: RegisterChangeCallback(%q): %v", s->policyUID, err);
    } else {
      unregister_policy.Set(std::move(unregister));
    }
  }
  ipnlocal::metrics().current_watch_ipn_bus->Add(1);
  onScopeExit count_down([] { ipnlocal::metrics().current_watch_ipn_bus->Add(-1); });
  onScopeExit remove_session([this, s] {
    backendLock lock(mu);
    // A watch closed for falling behind has already left the map.
    if (auto it = notifyWatchers.find(s->sessionID); it != notifyWatchers.end() && it->second == s) {
      notifyWatchers.erase(it);
    }
  });

  // The session is registered by now, so notifications sent during this call wait in its queue and
  // are delivered after the initial one.
  if (on_watch_added) on_watch_added();
  if (initial && !deliver(initial)) return;
  if (mask.Has(ipn::NotifyWatchEngineUpdates)) {
    taskTracker.Spawn([self = shared_from_this(), ctx = s->ctx] { self->pollRequestEngineStatus(ctx); });
  }
  onScopeExit drop_foreground([this, s] {
    if (platform::Error err = DeleteForegroundSession(s->sessionID)) {
      logf("serve: removing the foreground config of watch %s: %v", s->sessionID, err);
    }
  });

  for (;;) {
    NotifyPtr next;
    bool ended = false;
    platform::Select(platform::OnEvent(s->ctx.Done(), [&] { ended = true; }),
                     platform::OnRecv(s->ch, [&](std::optional<NotifyPtr> v) {
                       if (v) {
                         next = std::move(*v);
                       } else {
                         ended = true;  // closed by the backend
                       }
                     }));
    if (ended || !deliver(next)) return;
  }
}

// The session is looked up twice because mu is released while the engine and the queue are waited
// for, and the watch may close meanwhile. A session that is not suspended is accepted too: its
// queue is emptied and its initial state sent again.
platform::Error LocalBackend::ResumeWatchNotifications(const platform::Context& ctx, const std::string& session_id) {
  std::shared_ptr<watchSession> s;
  {
    backendLock lock(mu);
    auto it = notifyWatchers.find(session_id);
    if (it == notifyWatchers.end()) return platform::Errorf("no IPN bus watch session %q", session_id);
    s = it->second;
  }
  // The mask never changes once the session is registered.
  std::unique_ptr<ipnstate::StatusBuilder> sb = initialStatusBuilder(s->mask);
  waitPeerWGStateQueue(ctx, s->mask);

  backendLock lock(mu);
  auto it = notifyWatchers.find(session_id);
  if (it == notifyWatchers.end() || it->second != s) {
    return platform::Errorf("IPN bus watch session %q closed", session_id);
  }
  // What was sent before may have been lost with the queue, so the next profiles are sent in full.
  s->lastSentUserProfile.reset();
  s->lastSentSelf = nullptr;
  s->suspended = false;
  drain(*s);
  if (NotifyPtr initial = buildInitialNotifyLocked(*s, sb.get())) {
    (void)s->ch.TrySend(std::move(initial));  // the queue was just emptied under mu: there is room
  }
  return {};
}

void LocalBackend::pollRequestEngineStatus(const platform::Context& ctx) {
  auto [ticker, ticks] = clock.NewTicker(kEnginePollPeriod);
  for (;;) {
    bool ended = false;
    // A backend that shuts down has no engine left to ask.
    platform::Select(platform::OnEvent(ctx.Done(), [&] { ended = true; }),
                     platform::OnEvent(this->ctx.Done(), [&] { ended = true; }), platform::OnRecv(ticks));
    if (ended) break;
    requestEngineStatus();
  }
  ticker->Stop();
}

void LocalBackend::requestEngineStatus() {
  // The flag is tested and the request made under one hold of the lock, so engineClosed cannot be
  // set between them by code that takes it.
  platform::MutexLock l(engineCloseMu);
  if (!engineClosed) e->RequestStatus();
}

void LocalBackend::sysPolicyChangedForSession(const std::shared_ptr<watchSession>& s) {
  backendLock lock(mu);
  auto it = notifyWatchers.find(s->sessionID);
  // A suspended session needs nothing here: its resume takes a fresh snapshot.
  if (it == notifyWatchers.end() || it->second != s || s->suspended) return;
  auto [snap, err] = polc->GetPolicySnapshot(s->policyUID);
  if (err || !snap) return;
  s->policy = snap;
  ipn::Notify n = *versionOnly();
  n.Policy = std::make_shared<ipn::PolicySnapshot>(ipn::PolicySnapshot{std::move(snap)});
  // This path does not go through sendToLocked, so it runs these hooks itself.
  for (const auto& hook : extHost->Hooks().MutateNotifyLocked) hook(n);
  // To this session alone, after its own adjustments.
  sendToWatchSessionLocked(*s, notifyForSessionLocked(*s, std::make_shared<const ipn::Notify>(std::move(n))));
}

}  // namespace vd::ipnlocal
