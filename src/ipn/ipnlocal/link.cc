// Link and health changes: a new interface state pauses or resumes the
// control client and may call for new routes or a new automatic exit node;
// a health change is logged, reported to watchers and tells the control
// client whether IP forwarding is broken.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"

namespace vd::ipnlocal {

void LocalBackend::linkChange(const netmon::ChangeDelta& delta) {
  backendLock lock(mu);
  interfaceState = delta.new_state;
  pauseOrResumeControlClientLocked();

  const ipn::PrefsView prefs = pm->CurrentPrefs();
  bool reconfig = false;
  if (delta.RebindLikelyRequired && prefs.valid()) {
    if (!prefs.AutoExitNode().empty()) refreshAutoExitNode = true;
    if (!prefs.ExitNodeID().v.empty() && prefs.ExitNodeAllowLANAccess()) {
      logf("linkChange: in state %v; updating LAN routes", ipn::String(state));
      reconfig = true;
    }
  }
  if (delta.HasPACOrProxyConfigChanged) {
    logf("linkChange: in state %v; PAC or proxyConfig changed; updating routes", ipn::String(state));
    reconfig = true;
  }
  // authReconfig takes mu itself, once this handler has released it.
  if (reconfig && state != ipn::State::NoState && state != ipn::State::Stopped) {
    taskTracker.Spawn([self = shared_from_this()] { self->authReconfig(); });
  }
  // Local addresses may have changed.
  updateFilterLocked(prefs);

  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (nm && state == ipn::State::Running && nm->SelfNode.valid()) {
    const size_t want = nm->SelfNode.get()->Addresses.size();
    logf("[v1] linkChange: have %d peerAPIListeners, want %d", peerAPIListeners.size(), want);
    if (peerAPIListeners.size() < want) {
      logf("linkChange: peerAPIListeners too low; trying again");
      taskTracker.Spawn([self = shared_from_this()] { self->initPeerAPIListener(); });
    }
  }
}

void LocalBackend::onHealthChange(const health::Change& change) {
  if (change.WarnableChanged && change.Warnable) {
    if (change.UnhealthyState) {
      logf("health(warnable=%s): error: %s", change.Warnable->Code, change.UnhealthyState->Text);
    } else {
      logf("health(warnable=%s): ok", change.Warnable->Code);
    }
  }
  const health::State current = health.CurrentState();
  ipn::Notify n;
  n.Health = std::make_shared<health::State>(current);
  send(std::move(n));

  const bool forwarding_off = current.Warnings.contains("ip-forwarding-off");
  backendLock lock(mu);
  if (cc) cc->SetIPForwardingBroken(forwarding_off);
}

}  // namespace vd::ipnlocal
