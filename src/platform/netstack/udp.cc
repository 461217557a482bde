// UDP endpoints over the engine's control blocks. Arriving datagrams wait in
// a bounded queue for ReadFrom; WriteTo hands its datagram to the core
// thread and returns.
#include <deque>
#include <utility>

#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/udp.h>

#include "platform/net/errors.h"
#include "platform/netstack/state.h"

namespace vd::platform::netstack {

namespace {
// Datagrams queued for a reader at most; more are dropped.
constexpr size_t kQueued = 512;
// Buffers an endpoint keeps for reuse.
constexpr size_t kSpare = 64;
}  // namespace

struct UDPEndpoint::Impl {
  std::shared_ptr<StackState> stack;
  net::AddrPort local, remote;

  udp_pcb* pcb = nullptr;  // core

  struct Datagram {
    std::vector<uint8_t> data;
    net::AddrPort from;  // or, for a datagram written, its destination
  };
  Mutex mu;
  CondVar cv;
  std::deque<Datagram> queue GUARDED_BY(mu);
  // Datagrams written and waiting for the core thread, and buffers of
  // either direction for reuse.
  std::vector<Datagram> out GUARDED_BY(mu);
  bool out_posted GUARDED_BY(mu) = false;
  std::vector<std::vector<uint8_t>> spare GUARDED_BY(mu);

  std::vector<uint8_t> Spare() REQUIRES(mu) {
    if (spare.empty()) return {};
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void Recycle(std::vector<uint8_t> b) REQUIRES(mu) {
    if (spare.size() < kSpare) spare.push_back(std::move(b));
  }
  bool closed GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Time read_deadline GUARDED_BY(mu);

  Error Wrap(const char* op, const Error& e) const {
    return net::NewOpError(op, "udp", net::NetAddr("udp", local),
                           remote.IsValid() ? net::NetAddr("udp", remote) : net::NetAddr(), e);
  }
};

namespace {

void OnUDPRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* e = static_cast<UDPEndpoint::Impl*>(arg);
  {
    MutexLock l(e->mu);
    if (!e->closed && e->queue.size() < kQueued) {
      UDPEndpoint::Impl::Datagram d;
      d.data = e->Spare();
      d.data.resize(p->tot_len);
      pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
      d.from = net::AddrPort(FromEngine(addr), port);
      e->queue.push_back(std::move(d));
      e->cv.SignalAll();
    }
  }
  pbuf_free(p);
}

// Core thread: gives the control block back.
void Release(UDPEndpoint::Impl* e) {
  if (e->pcb == nullptr) return;
  udp_remove(e->pcb);
  e->pcb = nullptr;
  e->stack->udp_endpoints_.erase(e);
  e->stack->UDPGone(e->local, e->remote);
}

// Core thread: sends what the endpoint's writers queued.
void SendQueued(UDPEndpoint::Impl& e) {
  std::vector<UDPEndpoint::Impl::Datagram> batch;
  {
    MutexLock l(e.mu);
    batch.swap(e.out);
    e.out_posted = false;
  }
  for (auto& d : batch) {
    if (e.pcb == nullptr) break;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(d.data.size()), PBUF_RAM);
    if (p == nullptr) continue;
    if (pbuf_take(p, d.data.data(), static_cast<u16_t>(d.data.size())) == ERR_OK) {
      ip_addr_t ip;
      ToEngine(d.from.Address(), &ip);
      // A datagram the engine cannot route is lost, as on any network.
      (void)udp_sendto(e.pcb, p, &ip, d.from.Port());
    }
    pbuf_free(p);
  }
  MutexLock l(e.mu);
  for (auto& d : batch) e.Recycle(std::move(d.data));
  batch.clear();
  // The emptied list keeps its room for the next batch.
  if (e.out.empty()) e.out.swap(batch);
}

}  // namespace

void UDPEndpointClosedByStack(UDPEndpoint::Impl* e) {
  // The stack removes the control block itself.
  e->pcb = nullptr;
  MutexLock l(e->mu);
  if (!e->err) e->err = net::ErrClosed;
  e->cv.SignalAll();
}

