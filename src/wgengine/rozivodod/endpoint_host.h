// endpointHost: what a peer's endpoint asks of the transport that owns it:
// the sends, this node's keys, the relay map, knobs and flags, closing, the
// hand-offs to the peer-relay manager, and task start. The endpoint is
// given it at construction (through its shared endpointEnv) and holds it
// weakly: an endpoint the device still holds may outlive its transport,
// and then finds no host and sends nothing.
//
// Threads: every method is thread-safe. The endpoint calls the flags, keys,
// maps, counters, goTask and the relay-manager hand-offs with its own mu
// held (the host takes at most the manager's lock there, which comes after
// an endpoint's); the sends, enqueueCallMeMaybe and fallbackDERPRegionForPeer
// take the transport's mu, so they are called without the endpoint's mu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr_port.h"
#include "types/ipproto/ipproto.h"
#include "types/key/node.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/derpmap.h"
#include "wgengine/rozivodod/discoinfo.h"
#include "wgengine/rozivodod/echo_pinger.h"
#include "wgengine/rozivodod/epaddr.h"
#include "wgengine/rozivodod/exitnode_hooks.h"
#include "wgengine/rozivodod/metrics.h"
#include "wgengine/rozivodod/relay_core.h"
#include "wireguard/conn/conn.h"

namespace vd::rozivodod {

class Conn;
class endpoint;

// Flow logging's counter: (protocol, the peer's end, the physical end,
// packets, bytes, received). The transport reports protocol 0 and the
// peer's node address with port 0.
using ConnectionCounter = std::function<void(ipproto::Proto proto, AddrPort peer, AddrPort physical, int packets,
                                             int bytes, bool received)>;

// Whether a send went out, and why not.
struct SendResult {
  bool sent = false;
  platform::Error err;
};

class endpointHost {
 public:
  virtual ~endpointHost() = default;

  // ---- tasks and closing
  // Runs f on a task that the transport's Close waits for.
  virtual void goTask(std::function<void()> f) = 0;
  // Close has begun.
  virtual bool closing() const = 0;
  // Ends with the transport (the bound of the WireGuard-only echoes).
  virtual platform::Context lifetime() const = 0;

  // ---- this node
  virtual key::NodePublic ownNodeKey() const = 0;
  // The node's disco key pair (never null).
  virtual std::shared_ptr<const discoKeyPair> ownDisco() const = 0;

  // ---- knobs and flags
  virtual bool debugLogging() const = 0;
  // This node lacks IPv4 / IPv6 connectivity.
  virtual bool noV4() const = 0;
  virtual bool noV6() const = 0;
  // No private key, or the network is down: nothing can be sent.
  virtual bool offline() const = 0;
  // Since when this node waits for contact, and whether its map came from
  // the disk cache (the "new contact" lines).
  virtual mono::Time initializedAt() const = 0;
  virtual bool usingCachedNetmap() const = 0;

  // ---- the relay map and routes
  virtual std::shared_ptr<const veldcfg::DERPMap> derpMap() const = 0;
  // The region whose relay last delivered packets from peer, or 0.
  virtual int64_t fallbackDERPRegionForPeer(const key::NodePublic& peer) = 0;

  // ---- sends
  // Seals m for dstDisco and sends it to dst (Transport::sendDiscoMessage).
  virtual std::pair<bool, platform::Error> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                                            const key::DiscoPublic& dstDisco, const disco::Message& m,
                                                            discoLogLevel level) = 0;
  // A WireGuard batch to ap (with the VNI's Geneve header when set).
  virtual SendResult sendUDPBatch(uint32_t flow, const AddrPort& ap, packet::VirtualNetworkID vni, int offset,
                                  conn::Buffers bufs) = 0;
  // One packet to ap, a UDP address or a relay region's magic address.
  virtual SendResult sendAddr(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco,
                              const key::NodePublic& pub, bool isGeneve) = 0;
  // Sends the node's own endpoints to ep over derpAddr once they are fresh.
  virtual void enqueueCallMeMaybe(const AddrPort& derpAddr, const std::shared_ptr<endpoint>& ep) = 0;
  virtual const connMetrics& metrics() const = 0;
  virtual std::shared_ptr<const ConnectionCounter> connCounter() const = 0;

  // ---- the peer-relay manager
  virtual bool hasPeerRelayServers() const = 0;
  virtual void startUDPRelayPathDiscoveryFor(const endpointWithLastBest& wlb) = 0;
  virtual void relayDERPHomeChange(const key::NodePublic& peer, uint16_t region) = 0;
  virtual void relayStopWork(const relayPeerPtr& peer) = 0;

  // ---- WireGuard-only peers and the exit-node hooks
  // The echo pinger (made on first use); none once closed.
  virtual std::shared_ptr<echoPinger> getPinger() = 0;
  // What the exit-node liveness hooks are called with.
  virtual const Conn* hookConn() const = 0;
  virtual WireGuardPeerLookup peerLookup() const = 0;
};

}  // namespace vd::rozivodod
