// The wrapper's per-packet decisions (the outbound and inbound steps, the
// in-band node messages, address translation), its setters and the
// injection operations.
#include <cstring>

#include "net/packet/checksum/checksum.h"
#include "net/vdaddr/vdaddr.h"
#include "net/vdtun/metrics.h"
#include "net/vdtun/wrapper.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/log/log.h"
#include "vdtime/mono/mono.h"

namespace vd::vdtun {

using filter::Response;
using platform::Error;

namespace {

constexpr filter::RunFlags kRunFlags = filter::LogDrops | filter::LogAccepts;
// The start of every discovery packet: "VD" and four magic bytes.
constexpr uint8_t kDiscoMagic[6] = {'V', 'D', 0xF0, 0x9F, 0x92, 0xAC};
// IsSelfDisco ignores payloads shorter than this, which also keeps its key comparison inside the
// payload.
constexpr size_t kDiscoHeaderLen = sizeof(kDiscoMagic) + key::DiscoPublic::kSize + 24;  // magic, key, nonce

const Addr& ServiceIP4() {
  static const Addr a = vdaddr::VeldrosinServiceIP();
  return a;
}
const Addr& ServiceIP6() {
  static const Addr a = vdaddr::VeldrosinServiceIPv6();
  return a;
}

// Null stands alike for no peer table, a table without byIP and an address that no route covers.
// The pointer does not own the route, so use it only while the snapshot it came from is held.
const routemanager::PeerRoute* RouteFor(const PeerConfigTable* t, const Addr& a) {
  if (!t || !t->byIP) return nullptr;
  const routemanager::PeerRoutePtr* r = t->byIP->Lookup(a);
  return r ? r->get() : nullptr;
}

}  // namespace

// The first call registers the metrics and later calls return the same struct. The initializers
// are matched to the members of WrapperMetrics by position, so a new metric has to go in at the
// same place in both.
const WrapperMetrics& Metrics() {
  static const WrapperMetrics m{
      clientmetric::NewGauge("vdtun_queues"),
      clientmetric::NewCounter("vdtun_in_from_wg"),
      clientmetric::NewCounter("vdtun_in_from_wg_drop"),
      clientmetric::NewCounter("vdtun_in_from_wg_drop_filter"),
      clientmetric::NewCounter("vdtun_in_from_wg_drop_self_disco"),
      clientmetric::NewCounter("vdtun_out_to_wg"),
      clientmetric::NewCounter("vdtun_out_to_wg_drop"),
      clientmetric::NewCounter("vdtun_out_to_wg_drop_filter"),
      clientmetric::NewCounter("vdtun_out_to_wg_drop_self_disco"),
      clientmetric::NewCounter("vdtun_out_to_wg_drop_vdmp"),
  };
  return m;
}

// Setters: copy the snapshot, change the copy, publish it whole.
template <class F>
void Wrapper::Update(F&& change) {
  // Without the lock two setters could copy the same snapshot and one change would be lost. The
  // change runs under it too, which SetOnce relies on. A packet step that holds the old snapshot
  // keeps working with it, so it never sees half a change.
  platform::MutexLock lock(update_mu_);
  auto next = std::make_shared<Snapshot>(*Snap());
  change(*next);
  snap_.Store(std::move(next));
}

void Wrapper::SetFilter(std::shared_ptr<const filter::Filter> f) {
  Update([&](Snapshot& s) { s.filter = std::move(f); });
}
void Wrapper::SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
  Update([&](Snapshot& s) { s.jailed = std::move(f); });
}

template <class T>
static std::shared_ptr<const T> SharedOrNone(T f) {
  // An empty function becomes a null pointer, so the packet steps test only the pointer, and a
  // setter built on this removes its hook when given an empty function.
  return f ? std::make_shared<const T>(std::move(f)) : nullptr;
}

