// Single-flow TCP throughput between two network namespaces joined by a
// veth pair, iperf3 from one to the other through a tunnel, with the same
// implementation at both ends:
//   BM_EnginesOverLinuxTUN  two packet engines (real WireGuard devices and
//                           peer transports) over real Linux TUN interfaces;
//   BM_WireGuardGo          Debian's wireguard-go configured with wg.
// Both tunnels carry the node's default MTU (1280). Each runs iperf3 for
// VD_IPERF_SECONDS seconds (5 by default) and reports "Gbit/s". Root only;
// without root, or without iperf3, wireguard-go or wg, a benchmark skips
// with its reason.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vdtest/enginens/enginens.h"
#include "vdtest/wggo/wggo.h"

namespace {

using namespace vd;
constexpr int kMTU = 1280;

int seconds() {
  const char* s = std::getenv("VD_IPERF_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

void BM_EnginesOverLinuxTUN(benchmark::State& state) {
  if (std::string why = vdtest::MissingForNamespaces({"iperf3", "ss"}); !why.empty()) return state.SkipWithError(why.c_str());
  vdtest::EngineNamespaces::Options o;
  o.linuxTUN = true;
  o.tunMTU = kMTU;
  o.tag = "vdbe";
  o.net = 94;
  vdtest::EngineNamespaces ns(o);
  if (platform::Error err = ns.Start()) return state.SkipWithError(err.String().c_str());
  if (platform::Error err = ns.Connect()) return state.SkipWithError(err.String().c_str());
  for (auto _ : state) {
    auto [bps, err] = vdtest::Iperf3(ns.a.ns, ns.b.ns, ns.b.ip.String(), seconds());
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK(BM_EnginesOverLinuxTUN)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WireGuardGo(benchmark::State& state) {
  if (std::string why = vdtest::MissingForNamespaces({"iperf3", "ss", "wireguard-go", "wg"}); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  vdtest::WireGuardGoPair p({.mtu = kMTU});
  if (std::string err = p.Start(); !err.empty()) return state.SkipWithError(err.c_str());
  for (auto _ : state) {
    auto [bps, err] = vdtest::Iperf3(p.NS('a'), p.NS('b'), "100.64.0.2", seconds());
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK(BM_WireGuardGo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
