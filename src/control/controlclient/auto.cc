/*
 * Keeps a session with control alive on three tasks: one logs in, one holds the map poll open and
 * one sends local changes. They share the login goal, the login state and two cancellable contexts
 * under mu_. A caller changes that state and then cancels a context, which ends the request or
 * wait in progress, and the task's loop reads the state afresh. Results reach the observer through
 * a queue, so its status callback runs without mu_ held. Shutdown closes the state first, then
 * waits for the tasks, and closes the direct client after them.
 */
#include "control/controlclient/auto.h"

#include <algorithm>

#include "control/controlclient/direct.h"
#include "control/controlclient/registration.h"
#include "control/controlknobs/controlknobs.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"

namespace vd::controlclient {

using platform::Context;
using platform::Error;
using platform::MutexLock;

namespace {

constexpr platform::Duration kMaxBackoff = 30 * platform::Second;
// A map poll that stayed in sync this long was a success before it ended:
// its end is the first failure of a new run. One that broke sooner (a
// server that answers the first map and then breaks the stream) counts on
// top of the failures before it, as any failed poll does, so such a server
// is asked ever more slowly instead of every few milliseconds.
constexpr platform::Duration kSyncedPollResetsBackoff = kMaxBackoff;
// Upper bound on the wait that a rate limit error can ask for.
constexpr platform::Duration kMaxRetryAfter = 300 * platform::Second;
// How long the map poll may be held up by an observer that is slow to take an optional update.
constexpr platform::Duration kOptionalUpdateTimeout = 2 * platform::Second;

// Change generations of the whole process: 1 is the first, 0 means none yet.
int64_t NextUpdateGen() {
  // fetch_add returns the old value, so the first caller gets 1. Relaxed order is enough for
  // distinct, rising numbers; lastUpdateGen_ itself is guarded by mu_.
  static std::atomic<int64_t> gen{0};
  return gen.fetch_add(1, std::memory_order_relaxed) + 1;
}

backoff::Backoff NewBackoff(const char* name, const logger::Logf& logf, std::shared_ptr<const vdtime::Clock> clock) {
  backoff::Backoff bo(name, logf, kMaxBackoff);
  bo.Clock = vdtime::DefaultClock(std::move(clock));
  return bo;
}

}  // namespace

// The updater of one map poll: full maps become statuses, the optional
// updates go to the observer when it takes them.
class mapRoutineState final : public NetmapUpdater,
                              public NetmapDeltaUpdater,
                              public PacketFilterUpdater,
                              public UserProfileUpdater {
 public:
  explicit mapRoutineState(Auto* c) : c_(c) {}

  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    bool loggedIn;
    {
      MutexLock lock(c_->mu_);
      // Set by the first full map, not by the start of the poll. Until then updateOptional refuses
      // every update, so no delta is applied without a map to build on.
      c_->inMapPoll_ = true;
      loggedIn = c_->loggedIn_;
      c_->logf_("[v1] mapRoutine: netmap received: loggedIn=%v inMapPoll=true", loggedIn);
    }
    if (syncedAt_.IsZero()) syncedAt_ = c_->clock_.Now();
    // Called after the lock is released, because sendStatus takes mu_ itself.
    if (loggedIn) c_->sendStatus("mapRoutine-got-netmap", {}, "", std::move(nm));
  }
  // Whether the poll, now over, stayed in sync long enough to count as a
  // success (see kSyncedPollResetsBackoff).
  bool WasHealthy() const { return !syncedAt_.IsZero() && c_->clock_.Since(syncedAt_) >= kSyncedPollResetsBackoff; }

  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) override {
    // Captured by value: updateOptional may give up waiting and return while the call is still
    // queued, and by then a reference to the caller's argument could dangle.
    return c_->updateOptional<NetmapDeltaUpdater>([muts](NetmapDeltaUpdater* o) { return o->UpdateNetmapDelta(muts); });
  }
  bool UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>> rules,
                          std::shared_ptr<const std::vector<filtertype::Match>> parsed) override {
    return c_->updateOptional<PacketFilterUpdater>(
        [rules, parsed](PacketFilterUpdater* o) { return o->UpdatePacketFilter(rules, parsed); });
  }
  bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) override {
    return c_->updateOptional<UserProfileUpdater>(
        [profiles](UserProfileUpdater* o) { return o->UpdateUserProfiles(profiles); });
  }

 private:
  Auto* const c_;
  // When the poll's first full map came; zero before. Written and read on
  // the poll's task only.
  platform::Time syncedAt_;
};

