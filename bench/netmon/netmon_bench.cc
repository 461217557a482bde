// A network state snapshot of a host with 50 interfaces (goal: at most
// 5 ms). As root the benchmark moves its thread into a network namespace of
// its own and makes 25 veth pairs there, each end with an address; otherwise
// it measures the host's own interfaces and says so in the label.
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "net/netmon/state.h"
#include "platform/fmt/fmt.h"

namespace {

bool MakeInterfaces() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  std::string batch = "link set lo up\n";
  for (int i = 0; i < 25; ++i) {
    batch += vd::platform::Sprintf("link add b%da type veth peer name b%db\n", i, i);
    batch += vd::platform::Sprintf("addr add 10.%d.0.1/24 dev b%da\naddr add 10.%d.1.1/24 dev b%db\n", i, i, i, i);
    batch += vd::platform::Sprintf("link set b%da up\nlink set b%db up\n", i, i);
  }
  batch += "route add default dev b0a\n";
  FILE* p = popen("ip -batch - >/dev/null 2>&1", "w");
  if (p == nullptr) return false;
  fwrite(batch.data(), 1, batch.size(), p);
  return pclose(p) == 0;
}

void BM_GetState(benchmark::State& state) {
  static const bool own = MakeInterfaces();
  size_t ifaces = 0;
  for (auto _ : state) {
    auto s = vd::netmon::getState();
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    ifaces = (*s)->Interface.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["interfaces"] = static_cast<double>(ifaces);
  state.SetLabel(own ? "own namespace, 25 veth pairs" : "host interfaces (not root)");
}
BENCHMARK(BM_GetState)->Unit(benchmark::kMicrosecond);

}  // namespace
