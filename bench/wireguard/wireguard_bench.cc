// The WireGuard device's per-packet pieces against their targets: an
// allowed-IPs lookup among 10,000 prefixes (≤ 100 ns), a replay check
// (≤ 5 ns), the Internet checksum (≥ 10 GB/s), a MAC1 check (≤ 1 µs), and
// the pools (no allocation once warm).
#include <benchmark/benchmark.h>

#include <random>

#include "../util/alloc_count.h"
#include "platform/crypto/rand.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/pools.h"
#include "wireguard/replay/replay.h"
#include "platform/checksum/checksum.h"

namespace vd::device {
namespace {

using platform::net::Addr;
using platform::net::PrefixFrom;

// 10,000 prefixes (IPv4 /16 to /32 and IPv6 /32 to /128) over 1,000 peers,
// and addresses that fall inside them.
struct Table {
  AllowedIPs t;
  std::vector<std::shared_ptr<AllowedIPsPeer>> peers;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  Table() {
    std::mt19937 rng(1);
    for (int i = 0; i < 1000; ++i) peers.push_back(std::make_shared<AllowedIPsPeer>());
    for (int i = 0; i < 10000; ++i) {
      AllowedIPsPeer* peer = peers[i % peers.size()].get();
      if (i % 2 == 0) {
        std::array<uint8_t, 4> a = {100, static_cast<uint8_t>(64 + rng() % 64), static_cast<uint8_t>(rng()),
                                    static_cast<uint8_t>(rng())};
        t.Insert(PrefixFrom(Addr::From4(a), 16 + static_cast<int>(rng() % 17)), peer);
        v4.push_back(a);
      } else {
        std::array<uint8_t, 16> a{0xfd, 0x7a, 0x11, 0x5c};
        for (int j = 4; j < 16; ++j) a[j] = static_cast<uint8_t>(rng());
        t.Insert(PrefixFrom(Addr::From16(a), 32 + static_cast<int>(rng() % 97)), peer);
        v6.push_back(a);
      }
    }
  }
};

Table& SharedTable() {
  static Table* t = new Table();
  return *t;
}

// As the TUN readers look up: one version of the routes per read of 64
// packets, then a lookup per packet.
void BM_AllowedIPsLookup(benchmark::State& state) {
  Table& t = SharedTable();
  const bool v6 = state.range(0) == 6;
  size_t i = 0;
  std::shared_ptr<const AllowedIPsRoutes> routes;
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    if (i % 64 == 0) routes = t.t.Routes();
    std::span<const uint8_t> dst = v6 ? std::span<const uint8_t>(t.v6[i % t.v6.size()])
                                      : std::span<const uint8_t>(t.v4[i % t.v4.size()]);
    const PeerPtr* p = routes->Route(dst);
    benchmark::DoNotOptimize(p);
    ++i;
  }
}
BENCHMARK(BM_AllowedIPsLookup)->ArgName("family")->Arg(4)->Arg(6);
BENCHMARK(BM_AllowedIPsLookup)->ArgName("family")->Arg(4)->Threads(4);

// The per-peer source test of a peer with many prefixes (its private trie)
// and with two (the linear test).
void BM_SourceTest(benchmark::State& state) {
  std::vector<platform::net::Prefix> prefixes;
  for (int i = 0; i < state.range(0); ++i) {
    prefixes.push_back(PrefixFrom(Addr::From4({10, static_cast<uint8_t>(i), 0, 0}), 16));
  }
  auto test = mkIPInCIDRsTestFunc(prefixes);
  std::array<uint8_t, 4> src = {10, static_cast<uint8_t>(state.range(0) - 1), 3, 4};
  for (auto _ : state) benchmark::DoNotOptimize(test->Allowed(src));
}
BENCHMARK(BM_SourceTest)->ArgName("prefixes")->Arg(2)->Arg(64);

// The receive path's index lookups among 131,072 sessions (two per peer
// at 65,536 peers), one per datagram, from several threads at once.
struct Indices {
  IndexTable t;
  std::vector<uint32_t> idx;
  Indices() {
    t.Init();
    for (int i = 0; i < 131072; ++i) {
      uint32_t index = *t.newIndexForHandshake(nullptr, nullptr);
      t.SwapIndexForKeypair(index, std::make_shared<Keypair>(platform::crypto::Key32{}, platform::crypto::Key32{}));
      idx.push_back(index);
    }
  }
};

Indices& SharedIndices() {
  static Indices* t = new Indices();
  return *t;
}

// by: 0 the entry copied (Lookup), 1 read in place (Find).
void BM_IndexLookup(benchmark::State& state) {
  Indices& t = SharedIndices();
  const bool inPlace = state.range(0) == 1;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const uint32_t index = t.idx[i++ % t.idx.size()];
    if (inPlace) {
      IndexTable::Found f = t.t.Find(index);
      benchmark::DoNotOptimize(f->keypair.get());
    } else {
      IndexTableEntry e = t.t.Lookup(index);
      benchmark::DoNotOptimize(e.keypair.get());
    }
  }
}
BENCHMARK(BM_IndexLookup)->ArgName("in_place")->Arg(0)->Arg(1);
BENCHMARK(BM_IndexLookup)->ArgName("in_place")->Arg(0)->Arg(1)->Threads(4);

