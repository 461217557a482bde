#include "platform/netstack/netstack.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <lwip/ip.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>

#include "platform/net/errors.h"
#include "platform/netstack/state.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::platform::netstack {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Each answer is built whole where it is known (designated fields), not
// filled into a Peek zeroed first: the zeroing of the two addresses was a
// string store of its own on every inbound packet.
Peek PeekPacket(std::span<const uint8_t> b) {
  if (b.empty()) return Peek{};
  if ((b[0] >> 4) == 4) {
    if (b.size() < 20) return Peek{};
    size_t ihl = (b[0] & 0x0f) * 4u;
    size_t total = Be16(&b[2]);
    if (ihl < 20 || total < ihl || total > b.size()) return Peek{};
    const uint16_t frag = Be16(&b[6]);
    return Peek{.ok = true,
                .src = net::Addr::FromSlice(b.subspan(12, 4)),
                .dst = net::Addr::FromSlice(b.subspan(16, 4)),
                .proto = b[9],
                .transport = (frag & 0x1fff) == 0 ? ihl : 0,
                .fragment = (frag & 0x3fff) != 0};
  }
  if ((b[0] >> 4) == 6) {
    if (b.size() < 40 || 40u + Be16(&b[4]) > b.size()) return Peek{};
    uint8_t next = b[6];
    size_t off = 40;
    bool fragment = false;
    // Walk the extension headers in front of the transport header.
    for (int hops = 0; hops < 8; hops++) {
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (off + 8 > b.size()) return Peek{};
        next = b[off];
        off += (b[off + 1] + 1u) * 8;
        continue;
      }
      if (next == 44) {  // fragment
        if (off + 8 > b.size()) return Peek{};
        uint16_t fo = Be16(&b[off + 2]);
        fragment = true;
        if ((fo & 0xfff8) != 0) {
          return Peek{.ok = true,
                      .src = net::Addr::FromSlice(b.subspan(8, 16)),
                      .dst = net::Addr::FromSlice(b.subspan(24, 16)),
                      .proto = b[off],
                      .transport = 0,
                      .fragment = true};
        }
        next = b[off];
        off += 8;
        continue;
      }
      break;
    }
    if (off > b.size()) return Peek{};
    return Peek{.ok = true,
                .src = net::Addr::FromSlice(b.subspan(8, 16)),
                .dst = net::Addr::FromSlice(b.subspan(24, 16)),
                .proto = next,
                .transport = off,
                .fragment = fragment};
  }
  return Peek{};
}

std::optional<TransportInfo> FindTransport(std::span<const uint8_t> ip) {
  Peek k = PeekPacket(ip);
  if (!k.ok) return std::nullopt;
  return TransportInfo{k.proto, k.transport, k.fragment};
}

void ConnWait::Finish(std::shared_ptr<ConnState> c, Error e) {
  MutexLock l(mu);
  if (done) return;
  done = true;
  conn = std::move(c);
  err = std::move(e);
  cv.SignalAll();
}

// One engine interface: one IPv4 address (the engine holds no more) and up to
// kIPv6PerNetif IPv6 addresses.
struct StackState::Netif {
  struct netif nif {};
  bool has4 = false;
  int n6 = 0;
};

namespace {

// The IPv6 addresses one interface takes: the engine keeps its first slot
// for a link-local address, so the others fill the rest. (A link-local
// address counts as one of them too: an interface never runs out of slots
// under an address it was given.)
constexpr int kIPv6PerNetif = LWIP_IPV6_NUM_ADDRESSES - 1;

// The engine numbers its interfaces in 8 bits and stops the process beyond
// 255 of them, across every stack of the process; an address that would need
// one more is refused instead.
constexpr int kMaxInterfaces = 250;
// Packets waiting for the core thread at most; more are dropped, as a full
// link queue would.
constexpr size_t kInboundQueue = 8192;
// Emptied packet buffers kept for the next packets: as many as a fast flow
// delivers between two drains (a whole window at once on a fast link),
// about 5 MB at most with the usual MTU.
constexpr size_t kSpareBuffers = 4096;
// A drain reads the engine's clock again after this many packets (a few
// tens of microseconds' work), so that a long batch does not time its last
// acknowledgements and segments by its start.
constexpr size_t kPacketsPerClockRead = 32;
int live_interfaces = 0;  // core thread

// A refused packet is an output error to the engine: a TCP segment stays
// on its connection's unsent queue, to go again with the next output.
err_t NetifOutput4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<StackState*>(nif->state)->QueueOutput(p) ? ERR_OK : ERR_MEM;
}

