// The backend's reports over big veldnets. BM_Status: the full status
// (self, 1,000 peers, their users) built for the local API (goal: 10 ms).
// BM_MapIntake: a new network map of 10,000 peers taken in from the
// control client (goal: 20 ms beyond the route-manager commit it
// includes): two maps of the same nodes that differ in every peer's
// endpoint alternate, so each intake installs a changed map.
// BM_MapFirstIntake: the first map a fresh backend takes in (goal at
// 65,536 peers: 250 ms), where every index, the route manager's tables and
// the engine's peers are new; beside BM_MapIntake of the same size.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "bench_node.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"

namespace {

using namespace vd;
namespace json = platform::json;

// The same node key for the same node in every map.
key::NodePublic NodeKey(int i) {
  std::array<uint8_t, 32> k{};
  k[0] = uint8_t(i), k[1] = uint8_t(i >> 8), k[2] = uint8_t(i >> 16), k[31] = 1;
  return key::NodePublicFromRaw32(k);
}

std::shared_ptr<netmap::NetworkMap> BigMap(int peers, uint16_t port) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.StableID = veldcfg::StableNodeID("nSelf");
  self.Key = NodeKey(1);
  self.MachineAuthorized = true;
  self.User = veldcfg::UserID{1};
  self.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.1/32"));
  nm->SelfNode = json::NewView(std::move(self));
  nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
  for (int i = 0; i < peers; ++i) {
    veldcfg::Node p;
    p.ID = veldcfg::NodeID(i + 2);
    p.StableID = veldcfg::StableNodeID(platform::Sprintf("nPeer%d", i));
    p.Key = NodeKey(i + 2);
    p.Name = platform::Sprintf("peer%d.example.veld.", i);
    p.User = veldcfg::UserID{1 + i % 50};
    const uint32_t ip = (100u << 24) | (64u << 16) | static_cast<uint32_t>(i + 2);
    const auto a = platform::net::Addr::From4({uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)});
    p.Addresses.push_back(platform::net::PrefixFrom(a, 32));
    p.AllowedIPs = p.Addresses;
    p.Endpoints.push_back(platform::net::AddrPort(platform::net::MustParseAddr("192.0.2.1"), port));
    p.HomeDERP = 1;
    p.Online = true;
    veldcfg::Hostinfo hi;
    hi.Hostname = platform::Sprintf("host%d", i);
    hi.OS = "linux";
    p.Hostinfo = json::NewView(std::move(hi));
    nm->Peers.push_back(json::NewView(std::move(p)));
  }
  for (int u = 1; u <= 50; ++u) {
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID{u};
    up.LoginName = platform::Sprintf("user%d@example.com", u);
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
  }
  return nm;
}

void BM_Status(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(/*start=*/false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int peers = static_cast<int>(state.range(0));
  (void)node.b->currentNode()->SetNetMap(BigMap(peers, 41641));  // the change sets matter only to the engine
  for (auto _ : state) {
    ipnstate::Status st = node.b->Status();
    if (static_cast<int>(st.Peer.size()) != peers) {
      state.SkipWithError("peers missing from the status");
      break;
    }
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Status)->Arg(1000)->Unit(benchmark::kMillisecond);

// A started backend whose fake engine and transport take the calls an
// intake makes.
std::unique_ptr<benchipnlocal::BenchNode> IntakeNode(std::string* err) {
  auto node = std::make_unique<benchipnlocal::BenchNode>();
  for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
    node->engine->Log().Allow(call);
  }
  for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node->conn->Log().Allow(call);
  *err = node->MakeBackend(/*start=*/true);
  return node;
}

void BM_MapIntake(benchmark::State& state) {
  std::string err;
  const auto node = IntakeNode(&err);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int peers = static_cast<int>(state.range(0));
  std::shared_ptr<const netmap::NetworkMap> maps[2] = {BigMap(peers, 1000), BigMap(peers, 2000)};
  controlclient::Status st[2];
  for (int i = 0; i < 2; ++i) {
    st[i].NetMap = maps[i];
    st[i].LoggedIn = true;
    st[i].InMapPoll = true;
  }
  // The first intake is BM_MapFirstIntake's: the loop times later ones.
  node->b->SetControlClientStatus(node->client.get(), st[0]);
  int i = 0;
  for (auto _ : state) node->b->SetControlClientStatus(node->client.get(), st[i ^= 1]);
  // The intake installs its own copy (with expired peers flagged).
  const auto installed = node->b->currentNode()->NetMap();
  if (!installed || installed->Peers.size() != maps[i]->Peers.size() ||
      installed->Peers[0].get()->Endpoints[0] != maps[i]->Peers[0].get()->Endpoints[0]) {
    state.SkipWithError("the last map was not installed");
  }
}
BENCHMARK(BM_MapIntake)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_MapFirstIntake(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  controlclient::Status st;
  st.NetMap = BigMap(peers, 1000);
  st.LoggedIn = true;
  st.InMapPoll = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::string err;
    auto node = IntakeNode(&err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.ResumeTiming();
    node->b->SetControlClientStatus(node->client.get(), st);
    state.PauseTiming();
    const auto installed = node->b->currentNode()->NetMap();
    if (!installed || installed->Peers.size() != st.NetMap->Peers.size()) {
      state.SkipWithError("the map was not installed");
      break;
    }
    node.reset();  // the backend's shutdown is not the intake's
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapFirstIntake)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