platform::Result<std::unique_ptr<Auto>> Auto::New(const Options& opts) {
  auto direct = Direct::NewDirect(opts);
  if (!direct.ok()) return direct.error();
  return NewWithDirect(opts, std::move(*direct));
}

std::unique_ptr<Auto> Auto::NewWithDirect(const Options& opts, std::unique_ptr<DirectAPI> direct) {
  std::unique_ptr<Auto> c(new Auto(opts, std::move(direct)));
  // Paused before Start, so that the tasks stop at their first waitUnpause instead of beginning
  // requests.
  if (opts.StartPaused) c->SetPaused(true);
  if (!opts.SkipStartForTests) c->Start();
  return c;
}

Auto::Auto(const Options& opts, std::unique_ptr<DirectAPI> direct)
    : direct_(std::move(direct)),
      clockSrc_(opts.Clock),
      clock_(opts.Clock),
      logf_(opts.Logf),
      observer_(opts.Observer),
      shutdownFn_(opts.Shutdown) {
  MutexLock lock(mu_);
  // Both contexts have to exist before a task starts, since each loop copies one on its first
  // pass.
  std::tie(authCtx_, authCancel_) = platform::WithCancel(platform::Background());
  std::tie(mapCtx_, mapCancel_) = platform::WithCancel(platform::Background());
}

Auto::~Auto() { Shutdown(); }

void Auto::Start() {
  MutexLock lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  platform::Go([this] { authRoutine(); });
  platform::Go([this] { mapRoutine(); });
  platform::Go([this] { updateRoutine(); });
}

// True when the routine may run another pass, false when the client is closed and its loop must
// end. Blocks while paused.
bool Auto::waitUnpause(const char* routine) {
  // The one slot lets SetPaused and Shutdown send while they hold mu_, even if this task has not
  // reached Recv yet.
  platform::Chan<bool> ch(1);
  {
    MutexLock lock(mu_);
    if (!paused_ || closed_) return !closed_;
    // Registered under the same lock that saw paused_, so an unpause can't slip in between and
    // leave this task waiting.
    unpauseWaiters_.push_back(ch);
  }
  logf_("%s: awaiting unpause", routine);
  return ch.Recv().value_or(false);
}

