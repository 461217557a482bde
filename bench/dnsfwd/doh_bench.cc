// The forwarder's DNS-over-HTTPS exchanges over one HTTP/2 connection to a
// loopback server, from many threads at once (target: at least 5,000
// queries a second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "util/eventbus/bus.h"
#include "vdtest/dnsupstream/doh_server.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::dns::resolver {
namespace {

namespace dm = platform::dnsmessage;

// The question is the same for every call; only the ID differs.
std::vector<uint8_t> Query(uint16_t id) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  (void)b.StartQuestions();
  (void)b.AddQuestion({dm::Name::MustNew("bench.example."), dm::Type::A, dm::Class::INET});
  return *b.Finish();
}

void BM_DoHOneConnection(benchmark::State& state) {
  Register();
  vdtest::DoHServer doh(true);
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  std::shared_ptr<vddial::Dialer> dialer = vdtest::StaticNodeDialer();
  auto f = forwarder::New(logger::Logf::FromLines([](std::string_view) {}), dialer->NetMon(), nullptr, dialer,
                          tracker, nullptr);
  f->SetDoHRootsForTest(doh.Roots());
  auto r = std::make_shared<dnstype::Resolver>(dnstype::Resolver{doh.URL(), {}, false});
  r->BootstrapResolution.push_back(platform::net::MustParseAddr("127.0.0.1"));
  const int threads = static_cast<int>(state.range(0));
  // Both registered arguments divide 16,000 evenly, giving 4,000 queries per thread for 4 threads
  // and 500 for 32, so the total work stays equal.
  const int per_thread = 16000 / threads;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it while threads run; the rest is shared
      // by reference, which holds because all threads are joined within the iteration.
      ts.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          forwardQuery fq;
          // Each thread takes its own ID range: with 32 threads the last one ends at 31 * 500 +
          // 499 = 15,999, so IDs are unique within an iteration and fit 16 bits.
          fq.packet = Query(static_cast<uint16_t>(t * per_thread + i));
          // The ID is the message's first two bytes, high byte first: 0x01 and 0xf4 give 500.
          fq.txid = static_cast<uint64_t>(fq.packet[0] << 8 | fq.packet[1]);
          fq.family = "udp";
          fq.closeOnCtxDone = std::make_shared<closePool>();
          auto res = f->send(platform::Background(), fq, resolverAndDelay{r, {}});
          if (!res.ok()) failures.fetch_add(1);
          fq.closeOnCtxDone->Close();
        }
      });
    }
    for (std::thread& t : ts) t.join();
  }
  // Failed queries are in this total too, so read the rate together with the failures counter.
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(threads * per_thread) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["failures"] = failures.load();
  state.counters["connections"] = doh.Connections();
  bus->Close();
}
// The single iteration is the whole 16,000-query load; real time is used because the work runs on
// other threads while the benchmark's own thread waits in join.
BENCHMARK(BM_DoHOneConnection)->Arg(4)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vd::dns::resolver
