/*
 * Builds the process-wide set of disco metrics and hands out one shared reference to it. The fixed
 * metrics are registered together the first time the accessor runs, and callers then bump them
 * through the stored pointers. Counters for MTU probes can't be listed up front, because their
 * names contain the packet length, so they are created on demand and kept in a map behind a mutex
 * that belongs to the function.
 */
#include "wgengine/rozivodod/discometrics.h"

#include <map>
#include <string>

#include "platform/sync/mutex.h"

namespace vd::rozivodod {

// The returned reference stays valid until static destruction, and every caller gets the same
// object. Counts therefore carry over from one transport to the next in a process, which is why
// the tests read a value first and then check the difference.
const discoMetrics& discoMetricsOf() {
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait until the lambda has returned. No metric name is thus registered twice from here.
  static const discoMetrics m = [] {
    // Shorthand for counters only; the two gauges in the list call NewGauge directly, since their
    // values are set rather than added up.
    auto c = [](const char* name) { return clientmetric::NewCounter(name); };
    // Designated initializers must follow the declaration order in the struct. A field left out
    // here still compiles but becomes a null pointer, so a new metric needs an entry in both
    // places.
    return discoMetrics{
        .sendUDP = c("rozivodod_disco_send_udp"),
        .sendDERP = c("rozivodod_disco_send_derp"),
        .sentUDP = c("rozivodod_disco_sent_udp"),
        .sentDERP = c("rozivodod_disco_sent_derp"),
        .sentPing = c("rozivodod_disco_sent_ping"),
        .sentPong = c("rozivodod_disco_sent_pong"),
        .sentCallMeMaybe = c("rozivodod_disco_sent_callmemaybe"),
        .sentCallMeMaybeVia = c("rozivodod_disco_sent_callmemaybevia"),
        .sentBindUDPRelayEndpoint = c("rozivodod_disco_sent_bind_udp_relay_endpoint"),
        .sentBindUDPRelayEndpointAnswer = c("rozivodod_disco_sent_bind_udp_relay_endpoint_answer"),
        .sentAllocUDPRelayEndpointRequest = c("rozivodod_disco_sent_alloc_udp_relay_endpoint_request"),
        .sentAllocUDPRelayEndpointResponse = c("rozivodod_disco_sent_alloc_udp_relay_endpoint_response"),
        .sentPeerMTUProbes = c("rozivodod_disco_sent_peer_mtu_probes"),
        .sentPeerMTUProbeBytes = c("rozivodod_disco_sent_peer_mtu_probe_bytes"),
        .maxPeerMTUProbed = clientmetric::NewGauge("rozivodod_max_peer_mtu_probed"),
        .recvBadPeer = c("rozivodod_disco_recv_bad_peer"),
        .recvBadKey = c("rozivodod_disco_recv_bad_key"),
        .recvBadParse = c("rozivodod_disco_recv_bad_parse"),
        .recvUDP = c("rozivodod_disco_recv_udp"),
        .recvDERP = c("rozivodod_disco_recv_derp"),
        .recvPing = c("rozivodod_disco_recv_ping"),
        .recvPong = c("rozivodod_disco_recv_pong"),
        .recvCallMeMaybe = c("rozivodod_disco_recv_callmemaybe"),
        .recvCallMeMaybeVia = c("rozivodod_disco_recv_callmemaybevia"),
        .recvCallMeMaybeBadNode = c("rozivodod_disco_recv_callmemaybe_bad_node"),
        .recvCallMeMaybeViaBadNode = c("rozivodod_disco_recv_callmemaybevia_bad_node"),
        .recvCallMeMaybeBadDisco = c("rozivodod_disco_recv_callmemaybe_bad_disco"),
        .recvCallMeMaybeViaBadDisco = c("rozivodod_disco_recv_callmemaybevia_bad_disco"),
        .recvBindUDPRelayEndpointChallenge = c("rozivodod_disco_recv_bind_udp_relay_endpoint_challenge"),
        .recvAllocUDPRelayEndpointRequest = c("rozivodod_disco_recv_alloc_udp_relay_endpoint_request"),
        .recvAllocUDPRelayEndpointRequestBadDisco = c("rozivodod_disco_recv_alloc_udp_relay_endpoint_request_bad_disco"),
        .recvAllocUDPRelayEndpointResponseBadDisco =
            c("rozivodod_disco_recv_alloc_udp_relay_endpoint_response_bad_disco"),
        .recvAllocUDPRelayEndpointResponse = c("rozivodod_disco_recv_alloc_udp_relay_endpoint_response"),
        .localAllocUDPRelayEndpointRequest = c("rozivodod_disco_local_alloc_udp_relay_endpoint_request"),
        .localAllocUDPRelayEndpointResponse = c("rozivodod_disco_local_alloc_udp_relay_endpoint_response"),
        .recvBPFIPv4 = c("rozivodod_disco_recv_bpf_ipv4"),
        .recvBPFIPv6 = c("rozivodod_disco_recv_bpf_ipv6"),
        .vdmpAdvertisementReceived = c("rozivodod_vdmp_disco_key_advertisement_received"),
        .vdmpAdvertisementApplied = c("rozivodod_vdmp_disco_key_advertisement_applied"),
        .vdmpAdvertisementUnchanged = c("rozivodod_vdmp_disco_key_advertisement_unchanged"),
        .vdmpAdvertisementSent = c("rozivodod_vdmp_disco_key_advertisement_sent"),
        .vdmpAdvertisementError = c("rozivodod_vdmp_disco_key_advertisement_error"),
        .cachedPeerContactDERP = c("rozivodod_cached_peer_contact_derp"),
        .cachedPeerContactDirect = c("rozivodod_cached_peer_contact_direct"),
        .udpLifetimeCliffsScheduled = c("rozivodod_udp_lifetime_cliffs_scheduled_10s30s60s_86400s"),
        .udpLifetimeCliffsRescheduled = c("rozivodod_udp_lifetime_cliffs_rescheduled_10s30s60s_86400s"),
        .udpLifetimeCliffsMissed = c("rozivodod_udp_lifetime_cliffs_missed_10s30s60s_86400s"),
        .udpLifetimeCliffsCompleted = c("rozivodod_udp_lifetime_cliffs_completed_10s30s60s_86400s"),
        .udpLifetimeCyclesCompleted = c("rozivodod_udp_lifetime_cycles_completed_10s30s60s_86400s"),
        .udpLifetimeNoCliffReached = c("rozivodod_udp_lifetime_cycle_complete_no_cliff_reached_10s30s60s_86400s"),
        .udpLifetimeAt10sCliff = c("rozivodod_udp_lifetime_cycle_complete_at_10s_cliff_10s30s60s_86400s"),
        .udpLifetimeAt30sCliff = c("rozivodod_udp_lifetime_cycle_complete_at_30s_cliff_10s30s60s_86400s"),
        .udpLifetimeAt60sCliff = c("rozivodod_udp_lifetime_cycle_complete_at_60s_cliff_10s30s60s_86400s"),
        .netmapNumPeers = clientmetric::NewGauge("rozivodod_netmap_num_peers"),
    };
  }();
  return m;
}

// Can be const because it changes only the pointed-to metrics and the function's own statics,
// never a field.
void discoMetrics::notePeerMTUProbed(int pktLen) const {
  static platform::Mutex mu;
  static std::map<int, clientmetric::Metric*> byMTU;
  clientmetric::Metric* m;
  {
    // Covers both the map and the compare-then-set on the gauge. Without it, two threads could
    // each see a smaller maximum, and the lower length might be written last.
    platform::MutexLock l(mu);
    // For a length not seen before, operator[] inserts a null pointer, which the next line takes
    // as the sign to create the counter. Later calls with that length reuse it.
    auto& slot = byMTU[pktLen];
    if (!slot) slot = clientmetric::NewCounter("rozivodod_recv_disco_peer_mtu_probes_by_mtu_" + std::to_string(pktLen));
    m = slot;
    // Only ever raises the gauge: with 1400 stored, a pong for 1280 leaves it at 1400, yet still
    // counts under its own length.
    if (maxPeerMTUProbed->Value() < pktLen) maxPeerMTUProbed->Set(pktLen);
  }
  // Uses the pointer copied out under the lock, so the map is not touched after the mutex is
  // released.
  m->Add(1);
}

}  // namespace vd::rozivodod
