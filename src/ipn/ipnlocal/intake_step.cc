/*
 * Turns one status of the control client into values that tell the driver what to do, leaving the
 * backend itself untouched. An error goes through intakeErrorStep, any other status through
 * intakeStep. That step settles the login flags first, then the preferences, then what the map
 * permits, because its last decisions rest on loginFinished and refuseForNoLogs. newMapNotify
 * separately builds the watchers' message for a map. Preferences, login state and nodes are cloned
 * on the way out, so a result shares none of them with its input.
 */
#include "ipn/ipnlocal/intake_step.h"

#include <set>

#include "control/controlclient/map_poll.h"
#include "ipn/ipnlocal/logauth.h"
#include "platform/io/io.h"
#include "util/vizerror/vizerror.h"

namespace vd::ipnlocal {

intakeErrorOutcome intakeErrorStep(const platform::Error& err, bool node_removed) {
  intakeErrorOutcome out;
  out.eof = platform::Is(err, platform::io::ErrEOF);
  if (const vizerror::Error* ve = vizerror::As(err)) out.errMessage = ve->Message();
  // Compared by identity: only the control client's own error removes the
  // node, whatever text another error carries.
  out.nodeRemoved = platform::Is(err, controlclient::ErrNodeRemoved) && !node_removed;
  return out;
}

ipn::NetworkProfile networkProfileOf(const netmap::NetworkMap* nm) {
  if (!nm) return {};
  return ipn::NetworkProfile{
      .VeldDNSName = nm->VeldDNSSuffix(), .DomainName = nm->Domain, .DisplayName = nm->VeldnetDisplayName()};
}

intakeOutcome intakeStep(const intakeInput& in, bool has_client) {
  const controlclient::Status& st = *in.st;
  const netmap::NetworkMap* nm = in.nm;
  intakeOutcome out;
  out.flags = in.flags;

  if (nm) {
    const veldcfg::Node* self = nm->SelfNode.get();
    // A zero expiry means the key never expires, and a key expiring exactly at now still counts as
    // valid. A map without a self node leaves this false too.
    const bool expired_now = self && !self->KeyExpiry.IsZero() && self->KeyExpiry.Before(in.now);
    const bool extended = in.flags.keyExpired && !expired_now;
    out.flags.keyExpired = expired_now;
    out.flags.nodeRemoved = false;
    if (extended && in.flags.blocked) {
      ++out.unblocks;
      out.flags.blocked = false;
    }
  }
  // Both tests read the flags as they were before this status.
  if (st.LoggedIn && (in.flags.blocked || in.authURLPending)) {
    // Counted apart from the unblock above: a blocked node whose key was extended and whose login
    // finished in one status ends with unblocks at 2.
    if (in.flags.blocked) {
      ++out.unblocks;
      out.flags.blocked = false;
    }
    out.loginFinished = true;
  }

  out.prefs = in.prefs ? in.prefs->Clone() : ipn::NewPrefs();
  ipn::Prefs& prefs = out.prefs;
  bool changed = false;
  if (prefs.ControlURL.empty()) {
    prefs.ControlURL = in.defaultControlURL;
    changed = true;
  }
  // Compared by value, so a status that repeats the stored login state causes no save.
  if (st.Persist.valid() && (!prefs.Persist || !prefs.Persist->Equals(*st.Persist.get()))) {
    prefs.Persist = std::make_shared<persist::Persist>(st.Persist.get()->Clone());
    changed = true;
  }
  if (st.LoggedIn) {
    if (in.authURLPending) {
      out.clearAuthURL = true;
      // Only a login with a URL pending turns WantRunning on; any other logged-in status leaves a
      // stopped node stopped.
      if (!prefs.WantRunning) {
        prefs.WantRunning = true;
        changed = true;
      }
    }
    if (prefs.LoggedOut) {
      prefs.LoggedOut = false;
      changed = true;
    }
  }
  // A profile that has no network names yet gets them from the first map
  // that names its network.
  if (in.profile && in.profile->NetworkProfile == ipn::NetworkProfile{} && nm && !nm->Domain.empty()) {
    changed = true;
  }
  const bool name_changed = nm && in.profile && nm->VeldnetDisplayName() != in.profile->NetworkProfile.DisplayName;
  out.savePrefs = changed || name_changed;
  out.networkProfile = networkProfileOf(in.effective);

  if (nm) {
    out.refuseForNoLogs =
        in.noLogsNoSupport && nm->AllCaps.Contains(veldcfg::NodeCapability(kNodeAttrDataPlaneAuditLogs));
    out.keepCachedHomeRelay = !has_client && nm->Cached && nm->SelfNode.valid() && nm->SelfNode.HomeDERP() != 0;
    out.onlyTCP443 = nm->AllCaps.Contains(veldcfg::NodeCapability("only-tcp-443"));
  }
  out.runStateMachine = !out.refuseForNoLogs;
  // A finished login reconfigures even when the map is refused and the state machine is skipped.
  out.reconfigure = out.runStateMachine || out.loginFinished;
  return out;
}

ipn::Notify newMapNotify(const netmap::NetworkMap& nm, const std::vector<veldcfg::NodeView>* old_peers) {
  ipn::Notify n;
  if (nm.SelfNode.valid()) n.SelfChange = std::make_shared<veldcfg::Node>(nm.SelfNode.get()->Clone());
  // Null means peers were not asked for. An empty list means there were none before: every valid
  // peer is then listed and none is removed.
  if (!old_peers) return n;
  n.UserProfiles = platform::json::Map<veldcfg::UserID, veldcfg::UserProfileView>(nm.UserProfiles);
  std::set<veldcfg::NodeID> now;
  for (const veldcfg::NodeView& p : nm.Peers) {
    if (!p.valid()) continue;
    now.insert(p.get()->ID);
    n.PeersChanged.push_back(std::make_shared<veldcfg::Node>(p.get()->Clone()));
  }
  for (const veldcfg::NodeView& p : *old_peers) {
    if (p.valid() && !now.contains(p.get()->ID)) n.PeersRemoved.push_back(p.get()->ID);
  }
  return n;
}

}  // namespace vd::ipnlocal