void Wrapper::SetConnectionCounter(ConnCounter c) {
  Update([&](Snapshot& s) { s.counter = SharedOrNone(std::move(c)); });
}
void Wrapper::InstallCaptureHook(packet::CaptureCallback cb) {
  // The injection paths read this flag to avoid loading a snapshot when nobody captures. It is
  // stored apart from the snapshot and may briefly disagree with it, so they test the snapshot's
  // capture pointer as well. It must be taken before cb is moved from below.
  has_capture_.store(static_cast<bool>(cb), std::memory_order_relaxed);
  Update([&](Snapshot& s) { s.capture = SharedOrNone(std::move(cb)); });
}
void Wrapper::SetConnRejectObserver(ConnRejectFunc f) {
  Update([&](Snapshot& s) { s.conn_reject = SharedOrNone(std::move(f)); });
}
void Wrapper::SetPostFilterPacketInboundFromWireGuardAppConnector(FilterFunc f) {
  Update([&](Snapshot& s) { s.appconn_in = SharedOrNone(std::move(f)); });
}
void Wrapper::SetPreFilterPacketOutboundToWireGuardAppConnectorIntercept(FilterFunc f) {
  Update([&](Snapshot& s) { s.appconn_out = SharedOrNone(std::move(f)); });
}
void Wrapper::SetOnUnmappedTransitIPMessage(std::function<void(const packet::VeldrosinRejectedHeader&)> f) {
  Update([&](Snapshot& s) { s.unmapped_transit = SharedOrNone(std::move(f)); });
}

template <class F>
void Wrapper::SetOnce(std::shared_ptr<const F> Snapshot::*slot, const char* name, F f) {
  // An empty function is fatal here, and so is a second call, so these hooks cannot be cleared
  // again. The test for a filled slot runs inside Update, under its lock, so two racing calls
  // cannot both pass it.
  if (!f) platform::log::Fatalf("vdtun: %s set to an empty function", name);
  Update([&](Snapshot& s) {
    if (s.*slot) platform::log::Fatalf("vdtun: %s already set", name);
    s.*slot = std::make_shared<const F>(std::move(f));
  });
}

void Wrapper::SetPreFilterPacketInboundFromWireGuard(FilterFunc f) {
  SetOnce(&Snapshot::pre_in, "PreFilterPacketInboundFromWireGuard", std::move(f));
}
void Wrapper::SetPostFilterPacketInboundFromWireGuard(GROFilterFunc f) {
  SetOnce(&Snapshot::post_in, "PostFilterPacketInboundFromWireGuard", std::move(f));
}
// Overwrites post_in whether or not it was set, and may do so once. The plain setter is fatal on a
// filled slot, so where both are used it has to be called before this one.
void Wrapper::ReplacePostFilterPacketInboundFromWireGuard(GROFilterFunc f) {
  if (!f) platform::log::Fatalf("vdtun: PostFilterPacketInboundFromWireGuard replaced by an empty function");
  platform::MutexLock lock(update_mu_);
  if (post_in_replaced_) platform::log::Fatalf("vdtun: PostFilterPacketInboundFromWireGuard already replaced");
  post_in_replaced_ = true;
  auto next = std::make_shared<Snapshot>(*Snap());
  next->post_in = std::make_shared<const GROFilterFunc>(std::move(f));
  snap_.Store(std::move(next));
}
void Wrapper::SetPreFilterPacketOutboundToWireGuardNetstackIntercept(GROFilterFunc f) {
  SetOnce(&Snapshot::pre_out_netstack, "PreFilterPacketOutboundToWireGuardNetstackIntercept", std::move(f));
}
void Wrapper::SetPreFilterPacketOutboundToWireGuardEngineIntercept(FilterFunc f) {
  SetOnce(&Snapshot::pre_out_engine, "PreFilterPacketOutboundToWireGuardEngineIntercept", std::move(f));
}
void Wrapper::SetPostFilterPacketOutboundToWireGuard(FilterFunc f) {
  SetOnce(&Snapshot::post_out, "PostFilterPacketOutboundToWireGuard", std::move(f));
}
void Wrapper::SetOnVDMPPongReceived(VDMPPongFunc f) {
  SetOnce(&Snapshot::on_pong, "OnVDMPPongReceived", std::move(f));
}
void Wrapper::SetOnICMPEchoResponseReceived(ICMPEchoResponseFunc f) {
  SetOnce(&Snapshot::on_echo, "OnICMPEchoResponseReceived", std::move(f));
}
void Wrapper::SetPeerAPIPort(PeerAPIPortFunc f) { SetOnce(&Snapshot::peerapi_port, "PeerAPIPort", std::move(f)); }

