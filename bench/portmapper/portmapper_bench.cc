// The port mapper's cache on the transport's endpoint path (a valid mapping:
// no I/O, no allocation), and one whole NAT-PMP mapping from the fixture on
// loopback.
#include <benchmark/benchmark.h>

#include "../util/alloc_count.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/portmapper.h"
#include "net/portmapper/testing.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/pxpgateway/pxpgateway.h"

namespace vd::portmapper {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

struct env {
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  vdtest::PxPGateway gw;
  std::shared_ptr<Client> c;

  env() {
    RegisterKnobs();
    RegisterMetrics();
    if (Error err = gw.Start()) platform::Fatal(err.Message());
    gw.SetPCP(false);
    Config cfg;
    cfg.EventBus = bus;
    cfg.NetMon = netmon::Monitor::NewStatic();
    cfg.DisableSocketBinding = true;
    cfg.TestPxPPort = gw.Addr().Port();
    c = NewClient(std::move(cfg));
    c->SetGatewayLookupFunc([] { return std::make_tuple(MustParseAddr("127.0.0.1"), MustParseAddr("127.0.0.1"), true); });
    c->SetLocalPort(41641);
  }
  ~env() {
    c->NoteNetworkDown();  // nothing to release at the fixture
    (void)c->Close();
    c.reset();
    bus->Close();
  }
  // A mapping good for hours, as a creation stores it.
  void storeValid() {
    auto m = std::make_shared<pmpMapping>();
    m->c = c.get();
    m->gw = gw.Addr();
    m->internal = MustParseAddrPort("127.0.0.1:41641");
    m->external = MustParseAddrPort("203.0.113.1:40000");
    const Time now = Time::Now();
    m->renewAfter = now.Add(3600 * platform::Second);
    m->goodUntil = now.Add(7200 * platform::Second);
    ClientTestPeer::setMapping(*c, m, MustParseAddr("127.0.0.1"), MustParseAddr("127.0.0.1"));
  }
};

void BM_GetCachedMappingOrStartCreatingOne(benchmark::State& state) {
  env e;
  e.storeValid();
  {
    bench::AllocCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(e.c->GetCachedMappingOrStartCreatingOne());
  }
  if (!e.c->GetCachedMappingOrStartCreatingOne().second) state.SkipWithError("the mapping was not served");
}
BENCHMARK(BM_GetCachedMappingOrStartCreatingOne);

void BM_HaveMapping(benchmark::State& state) {
  env e;
  e.storeValid();
  bool have = true;
  {
    bench::AllocCounter allocs(state);
    for (auto _ : state) {
      const bool h = e.c->HaveMapping();
      have = have && h;
      benchmark::DoNotOptimize(h);
    }
  }
  if (!have) state.SkipWithError("no mapping");
}
BENCHMARK(BM_HaveMapping);

// The public address and the mapping asked for and answered, from nothing
// known: each round forgets the last mapping first (no release).
void BM_NATPMPMappingFromTheFixture(benchmark::State& state) {
  env e;
  for (auto _ : state) {
    e.c->NoteNetworkDown();
    auto r = ClientTestPeer::createOrGetMapping(*e.c, platform::Background());
    if (!r || !r->m) {
      state.SkipWithError(r ? "no mapping" : r.error().Message().c_str());
      break;
    }
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(e.gw.Requests().size()),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NATPMPMappingFromTheFixture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vd::portmapper
