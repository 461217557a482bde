// The process-wide counters of path discovery: disco sends and receives by
// path and message type, refusals of the receive path, in-band disco keys,
// path MTU probes. Made once, on first use or by Register.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace vd::rozivodod {

struct discoMetrics {
  using M = clientmetric::Metric*;
  M sendUDP, sendDERP, sentUDP, sentDERP;
  M sentPing, sentPong, sentCallMeMaybe, sentCallMeMaybeVia, sentBindUDPRelayEndpoint, sentBindUDPRelayEndpointAnswer,
      sentAllocUDPRelayEndpointRequest, sentAllocUDPRelayEndpointResponse;
  M sentPeerMTUProbes, sentPeerMTUProbeBytes, maxPeerMTUProbed;
  M recvBadPeer, recvBadKey, recvBadParse, recvUDP, recvDERP;
  M recvPing, recvPong, recvCallMeMaybe, recvCallMeMaybeVia, recvCallMeMaybeBadNode, recvCallMeMaybeViaBadNode,
      recvCallMeMaybeBadDisco, recvCallMeMaybeViaBadDisco, recvBindUDPRelayEndpointChallenge,
      recvAllocUDPRelayEndpointRequest, recvAllocUDPRelayEndpointRequestBadDisco,
      recvAllocUDPRelayEndpointResponseBadDisco, recvAllocUDPRelayEndpointResponse;
  M localAllocUDPRelayEndpointRequest, localAllocUDPRelayEndpointResponse;
  M recvBPFIPv4, recvBPFIPv6;
  M vdmpAdvertisementReceived, vdmpAdvertisementApplied, vdmpAdvertisementUnchanged, vdmpAdvertisementSent,
      vdmpAdvertisementError;
  M cachedPeerContactDERP, cachedPeerContactDirect;
  // NAT lifetime probing, named for the default cliffs and cycle interval.
  M udpLifetimeCliffsScheduled, udpLifetimeCliffsRescheduled, udpLifetimeCliffsMissed, udpLifetimeCliffsCompleted,
      udpLifetimeCyclesCompleted, udpLifetimeNoCliffReached, udpLifetimeAt10sCliff, udpLifetimeAt30sCliff,
      udpLifetimeAt60sCliff;
  M netmapNumPeers;

  // Counts a pong to a sized ping of pktLen bytes on the wire
  // ("rozivodod_recv_disco_peer_mtu_probes_by_mtu_<pktLen>", made on first
  // use) and raises the largest probed MTU.
  void notePeerMTUProbed(int pktLen) const;
};
const discoMetrics& discoMetricsOf();

}  // namespace vd::rozivodod
