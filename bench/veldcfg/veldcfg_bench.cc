// The data model at the size of a large veldnet: decoding a 2,000-peer map
// response, deep-copying the network map built from it, and encoding a
// notification that carries every peer.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "mapresponse_gen.h"
#include "platform/json/json.h"
#include "types/netmap/netmap.h"
#include "veldcfg/control.h"

namespace vd {
namespace {

constexpr int kPeers = 2000;

const std::string& Input() {
  static const std::string s = bench::MapResponseJSON(kPeers);
  return s;
}

veldcfg::MapResponse Decoded() {
  veldcfg::MapResponse r;
  if (veldcfg::DecodeMapResponse(Input(), r)) std::abort();
  return r;
}

netmap::NetworkMap MapOf(const veldcfg::MapResponse& r) {
  netmap::NetworkMap nm;
  nm.SelfNode = platform::json::NewView(r.Node->Clone());
  nm.NodeKey = r.Node->Key;
  for (const auto& p : r.Peers) nm.Peers.push_back(platform::json::NewView(p->Clone()));
  std::sort(nm.Peers.begin(), nm.Peers.end(), [](auto& a, auto& b) { return a.get()->ID < b.get()->ID; });
  nm.DNS = r.DNSConfig->Clone();
  nm.DERPMap = std::make_shared<const veldcfg::DERPMap>(r.DERPMap->Clone());
  nm.PacketFilterRules = platform::json::DeepCopy(r.PacketFilter);
  for (const auto& up : r.UserProfiles) nm.UserProfiles[up.ID] = platform::json::NewView(up.Clone());
  nm.Domain = r.Domain;
  return nm;
}

void BM_DecodeMapResponse(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    veldcfg::MapResponse r;
    if (veldcfg::DecodeMapResponse(in, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["json_bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_DecodeMapResponse)->Unit(benchmark::kMillisecond);

void BM_NetworkMapDeepClone(benchmark::State& state) {
  netmap::NetworkMap nm = MapOf(Decoded());
  for (auto _ : state) {
    netmap::NetworkMap c = nm.DeepClone();
    benchmark::DoNotOptimize(c);
  }
  state.counters["peers"] = static_cast<double>(nm.Peers.size());
}
BENCHMARK(BM_NetworkMapDeepClone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd

BENCHMARK_MAIN();
