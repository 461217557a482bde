// Round trips through the local API client, the in-memory listener, the
// request frame and a route on a real backend (over the strict fakes).
// Target: a read of the node's state in at most 100 µs. The status route
// waits for the backend's status building, so the preference read (the
// same frame, transport and JSON path with a body of similar size) stands
// in for it.

#include <benchmark/benchmark.h>

#include "vdtest/localapi/localapi_node.h"

namespace vd {
namespace {

void BM_PrefsRoundTrip(benchmark::State& state) {
  vdtest::LocalAPINode n;
  for (auto _ : state) {
    auto prefs = n.client.GetPrefs(platform::Background());
    if (!prefs.ok()) {
      state.SkipWithError(prefs.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(prefs);
  }
}
BENCHMARK(BM_PrefsRoundTrip)->Unit(benchmark::kMicrosecond);

// The frame and transport alone: the root route's fixed answer.
void BM_RootRoundTrip(benchmark::State& state) {
  vdtest::LocalAPINode n;
  for (auto _ : state) {
    auto body = n.client.Send(platform::Background(), "GET", "/", 200);
    if (!body.ok()) {
      state.SkipWithError(body.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RootRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd
