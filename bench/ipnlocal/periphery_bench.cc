// The backend's per-flow and per-answer questions of its periphery: whether
// a 4via6 flow may reach its IPv4 target (goal ≤ 20 ns), the flow logger's
// owner of an address among 10,000 peers (≤ 200 ns), and an app
// connector's reading of a 3-record DNS answer (≤ 5 µs).
#include <benchmark/benchmark.h>

#include "appc/appconnector.h"
#include "bench_node.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"
#include "util/eventbus/bus.h"

namespace {

using namespace vd;
namespace dm = platform::dnsmessage;
namespace json = platform::json;

constexpr int kPeers = 10'000;

void BM_ShouldForwardToVia(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  // Site 7's via address of 10.1.2.3.
  const auto via = platform::net::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203");
  for (auto _ : state) {
    bool ok = node.b->ShouldForwardToVia(via);
    if (!ok) {
      state.SkipWithError("the target was refused");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ShouldForwardToVia);

// Peer i: node ID i, address 100.64.x.y, user 1 + i % 50.
std::shared_ptr<netmap::NetworkMap> Map(int peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(peers + 1);
  self.StableID = veldcfg::StableNodeID("nSelf");
  self.User = veldcfg::UserID(1);
  self.Addresses.push_back(platform::net::MustParsePrefix("100.127.0.1/32"));
  nm->SelfNode = json::NewView(std::move(self));
  for (int i = 1; i <= peers; ++i) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(i);
    n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", i));
    n.User = veldcfg::UserID(1 + i % 50);
    n.Key = key::NewNode().Public();
    n.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.%d.%d/32", i / 250, i % 250 + 1)));
    n.AllowedIPs = n.Addresses;
    nm->Peers.push_back(json::NewView(std::move(n)));
  }
  for (int u = 1; u <= 50; ++u) {
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID(u);
    up.LoginName = platform::Sprintf("user%d@example.com", u);
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
  }
  return nm;
}

void BM_NetLogNodeByAddr10kPeers(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  (void)node.b->currentNode()->SetNetMap(Map(kPeers));  // the engine's change sets are not needed here
  const std::shared_ptr<const wgengine::NetLogSource> src = node.engine->NetLogSource();
  if (!src) {
    state.SkipWithError("no flow-log source");
    return;
  }
  const auto addr = platform::net::MustParseAddr("100.64.20.8");
  for (auto _ : state) {
    auto n = src->NodeByAddr(addr);
    if (!n.found || !n.User.valid()) {
      state.SkipWithError("the peer was not found");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NetLogNodeByAddr10kPeers);

// A CNAME of the served domain and two addresses of its target.
std::vector<uint8_t> Answer() {
  dm::Header h;
  h.Response = true;
  dm::Builder b({}, h);
  auto rh = [](const char* name) {
    dm::ResourceHeader r;
    r.Name = dm::Name::MustNew(name);
    r.Class = dm::Class::INET;
    r.TTL = 60;
    return r;
  };
  (void)b.StartQuestions();
  (void)b.AddQuestion(dm::Question{dm::Name::MustNew("app.example.com."), dm::Type::A, dm::Class::INET});
  (void)b.StartAnswers();
  (void)b.AddCNAME(rh("app.example.com."), dm::CNAMEResource{dm::Name::MustNew("edge.cdn.example.net.")});
  (void)b.AddA(rh("edge.cdn.example.net."), dm::AResource{{192, 0, 2, 7}});
  (void)b.AddA(rh("edge.cdn.example.net."), dm::AResource{{192, 0, 2, 8}});
  auto msg = b.Finish();
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

// The steady state: the answer's addresses are known after the first one.
void BM_ObserveDNSResponse3Records(benchmark::State& state) {
  // Closing the bus on the way out ends its pump, which the process would
  // otherwise wait for at exit.
  struct BusCloser {
    std::shared_ptr<eventbus::Bus> bus;
    ~BusCloser() { bus->Close(); }
  } closer{eventbus::New()};
  const std::shared_ptr<eventbus::Bus>& bus = closer.bus;
  appc::Config c;
  c.Logf = logger::DiscardLogf();
  c.EventBus = bus;
  auto ac = appc::AppConnector::NewAppConnector(std::move(c));
  ac->UpdateDomainsAndRoutes({"app.example.com"}, {});
  const std::vector<uint8_t> res = Answer();
  if (res.empty() || ac->Wait(platform::Background()) || ac->ObserveDNSResponse(res) ||
      ac->Wait(platform::Background())) {
    state.SkipWithError("setting up the connector failed");
    ac->Close();
    return;
  }
  if (ac->DomainRoutes()["app.example.com"].size() != 2) {
    state.SkipWithError("the answer's addresses were not learned");
    ac->Close();
    return;
  }
  for (auto _ : state) {
    if (platform::Error err = ac->ObserveDNSResponse(res)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  ac->Close();
}
BENCHMARK(BM_ObserveDNSResponse3Records);

}  // namespace