err_t NetifOutput6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  return static_cast<StackState*>(nif->state)->QueueOutput(p) ? ERR_OK : ERR_MEM;
}

// Whether the engine keeps a packet of size bytes starting with the headers
// ip, when the link refuses it, to send again: a TCP segment with data, a
// SYN or a FIN. An acknowledgement or a reset is made afresh when needed, so
// those are never held back.
bool KeptOnRefusal(std::span<const uint8_t> ip, size_t size) {
  size_t off;
  uint8_t proto;
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    off = (ip[0] & 0x0f) * 4u;
    proto = ip[9];
  } else if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    off = 40;  // the engine puts no extension header in front of TCP
    proto = ip[6];
  } else {
    return false;
  }
  if (proto != IP_PROTO_TCP || off + 20 > ip.size()) return false;
  const uint8_t flags = ip[off + 13];
  if (flags & TCP_RST) return false;
  return (flags & (TCP_SYN | TCP_FIN)) != 0 || off + (ip[off + 12] >> 4) * 4u < size;
}

err_t NetifInit(struct netif* nif) {
  nif->name[0] = 'v';
  nif->name[1] = 'd';
  nif->output = NetifOutput4;
  nif->output_ip6 = NetifOutput6;
  nif->flags = 0;
  return ERR_OK;
}

}  // namespace

StackState::StackState(Options o) : opts(std::move(o)), core_(Core::Get()) {}

StackState::~StackState() = default;