void Auto::authRoutine() {
  backoff::Backoff bo = NewBackoff("authRoutine", logf_, clockSrc_);
  health::Tracker ht = direct_->HealthTracker();
  while (waitUnpause("authRoutine")) {
    Context ctx;
    std::shared_ptr<const LoginGoal> goal;
    {
      MutexLock lock(mu_);
      // Context and goal are read under one lock. A Login that replaces the goal later also
      // cancels this very context, so the requests and waits below can't miss it.
      ctx = authCtx_;
      goal = loginGoal_;
      if (goal) {
        logf_("[v1] authRoutine: loggedIn=%v; wantLoggedIn=%v", loggedIn_, true);
      } else {
        logf_("[v1] authRoutine: loggedIn=%v; goal=nil paused=%v", loggedIn_, paused_);
      }
    }
    if (!goal) {
      ht.SetAuthRoutineInError({});
      // Nothing to do until Login, a pause, Logout or Shutdown cancels the context. The next pass
      // then reads the new state.
      ctx.Done().Wait();
      logf_("[v1] authRoutine: context done.");
      continue;
    }

    // An empty URL means the login has yet to be asked for; otherwise the server has handed out a
    // URL and the task waits for that login to complete.
    const char* op = goal->url.empty() ? "TryLogin" : "WaitLoginURL";
    platform::Result<std::string> r =
        goal->url.empty() ? direct_->TryLogin(ctx, goal->flags) : direct_->WaitLoginURL(ctx, goal->url);
    if (!r.ok()) {
      const Error& err = r.error();
      ht.SetAuthRoutineInError(err);
      logf_("[v1] %s: %v", op, err);
      // After a cancel the error is only a result of our own state change, so the observer is not
      // told.
      if (!ctx.Err()) sendStatus("authRoutine-report", err, "", nullptr);
      // The server's own delay takes the place of the back-off for this failure.
      if (const auto* rl = platform::As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "authRoutine", *rl);
      } else {
        bo.BackOff(ctx, err);
      }
      continue;
    }

    const std::string& url = *r;
    if (!url.empty()) {
      if (direct_->Tainted()) platform::Fatal("tainted client");
      {
        MutexLock lock(mu_);
        // Compared by pointer: if Login or Logout changed the goal during the request, the URL
        // belongs to the old one and must not overwrite the newer state.
        if (loginGoal_ == goal) loginGoal_ = std::make_shared<const LoginGoal>(LoginGoal{LoginDefault, url});
      }
      sendStatus("authRoutine-url", {}, url, nullptr);
      // A server that keeps handing out the URL being waited for is not
      // asked again at once.
      bo.BackOff(ctx, url == goal->url ? platform::NewError("login URL not changing") : Error());
      continue;
    }

    ht.SetAuthRoutineInError({});
    bool current = false;
    {
      MutexLock lock(mu_);
      // Same pointer check as for the URL: a success for a goal that was replaced or dropped
      // meanwhile does not log the client in.
      if (loginGoal_ == goal) {
        loggedIn_ = true;
        loginGoal_.reset();
        current = true;
      }
    }
    if (current) {
      // Sent after the goal is cleared, because sendStatus reports LoggedIn as false while a goal
      // is pending.
      sendStatus("authRoutine-success", {}, "", nullptr);
      // mapRoutine may be parked on its context since it last saw loggedIn_ false; the cancel
      // inside wakes it.
      restartMap();
    }
    bo.BackOff(ctx, {});
  }
  logf_("authRoutine: exiting");
  // The last access to this object from the task, since Shutdown waits for it before it goes on.
  authDone_.Set();
}

void Auto::mapRoutine() {
  backoff::Backoff bo = NewBackoff("mapRoutine", logf_, clockSrc_);
  health::Tracker ht = direct_->HealthTracker();
  while (waitUnpause("mapRoutine")) {
    Context ctx;
    bool loggedIn;
    {
      MutexLock lock(mu_);
      // Read together with the context: a login that completes after this point cancels the
      // context copied here, so the wait below ends.
      loggedIn = loggedIn_;
      ctx = mapCtx_;
    }
    logf_("[v1] mapRoutine: loggedIn=%v", loggedIn);
    if (!loggedIn) {
      {
        MutexLock lock(mu_);
        inMapPoll_ = false;
      }
      ctx.Done().Wait();
      logf_("[v1] mapRoutine: context done.");
      continue;
    }

    ht.SetOutOfPollNetMap();
    Error err;
    bool healthy;
    {
      // A new object for each poll, so syncedAt_ starts at zero and an earlier poll's map can't
      // make this one look healthy.
      mapRoutineState mrs(this);
      err = direct_->PollNetMap(ctx, mrs);
      healthy = mrs.WasHealthy();
    }
    // Has to come before BackOff sees the error, so that the end of a long healthy poll counts as
    // the first failure and not on top of old ones.
    if (healthy) bo.Reset();
    ht.SetOutOfPollNetMap();
    bool paused;
    {
      MutexLock lock(mu_);
      // From here on updateOptional refuses updates and statuses carry no network map until the
      // next poll delivers one.
      inMapPoll_ = false;
      paused = paused_;
    }
    const rateLimitError* rl = platform::As<rateLimitError>(err);
    // Pausing cancels the poll's context, so the error is expected here and is not reported to the
    // observer.
    if (paused) {
      bo.BackOff(ctx, {});
      logf_("mapRoutine: paused");
    } else {
      // This wait comes before the report, so a cancel during it also suppresses the status. A
      // rate limit is reported first and waited out at the end of the pass.
      if (!rl) bo.BackOff(ctx, err);
      logf_("[v1] %s: %v", "PollNetMap", err);
      Error wrapped = platform::Errorf("%s: %w", "PollNetMap", err);
      if (!ctx.Err()) sendStatus("mapRoutine1", wrapped, "", nullptr);
    }
    if (rl) waitRetryAfter(ctx, "mapRoutine", *rl);
  }
  logf_("mapRoutine: exiting");
  mapDone_.Set();
}

