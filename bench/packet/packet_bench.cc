// The per-packet work of the data path: decoding, and the filter's verdict
// with a realistic rule list, both directions; and the shared flow cache
// under several threads. Targets: decode <= 20 ns, a verdict with 100 rules
// <= 100 ns, no allocation in either.
#include <benchmark/benchmark.h>

#include <vector>

#include "../util/alloc_count.h"
#include "net/packet/header.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"

namespace {

using namespace vd;
using platform::net::Addr;
using platform::net::MustParseAddr;

std::vector<uint8_t> TCPSyn(Addr src, Addr dst, uint16_t sport, uint16_t dport) {
  uint8_t t[20] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport)};
  t[12] = 0x50;
  t[13] = packet::TCPSyn;
  if (src.Is4()) return packet::Generate(packet::IP4Header(ipproto::TCP, 1, src, dst), t);
  return packet::Generate(packet::IP6Header(ipproto::TCP, 1, src, dst), t);
}

std::vector<uint8_t> UDP(Addr src, Addr dst, uint16_t sport, uint16_t dport) {
  uint8_t t[8 + 32] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 40};
  return packet::Generate(packet::IP4Header(ipproto::UDP, 1, src, dst), t);
}

void BM_DecodeIPv4TCP(benchmark::State& state) {
  auto b = TCPSyn(MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"), 40000, 22);
  packet::Parsed p;
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    p.Decode(b);
    benchmark::DoNotOptimize(p.IPProto);
  }
}
BENCHMARK(BM_DecodeIPv4TCP);

void BM_DecodeIPv6TCP(benchmark::State& state) {
  auto b = TCPSyn(MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::2"), 40000, 22);
  packet::Parsed p;
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    p.Decode(b);
    benchmark::DoNotOptimize(p.IPProto);
  }
}
BENCHMARK(BM_DecodeIPv6TCP);

// 100 rules as a control plane writes them: each from a few node addresses
// or a group range to some node addresses and subnets on a port range.
std::vector<veldcfg::FilterRule> HundredRules() {
  std::vector<veldcfg::FilterRule> rules;
  for (int i = 0; i < 100; ++i) {
    veldcfg::FilterRule r;
    r.SrcIPs = {"100.64." + std::to_string(i) + ".1", "100.64." + std::to_string(i) + ".2",
                "fd7a:115c:a1e0::" + std::to_string(i + 1)};
    if (i % 10 == 0) r.SrcIPs.push_back("100.65." + std::to_string(i) + ".0-100.65." + std::to_string(i) + ".9");
    const uint16_t port = static_cast<uint16_t>(1000 + i);
    r.DstPorts = {{"100.64.200." + std::to_string(i), std::nullopt, {port, port}},
                  {"10." + std::to_string(i) + ".0.0/16", std::nullopt, {0, 65535}}};
    rules.push_back(std::move(r));
  }
  // The node's own service, reached by everyone on port 22.
  rules.push_back({{"*"}, {}, {{"100.64.200.250", std::nullopt, {22, 22}}}, {}, {}});
  return rules;
}

std::shared_ptr<filter::Filter> HundredRuleFilter() {
  auto compiled = filter::MatchesFromFilterRules(HundredRules());
  prefixtable::IPSetBuilder b;
  b.AddPrefix(platform::net::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(platform::net::MustParsePrefix("10.0.0.0/8"));
  b.AddPrefix(platform::net::MustParsePrefix("fd7a:115c:a1e0::/48"));
  auto local = *b.Build();
  return filter::Filter::New(*compiled.matches, nullptr, &local, nullptr, nullptr, logger::Logf());
}

// Inbound connection openings: one allowed by the 100th rule, one by the
// catch-all, one refused after looking at every candidate.
void BM_FilterRunInTCPSyn(benchmark::State& state) {
  auto f = HundredRuleFilter();
  std::vector<std::vector<uint8_t>> pkts = {
      TCPSyn(MustParseAddr("100.64.99.2"), MustParseAddr("100.64.200.99"), 40000, 1099),
      TCPSyn(MustParseAddr("100.64.7.1"), MustParseAddr("100.64.200.250"), 40000, 22),
      TCPSyn(MustParseAddr("100.64.55.9"), MustParseAddr("100.64.200.55"), 40000, 1055),
  };
  auto& b = pkts[state.range(0)];
  packet::Parsed p;
  p.Decode(b);
  state.SetLabel(state.range(0) == 0 ? "accept, rule 100" : state.range(0) == 1 ? "accept, catch-all" : "drop");
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(f->RunIn(p, 0));
}
BENCHMARK(BM_FilterRunInTCPSyn)->Arg(0)->Arg(1)->Arg(2);

// Decode and verdict together, as the wrapper does per packet.
void BM_DecodeAndRunIn(benchmark::State& state) {
  auto f = HundredRuleFilter();
  auto b = TCPSyn(MustParseAddr("100.64.99.2"), MustParseAddr("10.99.1.1"), 40000, 8080);
  packet::Parsed p;
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    p.Decode(b);
    benchmark::DoNotOptimize(f->RunIn(p, filter::LogDrops));
  }
}
BENCHMARK(BM_DecodeAndRunIn);

void BM_FilterRunOutUDP(benchmark::State& state) {
  auto f = HundredRuleFilter();
  auto b = UDP(MustParseAddr("100.64.200.1"), MustParseAddr("100.64.3.1"), 5000, 53);
  packet::Parsed p;
  p.Decode(b);
  (void)f->RunOut(p, 0);  // the flow cache makes its storage on first use
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(f->RunOut(p, 0));
}
BENCHMARK(BM_FilterRunOutUDP);

// The flow cache under contention: every thread records its outbound UDP
// flows (RunOut) and has replies looked up (RunIn "cached") in one shared
// filter state, as the wrapper's inbound and outbound paths do.
std::shared_ptr<filter::Filter> shared_filter;

void BM_FlowCacheContention(benchmark::State& state) {
  if (state.thread_index() == 0) shared_filter = HundredRuleFilter();
  const int t = state.thread_index();
  std::vector<std::vector<uint8_t>> outs, ins;
  for (int i = 0; i < 32; ++i) {
    const Addr peer = Addr::From4({100, 64, uint8_t(t), uint8_t(i)});
    outs.push_back(UDP(MustParseAddr("100.64.200.1"), peer, static_cast<uint16_t>(5000 + i), 53));
    ins.push_back(UDP(peer, MustParseAddr("100.64.200.1"), 53, static_cast<uint16_t>(5000 + i)));
  }
  std::vector<packet::Parsed> po(32), pi(32);
  for (int i = 0; i < 32; ++i) {
    po[i].Decode(outs[i]);
    pi[i].Decode(ins[i]);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto* f = shared_filter.get();
    benchmark::DoNotOptimize(f->RunOut(po[i & 31], 0));
    benchmark::DoNotOptimize(f->RunIn(pi[i & 31], 0));
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FlowCacheContention)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