void BM_ReplayCheck(benchmark::State& state) {
  replay::Filter f;
  f.Reset();
  uint64_t c = 0;
  for (auto _ : state) {
    // In order with a little reordering: each counter is new.
    uint64_t counter = c ^ 3;
    benchmark::DoNotOptimize(f.ValidateCounter(counter, RejectAfterMessages));
    ++c;
  }
}
BENCHMARK(BM_ReplayCheck);

void BM_Checksum(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> b(len + 1);
  platform::crypto::RandomBytes(b);
  using Fn = uint16_t (*)(std::span<const uint8_t>, uint16_t);
  namespace cs = platform::checksum;
  Fn fns[] = {cs::Checksum, cs::internal::ChecksumAVX2, cs::internal::ChecksumSSE2, cs::internal::ChecksumAMD64};
  Fn fn = fns[state.range(1)];
  if (state.range(1) == 1 && !cs::internal::HaveAVX2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fn(std::span<const uint8_t>(b).first(len), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
// Variant 0 is the chosen one; 1 AVX2, 2 SSE2, 3 scalar.
BENCHMARK(BM_Checksum)->ArgNames({"bytes", "variant"})->ArgsProduct({{1500, 65535}, {0, 1, 2, 3}});

// The stack's copy of a segment's payload with its sum: variant 0 in one
// pass (AVX2), 1 a copy then the sum.
void BM_CopyAndChecksum(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(len), dst(len);
  platform::crypto::RandomBytes(src);
  namespace cs = platform::checksum;
  using Fn = uint16_t (*)(uint8_t*, std::span<const uint8_t>, uint16_t);
  Fn fn = state.range(1) == 0 ? cs::internal::CopyAndChecksumAVX2 : cs::internal::CopyThenChecksum;
  if (state.range(1) == 0 && !cs::internal::HaveAVX2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(dst.data(), src, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_CopyAndChecksum)->ArgNames({"bytes", "variant"})->ArgsProduct({{1240, 1460, 65535}, {0, 1}});

void BM_MAC1Check(benchmark::State& state) {
  NoisePublicKey pk;
  platform::crypto::RandomBytes(pk);
  CookieChecker checker;
  CookieGenerator gen;
  checker.Init(pk);
  gen.Init(pk);
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)));
  platform::crypto::RandomBytes(msg);
  gen.AddMacs(msg);
  if (!checker.CheckMAC1(msg)) state.SkipWithError("MAC1 does not verify");
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(checker.CheckMAC1(msg));
}
BENCHMARK(BM_MAC1Check)->ArgName("bytes")->Arg(148)->Arg(1348);

// One TUN read's worth of work on the pools: a slab, a container and an
// element per packet taken and given back.
// The pools of a batch: a buffer, a container and its elements taken and
// put back. Threads share one device's pools, as its tasks do.
void BM_PoolsRoundTrip(benchmark::State& state) {
  static Pools* shared = new Pools(128);
  Pools& pools = *shared;
  const int packets = static_cast<int>(state.range(0));
  auto once = [&] {
    packetBuf* buf = pools.packetBufs().Get();
    buf->addRef();
    QueueOutboundElementsContainer* c = pools.outboundElementsContainer.Get();
    for (int i = 0; i < packets; ++i) {
      QueueOutboundElement* e = pools.outboundElements.Get();
      e->buffer = buf;
      buf->addRef();
      c->elems.push_back(e);
    }
    for (QueueOutboundElement* e : c->elems) pools.PutOutboundElement(e);
    pools.PutOutboundElementsContainer(c);
    buf->decRef();
  };
  once();  // warm
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) once();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * packets);
}
BENCHMARK(BM_PoolsRoundTrip)->ArgName("packets")->Arg(1)->Arg(64);
BENCHMARK(BM_PoolsRoundTrip)->ArgName("packets")->Arg(64)->Threads(4);

}  // namespace
}  // namespace vd::device
