// Round trips through the local API client, the in-memory listener, the
// request frame and a route on a real backend (over the strict fakes).
// Targets: a status round trip in at most 100 µs; a 1,000-peer status
// through the local API at most 10 ms slower than building the same status
// inside the backend (BM_StatusThroughTheLocalAPI against
// BM_StatusBuiltInTheBackend at the same peer count).

#include <benchmark/benchmark.h>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "types/netmap/netmap.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd {
namespace {

namespace json = platform::json;

// A node whose backend holds a map of itself and peers peers, as control
// would send it: addresses, keys, users, host names.
std::unique_ptr<vdtest::LocalAPINode> NodeWithPeers(int peers) {
  auto n = std::make_unique<vdtest::LocalAPINode>(
      [](ipnlocal::FakeNode& node) { node.engine->Log().Allow("UpdateStatus"); });
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto node_at = [](int id) {
    veldcfg::Node v;
    v.ID = veldcfg::NodeID(id);
    v.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
    v.Name = platform::Sprintf("node%d.example.veld.net.", id);
    v.User = veldcfg::UserID(1 + id % 50);
    v.Key = key::NewNode().Public();
    v.Addresses.push_back(
        platform::net::MustParsePrefix(platform::Sprintf("100.64.%d.%d/32", id / 250, 1 + id % 250)));
    veldcfg::Hostinfo hi;
    hi.Hostname = platform::Sprintf("node%d", id);
    hi.OS = "linux";
    v.Hostinfo = json::NewView(std::move(hi));
    return json::NewView(std::move(v));
  };
  nm->SelfNode = node_at(0);
  for (int i = 1; i <= peers; i++) nm->Peers.push_back(node_at(i));
  for (int u = 1; u <= 50; u++) {
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID(u);
    up.LoginName = platform::Sprintf("user%d@example.com", u);
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
  }
  (void)n->backend->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only
  return n;
}

void BM_StatusThroughTheLocalAPI(benchmark::State& state) {
  auto n = NodeWithPeers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = n->client.Status(platform::Background());
    if (!st.ok() || st->Peer.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError(st.ok() ? "wrong peer count" : st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(st);
  }
  // The size of the reply, for reading the figures.
  if (auto body = n->client.Send(platform::Background(), "GET", "/localapi/v0/status", 200); body.ok()) {
    state.counters["reply_bytes"] = static_cast<double>(body->size());
  }
}
BENCHMARK(BM_StatusThroughTheLocalAPI)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What the status route asks of the backend, without the frame, the
// transport or JSON.
void BM_StatusBuiltInTheBackend(benchmark::State& state) {
  auto n = NodeWithPeers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    n->backend->UpdateStatus(sb);
    ipnstate::Status st = sb.Status();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StatusBuiltInTheBackend)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PrefsRoundTrip(benchmark::State& state) {
  vdtest::LocalAPINode n;
  for (auto _ : state) {
    auto prefs = n.client.GetPrefs(platform::Background());
    if (!prefs.ok()) {
      state.SkipWithError(prefs.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(prefs);
  }
}
BENCHMARK(BM_PrefsRoundTrip)->Unit(benchmark::kMicrosecond);

// The frame and transport alone: the root route's fixed answer.
void BM_RootRoundTrip(benchmark::State& state) {
  vdtest::LocalAPINode n;
  for (auto _ : state) {
    auto body = n.client.Send(platform::Background(), "GET", "/", 200);
    if (!body.ok()) {
      state.SkipWithError(body.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RootRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd
