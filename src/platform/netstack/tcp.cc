// TCP: held SYNs and their decisions, dials, and the connections over the
// engine's control blocks.
//
// A connection's bytes cross threads through two buffers guarded by the
// connection's mutex: what arrived waits in rx until Read takes it, and the
// window is opened by what Read took (so a slow reader holds the sender
// back); what Write gives waits in tx until the core thread hands it to the
// engine as the send buffer frees up (so a fast writer blocks).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <netstack_hooks.h>

#include "platform/net/errors.h"
#include "platform/netstack/state.h"

namespace vd::platform::netstack {

namespace {

// tx holds at most this much beyond what the engine buffers.
constexpr size_t kTxBuffer = 1 << 20;
// Data handed to the engine ahead of what it has sent, at most (beyond one
// piece): what the windows let it send at once and kNotSentLimit more. The
// rest waits in tx, and every acknowledgement hands more over. A segment's
// bytes are then copied out soon after they were copied in, while they are
// still in the cache, instead of megabytes later, and an acknowledgement
// that opens the window wide still finds the data to fill it.
constexpr uint32_t kNotSentLimit = 256 << 10;
uint32_t NotSentLimit(const tcp_pcb& pcb) {
  const uint32_t window = std::min<uint32_t>(pcb.cwnd, pcb.snd_wnd);
  const uint32_t in_flight = pcb.snd_nxt - pcb.lastack;
  return kNotSentLimit + (window > in_flight ? window - in_flight : 0);
}
// The engine polls a connection every this many slow timer ticks (the most
// it allows: about 10 s).
constexpr u8_t kPollTicks = 255;

inline const Error ErrConnReset = NewError("connection reset by peer");
inline const Error ErrConnRefused = NewError("connection refused");
inline const Error ErrConnAborted = NewError("connection aborted");
inline const Error ErrDecided = NewError("netstack: connection request already decided");

constexpr size_t kChunk = 64 * 1024;

// Emptied chunks of the connections' byte queues, kept for the next chunk
// of any connection: a fast flow takes and gives back one every 45 packets
// or so, and a fresh one costs its pages' faults. An idle connection holds
// none.
class ChunkPool {
 public:
  static ChunkPool& Get() {
    static ChunkPool* pool = new ChunkPool();  // never destroyed: used until exit
    return *pool;
  }
  std::vector<uint8_t> Take() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        std::vector<uint8_t> c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    std::vector<uint8_t> c;
    c.reserve(kChunk);
    return c;
  }
  void Give(std::vector<uint8_t>&& c) {
    c.clear();
    MutexLock l(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(c));
  }

 private:
  // 4 MiB at most.
  static constexpr size_t kKept = 64;
  Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

// A byte queue that grows by chunks and is read from the front.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { Clear(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.push_back(ChunkPool::Get().Take());
      auto& c = chunks_.back();
      size_t k = std::min(n, kChunk - c.size());
      c.insert(c.end(), p, p + k);
      p += k;
      n -= k;
      size_ += k;
    }
  }
  // The first contiguous bytes.
  std::span<const uint8_t> Front() const {
    if (chunks_.empty()) return {};
    return std::span<const uint8_t>(chunks_.front()).subspan(head_);
  }
  void Consume(size_t n) {
    size_ -= n;
    head_ += n;
    while (!chunks_.empty() && head_ >= chunks_.front().size() &&
           (chunks_.size() > 1 || head_ == chunks_.front().size())) {
      head_ -= chunks_.front().size();
      ChunkPool::Get().Give(std::move(chunks_.front()));
      chunks_.pop_front();
    }
  }
  size_t Take(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size() && !empty()) {
      auto f = Front();
      size_t k = std::min(f.size(), out.size() - got);
      std::memcpy(out.data() + got, f.data(), k);
      got += k;
      Consume(k);
    }
    return got;
  }
  void Clear() {
    for (auto& c : chunks_) ChunkPool::Get().Give(std::move(c));
    chunks_.clear();
    head_ = size_ = 0;
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Received data in the engine's own buffers, read in place: the reader
// copies straight out of them, so the core thread does not copy a byte it
// receives. The engine's buffers are freed on the core thread only: the
// ones read wait in read_ until the core takes them (TakeRead), and
// whatever is let go elsewhere (Clear, the destructor) goes there in a job.
class Received {
 public:
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() { Clear(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Core thread: takes the chain.
  void Append(pbuf* p) {
    if (p->tot_len == 0) {
      read_.push_back(p);
      return;
    }
    chains_.push_back(p);
    size_ += p->tot_len;
  }
  size_t Take(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size() && !chains_.empty()) {
      // at_ is the current piece of the first chain, off_ the bytes of it
      // read.
      if (at_ == nullptr) at_ = chains_.front();
      const size_t k = std::min<size_t>(at_->len - off_, out.size() - got);
      std::memcpy(out.data() + got, static_cast<const uint8_t*>(at_->payload) + off_, k);
      got += k;
      off_ += k;
      size_ -= k;
      while (at_ != nullptr && off_ == at_->len) {
        at_ = at_->next;
        off_ = 0;
      }
      if (at_ == nullptr) {
        read_.push_back(chains_.front());
        chains_.pop_front();
      }
    }
    return got;
  }
  // Core thread: the chains read, to free.
  void TakeRead(std::vector<pbuf*>* out) {
    out->insert(out->end(), read_.begin(), read_.end());
    read_.clear();
  }
  // Drops what is unread; any thread.
  void Clear() {
    for (pbuf* p : chains_) read_.push_back(p);
    chains_.clear();
    at_ = nullptr;
    off_ = 0;
    size_ = 0;
    if (read_.empty()) return;
    Core::Get().Post([gone = std::move(read_)] {
      for (pbuf* p : gone) pbuf_free(p);
    });
    read_.clear();
  }

 private:
  std::deque<pbuf*> chains_;
  pbuf* at_ = nullptr;
  size_t off_ = 0;
  size_t size_ = 0;
  std::vector<pbuf*> read_;
};

// Waits on cv until pred or the deadline (zero: none); false on time-out.
template <class Pred>
// deadline is read again on each wake-up, so a new one applies at once. (As
// with CondVar's predicate forms, the analysis cannot follow pred here.)
bool WaitDeadline(CondVar& cv, Mutex& mu, const Time& deadline, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
  while (!pred()) {
    if (deadline.IsZero()) {
      cv.Wait(mu);
      continue;
    }
    Duration left = deadline.Sub(Time::Now());
    if (left.Nanoseconds() <= 0) return false;
    (void)cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.Nanoseconds()));
  }
  return true;
}

