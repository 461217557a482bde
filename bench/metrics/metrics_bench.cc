// Costs of bumping metrics: a client-metric Add (a plain load and store on
// the calling thread's own cell of the metric), next to a locked atomic
// addition on one shared cell for comparison, and an Add to an existing label
// combination of a labelled family (a lock-free lookup plus an atomic
// addition).
#include <benchmark/benchmark.h>

#include <atomic>

#include "metrics/multilabelmap.h"
#include "util/clientmetric/clientmetric.h"

namespace {

using namespace vd;

clientmetric::Registry& Reg() {
  static clientmetric::Registry* r = new clientmetric::Registry;
  return *r;
}

void BM_ClientMetricAdd(benchmark::State& state) {
  static clientmetric::Metric* m = Reg().NewCounter("bench_add");
  for (auto _ : state) m->Add(1);
  benchmark::DoNotOptimize(m->Value());
}
BENCHMARK(BM_ClientMetricAdd);

// For comparison: one atomic addition on a shared cell, what each bump would
// cost without per-thread cells.
void BM_AtomicAddBaseline(benchmark::State& state) {
  static std::atomic<int64_t> cell{0};
  for (auto _ : state) cell.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(cell.load());
}
BENCHMARK(BM_AtomicAddBaseline);
// Every thread bumps the same metric (each its own cell).
BENCHMARK(BM_ClientMetricAdd)->Threads(4);

// Every thread bumps a metric of its own.
void BM_ClientMetricAddPerThread(benchmark::State& state) {
  static clientmetric::Metric* ms[8] = {
      Reg().NewCounter("bench_t0"), Reg().NewCounter("bench_t1"), Reg().NewCounter("bench_t2"),
      Reg().NewCounter("bench_t3"), Reg().NewCounter("bench_t4"), Reg().NewCounter("bench_t5"),
      Reg().NewCounter("bench_t6"), Reg().NewCounter("bench_t7")};
  clientmetric::Metric* m = ms[state.thread_index() % 8];
  for (auto _ : state) m->Add(1);
}
BENCHMARK(BM_ClientMetricAddPerThread)->Threads(4);

struct PathLabel {
  std::string Path;
  bool operator==(const PathLabel&) const = default;
};
constexpr auto LabelFieldsOf(const PathLabel*) {
  return std::tuple{metrics::LabelField("Path", &PathLabel::Path)};
}

void BM_MultiLabelMapAddExisting(benchmark::State& state) {
  static metrics::MultiLabelMap<PathLabel> m("counter", "bench");
  const PathLabel keys[] = {{"direct_ipv4"}, {"direct_ipv6"}, {"derp"}, {"peer_relay_ipv4"}, {"peer_relay_ipv6"}};
  for (const auto& k : keys) m.Add(k, 0);
  size_t i = 0;
  for (auto _ : state) m.Add(keys[i++ % 5], 1);
}
BENCHMARK(BM_MultiLabelMapAddExisting);

}  // namespace
