#include "wgengine/netstack/impl.h"

#include <limits>
#include <set>
#include <vector>

#include "envknob/envknob.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/netstack/gro/gro.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using platform::Error;
using platform::NewError;

namespace {

// The instances between the end of Create and the start of Close, for the
// two computed metrics.
struct LiveSet {
  platform::SharedMutex mu;
  std::set<Impl*> impls GUARDED_BY(mu);
};
LiveSet& Instances() {
  static LiveSet* s = new LiveSet;
  return *s;
}

int64_t SaturatingAdd(int64_t a, int64_t b, bool* overflow) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    *overflow = true;
    return std::numeric_limits<int64_t>::max();
  }
  return r;
}

// The stack's queue toward peers as the wrapper's injection source: the
// device's reader takes the stack's batches from it directly. It holds the
// link, so the wrapper may look at it for as long as it lives; once the
// instance closes, the closed and drained queue gives nothing.
class WireGuardSource final : public vdtun::InjectionSource {
 public:
  explicit WireGuardSource(std::shared_ptr<LinkEndpoint> link) : link_(std::move(link)) {}
  size_t TakeBatch(size_t max, std::vector<vdtun::StackPacketPtr>* out) override {
    return link_->TakeBatch(OutboundQueue::ToWireGuard, max, out);
  }

 private:
  const std::shared_ptr<LinkEndpoint> link_;
};

}  // namespace

const Knobs& K() {
  static const Knobs k{
      envknob::RegisterBool("VD_DEBUG_NETSTACK"),
      envknob::RegisterDuration("VD_NETSTACK_KEEPALIVE_IDLE"),
      envknob::RegisterDuration("VD_NETSTACK_KEEPALIVE_INTERVAL"),
      envknob::RegisterOptBool("VD_NETSTACK_ENABLE_RACK"),
      clientmetric::NewCounter("netstack_tcp_forward_dropped_attempts_per_client"),
      clientmetric::NewCounter("netstack_via_host_scoped_dropped"),
  };
  return k;
}

void RegisterKnobs() {
  static const bool once = [] {
    (void)K();
    clientmetric::NewCounterFunc("netstack_outbound_queue_full_dropped_packets", &Impl::QueueFullDroppedTotal);
    clientmetric::NewCounterFunc("netstack_tcp_forward_dropped_attempts", &Impl::TCPForwardDroppedAttemptsTotal);
    return true;
  }();
  (void)once;
}

int64_t Impl::QueueFullDroppedTotal() {
  LiveSet& l = Instances();
  platform::ReaderMutexLock lock(l.mu);
  int64_t sum = 0;
  bool overflow = false;
  for (Impl* i : l.impls) {
    for (int slot = 0; slot < kOutboundQueueLimit && !overflow; slot++) {
      sum = SaturatingAdd(sum, i->link_->QueueFullDropped(static_cast<OutboundQueue>(slot)), &overflow);
    }
    if (overflow) break;
  }
  return sum;
}

int64_t Impl::TCPForwardDroppedAttemptsTotal() {
  LiveSet& l = Instances();
  platform::ReaderMutexLock lock(l.mu);
  int64_t sum = 0;
  bool overflow = false;
  for (Impl* i : l.impls) {
    sum = SaturatingAdd(sum, i->stack_->GetStats().DroppedConnectionAttempts, &overflow);
    if (overflow) break;
  }
  return sum;
}

Impl::Impl(CreateArgs a)
    : logf_(std::move(a.Logf)),
      tundev_(a.Tundev),
      engine_(a.Engine),
      mc_(a.MagicConn),
      dialer_(a.Dialer),
      dns_(a.DNS),
      pm_(a.ProxyMapper),
      process_local_ips_(a.ProcessLocalIPs),
      process_subnets_(a.ProcessSubnets),
      check_local_transport_endpoints_(a.CheckLocalTransportEndpoints),
      clock_(std::move(a.Clock)),
      send_outbound_user_ping_(std::move(a.SendOutboundUserPing)) {}

