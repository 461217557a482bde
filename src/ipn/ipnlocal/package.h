// What the ipnlocal package sets up once for the whole process: its
// environment knobs, health warnables and client metrics. Each is made on
// first use; Register makes them all at program start, so that a malformed
// knob stops the process before anything runs.
#pragma once

#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "health/warnable.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::ipnlocal {

struct Knobs {
  envknob::KnobGetter<bool> DebugWhoIs;              // VD_DEBUG_WHOIS
  envknob::KnobGetter<bool> DebugPanicMachineKey;    // VD_DEBUG_PANIC_MACHINE_KEY
  envknob::KnobGetter<bool> AllowSelfIngress;        // VD_ALLOW_SELF_INGRESS
  envknob::KnobGetter<bool> DebugProfiles;           // VD_DEBUG_PROFILES
  envknob::KnobGetter<bool> ServeAllowAllInterfaces;  // VD_SERVE_ALLOW_ALL_INTERFACES
};
const Knobs& knobs();

// VD_DEBUG_CONTROL_FLAGS split at every ",", read once; none when empty.
const std::vector<std::string>& getControlDebugFlags();

const health::Warnable* nodeRemovedWarnable();           // "node-removed"
const health::Warnable* invalidPacketFilterWarnable();   // "invalid-packet-filter"
const health::Warnable* syncDisabledWarnable();          // "sync-disabled"
const health::Warnable* sshUnavailableSELinuxWarnable();  // "ssh-unavailable-selinux-enabled"
const health::Warnable* noSNATWithExitNodeWarnable();    // "nosnat-with-advertised-exit-node"
const health::Warnable* noVeldnetLockStateDirWarnable();  // "no-veldnet-lock-state-dir"

struct Metrics {
  clientmetric::Metric* current_watch_ipn_bus;  // gauges
  clientmetric::Metric* peer_wireguard_state_handshake;
  clientmetric::Metric* peer_wireguard_state_established;
  clientmetric::Metric* peer_wireguard_state_expired;
  clientmetric::Metric* profiles_count;
  clientmetric::Metric* ip_forwarding_check_error;  // counters from here on
  clientmetric::Metric* watch_ipn_bus_behind_blocked;
  clientmetric::Metric* watch_ipn_bus_behind_suspended;
  clientmetric::Metric* watch_ipn_bus_behind_closed;
  clientmetric::Metric* netmap_delta_peer_upserted;
  clientmetric::Metric* netmap_delta_peer_removed;
  clientmetric::Metric* netmap_delta_peer_patched;
  clientmetric::Metric* update_packet_filter;
  clientmetric::Metric* update_user_profiles;
  clientmetric::Metric* peerapi_invalid_requests;
  clientmetric::Metric* peerapi_dns;
  clientmetric::Metric* peerapi_ingress;
  clientmetric::Metric* prefs_exit_node_enabled;
  clientmetric::Metric* prefs_exit_node_enabled_suggested;
  clientmetric::Metric* prefs_exit_node_enabled_korvath;
  clientmetric::Metric* prefs_want_running_enabled;
  clientmetric::Metric* prefs_want_running_disabled;
  clientmetric::Metric* profiles_new;
  clientmetric::Metric* profiles_switch;
  clientmetric::Metric* profiles_delete;
  clientmetric::Metric* profiles_delete_all;
  clientmetric::Metric* profiles_migration;
  clientmetric::Metric* profiles_migration_error;
  clientmetric::Metric* profiles_migration_success;
};
const Metrics& metrics();

// Makes the knobs, warnables and metrics above; the program's start calls it.
void Register();

}  // namespace vd::ipnlocal
