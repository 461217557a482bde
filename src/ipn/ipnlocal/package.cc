/*
 * Builds the package's process-wide objects, each behind an accessor with a function-local static:
 * the first call constructs it, even with several threads calling at once, and later calls return
 * the same object. Warnables go through makeWarnable, which registers them with the health
 * package, and metrics through small lambdas that settle the name and kind. Register calls every
 * accessor for that side effect alone and then installs the package's hooks and routes. Other code
 * can call an accessor before Register, since none of them depends on it having run.
 */
#include "ipn/ipnlocal/package.h"

#include <string_view>

#include "health/health.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/drive.h"
#include "ipn/ipnlocal/machinekey.h"
#include "ipn/ipnlocal/serve.h"

namespace vd::ipnlocal {

// The environment names are bound here, in the order in which Knobs declares its fields;
// designated initialisers do not compile in another order.
const Knobs& knobs() {
  static const Knobs k{
      .DebugWhoIs = envknob::RegisterBool("VD_DEBUG_WHOIS"),
      .DebugPanicMachineKey = envknob::RegisterBool("VD_DEBUG_PANIC_MACHINE_KEY"),
      .AllowSelfIngress = envknob::RegisterBool("VD_ALLOW_SELF_INGRESS"),
      .DebugProfiles = envknob::RegisterBool("VD_DEBUG_PROFILES"),
      .ServeAllowAllInterfaces = envknob::RegisterBool("VD_SERVE_ALLOW_ALL_INTERFACES"),
  };
  return k;
}

// The variable is read when the list is first built, so a later change to the environment has no
// effect on the result.
const std::vector<std::string>& getControlDebugFlags() {
  static const std::vector<std::string> flags = [] {
    std::vector<std::string> out;
    const std::string v = envknob::String("VD_DEBUG_CONTROL_FLAGS");
    // Without this early return an unset variable would give a list holding one empty flag instead
    // of an empty list.
    if (v.empty()) return out;
    size_t start = 0;
    for (;;) {
      const size_t comma = v.find(',', start);
      // Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and "a," gives
      // "a" and "". With no comma left, the length npos takes the rest of the string.
      out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) return out;
      // After a trailing comma start equals the string's length, which find and substr both
      // accept; the next round adds the empty piece and returns.
      start = comma + 1;
    }
  }();
  return flags;
}

namespace {
// Allocates the warnable and hands it to health::Register. Nothing here frees it, and callers keep
// the pointer in a static, so it can be used until the process ends. That static also means each
// code is registered once however often its accessor is called.
const health::Warnable* makeWarnable(std::string code, std::string title, std::string_view severity,
                                     bool impacts_connectivity, std::string text,
                                     std::vector<const health::Warnable*> depends_on = {}) {
  return health::Register(new health::Warnable{
      .Code = std::move(code),
      .Title = std::move(title),
      .Text = health::StaticMessage(std::move(text)),
      .Severity = std::string(severity),
      .DependsOn = std::move(depends_on),
      .MapDebugFlag = "",
      .ImpactsConnectivity = impacts_connectivity,
      .TimeToVisible = platform::Duration(),
  });
}
}  // namespace

// The only warnable here that is marked as impacting connectivity and the only one with a
// dependency. Calling IPNStateWarnable in the initialiser makes sure the one it depends on exists
// first.
const health::Warnable* nodeRemovedWarnable() {
  static const health::Warnable* w =
      makeWarnable("node-removed", "Device removed", health::SeverityHigh, true,
                   "This device has been removed from the veldnet. Log in again to reconnect.",
                   {health::IPNStateWarnable()});
  return w;
}

// High severity, yet not marked as impacting connectivity: the two settings are independent
// arguments and have to be chosen separately.
const health::Warnable* invalidPacketFilterWarnable() {
  static const health::Warnable* w = makeWarnable(
      "invalid-packet-filter", "Invalid packet filter", health::SeverityHigh, false,
      "The coordination server sent an invalid packet filter permitting traffic to unlocked nodes; rejecting all "
      "packets for safety");
  return w;
}

const health::Warnable* syncDisabledWarnable() {
  static const health::Warnable* w =
      makeWarnable("sync-disabled", "Veldrosin Sync is Disabled", health::SeverityHigh, false,
                   "Veldrosin control plane syncing is disabled; run `veldrosin set --sync` to restore");
  return w;
}

const health::Warnable* sshUnavailableSELinuxWarnable() {
  static const health::Warnable* w = makeWarnable(
      "ssh-unavailable-selinux-enabled", "Veldrosin SSH and SELinux", health::SeverityLow, false,
      "SELinux is enabled; Veldrosin SSH may not work. See https://veldrosin.net/s/ssh-selinux");
  return w;
}

