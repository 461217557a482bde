// The lock watchdog's bracket, which every local API request and backend
// entry point pays: a check with its done call when no other entry point is
// in flight, the same nested inside one that is (the common case of a busy
// backend), and the done call alone (goal ≤ 30 ns, no lock taken).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "bench_node.h"
#include "ipn/ipnlocal/local.h"

namespace {

using namespace vd;

void BM_CheckDeadlocks(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    std::function<void()> done = node.b->CheckDeadlocks();
    done();
  }
}
BENCHMARK(BM_CheckDeadlocks);

void BM_CheckDeadlocksNested(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::function<void()> outer = node.b->CheckDeadlocks();
  for (auto _ : state) {
    std::function<void()> done = node.b->CheckDeadlocks();
    done();
  }
  outer();
}
BENCHMARK(BM_CheckDeadlocksNested);

// The done calls alone, timed by hand in batches of 1000 (per_done is one
// call): the checks that precede them are made outside the measured time.
// The last done of each batch is the one that finds no entry point left.
void BM_CheckDeadlocksDone(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  constexpr int kBatch = 1000;
  std::vector<std::function<void()>> dones;
  dones.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) dones.push_back(node.b->CheckDeadlocks());
    const auto start = std::chrono::steady_clock::now();
    for (auto& done : dones) done();
    const auto end = std::chrono::steady_clock::now();
    dones.clear();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  // The time of one done call.
  state.counters["per_done"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CheckDeadlocksDone)->UseManualTime();

}  // namespace
