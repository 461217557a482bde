// Counts heap allocations of the benchmark process, so benchmarks can report
// allocations per iteration (the C library's allocation functions, which
// operator new calls too, are replaced in alloc_count.cc).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace vd::bench {

// Allocations made by this thread so far.
uint64_t ThreadAllocations();
// Allocations made by every thread of the process so far (for benchmarks
// whose work runs on threads of their own).
uint64_t ProcessAllocations();

// Reports the allocations this thread makes between construction and
// destruction, per iteration, as the counter `name` of the benchmark.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state, const char* name = "allocs")
      : state_(state), name_(name), start_(ThreadAllocations()) {}
  ~AllocCounter() {
    state_.counters[name_] =
        benchmark::Counter(static_cast<double>(ThreadAllocations() - start_), benchmark::Counter::kAvgIterations);
  }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

 private:
  benchmark::State& state_;
  const char* name_;
  uint64_t start_;
};

}  // namespace vd::bench
