/*
 * Joins the userspace stack to the node's backend through callbacks that the stack invokes for
 * each flow or address. Start fills a table of these callbacks and hands it to the stack; they
 * reach the backend through a weak pointer, so each call locks it first and answers no, or falls
 * back to the claims test, once the backend is gone. The Update methods reshape network map data
 * for the stack's address table, and connectedPacketConn turns a packet endpoint into a one-peer
 * connection.
 */
#include "vdnet/netstack_glue.h"

#include "ipn/ipnlocal/local.h"
#include "wgengine/netstack/impl.h"

namespace vd::vdnet {

platform::Error netstackGlue::Start(void* backend) {
  auto b = std::make_shared<netstack::Backend>();
  // The stack's tasks may outlive a call into the backend, so they hold it.
  std::weak_ptr<ipnlocal::LocalBackend> weak;
  // The void pointer must hold exactly a LocalBackend address, as the cast is unchecked. The
  // backend must already be owned by a shared_ptr, otherwise weak stays empty and every lock below
  // fails.
  if (backend) weak = static_cast<ipnlocal::LocalBackend*>(backend)->weak_from_this();
  // UDP never consults the backend: the handler is null and only the claim varies.
  b->UDPHandlerForFlow = [claims = claims_](netstack::AddrPort, netstack::AddrPort dst) {
    return std::pair<netstack::UDPConnHandler, bool>{nullptr, claims && claims(dst)};
  };
  b->TCPHandlerForFlow = [weak, claims = claims_](netstack::AddrPort client, netstack::AddrPort dst) {
    netstack::TCPFlow out;
    if (auto lb = weak.lock()) {
      auto [handler, opts] = lb->TCPHandlerForDst(client, dst);
      if (handler) {
        // With several options the last idle time wins; with none, the accept settings keep their
        // defaults.
        for (const auto& o : opts) {
          out.accept.KeepAlive = true;
          out.accept.KeepAliveIdle = o.keepAliveIdle;
        }
        out.handler = [handler = std::move(handler)](std::unique_ptr<platform::net::Conn> c) {
          (void)handler(std::move(c));  // the handler logs its own failures
        };
        return out;
      }
    }
    // Reached when the backend is null, gone or has no handler for dst; an empty claims yields
    // false.
    out.claimed = claims && claims(dst);
    return out;
  };
  // Without a backend the predicates below stay unset, and TCP flows are decided by claims alone.
  if (!backend) return ns_->Start(std::move(b));
  b->PeerAPIPort = [weak](const netstack::Addr& ip) -> std::optional<uint16_t> {
    auto lb = weak.lock();
    if (!lb) return std::nullopt;
    auto [port, ok] = lb->GetPeerAPIPort(ip);
    if (!ok) return std::nullopt;
    return port;
  };
  b->ShouldInterceptTCPPort = [weak](uint16_t port) {
    auto lb = weak.lock();
    return lb && lb->ShouldInterceptTCPPort(port);
  };
  b->ShouldInterceptVIPServiceTCPPort = [weak](const netstack::Addr& ip, uint16_t port) {
    auto lb = weak.lock();
    return lb && lb->ShouldInterceptVIPServiceTCPPort(ip, port);
  };
  b->ShouldHandleViaIP = [weak](const netstack::Addr& ip) {
    auto lb = weak.lock();
    return lb && lb->ShouldHandleViaIP(ip);
  };
  b->ShouldForwardToVia = [weak](const netstack::Addr& ip) {
    auto lb = weak.lock();
    return lb && lb->ShouldForwardToVia(ip);
  };
  return ns_->Start(std::move(b));
}

void netstackGlue::UpdateActiveVIPServices(const std::vector<std::string>& services) {
  std::vector<veldcfg::ServiceName> names;
  names.reserve(services.size());
  for (const std::string& s : services) names.push_back(veldcfg::ServiceName(s));
  ns_->Addresses().UpdateActiveVIPServices(names);
}

// Inverts the map from name to addresses: a service with two addresses becomes two entries naming
// it. An address listed under two services keeps the one visited last.
void netstackGlue::UpdateIPServiceMappings(const veldcfg::ServiceIPMappings& mappings) {
  netmap::IPServiceMappings by_ip;
  for (const auto& [name, addrs] : mappings) {
    for (const platform::net::Addr& a : addrs) by_ip[a] = name;
  }
  ns_->Addresses().UpdateIPServiceMappings(std::move(by_ip));
}

void netstackGlue::UpdateNetstackIPs(const netmap::NetworkMap& nm) { ns_->Addresses().UpdateNetstackIPs(&nm); }

platform::io::IoResult connectedPacketConn::Read(std::span<uint8_t> buf) {
  // The endpoint is connected: it only queues the peer's datagrams.
  platform::Result<platform::net::ReadFromResult> r = inner().ReadFrom(buf);
  // A failed read reports zero bytes; on success the sender's address is dropped.
  if (!r.ok()) return {0, r.error()};
  return {r->n, {}};
}

platform::io::IoResult connectedPacketConn::Write(std::span<const uint8_t> data) {
  return inner().WriteTo(data, remote_);
}

}  // namespace vd::vdnet