const health::Warnable* noSNATWithExitNodeWarnable() {
  static const health::Warnable* w =
      makeWarnable("nosnat-with-advertised-exit-node", "Exit node advertising may not work correctly",
                   health::SeverityMedium, false,
                   "snat-subnet-routes is disabled while advertising as an exit node; internet traffic through this "
                   "exit node may not work as expected");
  return w;
}

const health::Warnable* noVeldnetLockStateDirWarnable() {
  static const health::Warnable* w = makeWarnable(
      "no-veldnet-lock-state-dir", "No statedir for Veldnet Lock", health::SeverityMedium, false,
      "Veldnet Lock state is only being stored in-memory. Set -dir to store state on disk, which is more "
      "secure. See https://veldrosin.net/s/veldnet-lock-statedir");
  return w;
}

// All metrics are created together on the first call, so touching one of them registers the whole
// set.
const Metrics& metrics() {
  static const Metrics m = [] {
    // Adds the package prefix: lbg("current_watch_ipn_bus") makes a gauge named
    // "localbackend_current_watch_ipn_bus". The joined name is a temporary that lives until the
    // call returns.
    auto lbg = [](std::string_view n) { return clientmetric::NewGauge(std::string("localbackend_") += n); };
    auto lbc = [](std::string_view n) { return clientmetric::NewCounter(std::string("localbackend_") += n); };
    // Registers a counter under the name as given. profiles_count has no prefix either but is a
    // gauge, so it calls NewGauge directly.
    auto c = [](std::string_view n) { return clientmetric::NewCounter(n); };
    // The initialisers have to follow the field order of Metrics, so moving a field in the struct
    // means moving it here too. A field left out would compile and be a null pointer.
    return Metrics{
        .current_watch_ipn_bus = lbg("current_watch_ipn_bus"),
        .peer_wireguard_state_handshake = lbg("peer_wireguard_state_handshake"),
        .peer_wireguard_state_established = lbg("peer_wireguard_state_established"),
        .peer_wireguard_state_expired = lbg("peer_wireguard_state_expired"),
        .profiles_count = clientmetric::NewGauge("profiles_count"),
        .ip_forwarding_check_error = lbc("ip_forwarding_check_error"),
        .watch_ipn_bus_behind_blocked = lbc("watch_ipn_bus_behind_blocked"),
        .watch_ipn_bus_behind_suspended = lbc("watch_ipn_bus_behind_suspended"),
        .watch_ipn_bus_behind_closed = lbc("watch_ipn_bus_behind_closed"),
        .netmap_delta_peer_upserted = lbc("netmap_delta_peer_upserted"),
        .netmap_delta_peer_removed = lbc("netmap_delta_peer_removed"),
        .netmap_delta_peer_patched = lbc("netmap_delta_peer_patched"),
        .update_packet_filter = lbc("update_packet_filter"),
        .update_user_profiles = lbc("update_user_profiles"),
        .peerapi_invalid_requests = c("peerapi_invalid_requests"),
        .peerapi_dns = c("peerapi_dns"),
        .peerapi_ingress = c("peerapi_ingress"),
        .prefs_exit_node_enabled = c("prefs_exit_node_enabled"),
        .prefs_exit_node_enabled_suggested = c("prefs_exit_node_enabled_suggested"),
        .prefs_exit_node_enabled_korvath = c("prefs_exit_node_enabled_korvath"),
        .prefs_want_running_enabled = c("prefs_want_running_enabled"),
        .prefs_want_running_disabled = c("prefs_want_running_disabled"),
        .profiles_new = c("profiles_new"),
        .profiles_switch = c("profiles_switch"),
        .profiles_delete = c("profiles_delete"),
        .profiles_delete_all = c("profiles_delete_all"),
        .profiles_migration = c("profiles_migration"),
        .profiles_migration_error = c("profiles_migration_error"),
        .profiles_migration_success = c("profiles_migration_success"),
    };
  }();
  return m;
}

// The results are discarded because only the construction matters; the static inside each accessor
// makes repeated calls harmless to the knobs, warnables and metrics.
void Register() {
  (void)knobs();
  (void)getControlDebugFlags();
  (void)nodeRemovedWarnable();
  (void)invalidPacketFilterWarnable();
  (void)syncDisabledWarnable();
  (void)sshUnavailableSELinuxWarnable();
  (void)noSNATWithExitNodeWarnable();
  (void)noVeldnetLockStateDirWarnable();
  (void)metrics();
  // Installs the default only when no hook is present, so one set before Register runs is kept.
  if (!HookAttestationKey().IsSet()) HookAttestationKey().Set(generateAttestationKeyIfEmpty);
  registerServeHooks();
  registerBuiltinC2NRoutes();
  registerDrivePeerAPIRoute();
}

}  // namespace vd::ipnlocal