void Auto::updateRoutine() {
  backoff::Backoff bo = NewBackoff("updateRoutine", logf_, clockSrc_);
  int64_t informed = 0;  // the generation last sent successfully
  while (waitUnpause("updateRoutine")) {
    Context ctx;
    int64_t gen;
    bool needed;
    {
      MutexLock lock(mu_);
      ctx = mapCtx_;
      gen = lastUpdateGen_;
      // Generation 0 means no change yet, and an equal number means that the newest change has
      // been sent. Before login the change stays pending.
      needed = gen > 0 && gen != informed && loggedIn_;
    }
    if (!needed) {
      // updateCh_ signals a new change. The context covers the rest: login, logout, pause and
      // shutdown all cancel it.
      platform::Select(platform::OnEvent(ctx.Done()), platform::OnRecv(updateCh_));
      continue;
    }
    const platform::Time start = clock_.Now();
    Error err = direct_->SendUpdate(ctx);
    const platform::Duration took = clock_.Since(start).Round(platform::Millisecond);
    if (err) {
      if (!ctx.Err()) direct_->Logf()("lite map update error after %v: %v", took, err);
      if (const auto* rl = platform::As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "updateRoutine", *rl);
      } else {
        bo.BackOff(ctx, err);
      }
      // informed is unchanged, so the next pass tries again with whatever generation is newest by
      // then.
      continue;
    }
    bo.BackOff(ctx, {});
    logf_("[v1] successful lite map update in %v", took);
    // The generation read before the send, not the current one. If 7 was sent and 8 arrived
    // meanwhile, the next pass sees 8 != 7 and sends again.
    informed = gen;
  }
  logf_("updateRoutine: exiting");
  updateDone_.Set();
}

void Auto::waitRetryAfter(const Context& ctx, const char* routine, const rateLimitError& err) {
  // A server that asks for 600 seconds is waited for 300, while a shorter delay is kept as it is.
  const rateLimitError clamped(err.msg, std::min(err.retryAfter, kMaxRetryAfter));
  logf_("%s: %s", routine, clamped.Message());
  auto [timer, fired] = clock_.NewTimer(clamped.retryAfter);
  // Cancelling the context ends the wait early, so a pause, Login or Shutdown isn't held up by it.
  platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done()));
  timer->Stop();
}

void Auto::updateControl() {
  const int64_t gen = NextUpdateGen();
  {
    MutexLock lock(mu_);
    // Numbers are drawn outside the lock, so 9 may be stored before 8 gets here. Dropping 8 loses
    // nothing: the setters store their change before drawing a number, so the update for 9
    // includes it.
    if (gen < lastUpdateGen_) return;
    lastUpdateGen_ = gen;
  }
  // A full slot already wakes the routine, which reads the newest generation.
  (void)updateCh_.TrySend(true);
}

void Auto::restartMap() {
  bool synced;
  {
    MutexLock lock(mu_);
    // Ends the current poll, or the wait for a login, so that mapRoutine starts over with a fresh
    // context.
    cancelMapCtxLocked();
    synced = inMapPoll_;
  }
  logf_("[v1] restartMap: synced=%v", synced);
  updateControl();
}

void Auto::cancelAuthCtxLocked() {
  authCancel_();
  // mu_ must be held. Once closed, the cancelled context stays in place, so a routine that copies
  // it later finds it done and doesn't block on it.
  if (!closed_) std::tie(authCtx_, authCancel_) = platform::WithCancel(platform::Background());
}

void Auto::cancelMapCtxLocked() {
  mapCancel_();
  if (!closed_) std::tie(mapCtx_, mapCancel_) = platform::WithCancel(platform::Background());
}

