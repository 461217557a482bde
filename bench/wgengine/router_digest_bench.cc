// What the engine pays per reconfiguration to tell whether the router
// configuration changed, with the routes of N peers (two each, as the route
// manager hands them over):
//   BM_RouterConfigDigest       the digest it keeps now (32 bytes);
//   BM_RouterConfigCopyCompare  the comparison with a kept copy, and the
//                               copy made when it changed, as before.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/deephash/deephash.h"
#include "wgengine/router/router.h"

namespace {

using namespace vd;
using platform::net::Prefix;

router::Config routesOf(int peers) {
  std::vector<Prefix> routes;
  routes.reserve(2 * static_cast<size_t>(peers));
  for (int i = 0; i < peers; ++i) {
    const uint32_t n = static_cast<uint32_t>(i) + 2;
    const std::array<uint8_t, 4> v4{100, static_cast<uint8_t>(64 + (n >> 16)), static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n)};
    std::array<uint8_t, 16> v6{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    v6[13] = static_cast<uint8_t>(n >> 16);
    v6[14] = static_cast<uint8_t>(n >> 8);
    v6[15] = static_cast<uint8_t>(n);
    routes.push_back(platform::net::PrefixFrom(platform::net::Addr::From4(v4), 32));
    routes.push_back(platform::net::PrefixFrom(platform::net::Addr::From16(v6), 128));
  }
  router::Config rt;
  rt.Routes = platform::json::List<Prefix>(std::move(routes));
  return rt;
}

void BM_RouterConfigDigest(benchmark::State& state) {
  const router::Config rt = routesOf(static_cast<int>(state.range(0)));
  std::optional<deephash::Sum> last;
  for (auto _ : state) {
    const deephash::Sum sum = deephash::Hash(&rt);
    if (!last || *last != sum) last = sum;
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_RouterConfigDigest)->Arg(10000)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_RouterConfigCopyCompare(benchmark::State& state) {
  const router::Config rt = routesOf(static_cast<int>(state.range(0)));
  std::optional<router::Config> last = rt;
  for (auto _ : state) {
    // An unchanged configuration costs the comparison; a changed one the
    // copy as well: both, as the first reconfiguration of a map does.
    benchmark::DoNotOptimize(last->Equal(rt));
    last = rt;
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_RouterConfigCopyCompare)->Arg(10000)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
