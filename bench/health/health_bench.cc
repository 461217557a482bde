// A fact update that changes nothing (goal: at most 2 µs, no allocation,
// nothing published): a relay frame noted on a running node whose facts
// are all fine, which runs the whole pass of built-in checks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../util/alloc_count.h"
#include "health/health.h"

namespace {

struct Marker {};

void BM_NoteFrameUnchanged(benchmark::State& state) {
  auto bus = vd::eventbus::New();
  vd::health::Tracker t = vd::health::NewTracker(bus);
  auto cli = bus->Client("bench");
  std::atomic<int> published{0};
  std::atomic<bool> marked{false};
  auto sub = vd::eventbus::SubscribeFunc<vd::health::Change>(*cli, [&](const vd::health::Change&) { published++; });
  auto msub = vd::eventbus::SubscribeFunc<Marker>(*cli, [&](const Marker&) { marked = true; });
  auto mpub = vd::eventbus::Publish<Marker>(*cli);
  // A running node with a connected, recently heard home relay: every
  // warning is healthy, so the setup publishes nothing either.
  t.SetIPNState("Running", true);
  t.SetAnyInterfaceUp(true);
  t.GotStreamedMapResponse();
  t.NoteDERPRegionReceivedFrame(1);
  t.SetDERPRegionConnectedState(1, true);
  t.SetRozivOdodDERPHome(1, false);
  const uint64_t allocs = vd::bench::ThreadAllocations();
  for (auto _ : state) t.NoteDERPRegionReceivedFrame(1);
  state.counters["allocs/op"] = static_cast<double>(vd::bench::ThreadAllocations() - allocs) /
                                static_cast<double>(state.iterations());
  // Everything published before the marker has been delivered once it is.
  mpub.Publish(Marker{});
  while (!marked.load()) std::this_thread::yield();
  state.counters["published"] = published.load();
  cli->Close();
  bus->Close();
}
BENCHMARK(BM_NoteFrameUnchanged);

}  // namespace
