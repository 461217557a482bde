// Throughput of one TCP flow between two userspace stacks in one process, at
// round trips of 0, 10 and 30 ms. Each stack's output is carried to the
// other's input by a line per direction:
//   BM_TCPFlow            an in-process queue: at once (0 ms) or, delayed,
//                         by a thread per direction;
//   BM_TCPFlowSocketPair  a delay queue in front of an AF_UNIX packet socket
//                         pair, one datagram per packet: the line's thread
//                         writes due packets (waiting for room in the socket,
//                         so that nothing is lost), a reader thread takes
//                         them in batches and feeds the other stack.
// Each run lasts VD_IPERF_SECONDS seconds (2 by default) and reports
// "Gbit/s" received; a flow that stops moving ends the run with an error.
// Beside it: the heap allocations of the whole process per packet carried
// ("allocs_per_packet", counted by bench/util/alloc_count; the lines
// themselves allocate nothing once warm), and the packets the
// stacks dropped at their inbound queues.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/addr.h"
#include "../util/alloc_count.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::platform::netstack {
namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::span<const std::span<const uint8_t>>;

int Seconds() {
  const char* s = std::getenv("VD_IPERF_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 2;
}

// Packets in order, each handed on delay after it was sent. Send copies the
// packets and never blocks (it runs on the stack's core thread); the queue's
// thread hands due packets to deliver in batches, and may wait there. The
// buffers are kept and reused, so a warm queue allocates nothing.
class DelayQueue {
 public:
  using Deliver = std::function<void(Packets)>;
  DelayQueue(std::chrono::microseconds delay, Deliver deliver)
      : delay_(delay), deliver_(std::move(deliver)), ring_(1024), thread_([this] { Run(); }) {}
  ~DelayQueue() { Stop(); }
  void Stop() {
    {
      MutexLock l(mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }
  void Send(Packets pkts) {
    MutexLock l(mu_);
    const auto due = Clock::now() + delay_;
    for (auto p : pkts) {
      if (size_ == ring_.size()) GrowLocked();
      Item& it = ring_[(head_ + size_++) & (ring_.size() - 1)];
      it.due = due;
      it.pkt.assign(p.begin(), p.end());
    }
    cv_.Signal();
  }

 private:
  struct Item {
    Clock::time_point due;
    std::vector<uint8_t> pkt;
  };
  void GrowLocked() REQUIRES(mu_) {
    std::vector<Item> bigger(ring_.size() * 2);
    for (size_t i = 0; i < size_; i++) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_.swap(bigger);
    head_ = 0;
  }
  void Run() {
    std::vector<std::vector<uint8_t>> ready;
    std::vector<std::span<const uint8_t>> spans;
    MutexLock l(mu_);
    while (!stop_) {
      if (size_ == 0) {
        cv_.Wait(mu_);
        continue;
      }
      const auto due = ring_[head_].due;
      if (Clock::now() < due) {
        (void)cv_.WaitUntil(mu_, due);
        continue;
      }
      // The due packets change places with spare buffers, so that Send
      // may go on while they are delivered.
      const auto now = Clock::now();
      size_t n = 0;
      while (size_ > 0 && ring_[head_].due <= now) {
        if (n == ready.size()) ready.emplace_back();
        ready[n++].swap(ring_[head_].pkt);
        head_ = (head_ + 1) & (ring_.size() - 1);
        size_--;
      }
      mu_.Unlock();
      spans.assign(ready.begin(), ready.begin() + static_cast<ptrdiff_t>(n));
      deliver_(spans);
      mu_.Lock();
    }
  }

  const std::chrono::microseconds delay_;
  const Deliver deliver_;
  Mutex mu_;
  CondVar cv_;
  // A ring of a power-of-two size.
  std::vector<Item> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// What every line does beside carrying packets: its target, and the count of
// packets it carried.
class LineBase {
 public:
  void SetTarget(Stack* s) { to_ = s; }
  uint64_t Carried() const { return carried_.load(std::memory_order_relaxed); }

 protected:
  void Inject(Packets pkts) {
    carried_.fetch_add(pkts.size(), std::memory_order_relaxed);
    // A closed peer is a link that went down: the packets are lost.
    (void)to_.load(std::memory_order_relaxed)->InjectBatch(pkts);
  }
  std::atomic<Stack*> to_{nullptr};
  std::atomic<uint64_t> carried_{0};
};

// One direction over an in-process queue.
class Line : public LineBase {
 public:
  explicit Line(std::chrono::microseconds delay) {
    if (delay.count() > 0) q_.emplace(delay, [this](Packets p) { Inject(p); });
  }
  std::string CannotRun() const { return ""; }
  void Send(Packets pkts) {
    if (q_) {
      q_->Send(pkts);
    } else {
      Inject(pkts);
    }
  }
  // Once the stacks are closed (no more output) and before they go (the
  // line's thread feeds them).
  void Stop() {
    if (q_) q_->Stop();
  }

 private:
  std::optional<DelayQueue> q_;
};

// One direction over an AF_UNIX packet socket pair: the delay queue's thread
// writes into one end, blocking while the socket is full; the reader takes
// batches from the other end and injects them.
class SocketLine : public LineBase {
 public:
  explicit SocketLine(std::chrono::microseconds delay) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
      why_ = std::string("socketpair: ") + std::strerror(errno);
      fds_[0] = fds_[1] = -1;
      return;
    }
    // A local packet socket's room is its sender's buffer: large enough
    // that the writer rarely waits (root may pass the system's maximum).
    const int size = 8 << 20;
    if (setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      (void)setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    reader_ = std::thread([this] { Read(); });
    q_.emplace(delay, [this](Packets p) { Write(p); });
  }
  ~SocketLine() { Stop(); }
  std::string CannotRun() const { return why_; }
  void Send(Packets pkts) { q_->Send(pkts); }
  void Stop() {
    if (fds_[0] < 0) return;
    // Shutting both ends down ends a write waiting for room and the read.
    (void)shutdown(fds_[0], SHUT_RDWR);
    (void)shutdown(fds_[1], SHUT_RDWR);
    q_->Stop();
    if (reader_.joinable()) reader_.join();
    (void)close(fds_[0]);
    (void)close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }

 private:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kSlot = 1 << 16;

  void Write(Packets pkts) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (size_t done = 0; done < pkts.size();) {
      const size_t n = std::min(kBatch, pkts.size() - done);
      for (size_t i = 0; i < n; i++) {
        iov[i] = {const_cast<uint8_t*>(pkts[done + i].data()), pkts[done + i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(fds_[0], msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;  // shut down: the line is stopping
      done += static_cast<size_t>(sent);
    }
  }
  void Read() {
    std::vector<uint8_t> bufs(kBatch * kSlot);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      for (size_t i = 0; i < kBatch; i++) {
        iov[i] = {bufs.data() + i * kSlot, kSlot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Waits for one packet, then takes what else is there.
      const int got = recvmmsg(fds_[1], msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      spans.clear();
      bool eof = false;
      for (int i = 0; i < got; i++) {
        // An empty datagram is the end: no IP packet is empty.
        if (msgs[i].msg_len == 0) {
          eof = true;
          break;
        }
        spans.emplace_back(bufs.data() + static_cast<size_t>(i) * kSlot, msgs[i].msg_len);
      }
      if (!spans.empty()) Inject(spans);
      if (eof) return;
    }
  }

  int fds_[2] = {-1, -1};
  std::string why_;
  std::thread reader_;
  std::optional<DelayQueue> q_;
};

template <class L>
void TCPFlow(benchmark::State& state) {
  const auto one_way = std::chrono::microseconds(state.range(0) * 1000 / 2);
  L ab(one_way), ba(one_way);
  if (std::string why = ab.CannotRun() + ba.CannotRun(); !why.empty()) return state.SkipWithError(why.c_str());
  Options oa, ob;
  oa.Output = [&](auto pkts) { ab.Send(pkts); };
  ob.Output = [&](auto pkts) { ba.Send(pkts); };
  Mutex mu;
  CondVar cv;
  std::shared_ptr<TCPRequest> req;
  ob.OnTCPRequest = [&](std::shared_ptr<TCPRequest> r) {
    MutexLock l(mu);
    req = std::move(r);
    cv.SignalAll();
  };
  auto a = std::move(*Stack::Create(std::move(oa)));
  auto b = std::move(*Stack::Create(std::move(ob)));
  ab.SetTarget(b.get());
  ba.SetTarget(a.get());
  // On every way out: the stacks stop sending, then the lines stop feeding
  // them, then they go.
  struct Teardown {
    Stack &a, &b;
    L &ab, &ba;
    ~Teardown() {
      (void)a.Close();
      (void)b.Close();
      ab.Stop();
      ba.Stop();
    }
  } teardown{*a, *b, ab, ba};
  const auto a_ip = net::MustParseAddr("100.64.0.1"), b_ip = net::MustParseAddr("100.64.0.2");
  if (a->AddAddress(net::PrefixFrom(a_ip, 32)) || b->AddAddress(net::PrefixFrom(b_ip, 32))) {
    return state.SkipWithError("cannot add the addresses");
  }
  const Time connect_by = Time::Now().Add(5 * Second);
  std::unique_ptr<net::Conn> server;
  std::thread accepter([&] {
    std::shared_ptr<TCPRequest> r;
    {
      MutexLock l(mu);
      const auto by = Clock::now() + std::chrono::seconds(5);
      if (!cv.WaitUntil(mu, by, [&]() REQUIRES(mu) { return req != nullptr; })) return;
      r = req;
    }
    auto c = r->Accept();
    if (c.ok()) server = std::move(*c);
  });
  auto client = a->DialTCP(net::AddrPort(a_ip, 0), net::AddrPort(b_ip, 5201), connect_by);
  accepter.join();
  if (!client.ok() || !server) return state.SkipWithError("cannot connect");
  // The reader drains the server side for the whole run.
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto r = server->Read(buf);
      received.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
      if (r.err) break;
    }
  });
  // Stops the reader on every way out (a stalled flow never delivers the
  // client's end).
  struct StopReader {
    std::unique_ptr<net::Conn>& server;
    std::thread& reader;
    ~StopReader() {
      (void)server->Close();  // its Read ends
      reader.join();
    }
  } stop_reader{server, reader};
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  const Duration run = Seconds() * Second;
  for (auto _ : state) {
    const Time start = Time::Now(), end = start.Add(run);
    const int64_t before = received.load();
    const uint64_t allocs_before = vd::bench::ProcessAllocations(), packets_before = ab.Carried() + ba.Carried();
    if ((*client)->SetWriteDeadline(end.Add(5 * Second))) return state.SkipWithError("cannot set a deadline");
    while (Time::Now().Before(end)) {
      if ((*client)->Write(chunk).err) return state.SkipWithError("the flow stalled or failed");
    }
    const double elapsed = Time::Now().Sub(start).Seconds();
    const uint64_t packets = ab.Carried() + ba.Carried() - packets_before;
    state.counters["Gbit/s"] = static_cast<double>(received.load() - before) * 8 / elapsed / 1e9;
    state.counters["allocs_per_packet"] =
        packets == 0 ? 0 : static_cast<double>(vd::bench::ProcessAllocations() - allocs_before) / static_cast<double>(packets);
    state.counters["packets"] = static_cast<double>(packets);
  }
  state.counters["inbound_drops"] =
      static_cast<double>(a->GetStats().DroppedInboundQueueFull + b->GetStats().DroppedInboundQueueFull);
  (void)(*client)->Close();  // the flow is over
}

void BM_TCPFlow(benchmark::State& state) { TCPFlow<Line>(state); }
void BM_TCPFlowSocketPair(benchmark::State& state) { TCPFlow<SocketLine>(state); }
BENCHMARK(BM_TCPFlow)->ArgName("rtt_ms")->Arg(0)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TCPFlowSocketPair)->ArgName("rtt_ms")->Arg(0)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vd::platform::netstack