void Wrapper::SetDiscoKey(const key::DiscoPublic& k) {
  Update([&](Snapshot& s) { s.disco_key = k; });
}

// Publishes the route table together with the node's own addresses, or no table at all when t is
// null or neither address is valid. A call that changes nothing publishes nothing; a new table
// with the same addresses is published but not logged.
void Wrapper::SetPeerRoutes(const Addr& native4, const Addr& native6,
                            std::shared_ptr<const routemanager::OutboundTable> t) {
  std::shared_ptr<const PeerConfigTable> logged;
  bool changed = false;
  {
    platform::MutexLock lock(update_mu_);
    const std::shared_ptr<const Snapshot> cur = Snap();
    const PeerConfigTable* old = cur->peers.get();
    std::shared_ptr<const PeerConfigTable> next;
    if (t && (native4.IsValid() || native6.IsValid())) {
      // The tables are compared by pointer: one with equal routes in another object counts as new.
      if (old && old->byIP == t && old->nativeAddr4 == native4 && old->nativeAddr6 == native6) return;
      next = std::make_shared<const PeerConfigTable>(PeerConfigTable{native4, native6, std::move(t)});
      // old is still readable here because cur holds the snapshot it belongs to.
      changed = !old || old->nativeAddr4 != native4 || old->nativeAddr6 != native6;
    } else {
      if (!old) return;
      changed = true;
    }
    auto s = std::make_shared<Snapshot>(*cur);
    s->peers = next;
    snap_.Store(std::move(s));
    logged = std::move(next);
  }
  // Logged after the lock is released, so that a slow log does not hold up other setters; logged
  // keeps the table alive meanwhile.
  if (changed) logf_("peer config: %v", logged ? logged->String() : std::string("peerConfigTable(nil)"));
}

// The peer is the remote end, so its route is looked up by source for an inbound packet and by
// destination for an outbound one. An address without a route gets the ordinary filter. The result
// is null when the chosen filter is not set, and both filter steps then drop the packet.
const filter::Filter* Wrapper::FilterFor(const Snapshot& s, const packet::Parsed& p, bool inbound) const {
  const routemanager::PeerRoute* r = RouteFor(s.peers.get(), inbound ? p.Src.Address() : p.Dst.Address());
  return (r && r->Jailed()) ? s.jailed.get() : s.filter.get();
}

// Matches a UDP payload that starts with the magic bytes followed by this node's own discovery
// key. Such a packet is the node's own discovery traffic, which both filter steps keep out of the
// tunnel. While disco_key is zero nothing matches.
bool Wrapper::IsSelfDisco(const Snapshot& s, const packet::Parsed& p) {
  if (p.IPProto != ipproto::UDP || s.disco_key.IsZero()) return false;
  const std::span<const uint8_t> pl = p.Payload();
  if (pl.size() < kDiscoHeaderLen || std::memcmp(pl.data(), kDiscoMagic, sizeof(kDiscoMagic)) != 0) return false;
  return std::memcmp(pl.data() + sizeof(kDiscoMagic), s.disco_key.Raw32().data(), key::DiscoPublic::kSize) == 0;
}

// Replaces the node's native source address by the masquerade address in the destination peer's
// route. A packet with another source, no route or no valid masquerade address stays as it is.
void Wrapper::TranslateSrc(const PeerConfigTable* t, packet::Parsed& p) const {
  if (!t || p.IPVersion == 0) return;
  const bool v4 = p.IPVersion == 4;
  const Addr& native = v4 ? t->nativeAddr4 : t->nativeAddr6;
  if (!native.IsValid() || p.Src.Address() != native) return;
  const routemanager::PeerRoute* r = RouteFor(t, p.Dst.Address());
  if (!r) return;
  const Addr& masq = v4 ? r->MasqAddr4() : r->MasqAddr6();
  if (masq.IsValid()) checksum::UpdateSrcAddr(p, masq);
}

