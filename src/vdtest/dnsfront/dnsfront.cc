#include "vdtest/dnsfront/dnsfront.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>

#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/udp_reactor.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/net/syscalls.h"
#include "platform/sync/turn.h"

namespace vd::vdtest {

namespace {

// Datagrams taken by one receive and answered by one send.
constexpr size_t kBatch = 64;
// The largest query a buffer takes whole; a longer one is cut and refused.
constexpr size_t kQueryBuf = 4096;
// The socket's receive buffer: a burst of queries waits in it rather than
// being dropped while the threads answer the batches before.
constexpr int kReceiveBuffer = 4 << 20;
// The most forwards in flight: fewer than the manager's own limit of
// queries in flight (256, which TCP shares). At the limit a UDP thread
// waits for room, and the queries behind wait in the socket's buffer.
constexpr int kMaxForwards = 240;
// A thread waiting for room is woken when this many forwards are over.
constexpr int kRoomSlack = 16;

// The TCP listener and one UDP socket on the same port of 127.0.0.1: the TCP
// port is free, then UDP takes the same number; a port some other UDP socket
// holds is given up for another. The UDP socket is bound without
// SO_REUSEPORT, so that no socket of another program can share its port: a
// client socket that sets it (as dig does) could otherwise be given this
// port by the system, and, connected to it, would receive its own queries.
platform::Error ListenBoth(std::unique_ptr<platform::net::Listener>* tcp,
                           std::unique_ptr<platform::net::UDPConn>* udp, uint16_t* port) {
  platform::Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
    if (!l.ok()) return l.error();
    const uint16_t p = (*l)->Addr().IPPort().Port();
    auto u = platform::net::ListenConfig{}.ListenUDP("udp4", "127.0.0.1:" + std::to_string(p));
    if (!u.ok()) {
      last = u.error();
      (void)(*l)->Close();  // try another port
      continue;
    }
    // Beyond the system's limit where the process may, else up to it; a
    // smaller buffer only drops more of a burst.
    const int size = kReceiveBuffer;
    platform::net::SysCalls& sys = platform::net::OsSysCalls();
    if (!sys.SetSockOpt((*u)->RawFd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size).ok()) {
      (void)sys.SetSockOpt((*u)->RawFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    *tcp = std::move(*l);
    *udp = std::move(*u);
    *port = p;
    return {};
  }
  return last;
}

// Another descriptor of udp's socket, for sending alone.
platform::Result<std::unique_ptr<platform::net::UDPConn>> Duplicate(const platform::net::UDPConn& udp) {
  platform::net::SysCalls& sys = platform::net::OsSysCalls();
  const platform::net::SysResult r = sys.DupCloexec(udp.RawFd());
  if (!r.ok()) return platform::net::NewSyscallError("fcntl", r.err);
  return platform::net::UDPConn::Adopt(sys, static_cast<int>(r.rc), AF_INET, "udp4");
}

// The sending threads' places among the writers: the threads take them in
// turn as they first send, and then each keeps to its own.
struct writerTurns;

}  // namespace

platform::Result<std::unique_ptr<DNSFrontEnd>> DNSFrontEnd::Start(std::shared_ptr<dns::Manager> m, int udp_threads) {
  std::unique_ptr<DNSFrontEnd> f(new DNSFrontEnd());
  f->m_ = std::move(m);
  std::tie(f->ctx_, f->cancel_) = platform::WithCancel(platform::Background());
  if (platform::Error err = ListenBoth(&f->tcp_, &f->udp_, &f->port_)) return err;
  for (int i = 0; i < std::max(udp_threads, 1); ++i) {
    auto w = Duplicate(*f->udp_);
    if (!w.ok()) return w.error();
    f->writers_.push_back(std::move(*w));
  }
  for (int i = 0; i < std::max(udp_threads, 1); ++i) f->threads_.emplace_back([p = f.get()] { p->ServeUDP(); });
  f->threads_.emplace_back([p = f.get()] { p->ServeTCP(); });
  return f;
}

DNSFrontEnd::~DNSFrontEnd() { Close(); }

void DNSFrontEnd::ServeUDP() {
  platform::net::UDPConn& udp = *udp_;
  std::vector<std::array<uint8_t, kQueryBuf>> queries(kBatch);
  std::vector<std::vector<uint8_t>> answers(kBatch);
  for (auto& a : answers) a.reserve(512);
  std::vector<platform::net::Message> in(kBatch), out;
  out.reserve(kBatch);
  dns::resolver::LocalAnswerer answerer(m_->GetResolver());
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  struct Cancel {
    platform::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) in[i] = platform::net::Message{queries[i]};
    platform::Result<size_t> n = udp.ReadBatch(in);
    if (!n.ok()) return;  // closed
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      if (in[i].truncated) continue;
      const std::span<const uint8_t> q(queries[i].data(), in[i].n);
      platform::Error err = answerer.Answer(q, "udp", answers[i]);
      if (Is(err, dns::resolver::ErrNotOurName)) {
        HandOff(ctx, q, in[i].addr);
        continue;
      }
      if (err) continue;
      out.push_back(platform::net::Message{answers[i], 0, in[i].addr});
    }
    if (!out.empty()) (void)udp.WriteBatch(out);  // a lost answer is what UDP allows
  }
}