bool Expired(const Time& deadline) { return !deadline.IsZero() && deadline.Sub(Time::Now()).Nanoseconds() <= 0; }

}  // namespace

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(std::shared_ptr<StackState> s, EndpointID id) : stack(std::move(s)), id(std::move(id)) {}

  std::shared_ptr<StackState> stack;
  EndpointID id;

  // core
  tcp_pcb* pcb = nullptr;
  Listener* listener = nullptr;
  std::shared_ptr<ConnWait> wait;  // an accept or dial not yet finished
  bool established = false;
  bool notify_queued = false;
  bool held_back = false;  // in the stack's held_back_
  bool output_deferred = false;  // in the stack's deferred_output_

  Mutex mu;
  CondVar rcv, snd;
  Received rx GUARDED_BY(mu);
  Bytes tx GUARDED_BY(mu);
  bool eof GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);          // the connection failed
  bool closed GUARDED_BY(mu) = false;  // Close was called
  bool shut_wr GUARDED_BY(mu) = false;
  size_t consumed GUARDED_BY(mu) = 0;  // read, not yet given back to the window
  bool window_posted GUARDED_BY(mu) = false;
  bool push_posted GUARDED_BY(mu) = false;
  Time read_deadline GUARDED_BY(mu);
  Time write_deadline GUARDED_BY(mu);

  // core: hands tx to the engine while its send buffer has room; sends the
  // FIN once tx is empty after CloseWrite or Close. Called from the engine's
  // input (send_now false), it leaves sending to the engine, which sends
  // when the input is done.
  void Push(bool send_now = true);
  void SetCallbacks();
  void Fail(Error e);
};

namespace {

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<ConnState*>(arg);
  if (c == nullptr) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  MutexLock l(c->mu);
  if (p == nullptr) {
    c->eof = true;
  } else {
    if (c->closed) {
      // Nobody reads any more: taken and dropped.
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    } else {
      c->rx.Append(p);  // freed once read
    }
  }
  // The reader is woken once the current batch of packets is in.
  if (!c->notify_queued) {
    c->notify_queued = true;
    c->stack->QueueNotify(c->shared_from_this());
  }
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  if (auto* c = static_cast<ConnState*>(arg)) c->Push(/*send_now=*/false);
  return ERR_OK;
}

void OnErr(void* arg, err_t err) {
  auto* c = static_cast<ConnState*>(arg);
  if (c == nullptr) return;
  // The engine freed the control block.
  c->pcb = nullptr;
  Error e = err == ERR_RST ? ErrConnReset : ErrConnAborted;
  if (c->wait && !c->established && err == ERR_RST && c->listener == nullptr) e = ErrConnRefused;
  c->Fail(e);
  c->stack->ConnGone(*c);
}

