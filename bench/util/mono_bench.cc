// mono::Now(), the stamp taken on per-packet paths, and a rate::Limiter
// refusing a flood of callers: a refused call before the limiter's next
// instant reads one atomic and takes no lock, so it stays flat as callers are
// added.
#include <benchmark/benchmark.h>

#include "vdtime/mono/mono.h"
#include "vdtime/rate/rate.h"

namespace {

void BM_MonoNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vd::mono::Now());
}
BENCHMARK(BM_MonoNow);

void BM_MonoAtomicTimeStore(benchmark::State& state) {
  vd::mono::AtomicTime stamp;
  for (auto _ : state) {
    stamp.Store(vd::mono::Now());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MonoAtomicTimeStore);

// One token a day, burst 1: after the first call every caller is refused.
vd::rate::Limiter flooded(1.0 / 86400, 1);

void BM_LimiterAllowRefused(benchmark::State& state) {
  if (state.thread_index() == 0) flooded.Allow();
  bool any = false;
  for (auto _ : state) any |= flooded.Allow();
  if (any && state.thread_index() == 0) state.SkipWithError("the limiter allowed a call during the flood");
}
BENCHMARK(BM_LimiterAllowRefused)->ThreadRange(1, 8);

// The refusal alone, at a given instant: what Allow adds to mono::Now().
void BM_LimiterAllowAtRefused(benchmark::State& state) {
  const vd::mono::Time now = vd::mono::Now();
  if (state.thread_index() == 0) flooded.AllowAt(now);
  bool any = false;
  for (auto _ : state) any |= flooded.AllowAt(now);
  if (any && state.thread_index() == 0) state.SkipWithError("the limiter allowed a call during the flood");
}
BENCHMARK(BM_LimiterAllowAtRefused)->ThreadRange(1, 8);

}  // namespace
