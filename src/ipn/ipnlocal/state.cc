// The backend state machine: computing the next state and entering it, the
// pause rule of the control client, and attaching and detaching control
// clients.

#include "ipn/ipnlocal/state.h"

#include "control/controlclient/auto.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/log/bug.h"
#include "util/testenv/testenv.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

// The order of the rules is the contract: moving one changes results where two match. Traced: a
// wanted node with a map and an authorised machine, current NeedsMachineAuth and numLive 3, gives
// Starting; only the next evaluation, with Starting as current, gives Running.
ipn::State nextState(const stateInputs& in, const logger::Logf& logf) {
  if (in.stateStoreUnhealthy) return ipn::State::NoState;
  // Gives Stopped before the map is looked at, so a node with a key needs no map to be Stopped. A
  // blocked or logged-out node falls through: with a map it still ends as Stopped below, without
  // one the authentication rules decide.
  if (!in.wantRunning && !in.loggedOut && !in.blocked && in.hasNodeKey) return ipn::State::Stopped;
  if (in.wantRunning && in.nodeRemoved) return ipn::State::NeedsLogin;
  if (in.haveNetMap) {
    if (!in.wantRunning) return ipn::State::Stopped;
    if (in.keyExpired) return ipn::State::NeedsLogin;
    if (!in.machineAuthorized) return ipn::State::NeedsMachineAuth;
    switch (in.current) {
      case ipn::State::NeedsMachineAuth:
        return ipn::State::Starting;
      case ipn::State::Starting:
        // One live peer or one live relay is enough. The counts matter only when leaving Starting;
        // Running stays Running when both drop to 0.
        return in.numLive > 0 || in.liveDERPs > 0 ? ipn::State::Running : ipn::State::Starting;
      case ipn::State::Running:
        return ipn::State::Running;
      default:
        return ipn::State::Starting;
    }
  }
  // Reached only without a map; while a map is present, loggedOut is not consulted.
  if (in.authCantContinue || in.loggedOut) return ipn::State::NeedsLogin;
  switch (in.current) {
    case ipn::State::NoState:
    case ipn::State::NeedsLogin:
    case ipn::State::Starting:
    case ipn::State::Running:
      return in.current;
    case ipn::State::Stopped:
      return ipn::State::Starting;
    default:
      logf("unexpected no-netmap state transition for %v", ipn::String(in.current));
      return in.current;
  }
}

// Gathers the inputs from the backend's fields and changes nothing. Invalid preferences read as
// neither wanted nor logged out.
ipn::State LocalBackend::nextStateLocked() {
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  stateInputs in{
      .stateStoreUnhealthy = health.IsUnhealthy(ipn::StateStoreHealth()),
      .wantRunning = prefs.valid() && prefs.WantRunning(),
      .loggedOut = prefs.valid() && prefs.LoggedOut(),
      .blocked = blocked,
      .hasNodeKey = hasNodeKeyLocked(),
      .nodeRemoved = nodeRemoved,
      .haveNetMap = nm != nullptr,
      .keyExpired = keyExpired,
      .machineAuthorized = nm && nm->SelfNode.valid() && nm->SelfNode.MachineAuthorized(),
      .current = state,
      .numLive = engineStatus.NumLive,
      .liveDERPs = engineStatus.LiveDERPs,
  };
  // The control client is asked only where the answer matters.
  if (!in.stateStoreUnhealthy && !in.haveNetMap && cc) in.authCantContinue = cc->AuthCantContinue();
  return nextState(in, logf);
}

void LocalBackend::stateMachineLocked() { enterStateLocked(nextStateLocked()); }

