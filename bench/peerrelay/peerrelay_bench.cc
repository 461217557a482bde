// Peer relays' costs on the peer transport:
// - the relay server candidates of 10,000 peers under a filter of 100
//   capability rules (target: 50 ms);
// - sorting a WireGuard datagram that came over a relay path (Geneve
//   header, VNI) and handing a batch to the socket group for a relay path,
//   each beside the direct case (target: at most 50 ns more a packet, no
//   allocation).
#include <benchmark/benchmark.h>

#include <vector>

#include "../util/alloc_count.h"
#include "../rozivodod/transport_bench.h"
#include "veldcfg/capmap.h"
#include "wgengine/filter/match.h"
#include "wgengine/rozivodod/relay_servers.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

constexpr size_t kDatagram = 1400;

platform::net::Addr peerAddr(size_t i) {
  return platform::net::Addr::From4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
}

void BM_RelayCandidates(benchmark::State& state) {
  constexpr size_t kPeers = 10000, kRules = 100;
  // 99 rules of other capabilities over parts of the range, and the
  // relay-target grant from every peer to the self node.
  std::vector<veldcfg::FilterRule> rules;
  for (size_t i = 0; i < kRules; ++i) {
    veldcfg::FilterRule r;
    veldcfg::CapGrant g;
    if (i + 1 == kRules) {
      r.SrcIPs = {"100.64.0.0/12"};
      g.Dsts = {MustParsePrefix("100.127.255.254/32")};
      g.Caps = {std::string(veldcfg::kPeerCapabilityRelayTarget)};
    } else {
      r.SrcIPs = {platform::Sprintf("100.64.%d.0/24", i % 40)};
      g.Dsts = {MustParsePrefix("100.64.0.0/10")};
      g.Caps = {platform::Sprintf("example.com/cap/c%d", i)};
    }
    r.CapGrant = {g};
    rules.push_back(r);
  }
  filter::CompiledRules c = filter::MatchesFromFilterRules(rules);
  const auto f = filter::Filter::New(*c.matches, nullptr, nullptr, nullptr, nullptr, logger::Logf());
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = key::NewNode().Public();
  self.Addresses = {MustParsePrefix("100.127.255.254/32")};
  const veldcfg::NodeView selfView = platform::json::NewView(std::move(self));
  std::vector<veldcfg::NodeView> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(static_cast<int64_t>(i + 2));
    n.Key = key::NewNode().Public();
    n.DiscoKey = key::NewDisco().Public();
    n.Cap = 130;
    n.HomeDERP = 1 + static_cast<int64_t>(i % 20);
    n.Addresses = {platform::net::PrefixFrom(peerAddr(i * 4), 32)};
    peers.push_back(platform::json::NewView(std::move(n)));
  }
  size_t found = 0;
  for (auto _ : state) {
    const auto set = relayServersSet(f.get(), selfView, peers);
    found = set.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_RelayCandidates)->Unit(benchmark::kMillisecond);

using bench = transportBench;

// Arg 0: direct; 1: over a relay path (VNI 0x7A12 in the Geneve header).
void BM_ReceiveRelayed(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  bench b;
  const auto src = MustParseAddrPort("192.0.2.1:41641");
  epAddr from{src, {}};
  if (relayed) from.vni.Set(0x7A12);
  b.bindSource(from);
  std::vector<uint8_t> pkt;
  if (relayed) pkt = {0x00, 0x00, 0x7A, 0x12, 0x00, 0x7A, 0x12, 0x00};
  pkt.resize(pkt.size() + kDatagram, 0x11);
  pkt[relayed ? 8 : 0] = 0x04;
  epAddrEndpointCache cache;
  conn::ReceivedPacket slot;
  if (!b.c->receiveIP(pkt, src, cache, slot)) state.SkipWithError("the datagram was not taken as WireGuard");
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    slot.Offset = 0;
    benchmark::DoNotOptimize(b.c->receiveIP(pkt, src, cache, slot));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveRelayed)->ArgName("relayed")->Arg(0)->Arg(1);

// Arg 0: direct; 1: over a relay path.
void BM_SendRelayed(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  bench b([](const std::string& network, const std::string&) -> Result<std::unique_ptr<PacketConn>> {
    auto s = std::make_unique<fakePacketConn>(MustParseAddrPort(network == "udp6" ? "[::1]:1" : "127.0.0.1:1"));
    s->setRecord(false);
    return std::unique_ptr<PacketConn>(std::move(s));
  });
  packet::VirtualNetworkID vni;
  if (relayed) vni.Set(0x7A12);
  std::vector<std::vector<uint8_t>> store(1, std::vector<uint8_t>(8 + kDatagram, 0x22));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  const auto dst = MustParseAddrPort("192.0.2.1:41641");
  if (!b.c->sendUDPBatch(0, dst, vni, 8, bufs).sent) state.SkipWithError("the batch was not sent");
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(b.c->sendUDPBatch(0, dst, vni, 8, bufs).sent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRelayed)->ArgName("relayed")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vd::rozivodod
