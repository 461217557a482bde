// Preference edits: one access-checked entry (EditPrefsAs, editPrefsLocked)
// and one place that commits a complete set (setPrefsLocked), which fixes
// the order in which profile store, host record, packet filter, control
// client, data plane and watchers are brought up to date. The store comes
// first: preferences it does not take are not put in force, and the edit
// returns the store's error.

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/syspolicy.h"
#include "platform/fmt/fmt.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// The access the actor needs to switch the current profile off.
constexpr ipnauth::ProfileAccess kDisconnectAccess = 1;

bool touchesExitNode(const ipn::MaskedPrefs& mp) {
  return mp.ExitNodeIDSet || mp.ExitNodeIPSet || mp.AutoExitNodeSet;
}

// Clearing the exit node forgets the one to restore; clearing the automatic
// choice while it has picked nothing clears the placeholder; an explicit
// choice ends the automatic one.
void normalizeEdit(ipn::MaskedPrefs& mp, const ipn::Prefs& current) {
  if (mp.ExitNodeIDSet && mp.Prefs.ExitNodeID.IsEmpty() && !mp.InternalExitNodePriorSet) {
    mp.InternalExitNodePriorSet = true;
    mp.Prefs.InternalExitNodePrior = {};
  }
  if (mp.AutoExitNodeSet && mp.Prefs.AutoExitNode.empty() && current.ExitNodeID.v == "auto:any") {
    mp.ExitNodeIDSet = true;
    mp.Prefs.ExitNodeID = {};
  }
  if ((mp.ExitNodeIDSet || mp.ExitNodeIPSet) && !mp.AutoExitNodeSet) {
    mp.AutoExitNodeSet = true;
    mp.Prefs.AutoExitNode.clear();
  }
}

}  // namespace

platform::Result<ipn::PrefsView> LocalBackend::EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) {
  if (mp.SetsInternal()) return platform::NewError("can't set Internal fields");
  backendLock lock(mu);
  return editPrefsLocked(actor, mp);
}

platform::Result<ipn::PrefsView> LocalBackend::editPrefsLocked(const ipnauth::Actor& actor,
                                                               const ipn::MaskedPrefs& edit) {
  const ipn::PrefsView current = pm->CurrentPrefs();
  ipn::MaskedPrefs mp = edit;
  if (platform::Error err = checkEditPrefsAccessLocked(actor, current, mp)) {
    logf("EditPrefs(%v): %v", mp.Pretty(), err);
    return err;
  }
  normalizeEdit(mp, *current.get());
  if (mp.EggSet) {
    mp.EggSet = false;
    egg = true;
    taskTracker.Spawn([self = shared_from_this()] { self->doSetHostinfoFilterServices(); });
  }

  auto next = std::make_shared<ipn::Prefs>(current.get()->Clone());
  ipn::ApplyEdits(next.get(), mp);
  if (platform::Error err = checkPrefsLocked(*next)) {
    logf("EditPrefs check error: %v", err);
    return err;
  }
  if (next->Equals(*current.get())) return stripKeysFromPrefs(current);

  logf("EditPrefs: %v", mp.Pretty());
  // Whether system policy may reconcile the exit node or switch the node on
  // are inputs of the commit; the edit's other effects wait until the store
  // took the result.
  const bool override_before = overrideExitNodePolicy;
  const bool always_on_before = overrideAlwaysOn;
  overrideExitNodePolicy = exitNodePolicyOverrideLocked(mp, current, ipn::PrefsView(next.get()));
  // A switch-off overrides the always-on policy already in this commit,
  // whose reconciliation would otherwise switch the node on again.
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && current.get()->WantRunning) overrideAlwaysOn = true;
  // The metrics count the exit node as the edit named it, before the
  // commit resolves an address to its node.
  const ipn::Prefs edited = next->Clone();
  auto committed = setPrefsLocked(std::move(next));
  if (!committed.ok()) {
    overrideExitNodePolicy = override_before;
    overrideAlwaysOn = always_on_before;
    return committed.error();
  }
  onEditPrefsLocked(actor, mp, current, *committed);
  (void)prefsMetricsEditEvent{.change = &mp,
                              .pNew = &edited,
                              .pOld = current.get(),
                              .node = currentNode().get(),
                              .lastSuggestedExitNode = lastSuggestedExitNode}
      .record();  // fails only without its inputs, which are all here
  return stripKeysFromPrefs(*committed);
}