Result<std::unique_ptr<UDPEndpoint>> StackState::ListenUDPOnCore(const net::AddrPort& local,
                                                                 const net::AddrPort& remote) {
  if (closed()) return net::ErrClosed;
  struct netif* nif = NetifFor(local.Address());
  if (nif == nullptr) return NewError("netstack: " + local.Address().String() + " is not an address of the stack");
  if (remote.IsValid() && remote.Address().Is4() != local.Address().Is4()) {
    return NewError("netstack: address families differ");
  }
  if (local.Port() != 0) {
    if (!remote.IsValid() && udp_bound_.contains(local)) return NewError("netstack: address in use");
    if (remote.IsValid() && udp_connected_.contains(EndpointID{local, remote})) {
      return NewError("netstack: address in use");
    }
  }
  udp_pcb* p = udp_new_ip_type(local.Address().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (p == nullptr) return NewError("netstack: out of memory");
  // Flows of different peers share a local port; the checks above keep an
  // unconnected endpoint unique.
  ip_set_option(p, SOF_REUSEADDR);
  ip_addr_t lip;
  ToEngine(local.Address(), &lip);
  if (udp_bind(p, &lip, local.Port()) != ERR_OK) {
    udp_remove(p);
    return NewError("netstack: address in use");
  }
  udp_bind_netif(p, nif);
  if (remote.IsValid()) {
    ip_addr_t rip;
    ToEngine(remote.Address(), &rip);
    if (udp_connect(p, &rip, remote.Port()) != ERR_OK) {
      udp_remove(p);
      return NewError("netstack: cannot connect");
    }
  }
  auto impl = std::make_shared<UDPEndpoint::Impl>();
  impl->stack = shared_from_this();
  impl->local = net::AddrPort(local.Address(), p->local_port);
  impl->remote = remote;
  impl->pcb = p;
  udp_recv(p, OnUDPRecv, impl.get());
  if (remote.IsValid()) {
    udp_connected_.insert(EndpointID{impl->local, remote});
  } else {
    udp_bound_.insert(impl->local);
  }
  endpoints_.Insert(EndpointSet::Key(IP_PROTO_UDP, impl->local, remote));
  udp_endpoints_.insert(impl.get());
  udp_count_.store(static_cast<int64_t>(udp_endpoints_.size()), std::memory_order_relaxed);
  return std::make_unique<UDPEndpoint>(std::move(impl));
}

void StackState::UDPGone(const net::AddrPort& local, const net::AddrPort& remote) {
  endpoints_.Erase(EndpointSet::Key(IP_PROTO_UDP, local, remote));
  if (remote.IsValid()) {
    udp_connected_.erase(EndpointID{local, remote});
  } else {
    udp_bound_.erase(local);
  }
  udp_count_.store(static_cast<int64_t>(udp_endpoints_.size()), std::memory_order_relaxed);
}

Result<std::unique_ptr<UDPEndpoint>> Stack::ListenUDP(const net::AddrPort& local, const net::AddrPort& remote) {
  Result<std::unique_ptr<UDPEndpoint>> r = NewError("netstack: not run");
  StackState* s = s_.get();
  s->core().Run([&] { r = s->ListenUDPOnCore(local, remote); });
  return r;
}

Result<std::unique_ptr<UDPEndpoint>> UDPRequest::CreateEndpoint() { return s_.ListenUDPOnCore(id_.Local, id_.Remote); }

UDPEndpoint::~UDPEndpoint() {
  // Closing twice reports ErrClosed, which says nothing new here.
  (void)Close();
}

Result<net::ReadFromResult> UDPEndpoint::ReadFrom(std::span<uint8_t> buf) {
  Impl& e = *impl_;
  MutexLock l(e.mu);
  for (;;) {
    if (e.closed) return e.Wrap("read", net::ErrClosed);
    if (!e.queue.empty()) break;
    if (e.err) return e.Wrap("read", e.err);
    if (!e.read_deadline.IsZero()) {
      Duration left = e.read_deadline.Sub(Time::Now());
      if (left.Nanoseconds() <= 0) return e.Wrap("read", net::ErrDeadlineExceeded);
      (void)e.cv.WaitUntil(e.mu, std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.Nanoseconds()));
    } else {
      e.cv.Wait(e.mu);
    }
  }
  auto d = std::move(e.queue.front());
  e.queue.pop_front();
  size_t n = std::min(buf.size(), d.data.size());
  std::copy_n(d.data.begin(), n, buf.begin());
  e.Recycle(std::move(d.data));
  return net::ReadFromResult{n, d.from};
}