void DNSFrontEnd::HandOff(const platform::Context& ctx, std::span<const uint8_t> q, platform::net::AddrPort from) {
  // A slot is taken without the lock; only a thread that finds none waits.
  for (int n = in_flight_.load();;) {
    if (n < kMaxForwards) {
      if (in_flight_.compare_exchange_weak(n, n + 1)) break;
      continue;  // n is the count now
    }
    platform::MutexLock lock(mu_);
    ++waiters_;
    // Under the lock, before and after the wait: a signal that found no
    // waiter leaves no mark that would hold back the next.
    woken_.store(false);
    room_.Wait(mu_, [this]() REQUIRES(mu_) { return in_flight_.load() < kMaxForwards || closed_; });
    --waiters_;
    woken_.store(false);
    if (closed_) return;
    n = in_flight_.load();
  }
  m_->ForwardAsync(ctx, q, "udp", from,
                   [this, from](platform::Result<std::vector<uint8_t>> a) { Done(std::move(a), from); });
}

thread_local DNSFrontEnd::Batch DNSFrontEnd::batch_;

void DNSFrontEnd::Forwarded(int n) {
  // The count keeps the front end alive: Close waits under mu_ for it to
  // reach 0 and the destructor follows, so nothing of the front end is
  // touched once the count has dropped, unless under mu_. A waiter is
  // woken once some slots are free, so that it hands a run of queries off
  // per wake-up, and one wake is on its way at a time (the forwards that
  // end before the woken thread runs need not wake it again); the last
  // forward always looks, for Close. A waiter that counts itself just
  // after this looked is woken by a later forward, at the latest the last.
  for (int cur = in_flight_.load();;) {
    const int left = cur - n;
    const bool wake =
        left == 0 || (waiters_.load() > 0 && left <= kMaxForwards - kRoomSlack && !woken_.load());
    if (!wake) {
      if (in_flight_.compare_exchange_weak(cur, left)) return;
      continue;  // cur is the count now
    }
    platform::MutexLock lock(mu_);
    const int now_left = in_flight_.fetch_sub(n) - n;
    if (waiters_.load() == 0) return;
    if (now_left == 0) {
      room_.SignalAll();  // Close, and any reader still waiting
    } else if (!woken_.exchange(true)) {
      room_.Signal();
    }
    return;
  }
}

void DNSFrontEnd::Done(platform::Result<std::vector<uint8_t>> a, platform::net::AddrPort to) {
  Batch& b = batch_;
  if (b.owner != this) {
    Flush();  // another front end's forwards, ended on this thread
    b.owner = this;
  }
  ++b.ended;
  if (a.ok()) {
    b.answers.push_back(std::move(*a));
    b.to.push_back(to);
  }
  if (b.deferred) return;
  std::move_only_function<void()> flush = [] { Flush(); };
  b.deferred = dns::resolver::DeferToPassEnd(flush);
  if (!b.deferred) Flush();  // not on a reactor thread: nothing to wait for
}

void DNSFrontEnd::Flush() {
  Batch& b = batch_;
  b.deferred = false;
  DNSFrontEnd* const f = b.owner;
  if (f == nullptr) return;
  for (size_t i = 0; i < b.answers.size(); i += kBatch) {
    const size_t end = std::min(b.answers.size(), i + kBatch);
    b.msgs.clear();
    for (size_t j = i; j < end; ++j) b.msgs.push_back(platform::net::Message{b.answers[j], 0, b.to[j]});
    // An answer the system refuses is lost, as UDP allows, and the
    // sending goes on with the next; after Close every answer is lost.
    std::span<platform::net::Message> rest(b.msgs);
    while (!rest.empty()) {
      const platform::io::IoResult w = f->writers_[platform::ThreadTurn<writerTurns>() % f->writers_.size()]->WriteBatch(rest);
      if (!w.err) break;
      if (platform::Is(w.err, platform::net::ErrClosed)) break;
      rest = rest.subspan(std::min(rest.size(), w.n + 1));
    }
  }
  const int n = b.ended;
  b.owner = nullptr;
  b.ended = 0;
  b.answers.clear();
  b.to.clear();
  b.msgs.clear();
  // Last: once its forwards are counted over, the front end may close and
  // go.
  if (n > 0) f->Forwarded(n);
}

void DNSFrontEnd::ServeTCP() {
  for (;;) {
    auto c = tcp_->Accept();
    if (!c.ok()) return;  // closed
    std::shared_ptr<platform::net::Conn> conn = std::move(*c);
    ++tcp_accepted_;
    {
      platform::MutexLock lock(mu_);
      if (closed_) {
        (void)conn->Close();  // arrived while closing
        return;
      }
      conns_.push_back(conn);
    }
    const platform::net::AddrPort src = conn->RemoteAddr().IPPort();
    conns_wg_.Go([this, conn, src] { m_->HandleTCPConn(conn, src); });
  }
}

void DNSFrontEnd::Close() {
  std::vector<std::shared_ptr<platform::net::Conn>> conns;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  room_.SignalAll();    // a reader waiting for room gives up
  cancel_();            // ends the forwards in flight
  (void)udp_->Close();        // wakes the readers
  for (auto& w : writers_) (void)w->Close();
  (void)tcp_->Close();        // wakes the acceptor
  for (auto& t : threads_) t.join();
  for (auto& c : conns) (void)c->Close();  // ends each exchange
  conns_wg_.Wait();
  platform::MutexLock lock(mu_);
  ++waiters_;
  room_.Wait(mu_, [this]() REQUIRES(mu_) { return in_flight_.load() == 0; });
  --waiters_;
}

}  // namespace vd::vdtest