void Auto::SetPaused(bool paused) {
  MutexLock lock(mu_);
  // Repeating the current state does nothing, so a second pause doesn't cancel the contexts again.
  if (paused == paused_ || closed_) return;
  logf_("setPaused(%v)", paused);
  paused_ = paused;
  if (paused) {
    // Ends the requests under way so that the loops get back to waitUnpause. The fresh contexts
    // made here are the ones used after the unpause.
    cancelMapCtxLocked();
    cancelAuthCtxLocked();
    return;
  }
  for (auto& ch : unpauseWaiters_) (void)ch.TrySend(true);
  // Each channel serves a single wait; a routine that pauses again registers a new one.
  unpauseWaiters_.clear();
}

bool Auto::AuthCantContinue() {
  MutexLock lock(mu_);
  // True without a goal, or when the goal waits at a URL for the user. Right after Login the goal
  // has no URL yet, so the result is false.
  return !loggedIn_ && (!loginGoal_ || !loginGoal_->url.empty());
}

void Auto::Login(LoginFlags flags) {
  logf_("client.Login(%v)", flags);
  MutexLock lock(mu_);
  if (closed_) return;
  if (direct_->Tainted()) platform::Fatal("tainted client");
  // A new object even for the same flags, so authRoutine's pointer checks discard the result of a
  // request for the old goal. loggedIn_ keeps its value; the pending goal hides it in statuses.
  loginGoal_ = std::make_shared<const LoginGoal>(LoginGoal{flags, ""});
  cancelMapCtxLocked();
  cancelAuthCtxLocked();
}

Error Auto::Logout(const Context& ctx) {
  logf_("client.Logout()");
  bool closed;
  {
    MutexLock lock(mu_);
    // Dropped first, so a login still in progress can't complete and set loggedIn_ again.
    loginGoal_.reset();
    closed = closed_;
  }
  if (direct_->Tainted()) platform::Fatal("tainted client");
  if (closed) return platform::NewError("client closed");
  // Runs without mu_, so other calls aren't blocked meanwhile. On failure loggedIn_ stays as it
  // was, but the login goal is gone.
  if (Error err = direct_->TryLogout(ctx)) return err;
  {
    MutexLock lock(mu_);
    loggedIn_ = false;
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
  }
  sendStatus("authRoutine-wantout", {}, "", nullptr);
  return {};
}

void Auto::SetDiscoPublicKey(key::DiscoPublic k) {
  // Unlike the setters below, this one asks for an update on each call, whatever the key was
  // before.
  direct_->SetDiscoPublicKey(k);
  updateControl();
}

void Auto::SetHostinfo(const veldcfg::Hostinfo* hi) {
  if (hi == nullptr) platform::Fatal("nil Hostinfo");
  // The change is stored before updateControl draws its generation, which is what lets a later
  // generation stand for it.
  if (direct_->SetHostinfo(*hi)) updateControl();
}

void Auto::SetNetInfo(const veldcfg::NetInfo* ni) {
  if (ni == nullptr) platform::Fatal("nil NetInfo");
  if (direct_->SetNetInfo(*ni)) updateControl();
}

void Auto::SetIPForwardingBroken(bool broken) {
  if (direct_->SetIPForwardingBroken(broken)) updateControl();
}

void Auto::UpdateEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) {
  if (direct_->SetEndpoints(endpoints)) updateControl();
}

void Auto::SetVKAHead(const std::string& head) {
  if (direct_->SetVKAHead(head)) updateControl();
}

void Auto::Shutdown() {
  std::function<void()> fn;
  bool started;
  {
    MutexLock lock(mu_);
    // Only the first call does the work. The destructor calls this too, and returns here after an
    // explicit Shutdown.
    if (closed_) return;
    logf_("client.Shutdown ...");
    fn = shutdownFn_;
    started = started_;
    // Set before the cancels below, so that they create no new contexts and the woken routines see
    // a closed client.
    closed_ = true;
    observerQueue_.Shutdown();
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
    // False makes waitUnpause return false, which ends the loop of a paused routine.
    for (auto& ch : unpauseWaiters_) (void)ch.TrySend(false);
    unpauseWaiters_.clear();
  }
  // Called without mu_, so the callback may use this client's methods.
  if (fn) fn();
  // If Start never ran, nobody would set these events and the waits would hang.
  if (started) {
    authDone_.Wait();
    mapDone_.Wait();
    updateDone_.Wait();
  }
  // Comes after the waits, because the three routines make their requests through direct_.
  if (Error err = direct_->Close()) logf_("closing the control client's requests: %v", err);
  {
    // The queue was shut down, so this returns at once: an observer call
    // still running is not waited for here (the queue's destructor does).
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
    (void)observerQueue_.Wait(ctx);  // "execqueue shut down", by design
    cancel();
  }
  logf_("Client.Shutdown done.");
}

