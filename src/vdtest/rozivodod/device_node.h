// DeviceNode: one of our WireGuard devices over a peer transport of its own,
// with a TUN device in memory; its tunnel address is 10.0.0.<octet>. Tests
// make two, link each to the other and carry packets between their TUNs.
// The transport starts from transportFixture's options (loopback sockets,
// the fixture's fake clock); a test changes them before it is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vdtest/wgtun/memory_tun.h"
#include "wgengine/rozivodod/testing.h"
#include "wireguard/device/device.h"
#include "wireguard/device/noise.h"

namespace vd::vdtest {

class DeviceNode {
 public:
  using AdjustOptions = std::function<void(rozivodod::Options&)>;
  explicit DeviceNode(uint8_t octet, const AdjustOptions& adjust = {});
  ~DeviceNode();
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  key::NodePublic NodeKey() const { return key::NodePublicFromRaw32(pk); }

  // The peer as the device's one peer, its tunnel address routed to it and
  // its packets sent through ep.
  void SetDevicePeer(const key::NodePublic& peer, uint8_t peerOctet, conn::EndpointPtr ep);
  // The peer as the transport's one peer (a map without self node: node ID
  // peerOctet, its tunnel address, the home region and endpoints given), and
  // as the device's one peer sent to through the endpoint the map made; that
  // endpoint, or null (a test failure) when the map made none.
  rozivodod::endpointPtr LinkThroughMap(const key::NodePublic& peer, const key::DiscoPublic& disco, uint8_t peerOctet,
                                        int64_t homeDERP, const std::vector<platform::net::AddrPort>& endpoints = {});

  rozivodod::transportFixture f;
  std::shared_ptr<rozivodod::Transport> c;
  std::shared_ptr<MemoryTUN> tun = std::make_shared<MemoryTUN>();
  std::unique_ptr<device::Device> dev;
  const device::NoisePrivateKey sk = device::newPrivateKey();
  const device::NoisePublicKey pk = device::publicKey(sk);
  const uint8_t octet;
  // The peer LinkThroughMap put in the map.
  veldcfg::NodeView peer;
};

// The next packet tun was handed to write (empty when none comes within the
// wait's time-out).
std::vector<uint8_t> NextWritten(MemoryTUN& tun);

}  // namespace vd::vdtest
