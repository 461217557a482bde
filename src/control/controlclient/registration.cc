/*
 * Builds the package's process-wide objects as function-local statics: each is constructed on the
 * first call of its accessor, once even if threads race there, and later calls get the same
 * object. Register calls the accessors for that effect alone, so their names are registered
 * together at a known moment. RecordPatchifyMiss goes through the same kind of accessor and
 * therefore also works before Register has run.
 */
#include "control/controlclient/registration.h"

#include <memory>
#include <string>

#include "metrics/metrics.h"
#include "platform/expvar/expvar.h"

namespace vd::controlclient {

const Metrics& metrics() {
  static const Metrics m = [] {
    // Prepends the prefix, so "map_requests" is registered as "controlclient_map_requests". The
    // lambda makes counters only, which is why the gauge at the end spells out its full name.
    auto c = [](std::string_view name) { return clientmetric::NewCounter(std::string("controlclient_") += name); };
    // Designated initializers must follow the order of the fields in Metrics. A field left out
    // here would compile and stay null, and the first Add through it would crash.
    return Metrics{
        .status_queued = c("auto_status_queued"),
        .status_queue_skippable = c("auto_status_queue_skippable"),
        .status_queue_skipped = c("auto_status_queue_skipped"),
        .map_requests = c("map_requests"),
        .map_requests_lite = c("map_requests_lite"),
        .map_requests_poll = c("map_requests_poll"),
        .map_request_watchdog_timeout = c("map_request_watchdog_timeout"),
        .map_response_message = c("map_response_message"),
        .map_response_ping = c("map_response_ping"),
        .map_response_keepalive = c("map_response_keepalive"),
        .map_response_map = c("map_response_map"),
        .map_response_map_delta = c("map_response_map_delta"),
        .setdns = c("setdns"),
        .setdns_error = c("setdns_error"),
        .patch_derp = c("patch_derp"),
        .patch_endpoints = c("patch_endpoints"),
        .patch_capver = c("patch_capver"),
        .patch_key = c("patch_key"),
        .patch_discokey = c("patch_discokey"),
        .patch_online = c("patch_online"),
        .patch_lastseen = c("patch_lastseen"),
        .patch_keyexpiry = c("patch_keyexpiry"),
        .patch_capmap = c("patch_capmap"),
        .patch_keysig = c("patch_keysig"),
        .map_response_handled_incrementally = c("map_response_handled_incrementally"),
        .map_response_handled_full_rebuild = c("map_response_handled_full_rebuild"),
        .patchified_peer = c("patchified_peer"),
        .patchified_peer_equal = c("patchified_peer_equal"),
        .map_requests_active = clientmetric::NewGauge("controlclient_map_requests_active"),
    };
  }();
  return m;
}

const DevKnobs& devKnobs() {
  // DebugMap is an integer because it has levels: 1 turns on DumpNetMaps alone, 2 turns on
  // DumpNetMapsVerbose as well.
  static const DevKnobs k{
      .DumpRegister = envknob::RegisterBool("VD_DEBUG_REGISTER"),
      .DebugMap = envknob::RegisterInt("VD_DEBUG_MAP"),
      .ForceProxyDNS = envknob::RegisterBool("VD_DEBUG_PROXY_DNS"),
      .StripEndpoints = envknob::RegisterBool("VD_DEBUG_STRIP_ENDPOINTS"),
      .StripHomeDERP = envknob::RegisterBool("VD_DEBUG_STRIP_HOME_DERP"),
      .StripCaps = envknob::RegisterBool("VD_DEBUG_STRIP_CAPS"),
      .PatchifyPeer = envknob::RegisterBool("VD_DEBUG_PATCHIFY_PEER"),
      .PatchifyPeerMiss = envknob::RegisterBool("VD_DEBUG_PATCHIFY_PEER_MISS"),
  };
  return k;
}

bool PanicIfHitMainControl() {
  // The static keeps the getter and not its answer, so each call asks the knob again.
  static const auto knob = envknob::RegisterBool("VD_PANIC_IF_HIT_MAIN_CONTROL");
  return knob();
}

const health::Warnable* ScreenTimeWarnable() {
  // Nothing here deletes the Warnable, so the pointer stays usable in callers that keep it.
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "macos-screen-time-controlclient",
      .Title = "Veldrosin blocked by Screen Time",
      .Text = health::StaticMessage("macOS Screen Time seems to be blocking Veldrosin. Try disabling Screen Time in "
                                    "System Settings > Screen Time > Content & Privacy > Access to Web Content."),
      .Severity = std::string(health::SeverityHigh),
      .DependsOn = {},
      .MapDebugFlag = "",
      .ImpactsConnectivity = true,
      .TimeToVisible = platform::Duration(),
  });
  return w;
}

namespace {
metrics::LabelMap& PatchifyMisses() {
  // m is a bare pointer and owns nothing. Without the Publish call the map would be freed when the
  // lambda returns, and later counts would write to freed memory.
  static metrics::LabelMap* m = [] {
    auto lm = std::make_shared<metrics::LabelMap>("why");
    platform::expvar::Publish("counter_patchify_miss", lm);
    return lm.get();  // the exported set keeps it for the life of the process
  }();
  return *m;
}
}  // namespace

void RecordPatchifyMiss(std::string_view reason) { PatchifyMisses().Add(reason, 1); }

// A new accessor of this kind needs a line here too, or its name stays unregistered until
// something first uses it. A second call changes nothing.
void Register() {
  (void)metrics();
  (void)devKnobs();
  (void)PanicIfHitMainControl();
  (void)ScreenTimeWarnable();
  (void)PatchifyMisses();
}

}  // namespace vd::controlclient
