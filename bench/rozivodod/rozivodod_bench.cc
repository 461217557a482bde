// The peer transport's data path. Targets: sorting a WireGuard datagram from
// a known peer with a warm lookup cache <= 50 ns; handing a batch to the
// socket group (sendUDPBatch, without the system call) <= 200 ns a packet;
// >= 1,000,000 datagrams of 1,400 bytes a second through one batched UDP
// receive function on loopback; >= 150,000 packets a second through the
// relay hand-off; no allocation per packet.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "../util/alloc_count.h"
#include "transport_bench.h"
#include "platform/net/dial.h"
#include "wgengine/rozivodod/derp_handoff.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

constexpr size_t kDatagram = 1400;

using bench = transportBench;

void BM_ReceiveIPCacheHit(benchmark::State& state) {
  bench b;
  const auto src = platform::net::MustParseAddrPort("192.0.2.1:41641");
  b.bindSource(src);
  std::vector<uint8_t> pkt(kDatagram, 0x11);
  pkt[0] = 0x04;
  epAddrEndpointCache cache;
  conn::ReceivedPacket slot;
  (void)b.c->receiveIP(pkt, src, cache, slot);  // warms the cache
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    slot.Offset = 0;
    benchmark::DoNotOptimize(b.c->receiveIP(pkt, src, cache, slot));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveIPCacheHit);

void BM_SendUDPBatch(benchmark::State& state) {
  fakePacketConn* sock = nullptr;
  bench b([&sock](const std::string& network, const std::string&) -> Result<std::unique_ptr<PacketConn>> {
    auto s = std::make_unique<fakePacketConn>(platform::net::MustParseAddrPort(network == "udp6" ? "[::1]:1" : "127.0.0.1:1"));
    s->setRecord(false);
    if (network == "udp4") sock = s.get();
    return std::unique_ptr<PacketConn>(std::move(s));
  });
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(8 + kDatagram, 0x22));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  const auto dst = platform::net::MustParseAddrPort("192.0.2.1:41641");
  (void)b.c->sendUDPBatch(0, dst, {}, 8, bufs);
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(b.c->sendUDPBatch(0, dst, {}, 8, bufs).sent);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_SendUDPBatch)->Arg(1)->Arg(64);

// Datagrams from a known peer's socket to the transport on loopback: a
// sender thread keeps at most a window ahead of the receive function.
// Loopback sockets with the transport's 7 MiB buffers, so no datagram of
// the window is lost.
PacketListener bigBufferListener() {
  return [](const std::string& network, const std::string& address) -> Result<std::unique_ptr<PacketConn>> {
    platform::net::ListenConfig lc;
    lc.control = [](const std::string&, const std::string&, int fd) -> Error {
      const int size = 7 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // best effort
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      return {};
    };
    auto r = lc.ListenUDP(network, (network == "udp6" ? "[::1]" : "127.0.0.1") + address);
    if (!r.ok()) return r.error();
    return std::unique_ptr<PacketConn>(std::move(r).value());
  };
}

// The batched IPv4 receive function draining a loopback socket that
// state.range(0) threads fill, each with a socket of its own (a socket's
// writers take turns), all bound to one peer. Loopback does the kernel's
// receive work in the sender's context, so one sending thread alone
// measures the sender.
void BM_ReceiveLoopback(benchmark::State& state) {
  bench b(bigBufferListener());
  auto open = b.c->bind()->Open(0);
  const AddrPort to(platform::net::MustParseAddr("127.0.0.1"), open->port);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0}, received{0};
  const int64_t window = 2048 * state.range(0);
  std::vector<std::thread> senders;
  for (int64_t s = 0; s < state.range(0); ++s) {
    std::shared_ptr<platform::net::UDPConn> sender = *platform::net::ListenConfig{}.ListenUDP("udp4", "127.0.0.1:0");
    b.bindSource(sender->LocalAddr().IPPort());
    senders.emplace_back([&, sender] {
      std::vector<std::vector<uint8_t>> store(kBatchSize, std::vector<uint8_t>(kDatagram, 0x33));
      std::vector<Message> msgs(kBatchSize);
      for (size_t i = 0; i < kBatchSize; ++i) {
        store[i][0] = 0x04;
        msgs[i].buffer = store[i];
        msgs[i].addr = to;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        if (sent.load(std::memory_order_relaxed) - received.load(std::memory_order_acquire) > window) {
          std::this_thread::yield();
          continue;
        }
        auto r = sender->WriteBatch(msgs);
        if (r.err) break;
        sent.fetch_add(static_cast<int64_t>(r.n), std::memory_order_release);
      }
    });
  }
  const auto& fn = open->fns[0];
  std::vector<uint8_t> buf(kBatchSize * 2048);
  std::vector<conn::ReceivedPacket> pkts(kBatchSize);
  (void)fn(buf, pkts);
  vd::bench::AllocCounter allocs(state);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = fn(buf, pkts);
    if (r.err) break;
    n += r.n;
    received.fetch_add(r.n, std::memory_order_release);
  }
  state.SetItemsProcessed(n);
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  stop = true;
  (void)b.c->bind()->Close();
  for (auto& t : senders) t.join();
}
BENCHMARK(BM_ReceiveLoopback)->ArgName("senders")->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// One relay reader handing packets to the relay receive function.
void BM_DERPHandoff(benchmark::State& state) {
  bench b;
  auto open = b.c->bind()->Open(0);
  std::atomic<bool> stop{false};
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::thread reader([&, ctx = ctx] {
    derpHandoff ho(900, b.c->derpRecvCh());
    std::vector<uint8_t> pkt(kDatagram, 0x44);
    pkt[0] = 0x04;
    while (!stop.load(std::memory_order_relaxed) && ho.handOver(ctx, b.peer->publicKey, pkt)) {
    }
  });
  const auto& fn = open->fns.back();
  std::vector<uint8_t> buf(2048);
  std::vector<conn::ReceivedPacket> pkts(1);
  (void)fn(buf, pkts);
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(fn(buf, pkts).n);
  state.SetItemsProcessed(state.iterations());
  stop = true;
  cancel();
  reader.join();
  (void)b.c->bind()->Close();
}
BENCHMARK(BM_DERPHandoff)->UseRealTime();

}  // namespace
}  // namespace vd::rozivodod
