// An accepted preference edit (goal: the backend's mutex held at most
// 50 µs): a logged-in node with its control client, a fake engine and an
// in-memory state store changes its host name, which commits the whole
// preference set: host record, profile store, control client, data plane.
// EditPrefsAs holds the mutex from its first check to its last
// notification, so the time of one call bounds the time the mutex is held.
#include <benchmark/benchmark.h>

#include "bench_node.h"

namespace {

using namespace vd;

void BM_AcceptedEdit(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(/*start=*/true); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  ipn::MaskedPrefs edits[2];
  for (int i = 0; i < 2; ++i) {
    edits[i].HostnameSet = true;
    edits[i].Prefs.Hostname = i == 0 ? "bench-a" : "bench-b";
  }
  int i = 0;
  for (auto _ : state) {
    auto r = node.b->EditPrefsAs(edits[i ^= 1], ipnauth::Unrestricted());
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Every edit was a change that reached the profile store.
  auto key = node.store->ReadState("_current-profile");
  auto saved = key.ok() ? node.store->ReadState(*key) : key;
  if (!saved.ok() || saved->find("\"Hostname\": \"" + edits[i].Prefs.Hostname + "\"") == std::string::npos) {
    state.SkipWithError("edits were not committed");
  }
}
BENCHMARK(BM_AcceptedEdit);

}  // namespace