// The counterpart of TranslateSrc: the peer is now the source, and the masquerade address it knows
// the node by is turned back into the native one. Only a destination equal to that masquerade
// address is rewritten.
void Wrapper::TranslateDst(const PeerConfigTable* t, packet::Parsed& p) const {
  if (!t || p.IPVersion == 0) return;
  const routemanager::PeerRoute* r = RouteFor(t, p.Src.Address());
  if (!r) return;
  const bool v4 = p.IPVersion == 4;
  const Addr& masq = v4 ? r->MasqAddr4() : r->MasqAddr6();
  const Addr& native = v4 ? t->nativeAddr4 : t->nativeAddr6;
  if (masq.IsValid() && native.IsValid() && p.Dst.Address() == masq) checksum::UpdateDstAddr(p, native);
}

// Decodes the bytes afresh, so the counter gets the addresses that are in pkt at the time of the
// call. For a received packet the two ends are swapped, which puts the node's side first in both
// directions. c must not be null.
void Wrapper::CountConn(const ConnCounter* c, std::span<uint8_t> pkt, bool received) const {
  packet::Parsed q;
  q.Decode(pkt);
  if (received) {
    (*c)(q.IPProto, q.Dst, q.Src, 1, static_cast<int>(pkt.size()), true);
  } else {
    (*c)(q.IPProto, q.Src, q.Dst, 1, static_cast<int>(pkt.size()), false);
  }
}

// Runs the checks in a fixed order, and the first drop ends the walk. From a hook only a drop
// counts: any other verdict lets the packet go on to the next check and does not spare it the
// filter.
Response Wrapper::FilterOutbound(packet::Parsed& p, Batch& b) {
  const WrapperMetrics& m = Metrics();
  const Snapshot& s = *b.snap;
  const Addr dst = p.Dst.Address();
  // Echo requests to the service addresses are answered on the spot: the reply reuses the
  // request's header, turned round, and its payload, and is written back to the device. This comes
  // before the hooks and the filter, so neither sees the request.
  if (p.IsEchoRequest() && (dst == ServiceIP4() || dst == ServiceIP6())) {
    std::vector<uint8_t> reply;
    if (p.IPVersion == 4) {
      packet::ICMP4Header h = p.ICMP4Header();
      h.ToResponse();
      reply = packet::Generate(h, p.Payload());
    } else {
      packet::ICMP6Header h = p.ICMP6Header();
      h.ToResponse();
      reply = packet::Generate(h, p.Payload());
    }
    (void)InjectInboundCopy(reply);  // a local echo that does not fit is lost, like one on the wire
    return Response::DropSilently;
  }
  if (p.IPProto == ipproto::VDMP) {
    // The host's side sent what only the node itself may.
    platform::log::PeerBug(limited_logf_, "vdtun.outVDMP", "received VDMP out packet over vdtun; dropping");
    m.out_to_wg_drop_vdmp->Add(1);
    return Response::DropSilently;
  }
  if (IsSelfDisco(s, p)) {
    platform::log::PeerBug(limited_logf_, "vdtun.outSelfDisco", "received self disco out packet over vdtun; dropping");
    m.out_to_wg_drop_self_disco->Add(1);
    return Response::DropSilently;
  }
  if (s.pre_out_netstack) {
    // The hook may hand back another batch than it was given, so b.stack is updated before the
    // verdict is looked at; returning first on a drop would lose that batch.
    auto [r, batch] = (*s.pre_out_netstack)(p, *this, b.stack);
    b.stack = batch;
    if (filter::IsDrop(r)) return r;
  }
  if (s.pre_out_engine) {
    if (Response r = (*s.pre_out_engine)(p, *this); filter::IsDrop(r)) return r;
  }
  if (s.appconn_out) {
    if (Response r = (*s.appconn_out)(p, *this); filter::IsDrop(r)) return r;
  }
  const filter::Filter* f = FilterFor(s, p, /*inbound=*/false);
  // Without a filter nothing passes. This drop leaves the filter counters alone.
  if (!f) return Response::Drop;
  auto [r, reason] = f->RunOut(p, kRunFlags);
  if (r == Response::Accept) {
    if (s.post_out) {
      if (Response post = (*s.post_out)(p, *this); filter::IsDrop(post)) return post;
    }
    return Response::Accept;
  }
  // Reached only by the filter's own drops, as a hook's drop has returned earlier. One that comes
  // without a reason shows in the metric but not in dropped_out_.
  m.out_to_wg_drop_filter->Add(1);
  if (!reason.empty()) dropped_out_->Add({std::string(reason)}, 1);
  return Response::Drop;
}