Error StackState::InjectBatch(std::span<const std::span<const uint8_t>> packets) {
  bool post = false;
  {
    MutexLock l(in_mu_);
    if (closed()) return net::ErrClosed;
    for (auto pkt : packets) {
      if (inbound_.size() >= kInboundQueue) {
        dropped_queue_full_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::vector<uint8_t> buf;
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
      buf.assign(pkt.begin(), pkt.end());
      inbound_.push_back(std::move(buf));
    }
    if (!drain_posted_ && !inbound_.empty()) post = drain_posted_ = true;
  }
  if (post) core_.Post([self = shared_from_this()] { self->DrainInbound(); });
  return Error();
}

void StackState::DrainInbound() {
  // The batch changes places with the emptied list of the last drain, so
  // that both keep their room.
  std::vector<std::vector<uint8_t>>& batch = draining_;
  {
    MutexLock l(in_mu_);
    batch.swap(inbound_);
    drain_posted_ = false;
  }
  if (!closed()) {
    delivering_ = true;
    for (size_t i = 0; i < batch.size(); i++) {
      // Another thread wrote the next packet: its headers are fetched while
      // this one is delivered.
      if (i + 1 < batch.size()) __builtin_prefetch(batch[i + 1].data());
      if (i != 0 && i % kPacketsPerClockRead == 0) Core::ClockMoved();
      Deliver(batch[i]);
    }
    delivering_ = false;
    FlushDeferredOutput();
  }
  MutexLock l(in_mu_);
  for (auto& b : batch) {
    if (spare_.size() >= kSpareBuffers) break;
    spare_.push_back(std::move(b));
  }
  batch.clear();
}

bool StackState::StartsFlow(const Peek& k, std::span<const uint8_t> pkt) {
  if (!k.ok || k.transport == 0 || k.fragment) return false;
  if (k.proto == IP_PROTO_UDP) return k.transport + 8 <= pkt.size();
  if (k.proto != IP_PROTO_TCP || k.transport + 20 > pkt.size()) return false;
  return (pkt[k.transport + 13] & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN;
}

void StackState::Deliver(std::vector<uint8_t>& pkt, bool retry) {
  Peek k = pkt.size() <= 0xffff - 8 ? PeekPacket(pkt) : Peek{};
  struct netif* nif = k.ok ? NetifFor(k.dst) : nullptr;
  if (nif == nullptr) {
    if (!retry && opts.OnUnknownDestination && StartsFlow(k, pkt) && opts.OnUnknownDestination(k.dst)) {
      // The registration was queued first; the packet follows it. Once
      // the stack is closed the owner may be gone: nothing is called then
      // (Close waits on this thread, so a stack open here stays open until
      // the job ends).
      SyncPoint("netstack::StackState::Deliver again", this);
      core_.Post([self = shared_from_this(), pkt = std::move(pkt), dst = k.dst]() mutable {
        if (self->closed()) return;
        self->Deliver(pkt, /*retry=*/true);
        if (self->opts.OnUnknownDestinationDone) self->opts.OnUnknownDestinationDone(dst);
      });
      return;
    }
    dropped_not_local_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (k.transport != 0 && k.proto == IP_PROTO_TCP) {
    if (k.transport + 20 > pkt.size()) return;
    const uint8_t* t = pkt.data() + k.transport;
    uint8_t flags = t[13];
    if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN) {
      // A SYN split into fragments is not held whole: dropped.
      if (k.fragment) return;
      EndpointID id{net::AddrPort(k.dst, Be16(t + 2)), net::AddrPort(k.src, Be16(t))};
      if (HandleSyn(pkt, id) == Verdict::kDrop) return;
    } else if ((flags & TCP_RST) && !held_.empty()) {
      HandleReset(EndpointID{net::AddrPort(k.dst, Be16(t + 2)), net::AddrPort(k.src, Be16(t))});
    }
  } else if (k.transport != 0 && k.proto == IP_PROTO_UDP) {
    if (k.transport + 8 > pkt.size()) return;
    const uint8_t* u = pkt.data() + k.transport;
    EndpointID id{net::AddrPort(k.dst, Be16(u + 2)), net::AddrPort(k.src, Be16(u))};
    if (HandleUDP(id) == Verdict::kDrop) return;
  }
  // A fragment may wait for its others; an IPv6 one wants the headroom of
  // a copy (InputOnCore).
  if (k.fragment && (pkt[0] >> 4) == 6) {
    InputOnCore(pkt, nif);
    return;
  }
  InputOwnedOnCore(pkt, nif);
}

namespace {

// An inbound packet handed to the engine in its own buffer, without a copy:
// the engine's buffer refers to the bytes and gives them back when it frees
// it, which it does on the core thread. The records are shared by every
// stack (a connection's queued data may outlive its stack) and reused.
struct InboundBuffer : pbuf_custom {
  InboundBuffer() : pbuf_custom{} { custom_free_function = FreeInbound; }
  static void FreeInbound(struct pbuf* p);

  std::vector<uint8_t> bytes;
};

// Core thread only. As many as the spare buffers of a stack are kept.
std::vector<InboundBuffer*>& FreeInboundBuffers() {
  static auto* free = new std::vector<InboundBuffer*>;  // used until the process ends
  return *free;
}

void InboundBuffer::FreeInbound(struct pbuf* p) {
  // The engine's buffer is the first member of the custom one.
  auto* b = static_cast<InboundBuffer*>(reinterpret_cast<struct pbuf_custom*>(p));
  std::vector<InboundBuffer*>& free = FreeInboundBuffers();
  if (free.size() >= kSpareBuffers) {
    delete b;
    return;
  }
  free.push_back(b);
}

}  // namespace

void StackState::InputOwnedOnCore(std::vector<uint8_t>& pkt, struct netif* nif) {
  std::vector<InboundBuffer*>& free = FreeInboundBuffers();
  InboundBuffer* b;
  if (free.empty()) {
    b = new InboundBuffer;
  } else {
    b = free.back();
    free.pop_back();
  }
  // The packet's bytes go with the engine's buffer; the caller keeps the
  // room of an earlier packet for the next one.
  b->bytes.swap(pkt);
  const auto size = static_cast<u16_t>(b->bytes.size());
  // A reference to memory of ours: the engine neither frees nor grows it
  // (a reply it builds in place gets a buffer of its own).
  struct pbuf* p = pbuf_alloced_custom(PBUF_RAW, size, PBUF_REF, b, b->bytes.data(), size);
  if (p == nullptr) {
    InboundBuffer::FreeInbound(&b->pbuf);
    return;
  }
  // ip_input takes the buffer whatever it decides.
  (void)ip_input(p, nif);
}

void StackState::InputOnCore(const std::vector<uint8_t>& pkt, struct netif* nif) {
  // IPv6 reassembly keeps a pointer 4 bytes in front of each fragment
  // header; 4 bytes of headroom put it on an 8-byte boundary (where leak
  // checkers, and strict platforms, expect pointers).
  const u16_t headroom = (pkt[0] >> 4) == 6 ? 4 : 0;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size() + headroom), PBUF_RAM);
  if (p == nullptr) return;
  if (headroom) (void)pbuf_remove_header(p, headroom);
  if (pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size())) != ERR_OK) {
    pbuf_free(p);
    return;
  }
  // ip_input takes the buffer whatever it decides.
  (void)ip_input(p, nif);
}