// ---- Status delivery

void Auto::sendStatus(const char* who, const Error& err, const std::string& url,
                      std::shared_ptr<const netmap::NetworkMap> nm) {
  bool loggedIn, inMapPoll, goalPending;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    loggedIn = loggedIn_;
    inMapPoll = inMapPoll_;
    goalPending = loginGoal_ != nullptr;
  }
  logf_("[v1] sendStatus: %s: loggedIn=%v inMapPoll=%v", who, loggedIn, inMapPoll);
  auto st = std::make_shared<Status>();
  st->Err = err;
  st->URL = url;
  // During a new login loggedIn_ may still be true from the old one, so a pending goal counts as
  // not logged in.
  st->LoggedIn = loggedIn && !goalPending;
  st->InMapPoll = inMapPoll;
  // The state may have changed since the map came in; the status then goes out without it.
  if (nm && loggedIn && inMapPoll) {
    st->NetMap = std::move(nm);
    st->Persist = direct_->GetPersist();
  }
  if (observer_ == nullptr) return;
  std::shared_ptr<const Status> queued = std::move(st);
  {
    // Stored before the status is queued. The other way round, delivery could finish first and
    // leave lastStatus_ holding a status that was already delivered.
    MutexLock lock(statusMu_);
    lastStatus_ = queued;
  }
  metrics().status_queued->Add(1);
  observerQueue_.Add([this, queued] { deliverStatus(queued); });
}

std::shared_ptr<const Status> Auto::lastStatus() {
  MutexLock lock(statusMu_);
  return lastStatus_;
}

namespace {

// Whether s1, about to be delivered, may be dropped for s2, the status queued
// last: both carry a network map for the same login state, and s1 carries
// nothing that must be seen (an error or a URL).
bool canSkipStatus(const Status& s1, const Status* s2) {
  // With maps A and B queued in that order, A may be dropped when its turn comes because B is
  // newest. B then finds itself as the newest and is delivered.
  if (s2 == nullptr || s2 == &s1) return false;
  if (s1.Err || !s1.URL.empty()) return false;
  if (!persist::PersistEquals(s1.Persist.get(), s2->Persist.get())) return false;
  if (s1.LoggedIn != s2->LoggedIn || s1.InMapPoll != s2->InMapPoll || s1.URL != s2->URL) return false;
  return s1.NetMap && s2->NetMap;
}

}  // namespace

void Auto::deliverStatus(const std::shared_ptr<const Status>& st) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
  }
  std::shared_ptr<const Status> newest = lastStatus();
  if (canSkipStatus(*st, newest.get())) {
    // Counted even when the knob turns skipping off, so the two counters can differ.
    metrics().status_queue_skippable->Add(1);
    if (!direct_->ControlKnobs()->DisableSkipStatusQueue.load()) {
      metrics().status_queue_skipped->Add(1);
      return;
    }
  }
  // Neither mutex is held, so the observer may call back into this client.
  observer_->SetControlClientStatus(this, *st);
  MutexLock lock(statusMu_);
  // Lets go of the delivered status and its map, unless a newer one was queued meanwhile.
  if (lastStatus_ == st) lastStatus_.reset();
}