platform::Result<std::unique_ptr<Impl>> Impl::Create(CreateArgs args) {
  if (!args.MagicConn) return NewError("nil rozivodod.Conn");
  if (!args.Tundev) return NewError("nil tundev");
  if (!args.Logf) return NewError("nil logger");
  if (!args.Engine) return NewError("nil Engine");
  if (!args.ProxyMapper) return NewError("nil proxymap.Mapper");
  if (!args.Dialer) return NewError("nil Dialer");
  RegisterKnobs();

  std::unique_ptr<Impl> ns(new Impl(std::move(args)));
  Impl* self = ns.get();
  if (auto [port, ok] = envknob::LookupInt("VD_DEBUG_NETSTACK_LOOPBACK_PORT"); ok && port >= 0 && port <= 65535) {
    ns->loopback_port_ = static_cast<uint16_t>(port);
  }
  std::tie(ns->ctx_, ns->cancel_) = platform::WithCancel(platform::Background());

  // The link wakes the stack from its readers (the injecting tasks and the
  // device's reader), which start after the stack exists.
  ns->link_ = std::make_shared<LinkEndpoint>(
      [self](std::span<const uint8_t> ip) { return self->RouteOutbound(ip); },
      [self] { self->stack_->ResumeOutput(); });
  platform::netstack::Options opts;
  opts.MTU = vdtun::DefaultTUNMTU();
  opts.MaxInFlightConnectionAttempts = kMaxInFlightConnectionAttempts;
  // On the core thread only: the batch's packets are gathered in out,
  // each taking the stack's buffer (no copy) and leaving it a spare one.
  opts.OutputBuffers = [self](std::span<std::vector<uint8_t>> pkts) {
    std::vector<vdtun::StackPacketPtr>& out = self->out_;
    out.clear();
    for (std::vector<uint8_t>& p : pkts) out.push_back(AdoptOutboundPacket(p));
    // A full queue has dropped and counted its packets; nothing else to do.
    (void)self->link_->WritePackets(out);
    out.clear();
    self->tundev_->NotifyOutbound();
  };
  // TCP waits for room in the queues rather than losing segments in them.
  opts.LinkHasRoom = [self](std::span<const uint8_t> ip) { return self->link_->HasRoom(ip); };
  opts.OnTCPRequest = [self](std::shared_ptr<platform::netstack::TCPRequest> r) { self->OnTCPRequest(std::move(r)); };
  opts.OnUDPRequest = [self](platform::netstack::UDPRequest& r) { self->OnUDPRequest(r); };
  // The steering let the packet in, so its destination is one the node
  // serves (a subnet behind it, mostly): registered for the flow the
  // packet starts, which takes its own reference on it.
  opts.OnUnknownDestination = [self](const Addr& dst) {
    self->addrs_->AddSubnetAddress(dst);
    return true;
  };
  opts.OnUnknownDestinationDone = [self](const Addr& dst) { self->addrs_->RemoveSubnetAddress(dst); };
  auto stack = platform::netstack::Stack::Create(std::move(opts));
  if (!stack.ok()) return NewError(platform::Sprintf("could not create netstack NIC: %v", stack.error().Message()));
  ns->stack_ = std::move(*stack);
  ns->addrs_ = std::make_unique<NodeAddresses>(*ns->stack_, ns->logf_);
  // The service addresses stay registered for the instance's life, so that
  // the first packet to them finds them.
  ns->addrs_->AddSubnetAddress(vdaddr::VeldrosinServiceIP());
  ns->addrs_->AddSubnetAddress(vdaddr::VeldrosinServiceIPv6());

  // The inbound slot may hold the engine's echo responder. The stack
  // serves the echo requests it takes (answering them itself or by proxy),
  // so its steering takes the slot over on purpose: the stack's answer
  // wins and the responder no longer runs.
  ns->tundev_->ReplacePostFilterPacketInboundFromWireGuard(
      [self](packet::Parsed& p, vdtun::Wrapper& w, vdtun::StackBatch* b) { return self->InjectInbound(p, w, b); });
  ns->tundev_->SetPreFilterPacketOutboundToWireGuardNetstackIntercept(
      [self](packet::Parsed& p, vdtun::Wrapper& w, vdtun::StackBatch* b) { return self->HandleLocalPackets(p, w, b); });
  ns->tundev_->AttachOutboundSource(std::make_shared<WireGuardSource>(ns->link_));

  LiveSet& l = Instances();
  platform::WriterMutexLock lock(l.mu);
  l.impls.insert(self);
  return ns;
}

Impl::~Impl() {
  // Close returns no error.
  (void)Close();
}

Error Impl::Start(std::shared_ptr<const Backend> lb) {
  lb_.Store(std::move(lb));
  inject_wg_.Go([this] { InjectToHost(); });
  inject_wg_.Go([this] { InjectLoopback(); });
  if (ready_.exchange(true)) platform::log::Fatalf("already started");
  return Error();
}