StackState::Verdict StackState::HandleUDP(const EndpointID& id) {
  auto has_endpoint = [&] {
    return udp_bound_.contains(id.Local) || udp_connected_.contains(id);
  };
  if (has_endpoint()) return Verdict::kDeliver;
  if (opts.OnUDPRequest) {
    UDPRequest req(*this, id);
    opts.OnUDPRequest(req);
    if (!closed() && has_endpoint()) return Verdict::kDeliver;
  }
  dropped_udp_.fetch_add(1, std::memory_order_relaxed);
  return Verdict::kDrop;
}

struct netif* StackState::NetifFor(const net::Addr& a) const {
  // A flow's packets come to one address: the last one found answers them
  // without a hash lookup each.
  if (last_netif_ != nullptr && a == last_dst_) return last_netif_;
  auto it = addr_netif_.find(a);
  if (it == addr_netif_.end()) return nullptr;
  last_dst_ = a;
  last_netif_ = it->second;
  return it->second;
}

bool StackState::QueueOutput(struct pbuf* p) {
  if (out_used_ == out_.size()) out_.emplace_back();
  auto& buf = out_[out_used_];
  // Appended piece by piece to the emptied buffer: the bytes are copied once
  // into its room, where a resize first would fill it with zeros (the room
  // left by a short packet, an acknowledgement, is most of the next one).
  buf.clear();
  for (const struct pbuf* q = p; q != nullptr && buf.size() < p->tot_len; q = q->next) {
    const auto* bytes = static_cast<const uint8_t*>(q->payload);
    buf.insert(buf.end(), bytes, bytes + std::min<size_t>(q->len, p->tot_len - buf.size()));
  }
  // The headers are read where the engine wrote them (its first buffer
  // holds the whole packet, or at least the longest IP and TCP headers),
  // not from the copy, whose first load would wait for the whole copy.
  const std::span<const uint8_t> head = p->len >= 80 || p->len == p->tot_len
                                            ? std::span(static_cast<const uint8_t*>(p->payload), p->len)
                                            : std::span<const uint8_t>(buf);
  const bool kept = KeptOnRefusal(head, buf.size());
  if (kept && opts.LinkHasRoom && !opts.LinkHasRoom(buf)) {
    CountPendingTCPSend(false);
    HeldBack(buf);
    return false;
  }
  if (kept) CountPendingTCPSend(true);
  out_used_++;
  MarkDirty();
  return true;
}

void StackState::MarkDirty() {
  if (!out_marked_) {
    out_marked_ = true;
    core_.MarkOutput(shared_from_this());
  }
}