platform::Error LocalBackend::checkEditPrefsAccessLocked(const ipnauth::Actor& actor, const ipn::PrefsView& prefs,
                                                         const ipn::MaskedPrefs& mp) {
  std::vector<platform::Error> errs;
  if (mp.RunSSHSet && mp.Prefs.RunSSH && envknob::Bool("VD_DISABLE_SSH_SERVER")) {
    errs.push_back(platform::NewError("Veldrosin SSH server administratively disabled"));
  }
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && prefs.get()->WantRunning) {
    errs.push_back(actor.CheckProfileAccess(pm->CurrentProfile(), kDisconnectAccess, extHost->AuditLogger()));
  }
  if (touchesExitNode(mp)) {
    auto [configured, err] = polc->HasAnyOf({"ExitNodeID", "ExitNodeIP"});
    if (err) {
      errs.push_back(
          platform::Errorf("exit node cannot be changed: %w", platform::Errorf("policy check failed: %w", err)));
    } else if (configured) {
      auto [allow_override, _] = polc->GetBoolean("ExitNode.AllowOverride", false);
      if (!allow_override || changeDisablesExitNodeLocked(prefs, mp)) {
        errs.push_back(platform::Errorf("exit node cannot be changed: %w", platform::NewError("managed by policy")));
      }
    }
  }
  return platform::Join(std::move(errs));
}

bool LocalBackend::changeDisablesExitNodeLocked(const ipn::PrefsView& prefs, const ipn::MaskedPrefs& mp) {
  if (!touchesExitNode(mp) || prefs.get()->ExitNodeID.IsEmpty()) return false;
  ipn::MaskedPrefs edit = mp;
  normalizeEdit(edit, *prefs.get());
  ipn::Prefs next = prefs.get()->Clone();
  ipn::ApplyEdits(&next, edit);
  resolveExitNodeInPrefsLocked(next);
  return next.ExitNodeID.IsEmpty();
}

bool LocalBackend::exitNodePolicyOverrideLocked(const ipn::MaskedPrefs& mp, const ipn::PrefsView& old_prefs,
                                                const ipn::PrefsView& new_prefs) {
  const ipn::Prefs& oldp = *old_prefs.get();
  const ipn::Prefs& newp = *new_prefs.get();
  bool override = overrideExitNodePolicy;
  if (oldp.WantRunning != newp.WantRunning) override = false;
  if (touchesExitNode(mp)) {
    auto [allow_override, _] = polc->GetBoolean("ExitNode.AllowOverride", false);
    ipn::Prefs copy = newp.Clone();
    override = allow_override && applyExitNodeSysPolicyLocked(copy);
  }
  return override;
}

void LocalBackend::onEditPrefsLocked(const ipnauth::Actor&, const ipn::MaskedPrefs& mp,
                                     const ipn::PrefsView& old_prefs, const ipn::PrefsView& new_prefs) {
  const ipn::Prefs& oldp = *old_prefs.get();
  const ipn::Prefs& newp = *new_prefs.get();
  if (mp.WantRunningSet && !newp.WantRunning && oldp.WantRunning) {
    overrideAlwaysOn = true;
    auto [after, err] = polc->GetDuration("ReconnectAfter", platform::Duration(0));
    if (!err && after > platform::Duration(0)) startReconnectTimerLocked(after);
  }
  if (mp.AdvertiseServicesSet && sys.Netstack.IsSet() && sys.Netstack.Get()) {
    sys.Netstack.Get()->UpdateActiveVIPServices(newp.AdvertiseServices.vec());
  }
}