Error Impl::Close() {
  if (closed_.exchange(true)) return Error();
  {
    LiveSet& l = Instances();
    platform::WriterMutexLock lock(l.mu);
    l.impls.erase(this);
  }
  {
    platform::MutexLock l(ping_mu_);
    pings_closed_ = true;
  }
  // Ending the context also ends the running proxy pings' programs.
  cancel_();
  link_->Close();
  // Closing the stack aborts its connections, so the flows' tasks end.
  (void)stack_->Close();  // always succeeds
  inject_wg_.Wait();
  flow_wg_.Wait();
  ping_wg_.Wait();
  return Error();
}

void Impl::SetMetricsRegistry(usermetric::Registry& reg) {
  link_->SetOutboundDropped(reg.DroppedPacketsOutbound());
}

int64_t Impl::ConnsInFlight(const Addr& client) const {
  platform::MutexLock l(mu_);
  auto it = conns_in_flight_by_client_.find(client);
  return it == conns_in_flight_by_client_.end() ? 0 : it->second;
}

int Impl::UserPingsRunning() const {
  platform::MutexLock l(ping_mu_);
  return user_pings_;
}

size_t Impl::PacketsInFlight() const {
  platform::MutexLock l(mu_);
  return packets_in_flight_.size();
}

// The packets of one wrapper call for the stack, injected together when
// the call ends: one hand-over (one lock of the stack's inbound queue, one
// wake of its thread) per batch, not per packet. A call runs on one thread
// and flushes before it returns, so each thread needs one batch, whichever
// instance it serves.
class Impl::InboundBatch final : public vdtun::StackBatch {
 public:
  static InboundBatch& Local() {
    thread_local InboundBatch batch;
    return batch;
  }
  void Add(Impl& owner, std::span<const uint8_t> pkt) {
    if (owner_ != &owner) Flush();
    owner_ = &owner;
    pkts_.push_back(pkt);
  }
  void Flush() override {
    // A closed stack drops the packets; the instance is closing anyway.
    if (!pkts_.empty()) (void)owner_->stack_->InjectBatch(pkts_);
    pkts_.clear();
    owner_ = nullptr;
  }

 private:
  Impl* owner_ = nullptr;
  std::vector<std::span<const uint8_t>> pkts_;
};

vdtun::StackBatch* Impl::Deliver(packet::Parsed& p, vdtun::StackBatch* b) {
  if (!gro::RXChecksumOffload(p)) return b;
  InboundBatch& mine = InboundBatch::Local();
  if (b != nullptr && b != &mine) {
    // Not a batch of this file's making: the packet goes on its own.
    (void)stack_->Inject(p.Buffer());
    return b;
  }
  mine.Add(*this, p.Buffer());
  return &mine;
}

bool Impl::DeliverLoopback(vdtun::StackPacketPtr p) {
  std::vector<uint8_t> copy(p->Size());
  vdtun::CopyStackPacket(*p, copy);
  p.reset();
  return !stack_->Inject(copy);
}

vdtun::StackPacketPtr Impl::NextOutbound(OutboundQueue slot) {
  vdtun::StackPacketPtr p = link_->ReadContext(ctx_, slot);
  // Only Close ends the queues, and it ends the context first.
  if (!p && !ctx_.Err()) platform::log::Fatalf("linkEndpoint.ReadContext returned nil with active context");
  return p;
}

void Impl::InjectToHost() {
  // One packet at a time: the stack sends no segmented packets.
  std::vector<uint8_t> work(vdtun::DefaultTUNMTU() + 32);
  tun::ReadPacket slots[1];
  std::span<uint8_t> bufs[1] = {work};
  for (;;) {
    vdtun::StackPacketPtr p = NextOutbound(OutboundQueue::ToHost);
    if (!p) return;
    if (Error err = tundev_->InjectInboundPacketBuffer(std::move(p), work, slots, bufs)) {
      logf_("netstack injectToHost err: %v", err.Message());
      if (ctx_.Err()) return;
    }
  }
}

void Impl::InjectLoopback() {
  for (;;) {
    vdtun::StackPacketPtr p = NextOutbound(OutboundQueue::Loopback);
    if (!p) return;
    DeliverLoopback(std::move(p));
  }
}

std::string StringifyTEI(const platform::netstack::EndpointID& id) {
  return id.Remote.String() + " -> " + id.Local.String();
}

}  // namespace vd::netstack
