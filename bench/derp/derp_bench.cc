// Frames through the test relay over loopback TLS: one region client sends
// 1,200-byte packets, another receives them with RecvDetail. Reports delivered frames per
// second and the allocations per frame of the sending and the receiving
// thread once warm, C++ and libcrypto counted apart. The argument is the
// batch size: 1 sends each packet with Send (one flush per frame), more
// send batches as the WireGuard device hands them over. Sending starts once
// the receiver has read its ServerInfo: the relay forwards to a client only
// from its registration on and drops what comes for it before.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "../util/alloc_count.h"
#include "derp/derphttp/client.h"
#include "net/netmon/monitor.h"
#include "vdtest/testderp/server.h"

namespace {

thread_local uint64_t crypto_allocs = 0;
void* CountedMalloc(size_t n, const char*, int) {
  ++crypto_allocs;
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  ++crypto_allocs;
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }
// Before anything in the process touches libcrypto.
const bool hooked = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Allocs {
  uint64_t cxx = 0, crypto = 0;
  static Allocs Now() { return {vd::bench::ThreadAllocations(), crypto_allocs}; }
  Allocs operator-(const Allocs& o) const { return {cxx - o.cxx, crypto - o.crypto}; }
};

}  // namespace

namespace vd::derp {
namespace {

struct Node {
  key::NodePrivate priv = key::NewNode();
  std::unique_ptr<derphttp::Client> client;
};

Node Connect(testderp::Server& relay) {
  Node n;
  std::shared_ptr<veldcfg::DERPRegion> region = relay.DERPMap(900).Regions.at(900);
  static std::shared_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  n.client = derphttp::Client::NewRegionClient(n.priv, logger::Logf(), mon, [region] {
    return std::shared_ptr<const veldcfg::DERPRegion>(region);
  });
  platform::tls::Config base;
  base.root_cas = relay.RootCAs();
  n.client->TLSConfig = base;
  if (Error err = n.client->Connect(platform::Background())) platform::Fatal(err.Message());
  return n;
}

void BM_RelayFrames(benchmark::State& state) {
  if (!hooked) {
    state.SkipWithError("libcrypto was used before its allocator could be counted");
    return;
  }
  const size_t batch = static_cast<size_t>(state.range(0));
  testderp::Options opts;
  opts.block_when_full = true;  // throughput without losses
  testderp::Server relay(opts);
  if (Error err = relay.Start()) platform::Fatal(err.Message());
  Node a = Connect(relay), b = Connect(relay);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> registered{false};
  std::atomic<bool> measuring{false};
  Allocs recv_allocs;
  std::thread reader([&] {
    Allocs start;
    bool was = false;
    for (;;) {
      derphttp::RecvDetailResult r = b.client->RecvDetail();
      if (r.err) break;
      if (std::holds_alternative<ServerInfoMessage>(*r.msg)) registered = true;
      if (!std::holds_alternative<ReceivedPacket>(*r.msg)) continue;
      const bool now = measuring.load(std::memory_order_relaxed);
      if (now && !was) start = Allocs::Now();
      if (now) recv_allocs = Allocs::Now() - start;
      was = now;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<uint8_t> pkt(1200, 0x5a);
  std::vector<std::span<const uint8_t>> pkts(batch, std::span<const uint8_t>(pkt));
  const key::NodePublic dst = b.priv.Public();
  auto send = [&] { return batch == 1 ? a.client->Send(dst, pkt) : a.client->SendBatch(dst, pkts); };
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!registered.load() && std::chrono::steady_clock::now() < ready_by) std::this_thread::yield();
  const uint64_t warm = 20000 / batch * batch;
  for (uint64_t i = 0; i < warm / batch; ++i) (void)send();  // warm up
  // A frame the relay drops never arrives: the wait counts those too, so a
  // run that loses frames is reported instead of waiting for ever.
  const auto warm_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load() + relay.PacketsDropped() < warm && std::chrono::steady_clock::now() < warm_by) {
    std::this_thread::yield();
  }
  if (received.load() != warm) {
    state.SkipWithError("warm-up frames were lost");
    (void)b.client->Close();
    reader.join();
    return;
  }

  const uint64_t before = received.load();
  const uint64_t dropped_before = relay.PacketsDropped();
  measuring = true;
  const Allocs send_start = Allocs::Now();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    if (Error err = send()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  const Allocs send_allocs = Allocs::Now() - send_start;
  const uint64_t sent = state.iterations() * batch;
  // Frames still in flight count once they arrive.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (received.load() - before + relay.PacketsDropped() - dropped_before < sent &&
         std::chrono::steady_clock::now() < settle) {
    std::this_thread::yield();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = ProcessCPUSeconds() - cpu0;
  measuring = false;
  const uint64_t got = received.load() - before;
  const double frames = static_cast<double>(std::max<uint64_t>(got, 1));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(got) / secs);
  // Every thread's time (senders, the relay, the reader) per frame: what a
  // frame costs whatever the machine's load leaves of the wall clock.
  state.counters["cpu_us/frame"] = benchmark::Counter(cpu * 1e6 / frames);
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(got) / static_cast<double>(sent));
  state.counters["send_cxx/frame"] = benchmark::Counter(static_cast<double>(send_allocs.cxx) / static_cast<double>(sent));
  state.counters["send_crypto/frame"] =
      benchmark::Counter(static_cast<double>(send_allocs.crypto) / static_cast<double>(sent));
  state.counters["recv_cxx/frame"] = benchmark::Counter(static_cast<double>(recv_allocs.cxx) / frames);
  state.counters["recv_crypto/frame"] = benchmark::Counter(static_cast<double>(recv_allocs.crypto) / frames);
  (void)b.client->Close();  // ends the reader
  reader.join();
}
BENCHMARK(BM_RelayFrames)->UseRealTime()->Arg(1)->Iterations(200000);
BENCHMARK(BM_RelayFrames)->UseRealTime()->Arg(32)->Iterations(20000);

}  // namespace
}  // namespace vd::derp
