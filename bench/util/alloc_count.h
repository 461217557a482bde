// Counts heap allocations of the benchmark process, so benchmarks can report
// allocations per iteration (the global operator new is replaced in
// alloc_count.cc).
#pragma once

#include <cstdint>

namespace vd::bench {

// Allocations made by this thread so far.
uint64_t ThreadAllocations();

}  // namespace vd::bench
