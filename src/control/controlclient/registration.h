// The control client's process-wide parts: its client metrics, its
// diagnostic knobs, its health warning and the patch-miss counters. Each is
// made once, on first use, and Register makes them all at program start (so
// a malformed knob stops the process before anything runs).
#pragma once

#include <string_view>

#include "envknob/envknob.h"
#include "health/warnable.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::controlclient {

struct Metrics {
  clientmetric::Metric* status_queued;
  clientmetric::Metric* status_queue_skippable;
  clientmetric::Metric* status_queue_skipped;
  clientmetric::Metric* map_requests;
  clientmetric::Metric* map_requests_lite;
  clientmetric::Metric* map_requests_poll;
  clientmetric::Metric* map_request_watchdog_timeout;
  clientmetric::Metric* map_response_message;
  clientmetric::Metric* map_response_ping;
  clientmetric::Metric* map_response_keepalive;
  clientmetric::Metric* map_response_map;
  clientmetric::Metric* map_response_map_delta;
  clientmetric::Metric* setdns;
  clientmetric::Metric* setdns_error;
  clientmetric::Metric* patch_derp;
  clientmetric::Metric* patch_endpoints;
  clientmetric::Metric* patch_capver;
  clientmetric::Metric* patch_key;
  clientmetric::Metric* patch_discokey;
  clientmetric::Metric* patch_online;
  clientmetric::Metric* patch_lastseen;
  clientmetric::Metric* patch_keyexpiry;
  clientmetric::Metric* patch_capmap;
  clientmetric::Metric* patch_keysig;
  clientmetric::Metric* map_response_handled_incrementally;
  clientmetric::Metric* map_response_handled_full_rebuild;
  clientmetric::Metric* patchified_peer;
  clientmetric::Metric* patchified_peer_equal;
  clientmetric::Metric* map_requests_active;  // a gauge
};
const Metrics& metrics();

// The diagnostic knobs.
struct DevKnobs {
  envknob::KnobGetter<bool> DumpRegister;      // VD_DEBUG_REGISTER
  envknob::KnobGetter<int64_t> DebugMap;       // VD_DEBUG_MAP: > 0 dumps, > 1 verbose
  envknob::KnobGetter<bool> ForceProxyDNS;     // VD_DEBUG_PROXY_DNS
  envknob::KnobGetter<bool> StripEndpoints;    // VD_DEBUG_STRIP_ENDPOINTS
  envknob::KnobGetter<bool> StripHomeDERP;     // VD_DEBUG_STRIP_HOME_DERP
  envknob::KnobGetter<bool> StripCaps;         // VD_DEBUG_STRIP_CAPS
  envknob::KnobGetter<bool> PatchifyPeer;      // VD_DEBUG_PATCHIFY_PEER
  envknob::KnobGetter<bool> PatchifyPeerMiss;  // VD_DEBUG_PATCHIFY_PEER_MISS

  bool DumpNetMaps() const { return DebugMap() > 0; }
  bool DumpNetMapsVerbose() const { return DebugMap() > 1; }
};
const DevKnobs& devKnobs();

// The host of the default public coordination server, which a client with
// VD_PANIC_IF_HIT_MAIN_CONTROL set must never use.
inline constexpr std::string_view kDefaultControlHost = "controlplane.veldrosin.net";
bool PanicIfHitMainControl();

// "macos-screen-time-controlclient": the control server's key could not be
// fetched because the operating system intercepts the node's dials.
const health::Warnable* ScreenTimeWarnable();

// Counts a reason why a changed peer did not become a patch, in the
// exported map "counter_patchify_miss" (label "why").
void RecordPatchifyMiss(std::string_view reason);

// Makes every process-wide part above; the program's start calls it.
void Register();

}  // namespace vd::controlclient