// The capture hook comes first and so sees packets that are dropped later. Messages for the node
// itself are handled before the filter, so a filter rule cannot stop a ping from being answered.
// The post-filter hooks see only packets that were accepted.
Response Wrapper::FilterInbound(packet::Parsed& p, Batch& b) {
  const WrapperMetrics& m = Metrics();
  const Snapshot& s = *b.snap;
  if (s.capture) (*s.capture)(packet::CapturePath::FromPeer, clock_.Now(), p.Buffer(), p.CaptureMeta);

  if (p.IPProto == ipproto::VDMP) {
    const std::span<const uint8_t> pl = p.Payload();
    // An empty payload is given kind 0, so that pl[0] is not read.
    const uint8_t kind = pl.empty() ? 0 : pl[0];
    if (kind == packet::kVDMPPing) {
      // A well-formed ping ends here. One that does not parse goes on to the filter like other
      // traffic, and so do pongs and rejections even after their callbacks have run.
      if (auto data = packet::AsVDMPPing(p)) {
        last_activity_ns_.store(mono::Now().Value(), std::memory_order_relaxed);
        SendPong(s, p, *data);
        return Response::DropSilently;
      }
    } else if (kind == packet::kVDMPDiscoAdvertisement) {
      // An advertisement with a zero key is dropped as well, only without being published.
      if (auto adv = packet::AsVDMPDiscoAdvertisement(p)) {
        if (!adv->Key.IsZero()) disco_adv_pub_.Publish(DiscoKeyAdvertisement{p.Src.Address(), adv->Key});
        return Response::DropSilently;
      }
    } else if (kind == packet::kVDMPPong) {
      if (auto pong = packet::AsVDMPPong(p); pong && s.on_pong) (*s.on_pong)(*pong);
    } else if (kind == packet::kVDMPRejectedConn && s.unmapped_transit) {
      if (auto rej = packet::AsVeldrosinRejectedHeader(p); rej && rej->Reason == packet::RejectedDueToUnknownTransitIP) {
        (*s.unmapped_transit)(*rej);
      }
    }
  }
  // By returning true the callback claims the response as its own; otherwise the packet goes on to
  // the filter.
  if (s.on_echo && p.IsEchoResponse() && (*s.on_echo)(p)) return Response::DropSilently;
  if (IsSelfDisco(s, p)) {
    platform::log::PeerBug(limited_logf_, "vdtun.inSelfDisco", "received self disco in packet over vdtun; dropping");
    m.in_from_wg_drop_self_disco->Add(1);
    return Response::DropSilently;
  }
  if (s.pre_in) {
    if (Response r = (*s.pre_in)(p, *this); filter::IsDrop(r)) return r;
  }
  const filter::Filter* f = FilterFor(s, p, /*inbound=*/true);
  if (!f) return Response::Drop;
  Response r = f->RunIn(p, kRunFlags);
  const bool syn = p.IPProto == ipproto::TCP && (p.TCPFlags & packet::TCPSyn) != 0;
  // Overturns the filter's refusal for a TCP packet with SYN set that goes to the port reported
  // for its destination address. Other packets to that port still need the filter's own accept. As
  // this precedes the counting below, a packet let in here is not counted as dropped.
  if (r != Response::Accept && syn && s.peerapi_port) {
    const auto [port, ok] = (*s.peerapi_port)(p.Dst.Address());
    if (ok && port == p.Dst.Port()) r = Response::Accept;
  }
  if (r == Response::Accept) {
    if (s.appconn_in) {
      if (Response post = (*s.appconn_in)(p, *this); filter::IsDrop(post)) return post;
    }
    if (s.post_in) {
      auto [post, batch] = (*s.post_in)(p, *this, b.stack);
      b.stack = batch;
      if (filter::IsDrop(post)) return post;
    }
    return Response::Accept;
  }
  m.in_from_wg_drop_filter->Add(1);
  dropped_in_->Add({std::string(usermetric::ReasonACL)}, 1);
  // Only a refused TCP SYN over IPv4 is answered; for other drops the peer hears nothing.
  if (syn && p.IPVersion == 4) SendRefusal(s, p, f->ShieldsUp());
  return Response::Drop;
}

// Answers with the ping's own IP header turned round and its eight data bytes, by which the sender
// can match the pong. The port is filled in only when peerapi_port reports one. The pong is queued
// without waiting, so a full outbound slot does not stall the inbound step.
void Wrapper::SendPong(const Snapshot& s, const packet::Parsed& p, const std::array<uint8_t, 8>& data) {
  packet::VDMPPongReply pong;
  pong.Data = data;
  if (s.peerapi_port) {
    const auto [port, ok] = (*s.peerapi_port)(p.Dst.Address());
    if (ok) pong.PeerAPIPort = port;
  }
  if (p.IPVersion == 4) {
    packet::IP4Header h = p.IP4Header();
    h.ToResponse();
    pong.IPHeader = h;
  } else if (p.IPVersion == 6) {
    packet::IP6Header h = p.IP6Header();
    h.ToResponse();
    pong.IPHeader = h;
  } else {
    return;
  }
  (void)TryInjectOutbound(packet::Generate(pong, {}));  // a pong that does not fit is lost (counted as queue_full)
}

void Wrapper::SendRefusal(const Snapshot& s, const packet::Parsed& p, bool shields_up) {
  packet::VeldrosinRejectedHeader h;
  h.IPSrc = p.Dst.Address();
  h.IPDst = p.Src.Address();
  // The addresses above are swapped because the message travels back to the peer; Src and Dst keep
  // the direction of the refused connection.
  h.Src = p.Src;
  h.Dst = p.Dst;
  h.Proto = p.IPProto;
  h.Reason = shields_up ? packet::RejectedDueToShieldsUp : packet::RejectedDueToACLs;
  (void)TryInjectOutbound(packet::Generate(h, {}));  // a refusal that does not fit is lost (counted as queue_full)
  // The observer is told even if the refusal could not be queued.
  if (s.conn_reject) {
    (*s.conn_reject)(ConnReject{"incoming", "vdmp_sent", p.IPProto, p.Src, p.Dst, shields_up ? "shields" : "acl"});
  }
}

// Injection.

Error Wrapper::Enqueue(InjectedItem& item, const platform::Context* ctx) {
  // With a context the call waits for room; with null it tries once and a full slot is an error.
  // Unless the item was queued it still holds its packets, which
  // InjectOutboundPacketBuffersContext relies on.
  InjectionQueue::PutResult r;
  Error err;
  if (ctx) {
    // Checked first, so an ended context is reported even when the queue is closed too.
    if (Error e = ctx->Err()) return e;
    if (injection_.Closed()) return ErrDeviceClosed;
    r = injection_.Put(item, *ctx, &err);
  } else {
    r = injection_.TryPut(item);
  }
  switch (r) {
    case InjectionQueue::PutResult::kOk:
      if (injection_.Closed()) DrainInjected();  // Close ran meanwhile and may have drained before the put
      return Error();
    case InjectionQueue::PutResult::kClosed:
      return ErrDeviceClosed;
    case InjectionQueue::PutResult::kCanceled:
      return err;
    // Only TryPut can end up here, since Put keeps waiting while the slot is full.
    case InjectionQueue::PutResult::kFull:
      break;
  }
  dropped_out_->Add({std::string(usermetric::ReasonQueueFull)}, 1);
  return ErrInjectionQueueFull;
}

Error Wrapper::InjectOutbound(std::vector<uint8_t> pkt) {
  return InjectOutboundContext(platform::Background(), std::move(pkt));
}

// An empty packet counts as success without being queued, so it does not take up the slot.
Error Wrapper::InjectOutboundContext(const platform::Context& ctx, std::vector<uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (pkt.empty()) return Error();
  InjectedItem item{nullptr, std::move(pkt), {}};
  return Enqueue(item, &ctx);
}

