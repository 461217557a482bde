// The test UDP Bind on loopback: datagrams of 1,420 bytes, both ways at
// once (target: at least 500,000 a second each way), with and without
// segmentation offload. Each direction has a
// sender thread and a receiver; the sender stays at most a window of
// datagrams ahead of its receiver, so none is lost to a full socket buffer.
// The measured direction's receiver is the benchmark loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "vdtest/wgconn/udp_bind.h"

namespace vd::vdtest {
namespace {

constexpr size_t kDatagram = 1420;
constexpr int kOffset = 8;
constexpr int64_t kWindow = 2048;

// One direction: from's sender thread to a receive function of the other.
class Direction {
 public:
  Direction(conn::Bind* from, conn::EndpointPtr to, size_t batch) : from_(from), to_(std::move(to)), batch_(batch) {}

  void StartSender() {
    sender_ = std::thread([this] {
      std::vector<std::vector<uint8_t>> out(batch_, std::vector<uint8_t>(kOffset + kDatagram, 0xab));
      std::vector<std::span<uint8_t>> bufs(out.begin(), out.end());
      while (!stop_.load(std::memory_order_relaxed)) {
        if (sent_.load(std::memory_order_relaxed) - received_.load(std::memory_order_acquire) > kWindow) {
          std::this_thread::yield();
          continue;
        }
        if (from_->Send(bufs, to_, kOffset)) break;
        sent_.fetch_add(static_cast<int64_t>(batch_), std::memory_order_release);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
  }
  // Receives one batch (possibly fewer); false on an error.
  bool Receive(const conn::ReceiveFunc& fn, std::vector<uint8_t>& in, std::vector<conn::ReceivedPacket>& packets) {
    conn::BatchResult r = fn(in, packets);
    if (r.err) return false;
    received_.fetch_add(r.n, std::memory_order_release);
    return true;
  }
  int64_t received() const { return received_.load(); }

 private:
  conn::Bind* from_;
  conn::EndpointPtr to_;
  size_t batch_;
  std::thread sender_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0}, received_{0};
};

void BM_UDPBindLoopback(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const bool offload = state.range(1) != 0;
  UDPBind a({.v4 = "127.0.0.1", .batch = static_cast<int>(batch), .offload = offload});
  UDPBind b({.v4 = "127.0.0.1", .batch = static_cast<int>(batch), .offload = offload});
  auto oa = a.Open(0), ob = b.Open(0);
  if (!oa || !ob) {
    state.SkipWithError("open failed");
    return;
  }
  Direction ab(&a, *a.ParseEndpoint("127.0.0.1:" + std::to_string(ob->port)), batch);
  Direction ba(&b, *b.ParseEndpoint("127.0.0.1:" + std::to_string(oa->port)), batch);
  ab.StartSender();
  ba.StartSender();
  std::thread back_receiver([&] {
    std::vector<uint8_t> in(batch * 2048);
    std::vector<conn::ReceivedPacket> packets(batch);
    while (ba.Receive(oa->fns[0], in, packets)) {
    }
  });

  std::vector<uint8_t> in(batch * 2048);
  std::vector<conn::ReceivedPacket> packets(batch);
  auto start = std::chrono::steady_clock::now();
  int64_t back_start = ba.received();
  for (auto _ : state) {
    if (!ab.Receive(ob->fns[0], in, packets)) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t back = ba.received() - back_start;
  ab.Stop();
  ba.Stop();
  platform::Error ea = a.Close(), eb = b.Close();
  (void)ea, (void)eb;  // closing is how the reverse receiver is stopped
  back_receiver.join();
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(ab.received()) / secs);
  state.counters["reverse_per_s"] = benchmark::Counter(static_cast<double>(back) / secs);
  state.SetBytesProcessed(static_cast<int64_t>(ab.received() * static_cast<int64_t>(kDatagram)));
}
// offload 1: runs of datagrams sent segmented and received coalesced.
BENCHMARK(BM_UDPBindLoopback)->ArgNames({"batch", "offload"})->ArgsProduct({{128}, {0, 1}})->UseRealTime();

}  // namespace
}  // namespace vd::vdtest
