// Sealing and opening one disco ping with the shared key a peer's record
// caches: the cost of every ping, pong and call-me-maybe on the wire. The
// target is at most 2 µs for each, with no allocation once warm.
#include <benchmark/benchmark.h>

#include <vector>

#include "../util/alloc_count.h"
#include "disco/disco.h"
#include "disco/packet.h"
#include "types/key/node.h"

namespace vd::disco {
namespace {

using bench::AllocCounter;

Message PingMessage() { return Ping{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, key::NewNode().Public(), 0}; }

void BM_SealPing(benchmark::State& state) {
  const key::DiscoPrivate a = key::NewDisco(), b = key::NewDisco();
  const key::DiscoShared shared = a.Shared(b.Public());
  const key::DiscoPublic self = a.Public();
  const Message ping = PingMessage();
  std::vector<uint8_t> pkt;
  pkt.reserve(512);
  AppendPacket(pkt, self, shared, ping);  // warms the per-thread plaintext buffer
  AllocCounter allocs(state);
  for (auto _ : state) {
    pkt.clear();
    AppendPacket(pkt, self, shared, ping);
    benchmark::DoNotOptimize(pkt.data());
  }
}
BENCHMARK(BM_SealPing);

void BM_OpenPing(benchmark::State& state) {
  const key::DiscoPrivate a = key::NewDisco(), b = key::NewDisco();
  std::vector<uint8_t> pkt;
  AppendPacket(pkt, a.Public(), a.Shared(b.Public()), PingMessage());
  const key::DiscoShared shared = b.Shared(a.Public());
  std::vector<uint8_t> plain;
  plain.reserve(512);
  AllocCounter allocs(state);
  for (auto _ : state) {
    bool ok = OpenPacket(pkt, shared, plain);
    if (!ok) state.SkipWithError("packet did not open");
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_OpenPing);

}  // namespace
}  // namespace vd::disco
