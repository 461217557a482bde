// Throughput of one TCP flow between two userspace stacks in one process.
// The link between them carries each stack's output to the other's input,
// at once or after a fixed one-way delay (a queue with its own thread per
// direction), so that the round trips are 0, 10 and 30 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "platform/net/addr.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"

namespace vd::platform::netstack {
namespace {

using Clock = std::chrono::steady_clock;

// One direction of the link.
class Line {
 public:
  explicit Line(std::chrono::microseconds delay) : delay_(delay) {
    if (delay_.count() > 0) thread_ = std::thread([this] { Run(); });
  }
  ~Line() { Stop(); }
  // Once the stacks are closed (no more output) and before they go (the
  // line's thread feeds them).
  void Stop() {
    {
      MutexLock l(mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }
  void SetTarget(Stack* s) { to_ = s; }
  void Send(std::span<const std::span<const uint8_t>> pkts) {
    if (delay_.count() == 0) {
      // A closed peer is a link that went down: the packets are lost.
      (void)to_->InjectBatch(pkts);
      return;
    }
    MutexLock l(mu_);
    auto due = Clock::now() + delay_;
    for (auto p : pkts) q_.push_back({due, std::vector<uint8_t>(p.begin(), p.end())});
    cv_.Signal();
  }

 private:
  struct Item {
    Clock::time_point due;
    std::vector<uint8_t> pkt;
  };
  void Run() {
    std::vector<std::vector<uint8_t>> ready;
    std::vector<std::span<const uint8_t>> spans;
    MutexLock l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      if (Clock::now() < q_.front().due) {
        (void)cv_.WaitUntil(mu_, q_.front().due);
        continue;
      }
      auto now = Clock::now();
      while (!q_.empty() && q_.front().due <= now) {
        ready.push_back(std::move(q_.front().pkt));
        q_.pop_front();
      }
      mu_.Unlock();
      spans.assign(ready.begin(), ready.end());
      // As above: packets for a closed peer are lost.
      (void)to_->InjectBatch(spans);
      ready.clear();
      mu_.Lock();
    }
  }

  const std::chrono::microseconds delay_;
  Stack* to_ = nullptr;
  Mutex mu_;
  CondVar cv_;
  std::deque<Item> q_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

void BM_TCPFlow(benchmark::State& state) {
  const auto one_way = std::chrono::microseconds(state.range(0) * 1000 / 2);
  Line ab(one_way), ba(one_way);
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
    Line &ab, &ba;
    ~Teardown() {
      (void)a.Close();
      (void)b.Close();
      ab.Stop();
      ba.Stop();
    }
  } teardown{*a, *b, ab, ba};
  const auto a_ip = net::MustParseAddr("100.64.0.1"), b_ip = net::MustParseAddr("100.64.0.2");
  if (a->AddAddress(net::PrefixFrom(a_ip, 32)) || b->AddAddress(net::PrefixFrom(b_ip, 32))) {
    state.SkipWithError("cannot add the addresses");
    return;
  }
  std::unique_ptr<net::Conn> server;
  std::thread accepter([&] {
    std::shared_ptr<TCPRequest> r;
    {
      MutexLock l(mu);
      cv.Wait(mu, [&]() REQUIRES(mu) { return req != nullptr; });
      r = req;
    }
    auto c = r->Accept();
    if (c.ok()) server = std::move(*c);
  });
  auto client = a->DialTCP(net::AddrPort(a_ip, 0), net::AddrPort(b_ip, 5201));
  accepter.join();
  if (!client.ok() || !server) {
    state.SkipWithError("cannot connect");
    return;
  }
  // The reader drains the server side for the whole run.
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 << 10);
    while (!server->Read(buf).err) {
    }
  });
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  const int64_t per_iteration = 32 << 20;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < per_iteration; sent += static_cast<int64_t>(chunk.size())) {
      if ((*client)->Write(chunk).err) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * per_iteration);
  (void)(*client)->Close();
  reader.join();
}
BENCHMARK(BM_TCPFlow)->ArgName("rtt_ms")->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vd::platform::netstack