IoResult UDPEndpoint::WriteTo(std::span<const uint8_t> data, const net::AddrPort& addr) {
  Impl& e = *impl_;
  {
    MutexLock l(e.mu);
    if (e.closed) return {0, e.Wrap("write", net::ErrClosed)};
    if (e.err) return {0, e.Wrap("write", e.err)};
  }
  if (data.size() > 0xffff - 8) return {0, e.Wrap("write", NewError("message too long"))};
  net::AddrPort to = addr.IsValid() ? addr : e.remote;
  if (!to.IsValid() || to.Address().Is4() != e.local.Address().Is4()) {
    return {0, e.Wrap("write", NewError("bad destination address"))};
  }
  bool post = false;
  {
    MutexLock l(e.mu);
    if (e.out.size() >= kQueued) return {data.size(), Error()};  // lost, as on a full link
    Impl::Datagram d{e.Spare(), to};
    d.data.assign(data.begin(), data.end());
    e.out.push_back(std::move(d));
    post = !std::exchange(e.out_posted, true);
  }
  if (post) e.stack->core().Post([impl = impl_] { SendQueued(*impl); });
  return {data.size(), Error()};
}

Result<size_t> UDPEndpoint::ReadBatch(std::span<net::Message> msgs) {
  if (msgs.empty()) return size_t{0};
  auto first = ReadFrom(msgs[0].buffer);
  if (!first.ok()) return first.error();
  msgs[0].n = first->n;
  msgs[0].addr = first->addr;
  size_t got = 1;
  Impl& e = *impl_;
  MutexLock l(e.mu);
  while (got < msgs.size() && !e.queue.empty()) {
    auto d = std::move(e.queue.front());
    e.queue.pop_front();
    auto& m = msgs[got++];
    m.n = std::min(m.buffer.size(), d.data.size());
    std::copy_n(d.data.begin(), m.n, m.buffer.begin());
    m.addr = d.from;
    e.Recycle(std::move(d.data));
  }
  return got;
}

IoResult UDPEndpoint::WriteBatch(std::span<net::Message> msgs) {
  for (size_t i = 0; i < msgs.size(); i++) {
    IoResult r = WriteTo(msgs[i].buffer, msgs[i].addr);
    if (r.err) return {i, r.err};
    msgs[i].n = r.n;
  }
  return {msgs.size(), Error()};
}

Error UDPEndpoint::Close() {
  Impl& e = *impl_;
  {
    MutexLock l(e.mu);
    if (e.closed) return e.Wrap("close", net::ErrClosed);
    e.closed = true;
    e.queue.clear();
    e.cv.SignalAll();
  }
  // The port is free again when Close returns.
  e.stack->core().Run([&e] { Release(&e); });
  return Error();
}

Error UDPEndpoint::SetReadDeadline(Time t) {
  Impl& e = *impl_;
  MutexLock l(e.mu);
  if (e.closed) return e.Wrap("set deadline", net::ErrClosed);
  e.read_deadline = t;
  e.cv.SignalAll();
  return Error();
}

Error UDPEndpoint::SetWriteDeadline(Time) {
  // Writes never wait.
  return Error();
}

net::NetAddr UDPEndpoint::LocalAddr() const { return net::NetAddr("udp", impl_->local); }

}  // namespace vd::platform::netstack