err_t OnAccepted(void* arg, tcp_pcb* pcb, err_t err) {
  auto* c = static_cast<ConnState*>(arg);
  if (c == nullptr || err != ERR_OK || pcb == nullptr) return ERR_VAL;
  c->established = true;
  c->SetCallbacks();
  c->stack->HandshakeDone(c->id);
  if (c->listener) {
    c->stack->ReleaseListener(c->listener);
    c->listener = nullptr;
  }
  auto w = std::move(c->wait);
  if (w) w->Finish(c->shared_from_this(), Error());
  return ERR_OK;
}

err_t OnConnected(void* arg, tcp_pcb*, err_t err) {
  auto* c = static_cast<ConnState*>(arg);
  if (c == nullptr || err != ERR_OK) return ERR_VAL;
  c->established = true;
  c->SetCallbacks();
  auto w = std::move(c->wait);
  if (w) w->Finish(c->shared_from_this(), Error());
  return ERR_OK;
}

void ToEngineEnd(const net::AddrPort& ap, ip_addr_t* ip) { ToEngine(ap.Address(), ip); }

}  // namespace

void ConnState::SetCallbacks() {
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_nagle_disable(pcb);
  // The engine's poll tries to send every timer tick, which would also pick
  // up segments the link refused, late; the link's ResumeOutput sends them
  // at once, so the poll is left as a rare safety net.
  tcp_poll(pcb, nullptr, kPollTicks);
}

void ConnState::Fail(Error e) {
  {
    MutexLock l(mu);
    if (!err) err = e;
    rcv.SignalAll();
    snd.SignalAll();
  }
  if (auto w = std::move(wait)) w->Finish(nullptr, e);
}

