// Throughput of one TCP flow between two nodes' userspace stacks, each
// node a packet engine with its real WireGuard device and peer transport
// in a network namespace of its own, the namespaces joined by a veth pair
// (0 ms): the stacks hooked into the engines' TUN wrappers carry the flow
// end to end, with no kernel TCP. Root only; skips with its reason
// elsewhere.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "proxymap/proxymap.h"
#include "types/netmap/netmap.h"
#include "vdtest/enginens/enginens.h"
#include "wgengine/netstack/impl.h"

namespace vd::netstack {
namespace {

using platform::net::AddrPort;

// Only held by the glue: any distinct address stands for them.
template <class T>
T* Held() {
  static char b;
  return reinterpret_cast<T*>(&b);
}

constexpr uint16_t kPort = 5201;

void BM_StacksOverEngines(benchmark::State& state) {
  proxymap::Mapper pmA, pmB;
  std::unique_ptr<Impl> a, b;
  std::atomic<int64_t> received{0};
  vdtest::EngineNamespaces::Options o;
  o.tag = "vdsb";
  o.net = 95;
  vdtest::EngineNamespaces ns(o);
  // The stacks close before the engines whose wrappers call them, and go
  // after them.
  struct CloseFirst {
    std::unique_ptr<Impl>& a;
    std::unique_ptr<Impl>& b;
    ~CloseFirst() {
      for (auto* s : {&a, &b}) {
        if (*s) (void)(*s)->Close();  // closing returns no error
      }
    }
  } close_first{a, b};
  if (std::string why = ns.CannotRun(); !why.empty()) return state.SkipWithError(why.c_str());
  if (ns.Start()) return state.SkipWithError("cannot start the engines");
  auto make = [](vdtest::EngineNode& n, proxymap::Mapper& pm) -> std::unique_ptr<Impl> {
    auto r = Impl::Create({n.log.Logf(), &n.tun(), n.engine.get(), Held<rozivodod::Conn>(), Held<vddial::Dialer>(),
                           nullptr, &pm});
    if (!r.ok()) return nullptr;
    netmap::NetworkMap nm;
    nm.SelfNode = n.Self();
    (*r)->Addresses().UpdateNetstackIPs(&nm);
    (*r)->ProcessLocalIPs = true;
    return std::move(*r);
  };
  a = make(ns.a, pmA);
  b = make(ns.b, pmB);
  if (!a || !b) return state.SkipWithError("cannot create the stacks");
  b->GetTCPHandlerForFlow = [&received](AddrPort, AddrPort) {
    TCPConnHandler h = [&received](std::unique_ptr<platform::net::Conn> c) {
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        auto r = c->Read(buf);
        received.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
        if (r.err) break;
      }
      (void)c->Close();  // the flow is over
    };
    return std::pair(h, true);
  };
  if (a->Start(nullptr) || b->Start(nullptr)) return state.SkipWithError("cannot start the stacks");
  if (ns.Connect()) return state.SkipWithError("the engines do not reach each other");
  auto c = a->DialContextTCPWithBind(platform::Background(), ns.a.ip, AddrPort(ns.b.ip, kPort));
  if (!c.ok()) return state.SkipWithError(("cannot connect: " + c.error().Message()).c_str());
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  const int64_t per_iteration = 32 << 20;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < per_iteration; sent += static_cast<int64_t>(chunk.size())) {
      if ((*c)->Write(chunk).err) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * per_iteration);
  // Packets the sender's stack lost to a full queue toward WireGuard, and
  // the receiver's inbound queue.
  state.counters["queue_full_drops"] = static_cast<double>(a->Link().QueueFullDropped(OutboundQueue::ToWireGuard));
  state.counters["inbound_drops"] = static_cast<double>(b->Stack().GetStats().DroppedInboundQueueFull);
  (void)(*c)->Close();  // the receiver's read ends
}
BENCHMARK(BM_StacksOverEngines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vd::netstack