// Runs call on the observer through the status queue and waits for its answer. False means
// refused, unsupported, cancelled or timed out; after a timeout the queued call may still run and
// change the observer.
template <class I, class F>
bool Auto::updateOptional(F call) {
  Context mapCtx;
  I* target = nullptr;
  {
    MutexLock lock(mu_);
    if (!loggedIn_ || !inMapPoll_) return false;
    // Null when the observer does not implement this updater, and also when there is no observer.
    target = dynamic_cast<I*>(observer_);
    mapCtx = mapCtx_;
  }
  if (target == nullptr) return false;
  // Derived from the map context, so the end of the poll stops the wait before the 2 seconds are
  // up.
  auto [ctx, cancel] = platform::WithTimeout(mapCtx, kOptionalUpdateTimeout, clock_);
  // A late answer still fills the slot and is dropped with the channel.
  platform::Chan<bool> result(1);
  // Holds its own copies and nothing from this stack frame, which may be gone when the queue gets
  // to it.
  observerQueue_.Add([target, call = std::move(call), result] { (void)result.TrySend(call(target)); });
  bool applied = false;
  platform::Select(platform::OnRecv(result, [&](std::optional<bool> v) { applied = v.value_or(false); }),
                   platform::OnEvent(ctx.Done()));
  cancel();
  return applied;
}

// ---- Status equality

namespace {

bool SameMatches(const std::shared_ptr<const std::vector<filtertype::Match>>& a,
                 const std::shared_ptr<const std::vector<filtertype::Match>>& b) {
  // A missing list equals an empty one. Otherwise the entries are compared in order by their JSON
  // text, so the same rules in another order count as different.
  if (a == b) return true;
  static const std::vector<filtertype::Match> kNone;
  const auto& x = a ? *a : kNone;
  const auto& y = b ? *b : kNone;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (platform::json::Marshal(x[i]) != platform::json::Marshal(y[i])) return false;
  }
  return true;
}

template <class T>
bool SamePointee(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // Stricter than SameMatches: null equals only null, not an empty value.
  if (a == b) return true;
  return a && b && *a == *b;
}

bool NetworkMapsEqual(const netmap::NetworkMap& a, const netmap::NetworkMap& b) {
  // The sizes are compared here because the loops below walk both containers by the length of a
  // alone.
  if (a.Cached != b.Cached || !a.SelfNode.Equal(b.SelfNode) || !a.AllCaps.Equal(b.AllCaps) ||
      !(a.NodeKey == b.NodeKey) || !(a.MachineKey == b.MachineKey) || a.Peers.size() != b.Peers.size() ||
      !(a.DNS == b.DNS) || !SameMatches(a.PacketFilter, b.PacketFilter) ||
      !(a.PacketFilterRules == b.PacketFilterRules) || !SamePointee(a.SSHPolicy, b.SSHPolicy) ||
      a.CollectServices != b.CollectServices || !SamePointee(a.DERPMap, b.DERPMap) ||
      a.VKAEnabled != b.VKAEnabled || a.VKAHead != b.VKAHead || a.Domain != b.Domain ||
      a.DomainAuditLogID != b.DomainAuditLogID || a.UserProfiles.size() != b.UserProfiles.size() ||
      a.DisplayMessages.size() != b.DisplayMessages.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Peers.size(); ++i) {
    if (!a.Peers[i].Equal(b.Peers[i])) return false;
  }
  for (auto ia = a.UserProfiles.begin(), ib = b.UserProfiles.begin(); ia != a.UserProfiles.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second.Equal(ib->second)) return false;
  }
  for (auto ia = a.DisplayMessages.begin(), ib = b.DisplayMessages.begin(); ia != a.DisplayMessages.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second.Equal(ib->second)) return false;
  }
  return true;
}

}  // namespace

bool Status::Equal(const Status* a, const Status* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!(a->Err == b->Err) || a->URL != b->URL || a->LoggedIn != b->LoggedIn || a->InMapPoll != b->InMapPoll) {
    return false;
  }
  if (!persist::PersistEquals(a->Persist.get(), b->Persist.get())) return false;
  // A status without a map equals only another one without a map.
  if (!a->NetMap || !b->NetMap) return !a->NetMap && !b->NetMap;
  // The same map object needs no deep comparison.
  return a->NetMap == b->NetMap || NetworkMapsEqual(*a->NetMap, *b->NetMap);
}

}  // namespace vd::controlclient
