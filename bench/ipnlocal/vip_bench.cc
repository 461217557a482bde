// The VIP-service interception test on the packet path (goal: ≤ 20 ns per
// question), asked of a backend hosting three services, for a mix of taken
// ports, untaken ports and addresses that are no service's.
#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve.h"

namespace {

using namespace vd;
namespace json = platform::json;

// Gives the self node three services' addresses through a capability, gives those services ports
// through a serve configuration, and then asks the backend about address and port pairs. The pairs
// are first checked once against their expected answers and then timed in rotation, so the loop
// itself compares nothing.
void BM_ShouldInterceptVIPServiceTCPPort(benchmark::State& state) {
  ipnlocal::registerServeHooks();
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) return state.SkipWithError(err.c_str());
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.5/32"));
  // Each service name maps to its addresses. svc:web has an IPv4 and an IPv6 one, so port 81 asked
  // over IPv6 must be taken as well.
  self.CapMap[std::string(veldcfg::kNodeAttrServiceHost)] = {veldcfg::RawMessage(
      R"({"svc:web":["100.100.1.1","fd7a:115c:a1e0::1:1"],"svc:db":["100.100.1.2"],"svc:git":["100.100.1.3"]})")};
  nm->SelfNode = json::NewView(std::move(self));
  node.b->currentNode()->SetNetMap(nm);
  ipn::ServeConfig sc;
  // SetServeConfig runs only if the JSON parsed, since || stops at the first error.
  if (json::Unmarshal(R"({"Services":{)"
                      R"("svc:web":{"TCP":{"80":{"TCPForward":"127.0.0.1:1"},"81":{"TCPForward":"127.0.0.1:1"},)"
                      R"("82":{"TCPForward":"127.0.0.1:1"},"443":{"TCPForward":"127.0.0.1:1"}}},)"
                      R"("svc:db":{"TCP":{"5432":{"TCPForward":"127.0.0.1:1"}}},)"
                      R"("svc:git":{"TCP":{"22":{"TCPForward":"127.0.0.1:1"},"443":{"TCPForward":"127.0.0.1:1"}}}}})",
                      sc) ||
      node.b->SetServeConfig(&sc, "")) {
    return state.SkipWithError("serve configuration refused");
  }
  struct Question {
    platform::net::Addr ip;
    uint16_t port;
    bool want;
  };
  const Question qs[] = {
      {platform::net::MustParseAddr("100.100.1.1"), 443, true},
      {platform::net::MustParseAddr("100.100.1.1"), 8080, false},
      {platform::net::MustParseAddr("fd7a:115c:a1e0::1:1"), 81, true},
      {platform::net::MustParseAddr("100.100.1.2"), 5432, true},
      {platform::net::MustParseAddr("100.100.1.3"), 80, false},
      {platform::net::MustParseAddr("100.64.0.9"), 443, false},
      {platform::net::MustParseAddr("100.100.1.3"), 22, true},
      {platform::net::MustParseAddr("100.100.1.1"), 82, true},
  };
  for (const Question& q : qs) {
    if (node.b->ShouldInterceptVIPServiceTCPPort(q.ip, q.port) != q.want) return state.SkipWithError("wrong answer");
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask needs exactly eight questions: i = 8 gives index 0 again. A ninth entry would not
    // be asked, and with fewer the index would run past the array.
    const Question& q = qs[i++ & 7];
    benchmark::DoNotOptimize(node.b->ShouldInterceptVIPServiceTCPPort(q.ip, q.port));
  }
}
BENCHMARK(BM_ShouldInterceptVIPServiceTCPPort);

}  // namespace
