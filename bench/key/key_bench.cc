// A key's text form: parsing and printing, as JSON records, the state file
// and the local API do for every key they carry, and the short log form.
#include <benchmark/benchmark.h>

#include <string>

#include "../util/alloc_count.h"
#include "platform/fmt/fmt.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace vd::key {
namespace {

using bench::AllocCounter;

void BM_NodePublicParse(benchmark::State& state) {
  const std::string text = NewNode().Public().String();
  NodePublic k;
  AllocCounter allocs(state);
  for (auto _ : state) {
    platform::Error err = k.UnmarshalText(text);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_NodePublicParse);

void BM_NodePublicString(benchmark::State& state) {
  const NodePublic k = NewNode().Public();
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = k.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NodePublicString);

// Into a reused buffer, as the JSON writer appends it.
void BM_NodePublicAppendText(benchmark::State& state) {
  const NodePublic k = NewNode().Public();
  std::string buf;
  buf.reserve(128);
  AllocCounter allocs(state);
  for (auto _ : state) {
    buf.clear();
    k.AppendText(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_NodePublicAppendText);

void BM_DiscoPublicParse(benchmark::State& state) {
  const std::string text = NewDisco().Public().String();
  DiscoPublic k;
  AllocCounter allocs(state);
  for (auto _ : state) {
    platform::Error err = k.UnmarshalText(text);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DiscoPublicParse);

void BM_NodePublicShortString(benchmark::State& state) {
  const NodePublic k = NewNode().Public();
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = k.ShortString();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NodePublicShortString);

// The short form through %v in a log-line-sized format.
void BM_NodePublicSprintfV(benchmark::State& state) {
  const NodePublic k = NewNode().Public();
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = platform::Sprintf("peer %v now on %s", k, "derp-1");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NodePublicSprintfV);

}  // namespace
}  // namespace vd::key