void ConnState::Push(bool send_now) {
  if (pcb == nullptr || !established) return;
  bool close = false, shut = false;
  {
    MutexLock l(mu);
    push_posted = false;
    size_t before = tx.size();
    while (!tx.empty()) {
      // Handed over in pieces of up to 64 KiB as room frees, not after
      // every acknowledgement: each hand-over walks the engine's queues.
      size_t room = tcp_sndbuf(pcb);
      if (room < std::min(tx.size(), size_t{0xffff}) || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 64) break;
      if (pcb->snd_lbb - pcb->snd_nxt >= NotSentLimit(*pcb)) break;
      auto f = tx.Front();
      size_t n = std::min({f.size(), room, size_t{0xffff}});
      if (tcp_write(pcb, f.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      tx.Consume(n);
    }
    // A blocked writer waits for half of tx to drain (see Write).
    if (before > kTxBuffer / 2 && tx.size() <= kTxBuffer / 2) snd.SignalAll();
    if (tx.empty()) {
      close = closed;
      shut = shut_wr && !closed;
    }
  }
  if (send_now) (void)tcp_output(pcb);
  if (close) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_pcb* p = pcb;
    pcb = nullptr;
    if (tcp_close(p) != ERR_OK) tcp_abort(p);
    stack->ConnGone(*this);
  } else if (shut) {
    (void)tcp_shutdown(pcb, 0, 1);
  }
}

// The connection a caller holds.
class TCPConn final : public net::Conn {
 public:
  explicit TCPConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  ~TCPConn() override {
    // Closing a connection that failed or was closed reports nothing new.
    (void)Close();
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {0, Error()};
    MutexLock l(c_->mu);
    bool ok = WaitDeadline(c_->rcv, c_->mu, c_->read_deadline, [&]() REQUIRES(c_->mu) {
      return c_->closed || !c_->rx.empty() || c_->eof || c_->err || Expired(c_->read_deadline);
    });
    if (c_->closed) return {0, Wrap("read", net::ErrClosed)};
    if (!ok || Expired(c_->read_deadline)) return {0, Wrap("read", net::ErrDeadlineExceeded)};
    if (!c_->rx.empty()) {
      size_t n = c_->rx.Take(buf);
      c_->consumed += n;
      if (!c_->window_posted) {
        c_->window_posted = true;
        c_->stack->core().Post([c = c_] { OpenWindow(*c); });
      }
      return {n, Error()};
    }
    if (c_->eof) return {0, io::ErrEOF};
    return {0, Wrap("read", c_->err)};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    MutexLock l(c_->mu);
    while (done < data.size()) {
      // With tx full, the writer waits until half of it has gone, rather
      // than waking for every segment's worth of room.
      const size_t room_at = c_->tx.size() >= kTxBuffer ? kTxBuffer / 2 : kTxBuffer - 1;
      (void)WaitDeadline(c_->snd, c_->mu, c_->write_deadline, [&]() REQUIRES(c_->mu) {
        return c_->closed || c_->shut_wr || c_->err || c_->tx.size() <= room_at || Expired(c_->write_deadline);
      });
      if (c_->closed) return {done, Wrap("write", net::ErrClosed)};
      if (c_->shut_wr) return {done, Wrap("write", NewError("write after CloseWrite"))};
      if (c_->err) return {done, Wrap("write", c_->err)};
      if (Expired(c_->write_deadline)) return {done, Wrap("write", net::ErrDeadlineExceeded)};
      size_t n = std::min(data.size() - done, kTxBuffer - c_->tx.size());
      c_->tx.Append(data.data() + done, n);
      done += n;
      if (!c_->push_posted) {
        c_->push_posted = true;
        c_->stack->core().Post([c = c_] { c->Push(); });
      }
    }
    return {done, Error()};
  }

  Error Close() override {
    {
      MutexLock l(c_->mu);
      if (c_->closed) return Wrap("close", net::ErrClosed);
      c_->closed = true;
      c_->rx.Clear();
      c_->rcv.SignalAll();
      c_->snd.SignalAll();
      if (c_->err) return Error();
    }
    // What was written still goes out, then the FIN.
    c_->stack->core().Post([c = c_] { c->Push(); });
    return Error();
  }

  Error CloseWrite() override {
    {
      MutexLock l(c_->mu);
      if (c_->closed) return Wrap("close", net::ErrClosed);
      if (c_->err) return Wrap("close", c_->err);
      c_->shut_wr = true;
      c_->snd.SignalAll();
    }
    c_->stack->core().Post([c = c_] { c->Push(); });
    return Error();
  }

  Error SetReadDeadline(Time t) override {
    MutexLock l(c_->mu);
    if (c_->closed) return Wrap("set deadline", net::ErrClosed);
    c_->read_deadline = t;
    c_->rcv.SignalAll();
    return Error();
  }
  Error SetWriteDeadline(Time t) override {
    MutexLock l(c_->mu);
    if (c_->closed) return Wrap("set deadline", net::ErrClosed);
    c_->write_deadline = t;
    c_->snd.SignalAll();
    return Error();
  }
  net::NetAddr LocalAddr() const override { return net::NetAddr("tcp", c_->id.Local); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("tcp", c_->id.Remote); }

 private:
  static void OpenWindow(ConnState& c) {
    size_t n;
    // The buffers read since; the list keeps its room on this thread.
    thread_local std::vector<pbuf*> read;
    {
      MutexLock l(c.mu);
      n = c.consumed;
      c.consumed = 0;
      c.window_posted = false;
      c.rx.TakeRead(&read);
    }
    for (pbuf* p : read) pbuf_free(p);
    read.clear();
    if (c.pcb == nullptr) return;
    while (n > 0) {
      u16_t k = static_cast<u16_t>(std::min(n, size_t{0xffff}));
      tcp_recved(c.pcb, k);
      n -= k;
    }
  }
  Error Wrap(const char* op, const Error& e) const {
    return net::NewOpError(op, "tcp", LocalAddr(), RemoteAddr(), e);
  }

  std::shared_ptr<ConnState> c_;
};

// Requests.

TCPRequest::TCPRequest(std::shared_ptr<StackState> s, EndpointID id, std::vector<uint8_t> syn)
    : s_(std::move(s)), id_(std::move(id)), syn_(std::move(syn)) {}

TCPRequest::~TCPRequest() { Decline(true); }

void TCPRequest::Decline(bool reset) {
  if (decided_.exchange(true)) return;
  if (s_->closed()) return;
  s_->core().Post([s = s_, id = id_, syn = std::move(syn_), reset] { s->DeclineOnCore(id, syn, reset); });
}

void TCPRequest::OnHangUp(std::function<void()> f) {
  {
    MutexLock l(mu_);
    if (!hung_up_) {
      on_hang_up_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

bool TCPRequest::HungUp() const {
  MutexLock l(mu_);
  return hung_up_;
}

void TCPRequest::HangUpOnCore() {
  std::function<void()> f;
  {
    MutexLock l(mu_);
    if (hung_up_) return;
    hung_up_ = true;
    f = std::move(on_hang_up_);
  }
  if (f) f();
}

Result<std::unique_ptr<net::Conn>> TCPRequest::Accept(const AcceptOptions& opts) {
  if (s_->core().OnCoreThread()) return NewError("netstack: Accept called on the core thread");
  if (decided_.exchange(true)) return ErrDecided;
  auto w = std::make_shared<ConnWait>();
  if (s_->closed()) return net::ErrClosed;
  s_->core().Post([this_s = s_, this, opts, w] { this_s->AcceptOnCore(*this, opts, w); });
  MutexLock l(w->mu);
  w->cv.Wait(w->mu, [&]() REQUIRES(w->mu) { return w->done; });
  if (w->err) return w->err;
  return std::unique_ptr<net::Conn>(new TCPConn(w->conn));
}

Result<std::unique_ptr<net::Conn>> Stack::DialTCP(const net::AddrPort& local, const net::AddrPort& remote,
                                                  Time deadline) {
  StackState* s = s_.get();
  if (s->core().OnCoreThread()) return NewError("netstack: DialTCP called on the core thread");
  auto w = std::make_shared<ConnWait>();
  std::shared_ptr<ConnState> dialing;
  s->core().Run([&] { s->DialOnCore(local, remote, w, &dialing); });
  bool timed_out = false;
  {
    MutexLock l(w->mu);
    timed_out = !WaitDeadline(w->cv, w->mu, deadline, [&]() REQUIRES(w->mu) { return w->done; });
  }
  if (timed_out) {
    // Gave up: the attempt is aborted unless it completed meanwhile; either
    // way the wait ends.
    s->core().Post([dialing] {
      if (dialing->pcb && !dialing->established) dialing->stack->ConnGone(*dialing);
    });
  }
  MutexLock l(w->mu);
  w->cv.Wait(w->mu, [&]() REQUIRES(w->mu) { return w->done; });
  if (timed_out && w->err) {
    return net::NewOpError("dial", "tcp", net::NetAddr("tcp", local), net::NetAddr("tcp", remote),
                           net::ErrDeadlineExceeded);
  }
  if (w->err) return net::NewOpError("dial", "tcp", net::NetAddr("tcp", local), net::NetAddr("tcp", remote), w->err);
  return std::unique_ptr<net::Conn>(new TCPConn(w->conn));
}

// Core side.

StackState::Verdict StackState::HandleSyn(std::vector<uint8_t>& pkt, const EndpointID& id) {
  if (auto it = held_.find(id); it != held_.end()) {
    // A retransmission: while the decision is pending it is swallowed; once
    // accepted the handshaking block answers it.
    return it->second.wait ? Verdict::kDeliver : Verdict::kDrop;
  }
  if (conns_.contains(id)) return Verdict::kDeliver;
  if (!opts.OnTCPRequest) {
    SendReset(id, pkt);
    return Verdict::kDrop;
  }
  if (static_cast<int>(held_.size()) >= opts.MaxInFlightConnectionAttempts) {
    dropped_attempts_.fetch_add(1, std::memory_order_relaxed);
    return Verdict::kDrop;
  }
  std::shared_ptr<TCPRequest> req(new TCPRequest(shared_from_this(), id, pkt));
  held_.emplace(id, Held{nullptr, req});
  held_count_.store(static_cast<int64_t>(held_.size()), std::memory_order_relaxed);
  opts.OnTCPRequest(std::move(req));
  return Verdict::kDrop;
}

void StackState::HandleReset(const EndpointID& id) {
  auto it = held_.find(id);
  if (it == held_.end() || it->second.wait) return;
  if (auto req = it->second.req.lock()) req->HangUpOnCore();
}

void StackState::SendReset(const EndpointID& id, const std::vector<uint8_t>& syn) {
  Peek k = PeekPacket(syn);
  if (!k.ok || k.transport == 0 || k.transport + 20 > syn.size()) return;
  const uint8_t* t = syn.data() + k.transport;
  uint32_t seq = static_cast<uint32_t>(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7];
  ip_addr_t local, remote;
  ToEngineEnd(id.Local, &local);
  ToEngineEnd(id.Remote, &remote);
  tcp_rst(nullptr, 0, seq + 1, &local, &remote, id.Local.Port(), id.Remote.Port());
}

void StackState::DeclineOnCore(const EndpointID& id, const std::vector<uint8_t>& syn, bool reset) {
  auto it = held_.find(id);
  if (it == held_.end() || it->second.wait) return;
  held_.erase(it);
  held_count_.store(static_cast<int64_t>(held_.size()), std::memory_order_relaxed);
  if (reset && !closed()) SendReset(id, syn);
}

void StackState::QueueNotify(std::shared_ptr<ConnState> c) {
  notify_.push_back(std::move(c));
  MarkDirty();
}

void StackState::NotifyReaders() {
  // The data came in under each connection's lock (OnRecv); the wake-up
  // goes without it, so that the woken reader does not block at once on a
  // lock the core thread holds (the list keeps each connection alive).
  for (auto& c : notify_) {
    c->notify_queued = false;
    c->rcv.SignalAll();
  }
  notify_.clear();
}

void StackState::HandshakeDone(const EndpointID& id) {
  held_.erase(id);
  held_count_.store(static_cast<int64_t>(held_.size()), std::memory_order_relaxed);
}

void StackState::ReleaseListener(Listener* l) {
  if (--l->refs > 0) return;
  listeners_.erase(l->local);
  tcp_arg(l->pcb, nullptr);
  tcp_accept(l->pcb, nullptr);
  (void)tcp_close(l->pcb);
  delete l;
}

void StackState::AcceptOnCore(TCPRequest& req, const AcceptOptions& o, const std::shared_ptr<ConnWait>& w) {
  const EndpointID id = req.ID();
  auto held = held_.find(id);
  if (closed() || held == held_.end()) {
    w->Finish(nullptr, net::ErrClosed);
    return;
  }
  auto fail = [&](const char* why) {
    held_.erase(id);
    held_count_.store(static_cast<int64_t>(held_.size()), std::memory_order_relaxed);
    w->Finish(nullptr, NewError(std::string("netstack: ") + why));
  };
  struct netif* nif = NetifFor(id.Local.Address());
  if (nif == nullptr) return fail("the address is gone");
  Listener*& l = listeners_[id.Local];
  if (l == nullptr) {
    tcp_pcb* p = tcp_new_ip_type(id.Local.Address().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (p == nullptr) {
      listeners_.erase(id.Local);
      return fail("out of memory");
    }
    ip_set_option(p, SOF_REUSEADDR);
    ip_addr_t ip;
    ToEngineEnd(id.Local, &ip);
    tcp_pcb* lp = nullptr;
    if (tcp_bind(p, &ip, id.Local.Port()) != ERR_OK || (lp = tcp_listen(p)) == nullptr) {
      tcp_abort(p);
      listeners_.erase(id.Local);
      return fail("cannot listen");
    }
    tcp_bind_netif(lp, nif);
    tcp_accept(lp, OnAccepted);
    l = new Listener{lp, id.Local, 0};
  }
  Listener* listener = l;
  listener->refs++;
  // A time-wait block of the same four-tuple would answer the SYN itself.
  ip_addr_t rip;
  ToEngineEnd(id.Remote, &rip);
  for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) {
    if (p->local_port == id.Local.Port() && p->remote_port == id.Remote.Port() && ip_addr_cmp(&p->remote_ip, &rip) &&
        FromEngine(&p->local_ip) == id.Local.Address()) {
      tcp_abort(p);
      break;
    }
  }
  InputOnCore(req.syn_, nif);
  tcp_pcb* npcb = nullptr;
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    if (p->state == SYN_RCVD && p->local_port == id.Local.Port() && p->remote_port == id.Remote.Port() &&
        ip_addr_cmp(&p->remote_ip, &rip) && FromEngine(&p->local_ip) == id.Local.Address()) {
      npcb = p;
      break;
    }
  }
  if (npcb == nullptr) {
    ReleaseListener(listener);
    return fail("the connection attempt was not taken");
  }
  auto c = std::make_shared<ConnState>(shared_from_this(), id);
  c->pcb = npcb;
  c->listener = listener;
  c->wait = w;
  tcp_arg(npcb, c.get());
  tcp_err(npcb, OnErr);
  if (o.KeepAlive) {
    ip_set_option(npcb, SOF_KEEPALIVE);
    auto ms = [](Duration d) { return static_cast<u32_t>(std::min<int64_t>(d.Nanoseconds() / 1000000, 0xffffffff)); };
    if (o.KeepAliveIdle.Nanoseconds() > 0) npcb->keep_idle = ms(o.KeepAliveIdle);
    if (o.KeepAliveInterval.Nanoseconds() > 0) npcb->keep_intvl = ms(o.KeepAliveInterval);
  }
  held->second.wait = w;
  TrackConn(id, std::move(c));
}

void StackState::DialOnCore(const net::AddrPort& local, const net::AddrPort& remote,
                            const std::shared_ptr<ConnWait>& w, std::shared_ptr<ConnState>* dialing) {
  if (closed()) return w->Finish(nullptr, net::ErrClosed);
  struct netif* nif = NetifFor(local.Address());
  if (nif == nullptr) return w->Finish(nullptr, NewError("netstack: " + local.Address().String() + " is not an address of the stack"));
  if (local.Address().Is4() != remote.Address().Is4()) return w->Finish(nullptr, NewError("netstack: address families differ"));
  tcp_pcb* p = tcp_new_ip_type(local.Address().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (p == nullptr) return w->Finish(nullptr, NewError("netstack: out of memory"));
  ip_addr_t lip, rip;
  ToEngineEnd(local, &lip);
  ToEngineEnd(remote, &rip);
  if (tcp_bind(p, &lip, local.Port()) != ERR_OK) {
    tcp_abort(p);
    return w->Finish(nullptr, NewError("netstack: address in use"));
  }
  tcp_bind_netif(p, nif);
  EndpointID id{net::AddrPort(local.Address(), p->local_port), remote};
  auto c = std::make_shared<ConnState>(shared_from_this(), id);
  c->pcb = p;
  c->wait = w;
  tcp_arg(p, c.get());
  tcp_err(p, OnErr);
  if (tcp_connect(p, &rip, remote.Port(), OnConnected) != ERR_OK) {
    tcp_arg(p, nullptr);
    tcp_abort(p);
    return w->Finish(nullptr, NewError("netstack: cannot connect"));
  }
  TrackConn(id, c);
  *dialing = std::move(c);
}

void StackState::TrackConn(const EndpointID& id, std::shared_ptr<ConnState> c) {
  if (conns_.insert_or_assign(id, std::move(c)).second) {
    endpoints_.Insert(EndpointSet::Key(IP_PROTO_TCP, id.Local, id.Remote));
  }
  tcp_count_.store(static_cast<int64_t>(conns_.size()), std::memory_order_relaxed);
}

void StackState::ConnGone(ConnState& c) {
  if (c.listener) {
    HandshakeDone(c.id);
    ReleaseListener(c.listener);
    c.listener = nullptr;
  }
  if (c.pcb) {
    // The stack closes under the connection: the peer gets a reset.
    tcp_pcb* p = c.pcb;
    c.pcb = nullptr;
    tcp_arg(p, nullptr);
    tcp_abort(p);
  }
  c.Fail(net::ErrClosed);
  auto it = conns_.find(c.id);
  if (it != conns_.end() && it->second.get() == &c) {
    auto keep = std::move(it->second);  // c stays alive until the end of this call
    conns_.erase(it);
    endpoints_.Erase(EndpointSet::Key(IP_PROTO_TCP, c.id.Local, c.id.Remote));
    tcp_count_.store(static_cast<int64_t>(conns_.size()), std::memory_order_relaxed);
  }
}

void StackState::HeldBack(std::span<const uint8_t> ip) {
  Peek k = PeekPacket(ip);
  if (k.ok && k.transport != 0 && k.transport + 8 <= ip.size()) {
    const uint8_t* t = ip.data() + k.transport;
    auto port = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
    auto Be32 = [](const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; };
    auto it = conns_.find(EndpointID{net::AddrPort(k.src, port(t)), net::AddrPort(k.dst, port(t + 2))});
    if (it != conns_.end() && it->second->pcb != nullptr) {
      ConnState& c = *it->second;
      // The engine started its clocks for the segment as if it had left.
      // With nothing in flight there is nothing to time out: a link that
      // stays full must not count as a lost segment (which would shrink
      // the window to one segment). A round trip timed from this segment
      // starts again when it really leaves.
      tcp_pcb* pcb = c.pcb;
      if (pcb->unacked == nullptr) pcb->rtime = -1;
      if (pcb->rttest != 0 && pcb->rtseq == Be32(t + 4)) pcb->rttest = 0;
      if (!c.held_back) {
        c.held_back = true;
        held_back_.push_back(it->second);
      }
      // The refused segment would have carried the acknowledgement of what
      // arrived; the peer's data must not wait for our room. Last: the
      // acknowledgement is queued where ip lies.
      if (pcb->flags & (TF_ACK_NOW | TF_ACK_DELAY)) (void)tcp_send_empty_ack(pcb);
      return;
    }
  }
  sweep_held_back_ = true;
}

void StackState::ResumeOutput() {
  if (closed() || resume_posted_.exchange(true, std::memory_order_acq_rel)) return;
  core_.Post([self = shared_from_this()] { self->ResumeOutputOnCore(); });
}

void StackState::ResumeOutputOnCore() {
  resume_posted_.store(false, std::memory_order_release);
  if (closed()) return;
  // What is refused again from here on waits for the next call.
  resuming_.swap(held_back_);
  for (auto& c : resuming_) {
    c->held_back = false;
    if (c->pcb != nullptr) (void)tcp_output(c->pcb);  // a refusal is noted again
  }
  resuming_.clear();
  if (!std::exchange(sweep_held_back_, false)) return;
  // Sending walks no list of the engine: the loop stays valid.
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    if (p->unsent != nullptr && addr_netif_.contains(FromEngine(&p->local_ip))) (void)tcp_output(p);
  }
}

void StackState::CountPendingTCPSend(bool sent) {
  if (!pending_send_) return;
  const TCPSend k = *std::exchange(pending_send_, std::nullopt);
  if (!sent) return;
  // One writer: no read-modify-write needed.
  auto bump = [](std::atomic<int64_t>& n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); };
  bump(tcp_sent_);
  if (k == TCPSend::kNewProbe || k == TCPSend::kProbe) bump(tcp_probes_);
  if (k == TCPSend::kNew || k == TCPSend::kNewProbe) return;
  bump(tcp_resent_);
  if (k == TCPSend::kFastRetransmit) bump(tcp_fast_retransmits_);
  if (k == TCPSend::kTimeout) bump(tcp_timeouts_);
}

namespace {

// The stack whose address the connection sends from.
StackState* StackOf(const tcp_pcb& pcb) {
  struct netif* n = pcb.netif_idx != NETIF_NO_INDEX ? netif_get_by_index(pcb.netif_idx) : nullptr;
  if (n == nullptr) {
    n = IP_IS_V6(&pcb.local_ip) ? vd_netstack_route6(ip_2_ip6(&pcb.local_ip), nullptr)
                                : vd_netstack_route4(ip_2_ip4(&pcb.local_ip), nullptr);
  }
  return n ? static_cast<StackState*>(n->state) : nullptr;
}

// How a segment about to leave came to be sent, read off the connection as
// the engine leaves it just before the segment goes: a segment before the
// next new sequence number is sent again, and the first one sent again in
// a recovery starts it (the engine marks which recovery waits for its first
// retransmission: one started by acknowledgements, or by the retransmission
// timer). During the handshake the engine's next sequence number already
// lies past its first SYN, so there only its count of retransmissions tells
// a resend. A tail loss probe is marked while it is sent.
StackState::TCPSend Classify(const tcp_hdr& h, const tcp_pcb& pcb) {
  const u32_t seq = lwip_ntohl(h.seqno);
  if (pcb.tlp_flags & TCP_TLP_PROBING) {
    return TCP_SEQ_LT(seq, pcb.snd_nxt) ? StackState::TCPSend::kProbe : StackState::TCPSend::kNewProbe;
  }
  if (!TCP_SEQ_LT(seq, pcb.snd_nxt)) return StackState::TCPSend::kNew;
  if (pcb.state < ESTABLISHED && pcb.nrtx == 0) return StackState::TCPSend::kNew;
  if (pcb.recovery_start == TCP_RECOVERY_RTO) return StackState::TCPSend::kTimeout;
  if (pcb.recovery_start == TCP_RECOVERY_FAST) return StackState::TCPSend::kFastRetransmit;
  return StackState::TCPSend::kResend;
}

}  // namespace

bool StackState::DeferOutput(ConnState& c) {
  if (!delivering_) return false;
  if (!c.output_deferred) {
    c.output_deferred = true;
    deferred_output_.push_back(c.shared_from_this());
  }
  return true;
}

void StackState::FlushDeferredOutput() {
  for (auto& c : deferred_output_) {
    c->output_deferred = false;
    // A connection the batch closed or failed (no block any more) has sent,
    // or has nothing left to send.
    if (c->pcb != nullptr) (void)tcp_output(c->pcb);
  }
  deferred_output_.clear();
}

}  // namespace vd::platform::netstack

// The engine sends what it can after each segment it takes in, and every
// such call walks the connection's whole unacknowledged queue to find its
// end: at a large window, once per acknowledgement, that walk costs more
// than the rest of the stack. The link is told to route the engine's calls
// here (CMakeLists.txt): while a batch of inbound packets is delivered, a
// connection's sending waits until the batch's end, so it walks once a
// batch. An acknowledgement the engine owes goes out at once, as before,
// and so does everything of a connection no longer ours.
extern "C" err_t __real_tcp_output(struct tcp_pcb* pcb);
extern "C" err_t __wrap_tcp_output(struct tcp_pcb* pcb) {
  using namespace vd::platform::netstack;
  auto* c = static_cast<ConnState*>(pcb->callback_arg);
  if (c != nullptr && (pcb->flags & TF_ACK_NOW) == 0 && c->stack->DeferOutput(*c)) return ERR_OK;
  return __real_tcp_output(pcb);
}

// The engine's hook on each TCP segment it is about to send (lwipopts.h).
// It adds no options.
extern "C" u32_t* vd_netstack_tcp_out(const struct pbuf* p, const struct tcp_hdr* h, const struct tcp_pcb* pcb,
                                      u32_t* opts) {
  using namespace vd::platform::netstack;
  if (pcb == nullptr) return opts;  // a reset for no connection
  const bool carries = p->tot_len > TCPH_HDRLEN_BYTES(h) || (TCPH_FLAGS(h) & (TCP_SYN | TCP_FIN)) != 0;
  if (!carries) return opts;  // acknowledgements, resets, keep-alive probes
  if (StackState* s = StackOf(*pcb)) s->NoteTCPSend(Classify(*h, *pcb));
  return opts;
}