void StackState::FlushOutput() {
  out_marked_ = false;
  NotifyReaders();
  if (out_used_ == 0) return;
  if (opts.OutputBuffers) {
    opts.OutputBuffers(std::span(out_).first(std::exchange(out_used_, 0)));
    return;
  }
  out_spans_.clear();
  for (size_t i = 0; i < out_used_; i++) out_spans_.emplace_back(out_[i]);
  out_used_ = 0;
  if (opts.Output) opts.Output(out_spans_);
  out_spans_.clear();
}

Error StackState::AddAddressOnCore(const net::Prefix& p) {
  last_netif_ = nullptr;  // the addresses change
  if (closed()) return net::ErrClosed;
  if (!p.IsValid()) return NewError("netstack: invalid prefix");
  net::Addr a = p.Address();
  if (a.HasZone()) a = a.WithZone("");
  if (addr_netif_.contains(a)) return NewError("netstack: address " + a.String() + " already added");
  ip_addr_t ip;
  ToEngine(a, &ip);
  auto room = [] { return live_interfaces < kMaxInterfaces; };
  if (a.Is4()) {
    if (!room()) return NewError("netstack: too many interfaces for " + a.String());
    auto n = std::make_unique<Netif>();
    ip4_addr_t mask;
    ip4_addr_set_u32(&mask, p.Bits() == 0 ? 0 : lwip_htonl(~uint32_t{0} << (32 - p.Bits())));
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (netif_add(&n->nif, ip_2_ip4(&ip), &mask, &gw, this, NetifInit, ip_input) == nullptr) {
      return NewError("netstack: could not add an interface for " + a.String());
    }
    live_interfaces++;
    n->nif.mtu = static_cast<u16_t>(opts.MTU);
    n->has4 = true;
    netif_set_up(&n->nif);
    netif_set_link_up(&n->nif);
    addr_netif_[a] = &n->nif;
    netifs_.push_back(std::move(n));
  } else {
    Netif* target = nullptr;
    for (auto& n : netifs_) {
      if (n->n6 < kIPv6PerNetif) {
        target = n.get();
        break;
      }
    }
    if (target == nullptr) {
      if (!room()) return NewError("netstack: too many interfaces for " + a.String());
      auto n = std::make_unique<Netif>();
      if (netif_add_noaddr(&n->nif, this, NetifInit, ip_input) == nullptr) {
        return NewError("netstack: could not add an interface for " + a.String());
      }
      live_interfaces++;
      n->nif.mtu = static_cast<u16_t>(opts.MTU);
      n->nif.mtu6 = static_cast<u16_t>(opts.MTU);
      netif_set_up(&n->nif);
      netif_set_link_up(&n->nif);
      target = n.get();
      netifs_.push_back(std::move(n));
    }
    s8_t idx = -1;
    if (netif_add_ip6_address(&target->nif, ip_2_ip6(&ip), &idx) != ERR_OK || idx < 0) {
      return NewError("netstack: could not add " + a.String());
    }
    netif_ip6_addr_set_state(&target->nif, idx, IP6_ADDR_PREFERRED);
    target->n6++;
    addr_netif_[a] = &target->nif;
  }
  {
    MutexLock l(pub_mu_);
    addresses_.push_back(net::PrefixFrom(a, p.Bits()));
  }
  return Error();
}

Error StackState::RemoveAddressOnCore(const net::Addr& addr) {
  last_netif_ = nullptr;  // the addresses change
  if (closed()) return net::ErrClosed;
  net::Addr a = addr.HasZone() ? addr.WithZone("") : addr;
  auto it = addr_netif_.find(a);
  if (it == addr_netif_.end()) return NewError("netstack: address " + a.String() + " not added");
  struct netif* nif = it->second;
  addr_netif_.erase(it);
  auto n = std::find_if(netifs_.begin(), netifs_.end(), [&](auto& x) { return &x->nif == nif; });
  if (a.Is4()) {
    (*n)->has4 = false;
    if ((*n)->n6 > 0) netif_set_ipaddr(nif, nullptr);
  } else {
    ip_addr_t ip;
    ToEngine(a, &ip);
    s8_t i = netif_get_ip6_addr_match(nif, ip_2_ip6(&ip));
    if (i >= 0) netif_ip6_addr_set_state(nif, i, IP6_ADDR_INVALID);
    (*n)->n6--;
  }
  if (!(*n)->has4 && (*n)->n6 == 0) {
    netif_remove(nif);
    netifs_.erase(n);
    live_interfaces--;
  }
  MutexLock l(pub_mu_);
  std::erase_if(addresses_, [&](const net::Prefix& p) { return p.Address() == a; });
  return Error();
}

