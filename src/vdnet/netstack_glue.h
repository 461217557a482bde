// The userspace TCP/IP stack as the node's registry and backend see it:
// Start joins the stack to the backend's predicates and handlers, and the
// network map's addresses and services reach the stack's address table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/forwarding_conn.h"
#include "vdd/vdd.h"

namespace vd::netstack {
class Impl;
}

namespace vd::vdnet {

class netstackGlue final : public vdd::NetstackImpl {
 public:
  // claims: the destinations whose flows, when the backend serves none,
  // the stack refuses (TCP reset, UDP dropped) rather than forwards; none
  // when empty.
  netstackGlue(std::shared_ptr<netstack::Impl> ns, std::function<bool(const platform::net::AddrPort& dst)> claims)
      : ns_(std::move(ns)), claims_(std::move(claims)) {}

  // backend: the node's ipnlocal::LocalBackend, or null.
  platform::Error Start(void* backend) override;
  void UpdateActiveVIPServices(const std::vector<std::string>& services) override;
  void UpdateIPServiceMappings(const veldcfg::ServiceIPMappings& mappings) override;
  void UpdateNetstackIPs(const netmap::NetworkMap& nm) override;

 private:
  const std::shared_ptr<netstack::Impl> ns_;
  const std::function<bool(const platform::net::AddrPort& dst)> claims_;
};

// A UDP endpoint of the stack connected to one peer, presented as the
// stream connection the dialer hands to its callers, as a connected UDP
// socket would be: each Write sends one datagram to the peer and each Read
// returns one datagram of the peer (cut to the buffer).
// Close, the deadlines and the local address are the endpoint's.
class connectedPacketConn final : public platform::net::ForwardingEndpoint<platform::net::PacketConn> {
 public:
  connectedPacketConn(std::unique_ptr<platform::net::PacketConn> pc, const platform::net::AddrPort& remote)
      : ForwardingEndpoint(std::move(pc)), remote_(remote) {}

  platform::io::IoResult Read(std::span<uint8_t> buf) override;
  platform::io::IoResult Write(std::span<const uint8_t> data) override;
  platform::net::NetAddr RemoteAddr() const override { return platform::net::NetAddr("udp", remote_); }

 private:
  const platform::net::AddrPort remote_;
};

}  // namespace vd::vdnet
