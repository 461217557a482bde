// The pending-open tracking hooks of the packet engine, as the TUN wrapper
// calls them (through the installed hook), on a decoded packet:
//   BM_TrackOpenOutNonSYN   the outbound hook on a data segment: the fast
//                           path every packet toward WireGuard takes;
//                           target at most 5 ns, no lock, no allocation (run
//                           on 1 and 4 threads: a lock would show as
//                           contention);
//   BM_TrackOpenInData      the inbound hook on a data segment from a peer;
//   BM_TrackOpenOutSYNRepeat  a retransmitted SYN: one map look-up under the
//                           engine's lock, for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../util/alloc_count.h"
#include "net/packet/header.h"
#include "net/vdtun/wrapper_testing.h"
#include "util/eventbus/bus.h"
#include "wgengine/rozivodod/testing.h"
#include "wgengine/userspace.h"

namespace {

using namespace vd;
using platform::net::MustParseAddr;

// One engine for the whole run, as the node has one.
struct Bench {
  Bench() {
    wgengine::Config c;
    c.NetMon = netmon::Monitor::NewStatic();
    c.HealthTracker = health::NewTracker(bus);
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.EventBus = bus;
    c.TestOnlyPacketListener = rozivodod::loopbackListener();
    engine = *wgengine::NewUserspaceEngine(logger::DiscardLogf(), std::move(c));
    vdtun::Wrapper& w = wgengine::EngineTestPeer::tun(*engine);
    out = vdtun::testing::WrapperTestPeer::PostFilterPacketOutboundToWireGuard(w);
    in = vdtun::testing::WrapperTestPeer::PreFilterPacketInboundFromWireGuard(w);
  }
  ~Bench() {
    engine.reset();
    bus->Close();
  }
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<wgengine::Engine> engine;
  vdtun::FilterFunc out, in;
};

// Made on first use, so it is destroyed (and its tasks end) before the task
// pool that it started them on.
Bench& B() {
  static Bench b;
  return b;
}

std::vector<uint8_t> Segment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags) {
  return vdtun::testing::Transport(ipproto::TCP, MustParseAddr(src), sport, MustParseAddr(dst), dport, flags,
                                   std::vector<uint8_t>(1200, 0x61));
}

void RunHook(benchmark::State& state, const vdtun::FilterFunc& hook, std::vector<uint8_t> pkt) {
  packet::Parsed p;
  p.Decode(pkt);
  vdtun::Wrapper& w = wgengine::EngineTestPeer::tun(*B().engine);
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(hook(p, w));
  }
}

void BM_TrackOpenOutNonSYN(benchmark::State& state) {
  RunHook(state, B().out, Segment("100.64.0.1", 40000, "100.64.0.2", 22, packet::TCPAck | packet::TCPPsh));
}
BENCHMARK(BM_TrackOpenOutNonSYN)->Threads(1)->Threads(4);

void BM_TrackOpenInData(benchmark::State& state) {
  RunHook(state, B().in, Segment("100.64.0.2", 22, "100.64.0.1", 40000, packet::TCPAck | packet::TCPPsh));
}
BENCHMARK(BM_TrackOpenInData)->Threads(1)->Threads(4);

void BM_TrackOpenOutSYNRepeat(benchmark::State& state) {
  RunHook(state, B().out, Segment("100.64.0.1", 40001, "100.64.0.2", 22, packet::TCPSyn));
}
BENCHMARK(BM_TrackOpenOutSYNRepeat);

}  // namespace
