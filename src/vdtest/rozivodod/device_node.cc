/*
 * Builds a WireGuard device on top of a peer transport of its own and joins the two in both
 * directions: the device sends through the transport's bind, and the transport reads peer counters
 * back from the device. The constructor makes the transport first and gives both the same private
 * key. A peer is then set on the device alone, or through a network map, which makes the
 * transport's endpoint that the device is handed afterwards.
 */
#include "vdtest/rozivodod/device_node.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/strings/hex.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {

namespace {

platform::net::Prefix tunnelAddr(uint8_t octet) {
  return platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, octet}), 32);
}

}  // namespace

DeviceNode::DeviceNode(uint8_t octet, const AdjustOptions& adjust) : octet(octet) {
  rozivodod::Options o = f.options();
  // The device's peer counters, for the transport's peer views.
  o.PeerByKeyFunc = [this](const key::NodePublic& k) -> std::optional<wgint::Peer> {
    // dev is read at each call, and it is assigned only after the transport has been made, so this
    // must not run before the constructor reaches NewDevice.
    device::NoisePublicKey npk;
    std::copy(k.Raw32().begin(), k.Raw32().end(), npk.begin());
    auto p = dev->LookupActivePeer(npk);
    if (!p) return std::nullopt;
    return wgint::Peer(std::move(p));
  };
  // Runs last, so a test can replace any option, PeerByKeyFunc included.
  if (adjust) adjust(o);
  auto made = rozivodod::NewConn(o);
  if (!made.ok()) platform::Fatal("DeviceNode: " + made.error().String());
  c = *made;
  // The transport takes its key as text: the prefix, then the key's bytes in hex.
  std::string text = "privkey:";
  platform::strings::AppendHex(text, sk);
  key::NodePrivate nk;
  EXPECT_FALSE(nk.UnmarshalText(text));
  EXPECT_FALSE(c->SetPrivateKey(nk));
  dev = device::NewDevice(tun, c->bind(), device::Logger{});
  EXPECT_FALSE(dev->SetPrivateKey(sk));
  EXPECT_FALSE(dev->Up());
}

DeviceNode::~DeviceNode() {
  // The device goes first, because its traffic runs over c's bind.
  dev->Close();
  EXPECT_FALSE(c->Close());
}

void DeviceNode::SetDevicePeer(const key::NodePublic& peerKey, uint8_t peerOctet, conn::EndpointPtr ep) {
  device::NewPeerConfig cfg;
  cfg.AllowedIPs = {tunnelAddr(peerOctet)};
  cfg.Endpoint = std::move(ep);
  device::NoisePublicKey key;
  std::copy(peerKey.Raw32().begin(), peerKey.Raw32().end(), key.begin());
  // Both functions hold copies of what they need, since they are called after this method has
  // returned.
  dev->SetPeerLookupFunc([key, cfg](const device::NoisePublicKey& pk) -> std::optional<device::NewPeerConfig> {
    if (pk != key) return std::nullopt;
    return cfg;
  });
  dev->SetPeerByIPPacketFunc([key, peerOctet](const platform::net::Addr&, const platform::net::Addr& dst,
                                              std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
    if (dst.Is4() && dst.As4()[3] == peerOctet) return key;
    return std::nullopt;
  });
}

rozivodod::endpointPtr DeviceNode::LinkThroughMap(const key::NodePublic& peerKey, const key::DiscoPublic& disco,
                                                  uint8_t peerOctet, int64_t homeDERP,
                                                  const std::vector<platform::net::AddrPort>& endpoints) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(peerOctet);
  n.Key = peerKey;
  n.DiscoKey = disco;
  n.HomeDERP = homeDERP;
  for (const auto& ep : endpoints) n.Endpoints.push_back(ep);
  n.Addresses = {tunnelAddr(peerOctet)};
  peer = platform::json::NewView(std::move(n));
  c->setNetworkMapInternal(veldcfg::NodeView(), {peer}, false);
  rozivodod::endpointPtr ep;
  {
    // The lookup needs the transport's lock, which is released again before the device is set up.
    platform::MutexLock l(c->mu());
    ep = c->peerMapLocked().endpointForNodeKey(peerKey);
  }
  EXPECT_TRUE(ep) << "the map made no endpoint for its peer";
  if (ep) SetDevicePeer(peerKey, peerOctet, ep);
  return ep;
}

std::vector<uint8_t> NextWritten(MemoryTUN& tun) {
  std::optional<std::vector<uint8_t>> p;
  // The predicate keeps the packet it receives; testing for one and receiving it again would lose
  // the first.
  vdtest::WaitUntil([&] { return (p = tun.Written().TryRecv()).has_value(); });
  return p ? *p : std::vector<uint8_t>{};
}

}  // namespace vd::vdtest
