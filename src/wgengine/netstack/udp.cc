// UDP flows that peers start toward the node: the in-network DNS service on
// the service addresses, and the flows the embedder's hook serves.
#include "net/vdaddr/vdaddr.h"
#include "platform/net/errors.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using platform::Error;
using platform::netstack::UDPEndpoint;

namespace {

// The largest datagram a flow carries.
constexpr size_t kMaxDatagram = 1976;

}  // namespace

void Impl::OnUDPRequest(platform::netstack::UDPRequest& req) {
  const auto& id = req.ID();
  const AddrPort dst(id.Local.Address().Unmap(), id.Local.Port());
  const AddrPort src(id.Remote.Address().Unmap(), id.Remote.Port());
  if (!dst.Address().IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    return;
  }
  if (K().debug()) logf_("[v2] UDP ForwarderRequest: %v", StringifyTEI(id));
  if (!src.Address().IsValid()) return;

  const bool service = IsServiceIP(dst.Address());
  UDPFlowHook hook = GetUDPHandlerForFlow;
  if (service && dst.Port() != 53) return;  // nothing serves it: dropped
  std::pair<UDPConnHandler, bool> claimed;
  if (!service && hook) {
    claimed = hook(src, dst);
    if (claimed.second && !claimed.first) return;
  }
  if (!service && !claimed.second) {
    // Forwarding through the host's sockets is not offered: nothing serves
    // the flow, and its datagrams are dropped.
    return;
  }
  auto ep = req.CreateEndpoint();
  if (!ep.ok()) {
    logf_("acceptUDP: could not create endpoint: %v", ep.error().Message());
    return;
  }
  // A flow to an address outside the node's own keeps it registered while
  // the flow lives.
  const bool took_ref = !addrs_->IsLocalIP(dst.Address());
  if (took_ref) addrs_->AddSubnetAddress(dst.Address());
  flow_wg_.Go([this, src, dst, took_ref, ep = std::move(*ep), h = std::move(claimed.first)]() mutable {
    if (IsServiceIP(dst.Address())) {
      HandleDNSUDP(src, std::move(ep));
    } else {
      h(std::move(ep));
    }
    if (took_ref) addrs_->RemoveSubnetAddress(dst.Address());
  });
}

void Impl::HandleDNSUDP(AddrPort client, std::unique_ptr<UDPEndpoint> c) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    (void)c->SetReadDeadline(platform::Time::Now().Add(kDNSFlowIdle));  // an endpoint takes any deadline
    auto r = c->ReadFrom(buf);
    if (!r.ok()) {
      if (!platform::Is(r.error(), platform::net::ErrDeadlineExceeded)) logf_("dns udp read: %v", r.error().Message());
      break;
    }
    auto reply = dns_ ? dns_->Query(std::span(buf).first(r->n), "udp", client)
                      : platform::Result<std::vector<uint8_t>>(platform::NewError("no DNS service"));
    if (!reply.ok()) {
      logf_("dns udp query: %v", reply.error().Message());
      break;
    }
    // A reply that cannot be sent is the client's loss; it may ask again.
    (void)c->WriteTo(*reply, r->addr);
  }
  (void)c->Close();  // the flow ends either way
}

}  // namespace vd::netstack
