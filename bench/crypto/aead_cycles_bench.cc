// Core cycles per ChaCha20-Poly1305 message on each vector path the processor
// offers ("cycles"), the figure to hold against the instructions on a
// message's critical path (the rounds of its first pass, then its Poly1305
// chain) when studying the generated code. The time-stamp counter counts at
// a fixed rate whatever the core's clock, so its ticks are scaled by the
// core's cycles per tick, timed over a chain of dependent additions (one per
// cycle). A binary of its own: the benchmark library's CSV output needs the
// same counters in every run, which crypto_bench's other benchmarks lack.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <vector>

#include "platform/crypto/aead.h"
#include "platform/crypto/rand.h"

namespace vd::platform::crypto {
namespace {

using Impl = ChaCha20Poly1305::Impl;

// The best of many short timings: a longer one would count the time the
// thread spends switched out on a busy machine.
double CoreCyclesPerTick() {
  static const double ratio = [] {
    constexpr uint64_t kAdds = 1'000'000;
    double best = 0;
    for (int round = 0; round < 200; round++) {
      uint64_t x = 0;
      uint64_t start = __rdtsc();
      for (uint64_t i = 0; i < kAdds / 4; i++) {
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
      }
      best = std::max(best, static_cast<double>(kAdds) / static_cast<double>(__rdtsc() - start));
    }
    return best;
  }();
  return ratio;
}

// Arguments: message size, path (the Impl value), additional data size. On
// the AVX2 path 192 and 256 bytes are a short pass of two and of three sets.
// open: each message is opened instead, one buffer back and forth under the
// tags of both its states (opening the plaintext again restores the
// ciphertext).
void Cycles(benchmark::State& state, bool open) {
  auto impl = static_cast<Impl>(state.range(1));
  state.SetLabel(impl == Impl::kAvx512 ? "avx512" : "avx2");
  ChaCha20Poly1305 aead(RandomArray<32>(), impl);
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  const std::vector<uint8_t> ad(static_cast<size_t>(state.range(2)), 0xcc);
  const Nonce12 nonce = CounterNonce(7);
  Tag16 tags[2];
  aead.Seal(nonce, packet, tags[1], ad);
  aead.Seal(nonce, packet, tags[0], ad);
  size_t i = 0;
  CoreCyclesPerTick();
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    if (open) {
      if (!aead.Open(nonce, packet, tags[i], ad)) state.SkipWithError("open failed");
      i ^= 1;
      benchmark::DoNotOptimize(packet.data());
    } else {
      aead.Seal(nonce, packet, tags[0], ad);
      benchmark::DoNotOptimize(tags[0]);
    }
  }
  double ticks = static_cast<double>(__rdtsc() - start);
  state.counters["cycles"] = ticks * CoreCyclesPerTick() / static_cast<double>(state.iterations());
}

// Only the paths the processor offers are registered: a skipped run would
// carry no counter, which the CSV output refuses.
const bool registered = [] {
  for (Impl impl : {Impl::kAvx512, Impl::kAvx2}) {
    if (!ChaCha20Poly1305::Supported(impl)) continue;
    const std::vector<std::vector<int64_t>> args = {{64, 192, 256, 1420, 8192}, {static_cast<int64_t>(impl)}, {0, 13}};
    benchmark::RegisterBenchmark("BM_SealCycles", [](benchmark::State& s) { Cycles(s, false); })->ArgsProduct(args);
    benchmark::RegisterBenchmark("BM_OpenCycles", [](benchmark::State& s) { Cycles(s, true); })->ArgsProduct(args);
  }
  return true;
}();

}  // namespace
}  // namespace vd::platform::crypto
