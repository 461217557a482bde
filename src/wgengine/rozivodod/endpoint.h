// endpoint: one peer of the transport as the WireGuard device sees it (the
// device's Endpoint for that peer, an opaque handle it passes back to Send),
// with what the receive path and the peer index read of it: identity, keys,
// the WireGuard-only mark, the reset count and the receive time stamps.
//
// The identity fields never change after construction and are read without
// a lock; the time stamps and the reset count are atomics written by the
// receive tasks; disco state is replaced as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/ids.h"
#include "wgengine/rozivodod/epaddr.h"
#include "wireguard/conn/conn.h"

namespace vd::rozivodod {

// The peer's disco keys: the one from the network map and the one it
// advertised in-band; vdmpActive says which is in use.
struct endpointDisco {
  key::DiscoPublic controlKey;
  key::DiscoPublic vdmpKey;
  bool vdmpActive = false;
  const key::DiscoPublic& key() const { return vdmpActive ? vdmpKey : controlKey; }
};

// The ip:port as the cookie MAC knows a sender: 4 or 16 address bytes (an
// IPv4-mapped address as IPv4), then the port low byte first.
conn::EndpointBytes packIPPort(const AddrPort& ap);

struct endpointOptions {
  veldcfg::NodeID nodeID;
  key::NodePublic publicKey;
  // The address of the peer's first network-map prefix; zero without one.
  Addr nodeAddr;
  bool isWireguardOnly = false;
  // WireGuard-only peers: the ip:ports they are reached at.
  std::vector<AddrPort> wireguardOnlyAddrs;
  key::DiscoPublic discoKey;
};

class endpoint final : public conn::Endpoint {
 public:
  explicit endpoint(endpointOptions o);

  // conn::Endpoint. The device never asks for the source.
  void ClearSrc() override {}
  Addr DstIP() const override { return nodeAddr; }
  conn::EndpointBytes DstToBytes() const override { return packIPPort(fakeWGAddr); }
  std::string DstToString() const override { return publicKeyHex; }
  Addr SrcIP() const override { return Addr(); }
  std::string SrcToString() const override { return ""; }

  // "rozivodod.endpoint{[short key], d:...}".
  std::string String() const;

  std::shared_ptr<const endpointDisco> disco() const { return disco_.load(std::memory_order_acquire); }
  // The active disco key's short text, "" without disco state.
  std::string discoShort() const;
  void setDisco(std::shared_ptr<const endpointDisco> d) { disco_.store(std::move(d), std::memory_order_release); }

  uint64_t numStopAndReset() const { return numStopAndResetAtomic.load(std::memory_order_acquire); }
  // Forgets path state; the receive path's lookup caches see the new count
  // and look the sender up again.
  void stopAndReset();
  // Notes a WireGuard packet from src at now; true at most once per 10 s.
  // Path selection is not built yet, so nothing is noted.
  bool noteRecvActivity(const epAddr& src, mono::Time now);

  const std::vector<AddrPort>& wireguardOnlyAddrs() const { return wireguardOnlyAddrs_; }

  mono::AtomicTime lastRecvWG;
  mono::AtomicTime lastRecvUDPAny;
  std::atomic<uint64_t> numStopAndResetAtomic{0};

  const veldcfg::NodeID nodeID;
  const key::NodePublic publicKey;
  const std::string publicKeyHex;
  // fd00::/16 plus a 64-bit value unique in the process, port 12345.
  const AddrPort fakeWGAddr;
  const Addr nodeAddr;
  const bool isWireguardOnly;

 private:
  const std::vector<AddrPort> wireguardOnlyAddrs_;
  std::atomic<std::shared_ptr<const endpointDisco>> disco_;
};

using endpointPtr = std::shared_ptr<endpoint>;

}  // namespace vd::rozivodod