// Takes over the buffer, which must not be null: if it is refused, empty or too big, it is
// released on return.
Error Wrapper::InjectOutboundPacketBufferContext(const platform::Context& ctx, StackPacketPtr pkt) {
  const size_t size = pkt->Size();
  if (size > kMaxPacketSize) return ErrPacketTooBig;
  if (size == 0) return Error();
  // The capture hook needs the bytes in one piece, so the extra copy is made only while a hook is
  // installed. The hook runs before the packet is queued and therefore also sees one that Enqueue
  // then refuses.
  if (has_capture_.load(std::memory_order_relaxed)) {
    const std::shared_ptr<const Snapshot> s = Snap();
    std::vector<uint8_t> whole(size);
    whole.resize(CopyStackPacket(*pkt, whole));
    if (s->capture) (*s->capture)(packet::CapturePath::SynthesizedToPeer, clock_.Now(), whole, packet::CaptureMeta{});
  }
  InjectedItem item{std::move(pkt), {}, {}};
  return Enqueue(item, &ctx);
}

// Drops empty and oversized packets by compacting pkts in place. With sizes 100, 0 and 200 the
// third packet moves to index 1 and the vector ends with two. Returns true if a packet was over
// the limit, but not for empty ones.
bool Wrapper::KeepInjectable(std::vector<StackPacketPtr>& pkts) {
  const bool capture = has_capture_.load(std::memory_order_relaxed);
  const std::shared_ptr<const Snapshot> s = capture ? Snap() : nullptr;
  bool too_big = false;
  size_t kept = 0;
  for (StackPacketPtr& p : pkts) {
    const size_t size = p->Size();
    if (size > kMaxPacketSize) too_big = true;
    if (size == 0 || size > kMaxPacketSize) continue;
    if (s && s->capture) {
      std::vector<uint8_t> whole(size);
      whole.resize(CopyStackPacket(*p, whole));
      (*s->capture)(packet::CapturePath::SynthesizedToPeer, clock_.Now(), whole, packet::CaptureMeta{});
    }
    // While nothing has been left out this moves an element onto itself, which unique_ptr allows:
    // it releases the pointer and takes the same one back.
    pkts[kept++] = std::move(p);
  }
  pkts.resize(kept);  // releases the packets left out
  return too_big;
}

// pkts is empty on return, whether its packets were queued or refused; refused ones are released
// here, so the caller cannot retry them.
Error Wrapper::InjectOutboundPacketBuffersContext(const platform::Context& ctx, std::vector<StackPacketPtr>& pkts) {
  const bool too_big = KeepInjectable(pkts);
  Error err;
  if (!pkts.empty()) {
    InjectedItem item{nullptr, {}, {}};
    item.batch.swap(pkts);
    err = Enqueue(item, &ctx);
    // Queued, item holds the reader's emptied vector; refused, the batch.
    item.batch.clear();
    pkts.swap(item.batch);
  }
  // A queue error takes precedence. With ErrPacketTooBig the packets that did fit have been
  // queued, so sending the batch again would duplicate them.
  if (!err && too_big) return ErrPacketTooBig;
  return err;
}

void Wrapper::AttachOutboundSource(std::shared_ptr<InjectionSource> source) { injection_.Attach(std::move(source)); }

void Wrapper::NotifyOutbound() { injection_.Notify(); }

// Does not wait for room: if the slot is full the packet is lost and the caller gets
// ErrInjectionQueueFull.
Error Wrapper::TryInjectOutbound(std::vector<uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (pkt.empty()) return Error();
  if (injection_.Closed()) return ErrDeviceClosed;
  InjectedItem item{nullptr, std::move(pkt), {}};
  return Enqueue(item, nullptr);
}

// buf is offset bytes of headroom followed by the packet, and the size limit is applied to both
// together.
Error Wrapper::InjectInboundDirect(std::span<uint8_t> buf, int offset) {
  if (buf.size() > kMaxPacketSize) return ErrPacketTooBig;
  // The clamp keeps a negative offset from turning into a huge size_t; -1 passes as 0 here and is
  // then reported as too small.
  if (buf.size() < static_cast<size_t>(std::max(offset, 0))) return ErrOffsetTooLarge;
  if (offset < tun::WriteOffset) return ErrOffsetTooSmall;
  const std::span<uint8_t> one[1] = {buf};
  return DeviceWriteTo(*Snap(), 0, one, offset).err;
}