std::vector<net::Prefix> StackState::Addresses() const {
  MutexLock l(pub_mu_);
  return addresses_;
}

Stats StackState::GetStats() const {
  Stats s;
  s.HeldConnectionAttempts = held_count_.load(std::memory_order_relaxed);
  s.DroppedConnectionAttempts = dropped_attempts_.load(std::memory_order_relaxed);
  s.DroppedUDPNoEndpoint = dropped_udp_.load(std::memory_order_relaxed);
  s.DroppedNotLocal = dropped_not_local_.load(std::memory_order_relaxed);
  s.DroppedInboundQueueFull = dropped_queue_full_.load(std::memory_order_relaxed);
  s.TCPConnections = tcp_count_.load(std::memory_order_relaxed);
  s.UDPEndpoints = udp_count_.load(std::memory_order_relaxed);
  s.TCPSegmentsSent = tcp_sent_.load(std::memory_order_relaxed);
  s.TCPSegmentsRetransmitted = tcp_resent_.load(std::memory_order_relaxed);
  s.TCPFastRetransmits = tcp_fast_retransmits_.load(std::memory_order_relaxed);
  s.TCPRetransmissionTimeouts = tcp_timeouts_.load(std::memory_order_relaxed);
  s.TCPLossProbes = tcp_probes_.load(std::memory_order_relaxed);
  return s;
}

void StackState::TeardownOnCore() {
  last_netif_ = nullptr;
  {
    MutexLock l(in_mu_);
    if (closed()) return;
    closed_.store(true, std::memory_order_release);
    inbound_.clear();
  }
  // Every control block of the engine bound to one of this stack's
  // interfaces goes, whoever holds it (also those closed by their owner and
  // still finishing, and time-wait ones). Each block is bound to the
  // interface it was opened on (an accepted one inherits its listener's), so
  // another stack's blocks stay, even on the same address.
  std::vector<u8_t> indexes;
  for (auto& n : netifs_) indexes.push_back(netif_get_index(&n->nif));
  auto ours = [&](u8_t idx) { return idx != NETIF_NO_INDEX && std::ranges::find(indexes, idx) != indexes.end(); };
  // The connections first: each aborts its own block, which the sweep
  // below must not see again.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [_, c] : conns) ConnGone(*c);
  tcp_count_.store(0, std::memory_order_relaxed);
  std::vector<tcp_pcb*> tcps;
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    if (ours(p->netif_idx)) tcps.push_back(p);
  }
  for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) {
    if (ours(p->netif_idx)) tcps.push_back(p);
  }
  for (tcp_pcb* p : tcps) tcp_abort(p);
  std::vector<tcp_pcb_listen*> lis;
  for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next) {
    if (ours(p->netif_idx)) lis.push_back(p);
  }
  // So do the listeners of addresses removed before (no longer bound to an
  // interface of the stack).
  for (auto& [_, l] : listeners_) {
    auto* lp = reinterpret_cast<tcp_pcb_listen*>(l->pcb);
    if (std::ranges::find(lis, lp) == lis.end()) lis.push_back(lp);
  }
  // Closing a listening block frees it at once.
  for (tcp_pcb_listen* p : lis) (void)tcp_close(reinterpret_cast<tcp_pcb*>(p));
  for (auto& [_, l] : listeners_) delete l;
  listeners_.clear();
  for (auto& [id, h] : held_) {
    if (h.wait) h.wait->Finish(nullptr, net::ErrClosed);
  }
  held_.clear();
  held_count_.store(0, std::memory_order_relaxed);
  held_back_.clear();
  sweep_held_back_ = false;
  std::vector<udp_pcb*> udps;
  for (udp_pcb* p = udp_pcbs; p; p = p->next) {
    if (ours(p->netif_idx)) udps.push_back(p);
  }
  auto eps = std::move(udp_endpoints_);
  udp_endpoints_.clear();
  for (UDPEndpoint::Impl* e : eps) UDPEndpointClosedByStack(e);
  for (udp_pcb* p : udps) udp_remove(p);
  udp_bound_.clear();
  udp_connected_.clear();
  udp_count_.store(0, std::memory_order_relaxed);
  // The stack's blocks are gone. Removing an interface that still holds
  // addresses, the engine would abort every connection on them, another
  // stack's on the same address too: the addresses are cleared first, as
  // nothing is left to tell.
  for (auto& n : netifs_) {
    ip_addr_set_zero_ip4(&n->nif.ip_addr);
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) n->nif.ip6_addr_state[i] = IP6_ADDR_INVALID;
    netif_remove(&n->nif);
  }
  live_interfaces -= static_cast<int>(netifs_.size());
  netifs_.clear();
  addr_netif_.clear();
  {
    MutexLock l(pub_mu_);
    addresses_.clear();
  }
  // The resets of the aborted connections go out before Close returns;
  // nothing is sent after.
  FlushOutput();
  out_.clear();
}

