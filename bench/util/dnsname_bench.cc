// ToFQDN on names that are already fully qualified must not allocate: the
// input's storage becomes the result's.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "alloc_count.h"
#include "util/dnsname/dnsname.h"

namespace {

using vd::dnsname::FQDN;
using vd::dnsname::ToFQDN;

void RoundTrip(benchmark::State& state, std::string name) {
  vd::bench::AllocCounter allocs(state, "allocs/op");
  for (auto _ : state) {
    auto r = ToFQDN(std::move(name));
    if (!r.ok()) state.SkipWithError("ToFQDN failed");
    name = std::move(*r).str();  // hand the storage back for the next round
    benchmark::DoNotOptimize(name.data());
  }
}

void BM_ToFQDNAlreadyQualified(benchmark::State& state) {
  RoundTrip(state, "node-with-a-long-name.veld-example.veld.net.");
}
BENCHMARK(BM_ToFQDNAlreadyQualified);

void BM_ToFQDNAddsDot(benchmark::State& state) {
  const std::string name = "node-with-a-long-name.veld-example.veld.net";
  vd::bench::AllocCounter allocs(state, "allocs/op");
  for (auto _ : state) benchmark::DoNotOptimize(ToFQDN(name));
}
BENCHMARK(BM_ToFQDNAddsDot);

}  // namespace
