// Which packets crossing the TUN wrapper the stack takes, and where the
// stack's own packets go. Every decision reads only atomics and the
// backend's predicates: no lock on the packet path.
#include <cstring>

#include "net/vdaddr/vdaddr.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using filter::Response;

namespace {

// Source and destination of an IP header; invalid addresses otherwise.
std::pair<Addr, Addr> Ends(std::span<const uint8_t> ip) {
  if (ip.size() >= 20 && ip[0] >> 4 == 4) return {Addr::FromSlice(ip.subspan(12, 4)), Addr::FromSlice(ip.subspan(16, 4))};
  if (ip.size() >= 40 && ip[0] >> 4 == 6) return {Addr::FromSlice(ip.subspan(8, 16)), Addr::FromSlice(ip.subspan(24, 16))};
  return {};
}

}  // namespace

bool Impl::ShouldProcessInbound(const packet::Parsed& p) const {
  const Addr dst = p.Dst.Address();
  const bool local = addrs_->IsLocalIP(dst);
  const std::shared_ptr<const Backend> lb = lb_.Load();
  const bool tcp = p.IPProto == ipproto::TCP;

  if (lb && tcp && local) {
    // The peer API port: looked up on a SYN, cached per family for the
    // connection's later segments.
    std::atomic<uint32_t>& cache = dst.Is4() ? peerapi_port4_ : peerapi_port6_;
    uint32_t port = 0;
    if ((p.TCPFlags & packet::TCPSynAck) == packet::TCPSyn) {
      if (auto found = lb->PeerAPIPort ? lb->PeerAPIPort(dst) : std::nullopt) {
        cache.store(*found, std::memory_order_relaxed);
        port = *found;
      }
    } else {
      port = cache.load(std::memory_order_relaxed);
    }
    if (port != 0 && p.Dst.Port() == port) return true;
    if (lb->ShouldInterceptTCPPort && lb->ShouldInterceptTCPPort(p.Dst.Port())) return true;
  }
  if (addrs_->IsVIPServiceIP(dst)) {
    if (IsStackEchoRequest(p)) return true;
    if (lb && tcp && lb->ShouldInterceptVIPServiceTCPPort && lb->ShouldInterceptVIPServiceTCPPort(dst, p.Dst.Port())) {
      return true;
    }
    return p.IPProto == ipproto::UDP && HasStackEndpoint(p);
  }
  if (!local && IsVia(dst)) return lb && lb->ShouldHandleViaIP && lb->ShouldHandleViaIP(dst);
  if (process_local_ips_ && local) return true;
  if (!local) return process_subnets_;
  // Local with ProcessLocalIPs off: only packets of the stack's own
  // endpoints are taken.
  if (!check_local_transport_endpoints_) return false;
  return (tcp || p.IPProto == ipproto::UDP) && HasStackEndpoint(p);
}

bool Impl::HasStackEndpoint(const packet::Parsed& p) const {
  const platform::netstack::EndpointID id{AddrPort(p.Dst.Address().Unmap(), p.Dst.Port()),
                                          AddrPort(p.Src.Address().Unmap(), p.Src.Port())};
  const bool found = stack_->HasEndpoint(static_cast<uint8_t>(p.IPProto), id);
  if (K().debug()) {
    logf_("[v2] FindTransportEndpoint: id={LocalPort:%d LocalAddress:%v RemotePort:%d RemoteAddress:%v} found=%v",
          int{id.Local.Port()}, id.Local.Address().String(), int{id.Remote.Port()}, id.Remote.Address().String(),
          found);
  }
  return found;
}

std::pair<Response, vdtun::StackBatch*> Impl::InjectInbound(packet::Parsed& p, vdtun::Wrapper&,
                                                           vdtun::StackBatch* b) {
  if (!Live()) return {Response::DropSilently, b};
  if (!ShouldProcessInbound(p)) return {Response::Accept, b};
  if (auto [ping_ip, ok] = ShouldHandlePing(p); ok) {
    StartUserPing(p, ping_ip, PingReplyTo::Peer);
    return {Response::DropSilently, b};
  }
  return {Response::DropSilently, Deliver(p, b)};
}

std::pair<Response, vdtun::StackBatch*> Impl::HandleLocalPackets(packet::Parsed& p, vdtun::Wrapper&,
                                                                vdtun::StackBatch* b) {
  if (!Live()) return {Response::DropSilently, b};
  const Addr dst = p.Dst.Address();
  if (IsServiceIP(dst)) return {Response::DropSilently, Deliver(p, b)};
  if (auto m = addrs_->IPVIPServiceMap(); m) {
    if (auto it = m->find(dst); it != m->end()) {
      auto active = addrs_->ActiveVIPServices();
      if (!active || !active->contains(it->second)) return {Response::Accept, b};
      if (p.IPProto != ipproto::TCP) return {Response::DropSilently, b};
      if (K().debug()) {
        logf_("netstack: intercepting local VIP service packet: proto=%v dst=%v src=%v", p.IPProto.String(),
              p.Dst.String(), p.Src.String());
      }
      return {Response::DropSilently, Deliver(p, b)};
    }
  }
  if (!IsVia(dst) || p.IPVersion == 4 || addrs_->IsLocalIP(dst)) return {Response::Accept, b};
  const std::shared_ptr<const Backend> lb = lb_.Load();
  if (!lb || !lb->ShouldHandleViaIP || !lb->ShouldHandleViaIP(dst)) return {Response::Accept, b};
  if (K().debug()) {
    logf_("netstack: handling local 4via6 packet: version=%d proto=%v dst=%v src=%v", int{p.IPVersion},
          p.IPProto.String(), p.Dst.String(), p.Src.String());
  }
  if (auto [ping_ip, ok] = ShouldHandlePing(p); ok) {
    logf_("netstack: handling local 4via6 ping: dst=%v pingIP=%v", dst.String(), ping_ip.String());
    StartUserPing(p, ping_ip, PingReplyTo::Host);
    return {Response::DropSilently, b};
  }
  return {Response::DropSilently, Deliver(p, b)};
}

bool Impl::ShouldSendToHost(std::span<const uint8_t> ip) const {
  const auto [src, dst] = Ends(ip);
  if (!src.IsValid()) {
    if (K().debug()) logf_("netstack: unexpected packet in shouldSendToHost: %T", "non-IP packet");
    return false;
  }
  if (src == (src.Is4() ? vdaddr::VeldrosinServiceIP() : vdaddr::VeldrosinServiceIPv6())) return true;
  if (addrs_->IsVIPServiceIP(src) && addrs_->IsLocalIP(dst)) {
    if (K().debug()) logf_("netstack: sending VIP service packet to host: src=%v dst=%v", src.String(), dst.String());
    return true;
  }
  if (IsVia(src) && addrs_->IsLocalIP(dst)) {
    const std::shared_ptr<const Backend> lb = lb_.Load();
    return lb && lb->ShouldHandleViaIP && lb->ShouldHandleViaIP(src);
  }
  return false;
}

OutboundQueue Impl::RouteOutbound(std::span<const uint8_t> ip) {
  // The answer rests on the two addresses alone (and, for a 4via6 source,
  // on the backend): a flow's packets ask the same question again and
  // again, and the predicates behind it load shared state each time.
  uint8_t version = 0;
  if (ip.size() >= 20 && ip[0] >> 4 == 4) {
    version = 4;
  } else if (ip.size() >= 40 && ip[0] >> 4 == 6) {
    version = 6;
  } else {
    return OutboundQueueForPacket(ip);
  }
  // The addresses are compared where they lie in the packet, at one of two
  // fixed lengths (inlined loads): a key gathered on the stack first was
  // read back wider than it was written, which stalls every call.
  const uint8_t* addrs = ip.data() + (version == 4 ? 12 : 8);
  const size_t len = version == 4 ? 8 : 32;
  const uint64_t generation = addrs_->Generation();
  RouteMemo& m = route_memo_;
  const bool same_addrs = version == 4 ? std::memcmp(m.addrs.data(), addrs, 8) == 0
                                       : std::memcmp(m.addrs.data(), addrs, 32) == 0;
  if (m.generation == generation && m.version == version && same_addrs) return m.slot;
  const OutboundQueue slot = OutboundQueueForPacket(ip);
  if (IsVia(Ends(ip).first)) return slot;
  m.generation = generation;
  m.version = version;
  std::memcpy(m.addrs.data(), addrs, len);
  m.slot = slot;
  return slot;
}

OutboundQueue Impl::OutboundQueueForPacket(std::span<const uint8_t> ip) const {
  if (ShouldSendToHost(ip)) return OutboundQueue::ToHost;
  const Addr dst = Ends(ip).second;
  if (dst.IsValid() && addrs_->IsLocalIP(dst)) return OutboundQueue::Loopback;
  return OutboundQueue::ToWireGuard;
}

}  // namespace vd::netstack
