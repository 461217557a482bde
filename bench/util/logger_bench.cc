// A rate-limited Logf called with a format that is already blocked: the cost
// every caller of a flooding log line pays. It must stay cheap and must not
// allocate (the format is looked up, not copied).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "alloc_count.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "types/logger/ratelimit.h"

namespace {

using vd::logger::Logf;

void BlockedFormat(benchmark::State& state, Logf logf) {
  // One token, then blocked for an hour; a few other formats in the cache.
  logf("peer %s: endpoint %v changed to %v (%d of %d)", "node-a", 1, 2, 3, 4);
  logf("peer %s: endpoint %v changed to %v (%d of %d)", "node-a", 1, 2, 3, 4);
  for (int i = 0; i < 8; ++i) logf("other line %d", i);
  vd::bench::AllocCounter allocs(state, "allocs/op");
  int64_t n = 0;
  for (auto _ : state) {
    logf("peer %s: endpoint %v changed to %v (%d of %d)", "node-a", n, n + 1, 3, 4);
    ++n;
  }
}

void BM_RateLimitedLogfBlocked(benchmark::State& state) {
  BlockedFormat(state, vd::logger::RateLimitedFn(vd::logger::DiscardLogf(), vd::platform::Hour, 1, 100));
}
BENCHMARK(BM_RateLimitedLogfBlocked);

}  // namespace
