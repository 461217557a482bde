// Lookups in a large prefix table (target: <= 50 ns among 100,000
// prefixes, no allocation), and route commits of the peer route manager
// (targets: 10,000 peers <= 50 ms, a one-peer change <= 100 us).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "../util/alloc_count.h"
#include "net/prefixtable/table.h"
#include "net/routemanager/routemanager.h"

namespace {

using namespace vd;
using platform::net::Addr;
using platform::net::Prefix;

struct Corpus {
  prefixtable::Table<int> table;
  std::vector<Addr> probes;  // addresses inside stored prefixes
};

// 100,000 prefixes of one family with a mix of lengths (as routing tables
// have: many /24 or /48, fewer short and host routes), and probe addresses
// drawn from inside them.
Corpus MakeCorpus(bool v4, size_t n) {
  std::mt19937_64 rng(v4 ? 1 : 2);
  Corpus c;
  prefixtable::Table<int>::Builder b;
  const int lens4[] = {8, 12, 16, 20, 22, 24, 24, 24, 24, 28, 32, 32};
  const int lens6[] = {16, 29, 32, 40, 48, 48, 48, 48, 56, 64, 64, 128};
  for (size_t i = 0; b.View().Size() < n; ++i) {
    const int bits = v4 ? lens4[rng() % 12] : lens6[rng() % 12];
    Addr a;
    if (v4) {
      const uint32_t x = static_cast<uint32_t>(rng());
      a = Addr::From4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
    } else {
      std::array<uint8_t, 16> bytes;
      const uint64_t hi = rng(), lo = rng();
      for (int k = 0; k < 8; ++k) bytes[k] = uint8_t(hi >> (56 - 8 * k)), bytes[8 + k] = uint8_t(lo >> (56 - 8 * k));
      bytes[0] = 0x20;  // global unicast, as real tables hold
      a = Addr::From16(bytes);
    }
    b.Insert(*a.PrefixOf(bits), static_cast<int>(i));
    if (i % 97 == 0) c.probes.push_back(a);
  }
  c.table = b.Build();
  return c;
}

void BM_TableLookup(benchmark::State& state) {
  static const Corpus c4 = MakeCorpus(true, 100000), c6 = MakeCorpus(false, 100000);
  const Corpus& c = state.range(0) == 4 ? c4 : c6;
  size_t i = 0;
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.table.Lookup(c.probes[i]));
    if (++i == c.probes.size()) i = 0;
  }
  state.SetLabel(std::to_string(c.table.Size()) + " prefixes");
}
BENCHMARK(BM_TableLookup)->Arg(4)->Arg(6);

// Random addresses, most of them outside every prefix of the table.
void BM_TableLookupMiss(benchmark::State& state) {
  static const Corpus c4 = MakeCorpus(true, 100000);
  std::mt19937 rng(3);
  std::vector<Addr> probes;
  for (int i = 0; i < 4096; ++i) {
    const uint32_t x = rng();
    probes.push_back(Addr::From4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}));
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c4.table.Lookup(probes[i++ & 4095]));
}
BENCHMARK(BM_TableLookupMiss);

veldcfg::Node PeerNode(int i) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(i);
  std::array<uint8_t, 32> k{};
  k[0] = uint8_t(i), k[1] = uint8_t(i >> 8), k[2] = uint8_t(i >> 16), k[31] = 1;
  n.Key = key::NodePublicFromRaw32(k);
  n.HomeDERP = 1;
  const Prefix v4 = *Addr::From4({100, uint8_t(64 + (i >> 16)), uint8_t(i >> 8), uint8_t(i)}).PrefixOf(32);
  std::array<uint8_t, 16> b6 = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  b6[13] = uint8_t(i >> 16), b6[14] = uint8_t(i >> 8), b6[15] = uint8_t(i);
  const Prefix v6 = *Addr::From16(b6).PrefixOf(128);
  n.Addresses = {v4, v6};
  n.AllowedIPs = {v4, v6};
  // Every tenth peer is a subnet router.
  if (i % 10 == 0) n.AllowedIPs.push_back(*Addr::From4({10, uint8_t(i >> 8), uint8_t(i), 0}).PrefixOf(24));
  return n;
}

// A whole network map's worth of peers in one commit.
void BM_RouteCommit10000Peers(benchmark::State& state) {
  std::vector<veldcfg::Node> peers;
  for (int i = 1; i <= 10000; ++i) peers.push_back(PeerNode(i));
  for (auto _ : state) {
    auto m = std::make_unique<routemanager::RouteManager>();
    auto mu = m->Begin();
    mu.SetPrefs({veldcfg::NodeID(), false, true});
    for (const auto& p : peers) mu.UpsertPeer(p);
    benchmark::DoNotOptimize(mu.Commit());
    state.PauseTiming();  // tearing the manager down is not part of a commit
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RouteCommit10000Peers)->Unit(benchmark::kMillisecond);

// A map delta: one peer of 10,000 gains a route, then loses it again.
void BM_RouteCommitOnePeerDelta(benchmark::State& state) {
  routemanager::RouteManager m;
  {
    auto mu = m.Begin();
    mu.SetPrefs({veldcfg::NodeID(), false, true});
    for (int i = 1; i <= 10000; ++i) mu.UpsertPeer(PeerNode(i));
    (void)mu.Commit();
  }
  veldcfg::Node with = PeerNode(5001), without = PeerNode(5001);
  with.AllowedIPs.push_back(platform::net::MustParsePrefix("192.168.50.0/24"));
  bool flip = false;
  for (auto _ : state) {
    auto mu = m.Begin();
    mu.UpsertPeer((flip = !flip) ? with : without);
    benchmark::DoNotOptimize(mu.Commit());
  }
}
BENCHMARK(BM_RouteCommitOnePeerDelta)->Unit(benchmark::kMicrosecond);

}  // namespace