// Gives the packet the headroom the device write needs in a buffer of its own, so the caller's
// bytes stay unchanged.
Error Wrapper::InjectInboundCopy(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (pkt.empty()) return Error();
  std::vector<uint8_t> buf(tun::WriteOffset + pkt.size());
  std::memcpy(buf.data() + tun::WriteOffset, pkt.data(), pkt.size());
  return InjectInboundDirect(buf, tun::WriteOffset);
}

// Flattens the packet into work, translates its destination, splits it into segments and writes
// those to the device. work needs WriteOffset bytes of headroom plus room for the whole packet, or
// the call is fatal; slots and bufs are scratch space that is overwritten.
Error Wrapper::InjectInboundPacketBuffer(StackPacketPtr pkt, std::span<uint8_t> work, std::span<tun::ReadPacket> slots,
                                         std::span<std::span<uint8_t>> bufs) {
  constexpr size_t kOff = tun::WriteOffset;
  if (work.size() < kOff) platform::log::Fatalf("unexpected packet size after copy");
  const size_t n = CopyStackPacket(*pkt, work.subspan(kOff));
  // A short copy means work was too small. Both this and the GSO call have to come before the
  // reset, which gives the buffer back.
  if (n != pkt->Size()) platform::log::Fatalf("unexpected packet size after copy");
  const StackGSO gso = pkt->GSO();
  pkt.reset();  // released: its bytes are copied

  std::span<uint8_t> copy = work.subspan(kOff, n);
  const std::shared_ptr<const Snapshot> s = Snap();
  packet::Parsed p;
  p.Decode(copy);
  if (s->capture) (*s->capture)(packet::CapturePath::SynthesizedToLocal, clock_.Now(), copy, p.CaptureMeta);
  // A partial checksum field holds the plain pseudo-header sum, while the incremental update in
  // TranslateDst expects a complemented value. This flip provides it, and the second one restores
  // the partial form for the split: 0x12 0x34 becomes 0xED 0xCB and, if no address was rewritten,
  // 0x12 0x34 again.
  FlipPartialChecksum(copy, gso);
  TranslateDst(s->peers.get(), p);
  FlipPartialChecksum(copy, gso);

  platform::Result<tun::GSOOptions> opts = StackGSOToDevice(gso, copy);
  if (!opts.ok()) return opts.error();
  tun::BatchResult r;
  // A packet that needs neither splitting nor a checksum stays where it was copied and becomes the
  // only slot. With NeedsCsum set, even a GSONone packet goes through GSOSplit.
  if (opts->GSOType == tun::GSOType::GSONone && !opts->NeedsCsum) {
    if (slots.empty()) return tun::ErrTooManySegments;
    slots[0] = {static_cast<int>(kOff), static_cast<int>(n)};
    r.n = 1;
  } else {
    r = tun::GSOSplit(copy, *opts, work, slots, static_cast<int>(kOff));
    // Running out of slots is only logged, and the r.n segments that were produced are still
    // written; other errors write nothing.
    if (r.err && platform::Is(r.err, tun::ErrTooManySegments)) {
      limited_logf_("InjectInboundPacketBuffer: GSO split overflows buffs");
    } else if (r.err) {
      return r.err;
    }
  }
  // bufs may be shorter than slots, and segments beyond its end are not written.
  const size_t k = std::min(static_cast<size_t>(r.n), bufs.size());
  for (size_t i = 0; i < k; ++i) {
    const tun::ReadPacket& sl = slots[i];
    // Offset points at the segment itself, but the write wants its headroom in front, so the span
    // begins kOff bytes earlier. A segment at Offset kOff starts at byte 0 of work and spans kOff
    // + Size bytes.
    bufs[i] = work.subspan(static_cast<size_t>(sl.Offset) - kOff, kOff + static_cast<size_t>(sl.Size));
  }
  // Uses the snapshot the packet was translated with, not a newer one.
  return DeviceWriteTo(*s, 0, bufs.first(k), static_cast<int>(kOff)).err;
}

}  // namespace vd::vdtun
