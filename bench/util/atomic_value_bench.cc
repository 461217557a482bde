// Load cost of AtomicValue for each of its representations, alone and with
// several threads reading the same cell.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/time/time.h"
#include "syncs/atomic_value.h"

namespace {

using vd::syncs::AtomicValue;

AtomicValue<int64_t> word_cell;
AtomicValue<vd::platform::Time> time_cell;
AtomicValue<std::string> text_cell;
AtomicValue<int64_t*> pointer_cell;

void BM_AtomicValueLoadInt64(benchmark::State& state) {
  if (state.thread_index() == 0) word_cell.Store(42);
  for (auto _ : state) benchmark::DoNotOptimize(word_cell.Load());
}
BENCHMARK(BM_AtomicValueLoadInt64)->ThreadRange(1, 4);

void BM_AtomicValueLoadPointer(benchmark::State& state) {
  static int64_t x = 1;
  if (state.thread_index() == 0) pointer_cell.Store(&x);
  for (auto _ : state) benchmark::DoNotOptimize(pointer_cell.Load());
}
BENCHMARK(BM_AtomicValueLoadPointer);

void BM_AtomicValueLoadTime(benchmark::State& state) {
  if (state.thread_index() == 0) time_cell.Store(vd::platform::Time::Now());
  for (auto _ : state) benchmark::DoNotOptimize(time_cell.Load());
}
BENCHMARK(BM_AtomicValueLoadTime)->ThreadRange(1, 4);

void BM_AtomicValueLoadString(benchmark::State& state) {
  if (state.thread_index() == 0) text_cell.Store("push-device-token");
  for (auto _ : state) benchmark::DoNotOptimize(text_cell.Load());
}
BENCHMARK(BM_AtomicValueLoadString)->ThreadRange(1, 4);

}  // namespace