void LocalBackend::startReconnectTimerLocked(platform::Duration d) {
  if (reconnectTimer) reconnectTimer->Stop();
  const ipn::ProfileID profile_id(pm->CurrentProfile().ID());
  const std::string profile_name(pm->CurrentProfile().Name());
  // The callback knows its timer by number, not by holding it: a timer that
  // holds its own callback that holds the timer would never be freed.
  const uint64_t gen = ++reconnectGen;
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  reconnectTimer = clock.AfterFunc(d, [weak, gen, profile_id, profile_name, d] {
    std::shared_ptr<LocalBackend> b = weak.lock();
    if (!b) return;
    backendLock lock(b->mu);
    if (!b->reconnectTimer || b->reconnectGen != gen || b->pm->CurrentProfile().ID() != profile_id) return;
    b->reconnectTimer.reset();
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = true;
    auto edited = b->editPrefsLocked(ipnauth::Unrestricted(), mp);
    if (!edited.ok()) {
      b->logf("failed to automatically reconnect as %q after %v: %v", profile_name, d, edited.error());
    } else {
      b->logf("automatically reconnected as %q after %v", profile_name, d);
    }
  });
  logf("reconnect for %q has been scheduled and will be performed in %v", profile_name, d);
}

void LocalBackend::resetAlwaysOnOverrideLocked() {
  overrideAlwaysOn = false;
  if (reconnectTimer) {
    reconnectTimer->Stop();
    reconnectTimer.reset();
  }
}

platform::Result<ipn::PrefsView> LocalBackend::setPrefsLocked(std::shared_ptr<ipn::Prefs> newp) {
  std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  const ipn::PrefsView old_prefs = pm->CurrentPrefs();
  const ipn::Prefs& oldp = *old_prefs.get();

  // The complete new set first; nothing is put in force before the store
  // took it.
  newp->Persist = oldp.Persist ? std::make_shared<persist::Persist>(oldp.Persist->Clone()) : nullptr;
  reconcilePrefsLocked(*newp);
  const ipn::PrefsView prefs{std::shared_ptr<const ipn::Prefs>(newp)};

  if (nm && nm->SelfNode.valid()) {
    auto it = nm->UserProfiles.find(nm->SelfNode.User());
    if (it != nm->UserProfiles.end() && it->second.valid() && !it->second.LoginName().empty()) {
      const veldcfg::UserProfile up = it->second.AsStruct();
      if (oldp.Persist) {
        if (up.LoginName != oldp.Persist->UserProfile.LoginName) {
          logf("active login: %q (changed from %q)", up.LoginName, oldp.Persist->UserProfile.LoginName);
        }
        newp->Persist->UserProfile = up;
      } else {
        logf("active login: %s", up.LoginName);
      }
    }
  }

  ipn::NetworkProfile np = nb->NetworkProfile();
  if (np.VeldDNSName.empty() && np.DomainName.empty() && np.DisplayName.empty()) {
    np = pm->CurrentProfile().get()->NetworkProfile;
  }
  // Stored, or nothing changes: the store's error is the edit's answer.
  if (platform::Error err = pm->SetPrefsOrKeep(prefs, np)) {
    logf("failed to save new controlclient state: %v", err);
    return err;
  }
  if (newp->WantRunning) resetAlwaysOnOverrideLocked();

  setAtomicValuesFromPrefsLocked(prefs);
  auto hi = hostinfo ? std::make_shared<veldcfg::Hostinfo>(*hostinfo) : std::make_shared<veldcfg::Hostinfo>();
  applyPrefsToHostinfoLocked(*hi, prefs);
  const bool hostinfo_changed = !hostinfo || !hostinfo->Equal(*hi);
  hostinfo = hi;
  updateFilterLocked(prefs);

  pauseOrResumeControlClientLocked();
  updateWarnSync(prefs);
  updateNoSNATExitNodeWarning(prefs);
  if (oldp.ShieldsUp != newp->ShieldsUp || hostinfo_changed) doSetHostinfoFilterServicesLocked();
  if (nm && conn) conn->SetDERPMap(nm->DERPMap);

  if (!oldp.WantRunning && newp->WantRunning && cc) {
    logf("transitioning to running; doing Login...");
    cc->Login(loginFlags);
  }
  if (oldp.WantRunning != newp->WantRunning) {
    stateMachineLocked();
  } else {
    authReconfigLocked();
  }

  if (!oldp.AutoUpdate.Check && newp->AutoUpdate.Check && lastClientVersion) {
    ipn::Notify cv;
    cv.ClientVersion = std::make_shared<veldcfg::ClientVersion>(*lastClientVersion);
    sendLocked(std::move(cv));
  }
  ipn::Notify n;
  n.Prefs = stripKeysFromPrefs(prefs);
  sendLocked(std::move(n));
  return prefs;
}

}  // namespace vd::ipnlocal