// Stack.

Result<std::unique_ptr<Stack>> Stack::Create(Options opts) {
  if (!opts.Output && !opts.OutputBuffers) return NewError("netstack: no output function");
  if (opts.MTU < 1280 || opts.MTU > 65535) return NewError("netstack: MTU out of range");
  if (opts.MaxInFlightConnectionAttempts < 1) return NewError("netstack: no connection attempts allowed");
  return std::unique_ptr<Stack>(new Stack(std::make_shared<StackState>(std::move(opts))));
}

Stack::~Stack() {
  // Close always succeeds.
  (void)Close();
}

Error Stack::Close() {
  StackState* s = s_.get();
  s->core().Run([s] { s->TeardownOnCore(); });
  return Error();
}

Error Stack::InjectBatch(std::span<const std::span<const uint8_t>> packets) { return s_->InjectBatch(packets); }

Error Stack::AddAddress(const net::Prefix& p) {
  Error err;
  StackState* s = s_.get();
  s->core().Run([&] { err = s->AddAddressOnCore(p); });
  return err;
}

Error Stack::RemoveAddress(const net::Addr& a) {
  Error err;
  StackState* s = s_.get();
  s->core().Run([&] { err = s->RemoveAddressOnCore(a); });
  return err;
}

void Stack::AddAddressLater(const net::Prefix& p, std::function<void(const Error&)> done) {
  s_->core().Post([s = s_, p, done = std::move(done)] {
    Error err = s->AddAddressOnCore(p);
    if (done) done(err);
  });
}

void Stack::RemoveAddressLater(const net::Addr& a, std::function<void(const Error&)> done) {
  s_->core().Post([s = s_, a, done = std::move(done)] {
    Error err = s->RemoveAddressOnCore(a);
    if (done) done(err);
  });
}

std::vector<net::Prefix> Stack::Addresses() const { return s_->Addresses(); }

Stats Stack::GetStats() const { return s_->GetStats(); }

void Stack::ResumeOutput() { s_->ResumeOutput(); }

bool Stack::HasEndpoint(uint8_t proto, const EndpointID& id) const { return s_->HasEndpoint(proto, id); }

bool StackState::HasEndpoint(uint8_t proto, const EndpointID& id) const {
  if (closed()) return false;
  if (endpoints_.Contains(EndpointSet::Key(proto, id.Local, id.Remote))) return true;
  return proto == IP_PROTO_UDP && endpoints_.Contains(EndpointSet::Key(proto, id.Local, net::AddrPort()));
}

}  // namespace vd::platform::netstack
