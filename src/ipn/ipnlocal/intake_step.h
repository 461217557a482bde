// The control status intake's decisions as pure steps: what one status of
// the control client does to the backend's login flags, the preferences and
// the watchers, from values alone. The backend's driver (intake.cc) reads
// its state into an intakeInput, applies the outcome, and does the I/O:
// saving, timers, the key-authority sync, the engine and the peer transport.
//
// Nothing here takes a lock, reads a clock or the environment, or logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/status.h"
#include "ipn/backend.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

// The backend's login flags that a status reads and changes.
struct intakeFlags {
  bool blocked = false;     // engine updates blocked: a login URL was shown for an expired key
  bool keyExpired = false;  // the self node's key had expired in the last map
  bool nodeRemoved = false;  // control reported this node as removed
  bool operator==(const intakeFlags&) const = default;
};

// A status that carries an error: nothing else of it is used.
struct intakeErrorOutcome {
  bool eof = false;                       // logged as "[v1] Received error: EOF", not with its text
  std::optional<std::string> errMessage;  // a user-visible message to broadcast
  bool nodeRemoved = false;               // record the node's removal and run the state machine
};
intakeErrorOutcome intakeErrorStep(const platform::Error& err, bool node_removed);

struct intakeInput {
  const controlclient::Status* st = nullptr;  // without an error
  // The status's map as the backend marked it (expired peers, tokens
  // removed); null when the status has none.
  const netmap::NetworkMap* nm = nullptr;
  // nm, else the map in place; null when there is neither.
  const netmap::NetworkMap* effective = nullptr;
  platform::Time now;
  intakeFlags flags;
  bool authURLPending = false;  // a login URL is shown
  const ipn::Prefs* prefs = nullptr;  // the current profile's; null: none yet
  std::string defaultControlURL;      // what an empty ControlURL becomes
  const ipn::LoginProfile* profile = nullptr;  // the current profile; null: none
  bool noLogsNoSupport = false;                // the node keeps no logs
};

struct intakeOutcome {
  intakeFlags flags;  // as the status leaves them
  // How many times engine updates were unblocked: once for a key that got
  // extended, once for a finished login (each logs "blockEngineUpdates(false)").
  int unblocks = 0;
  bool loginFinished = false;  // broadcast LoginFinished
  bool clearAuthURL = false;   // the shown login URL, its time and its actor are done with
  // The preferences as the status leaves them, before the backend's own
  // reconciliation (policy and exit node), and whether they are to be saved
  // (with networkProfile) and broadcast whatever that adds.
  ipn::Prefs prefs;
  bool savePrefs = false;
  ipn::NetworkProfile networkProfile;
  // The map is refused for missing flow logs: it stays installed, the node
  // stops wanting to run, and the state machine does not run.
  bool refuseForNoLogs = false;
  // The map came from the disk cache at start with a home relay region: the
  // peer transport keeps it without a new probe.
  bool keepCachedHomeRelay = false;
  bool onlyTCP443 = false;  // the map restricts the peer transport to TCP port 443
  bool runStateMachine = false;
  bool reconfigure = false;  // once, at the end of the intake
};

// has_client is false for the cached map applied at start.
intakeOutcome intakeStep(const intakeInput& in, bool has_client);

// The network names a profile keeps from nm; empty without a map.
ipn::NetworkProfile networkProfileOf(const netmap::NetworkMap* nm);

// The notification of a newly installed map: the self node, and for
// watchers of peer changes (old_peers non-null: the peers before) the user
// profiles, every peer of the map in its order and the IDs of the old peers
// it no longer has.
ipn::Notify newMapNotify(const netmap::NetworkMap& nm, const std::vector<veldcfg::NodeView>* old_peers);

// What the driver carries from the intake's first half (up to the
// key-authority sync) to its second.
struct intakeRest {
  std::shared_ptr<netmap::NetworkMap> nm;  // the status's map, marked; null: none
  intakeOutcome out;
  bool sync = false;       // sync the key authority (with mu released) before the second half
  ipn::PrefsView syncPrefs;  // the preferences the sync reads the node key from
};

// The timer's re-run of a status whose map has a key expiring.
struct intakeExpiry {
  uint32_t call;  // the status's call number: a newer status makes the re-run late
  platform::Duration delay;
};

// The error of a map refused for missing flow logs, as health and the
// watchers are told it.
inline constexpr std::string_view kNeedsLogsMessage =
    "veldnet requires logging to be enabled. Remove --no-logs-no-support from veldrosind command line.";

}  // namespace vd::ipnlocal
