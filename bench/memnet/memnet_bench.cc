// Throughput of one in-memory connection: a writer thread pushes chunks, the
// benchmark thread reads them.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "net/memnet/memnet.h"

namespace {

void BM_PipeThroughput(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const size_t total = 64 << 20;  // per iteration
  std::vector<uint8_t> out(chunk, 0x5a), in(chunk);
  for (auto _ : state) {
    auto ends = vd::memnet::NewConn("bench", vd::memnet::kMaxBuf);
    auto& b = ends.second;
    std::thread writer([&, conn = ends.first.get()] {
      for (size_t sent = 0; sent < total; sent += chunk) conn->Write(out);
      // The reader sees a failed write as a short count.
      (void)conn->CloseWrite();
    });
    size_t got = 0;
    for (;;) {
      auto r = b->Read(in);
      got += r.n;
      if (r.err) break;
    }
    writer.join();
    if (got != total) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_PipeThroughput)->Arg(4 << 10)->Arg(32 << 10)->Arg(128 << 10)->UseRealTime();

void BM_DialAccept(benchmark::State& state) {
  vd::memnet::Listener l("local-veldrosind.sock:80");
  std::thread acceptor([&] {
    while (auto c = l.Accept()) {
    }
  });
  for (auto _ : state) {
    auto c = l.Dial(vd::platform::Background(), "tcp", "local-veldrosind.sock:80");
    benchmark::DoNotOptimize(c);
  }
  (void)l.Close();  // a listener closes only once; nothing to report here
  acceptor.join();
}
BENCHMARK(BM_DialAccept)->UseRealTime();

}  // namespace
