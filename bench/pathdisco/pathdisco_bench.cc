// Path discovery's costs on the peer transport:
// - a disco packet from a sender no peer has is refused before any
//   cryptography (target: at least 1,000,000 a second per core);
// - a 10,000-peer network map applied again unchanged (target: 5 ms) and
//   with every peer changed (target: 50 ms);
// - the heap bytes one idle peer costs (target: at most 2 KiB), reported as
//   the counter bytes_per_peer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "../util/alloc_count.h"
#include "disco/packet.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddrPort;

struct benchTransport {
  transportFixture f;
  std::shared_ptr<Transport> c;
  benchTransport() {
    auto o = f.options();
    o.Logf = logger::DiscardLogf();
    c = *NewConn(o);
    (void)c->SetPrivateKey(key::NewNode());  // a fresh key never fails
  }
  ~benchTransport() { (void)c->Close(); }  // closing at the end of a run
};

std::vector<veldcfg::NodeView> peers(size_t n, uint16_t port) {
  std::vector<veldcfg::NodeView> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    veldcfg::Node node;
    node.ID = veldcfg::NodeID(static_cast<int64_t>(i + 1));
    node.Key = key::NewNode().Public();
    node.DiscoKey = key::NewDisco().Public();
    node.HomeDERP = 1 + static_cast<int64_t>(i % 20);
    node.Endpoints = {AddrPort(platform::net::Addr::From4({198, 51, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                               port)};
    node.Addresses = {platform::net::MustParsePrefix("100.64.0.1/32")};
    out.push_back(platform::json::NewView(std::move(node)));
  }
  return out;
}

void BM_RefuseUnknownDiscoKey(benchmark::State& state) {
  benchTransport t;
  t.c->setNetworkMapInternal(veldcfg::NodeView(), peers(1000, 41641), false);
  const key::DiscoPrivate stranger = key::NewDisco();
  std::vector<uint8_t> pkt;
  disco::AppendPacket(pkt, stranger.Public(), stranger.Shared(t.c->DiscoPublicKey()), disco::Ping{{1}, {}, 0});
  const epAddr src{MustParseAddrPort("203.0.113.5:41641"), {}};
  bench::AllocCounter allocs(state);
  for (auto _ : state) t.c->handleDiscoMessage(pkt, src, false, key::NodePublic(), "UDP socket");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefuseUnknownDiscoKey);

void BM_NetworkMap10kUnchanged(benchmark::State& state) {
  benchTransport t;
  const auto map = peers(10000, 41641);
  t.c->setNetworkMapInternal(veldcfg::NodeView(), map, false);
  // The control plane's next map holds equal records, not the same ones.
  std::vector<veldcfg::NodeView> again;
  for (const auto& v : map) again.push_back(platform::json::NewView(v.get()->Clone()));
  for (auto _ : state) t.c->setNetworkMapInternal(veldcfg::NodeView(), again, false);
}
BENCHMARK(BM_NetworkMap10kUnchanged)->Unit(benchmark::kMillisecond);

// Every peer's endpoint list changes between the two maps applied in turn.
void BM_NetworkMap10kChanged(benchmark::State& state) {
  benchTransport t;
  const auto a = peers(10000, 41641);
  std::vector<veldcfg::NodeView> b;
  for (const auto& v : a) {
    veldcfg::Node n = v.get()->Clone();
    n.Endpoints = {AddrPort(n.Endpoints.begin()->Address(), 41642)};
    b.push_back(platform::json::NewView(std::move(n)));
  }
  bool flip = false;
  for (auto _ : state) {
    t.c->setNetworkMapInternal(veldcfg::NodeView(), flip ? a : b, false);
    flip = !flip;
  }
}
BENCHMARK(BM_NetworkMap10kChanged)->Unit(benchmark::kMillisecond);

// The heap an idle peer's endpoint and its index entries take, measured
// over 10,000 peers whose node records are made beforehand.
void BM_IdlePeerMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    benchTransport t;
    const auto map = peers(10000, 41641);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    t.c->setNetworkMapInternal(veldcfg::NodeView(), map, false);
    state.PauseTiming();
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_peer"] = static_cast<double>(after - before) / 10000.0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdlePeerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd::rozivodod
