#include "vdnet/netstack_glue.h"

#include "ipn/ipnlocal/local.h"
#include "wgengine/netstack/impl.h"

namespace vd::vdnet {

platform::Error netstackGlue::Start(void* backend) {
  if (!backend) return ns_->Start(nullptr);
  // The stack's tasks may outlive a call into the backend, so they hold it.
  const std::shared_ptr<ipnlocal::LocalBackend> lb = static_cast<ipnlocal::LocalBackend*>(backend)->shared_from_this();
  const std::weak_ptr<ipnlocal::LocalBackend> weak = lb;
  auto b = std::make_shared<netstack::Backend>();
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
  b->TCPHandlerForDst = [weak](netstack::AddrPort client, netstack::AddrPort dst) {
    std::pair<netstack::TCPConnHandler, platform::netstack::AcceptOptions> out;
    auto lb = weak.lock();
    if (!lb) return out;
    auto [handler, opts] = lb->TCPHandlerForDst(client, dst);
    if (!handler) return out;
    for (const auto& o : opts) {
      out.second.KeepAlive = true;
      out.second.KeepAliveIdle = o.keepAliveIdle;
    }
    out.first = [handler = std::move(handler)](std::unique_ptr<platform::net::Conn> c) {
      (void)handler(std::move(c));  // the handler logs its own failures
    };
    return out;
  };
  return ns_->Start(std::move(b));
}

void netstackGlue::UpdateActiveVIPServices(const std::vector<std::string>& services) {
  std::vector<veldcfg::ServiceName> names;
  names.reserve(services.size());
  for (const std::string& s : services) names.push_back(veldcfg::ServiceName(s));
  ns_->Addresses().UpdateActiveVIPServices(names);
}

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
  if (!r.ok()) return {0, r.error()};
  return {r->n, {}};
}

platform::io::IoResult connectedPacketConn::Write(std::span<const uint8_t> data) {
  return inner().WriteTo(data, remote_);
}

}  // namespace vd::vdnet