// Steps above the equal-state return run on every call, since preferences or the network may have
// changed while the state did not. Those below it run once per change.
void LocalBackend::enterStateLocked(ipn::State new_state) {
  const ipn::State old_state = state;
  // Must come before the pause decision further down, which reads the state field and not
  // new_state.
  setStateLocked(new_state);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const bool want_running = prefs.valid() && prefs.WantRunning();

  if (want_running && prefs.get()->ControlURLOrDefault(*polc) == ipn::kDefaultControlURL &&
      envknob::Bool("VD_PANIC_IF_HIT_MAIN_CONTROL")) {
    platform::Fatal(platform::log::Unexpected("use of main control server in integration test"));
  }

  // A login URL that is still pending has no use once Running is reached. Leaving Running closes
  // the peer API listeners instead; staying in it does neither.
  if (new_state == ipn::State::Running) {
    if (old_state != ipn::State::Running) {
      authURL.clear();
      authURLTime = platform::Time();
      authActor = nullptr;
    }
  } else if (old_state == ipn::State::Running) {
    closePeerAPIListenersLocked();
  }
  updateCertRefreshLoopLocked();
  pauseOrResumeControlClientLocked();
  health.SetIPNState(ipn::String(new_state), want_running);
  if (old_state == new_state) return;

  logf("Switching ipn state %v -> %v (WantRunning=%v, nm=%v)", ipn::String(old_state), ipn::String(new_state),
       want_running, currentNode()->NetMap() != nullptr);
  ipn::Notify n;
  n.State = new_state;
  sendLocked(std::move(n));

  switch (new_state) {
    // Setting blocked also feeds the next computation, where it switches off the early Stopped
    // rule. The fallthrough then empties the engine as for the other two down states.
    case ipn::State::NeedsLogin:
      logf("blockEngineUpdates(%v)", true);
      blocked = true;
      [[fallthrough]];
    case ipn::State::NoState:
    case ipn::State::Stopped:
      // Three empty configurations take the engine down. A failure is only logged: the new state
      // has already been set and announced.
      if (platform::Error err = e->Reconfig(wgcfg::Config{}, router::Config{}, dns::Config{})) {
        logf("Reconfig(down): %v", err);
      }
      break;
    case ipn::State::NeedsMachineAuth:
    case ipn::State::Starting:
      authReconfigLocked();
      // Runs as a task so the request is not made from inside this locked call; the captured
      // pointer keeps the backend alive until it has run.
      taskTracker.Spawn([self = shared_from_this()] { self->requestEngineStatus(); });
      break;
    case ipn::State::Running:
      break;
    default:
      platform::log::Bug(logf, "ipnlocal.unknownState", "unknown newState %#v", static_cast<int>(new_state));
  }
}

// Hooks run on the calling thread, after the field has its new value, and not at all when the
// state is unchanged.
void LocalBackend::setStateLocked(ipn::State s) {
  if (state == s) return;
  state = s;
  for (const auto& hook : extHost->Hooks().BackendStateChange) hook(s);
}

void LocalBackend::stopEngineAndWaitLocked() {
  logf("stopEngineAndWait...");
  auto st = e->ResetAndStop();
  if (!st.ok()) {
    logf("stopEngineAndWait: ResetAndStop error: %v", st.error());
    return;
  }
  // Reached only on success; after an error this method leaves the recorded engine status as it
  // was.
  setWgengineStatusLocked(*st);
  logf("stopEngineAndWait: done.");
}

bool LocalBackend::hasNodeKeyLocked() {
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (!prefs.valid() || !prefs.get()->Persist) return false;
  return !prefs.get()->Persist->PrivateNodeKey.IsZero();
}

// The first match decides. A Stopped backend without a map is not paused for being Stopped, so its
// client can still run if there is a network.
bool LocalBackend::shouldPauseControlClientLocked(const ipn::PrefsView& prefs) {
  if (prefs.valid() && prefs.get()->Sync.Get() == std::pair<bool, bool>{false, true}) return true;
  if (state == ipn::State::Stopped && currentNode()->NetMap() != nullptr) return true;
  // A null interfaceState counts as no network and, unless a test or the environment says
  // otherwise, ends in a pause.
  if (interfaceState && (interfaceState->HaveV4 || interfaceState->HaveV6)) return false;
  if ((testenv::InTest() && testRunHasNetwork) || envknob::AssumeNetworkUp()) return false;
  return true;
}

void LocalBackend::pauseOrResumeControlClientLocked() {
  if (!cc) return;
  cc->SetPaused(shouldPauseControlClientLocked(pm->CurrentPrefs()));
}

void LocalBackend::setControlClientLocked(std::shared_ptr<controlclient::Client> c) {
  ccAuto = std::dynamic_pointer_cast<controlclient::Auto>(c);
  // Both this and the cast above must read c before the move below, which leaves it null.
  // Attaching null turns updates off, and a real client turns them on again.
  ignoreControlClientUpdates.store(c == nullptr);
  cc = std::move(c);
  if (conn) conn->ResetNetInfoLast();
}

// Detaches the client without shutting it down: the caller receives it and has to do that. Returns
// null, and changes nothing, when none is attached.
std::shared_ptr<controlclient::Client> LocalBackend::resetControlClientLocked() {
  if (!cc) return nullptr;
  authURL.clear();
  authURLTime = platform::Time();
  authActor = nullptr;
  if (nmExpiryTimer) {
    nmExpiryTimer->Stop();
    nmExpiryTimer.reset();
    numClientStatusCalls.fetch_add(1);
  }
  std::shared_ptr<controlclient::Client> prev = cc;
  setControlClientLocked(nullptr);
  return prev;
}

void LocalBackend::shutdownControlClientAsync(std::shared_ptr<controlclient::Client> c) {
  if (!c) return;
  taskTracker.Spawn([self = shared_from_this(), c = std::move(c)] { c->Shutdown(); });
}

void LocalBackend::DisconnectControl() {
  std::shared_ptr<controlclient::Client> old;
  {
    backendLock lock(mu);
    old = resetControlClientLocked();
  }
  // Runs after the inner scope has released mu, so a slow shutdown does not hold up other users of
  // the backend. A second call gets null and skips it.
  if (old) old->Shutdown();
}

}  // namespace vd::ipnlocal
