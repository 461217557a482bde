// The key authority in the backend: the filter over a full network map of
// 1,000 peers, each with a direct signature by the one trusted key, all kept
// (goal ≤ 100 ms a map); and a synchronisation pass whose head equals the
// map's, which asks the control plane nothing (goal ≤ 50 µs).
#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "ipn/ipnlocal/vka.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "platform/fmt/fmt.h"
#include "vka/chain_fixture.h"
#include "vka/mem.h"

namespace {

using namespace vd;
namespace json = platform::json;

// Both benchmarks create an authority in memory that trusts a single generated key, and wrap it in
// a vkaState. The first signs a whole map of nodes with that key and filters the same map again
// and again. The second hands the state to a backend and synchronises against a map that reports
// the authority's own head. Signing and set-up stay outside the timed loops.
constexpr int kPeers = 1'000;

void BM_VKAFilterNetmap1kSignedPeers(benchmark::State& state) {
  vka::testing::Chain chain(1);
  auto storage = std::make_shared<vka::Mem>();
  vka::AUM genesis;
  // Key 0 is both the key in the initial state and the signer of the genesis, so the authority
  // starts from a state signed by a key it trusts.
  auto authority = vka::Authority::Create(*storage, chain.StateOf({0}), vka::KeySigner(chain.Priv(0)), &genesis);
  if (!authority.ok()) {
    state.SkipWithError(authority.error().Message().c_str());
    return;
  }
  ipnlocal::vkaState st{.profile = "bench", .authority = std::move(*authority), .storage = storage};

  const key::VLPrivate& trusted = chain.Priv(0);
  // The order of steps matters: the kind, node key and key ID are filled in before SigHash is
  // taken, the signature is stored next, and only the finished record is serialized into the node.
  auto signed_node = [&](int64_t id) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(id);
    n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
    n.Key = key::NewNode().Public();
    vka::NodeKeySignature s;
    s.SigKind = vka::SigKind::SigDirect;
    const std::vector<uint8_t> pub = n.Key.MarshalBinary();
    s.Pubkey = json::Bytes(pub.begin(), pub.end());
    const std::vector<uint8_t> id_bytes = trusted.KeyID();
    s.KeyID = json::Bytes(id_bytes.begin(), id_bytes.end());
    const auto sig = trusted.SignNKS(s.SigHash());
    s.Signature = json::Bytes(sig.begin(), sig.end());
    const auto wire = s.Serialize();
    n.KeySignature = json::Bytes(wire.begin(), wire.end());
    return n;
  };
  netmap::NetworkMap nm;
  // Self takes ID 1001, clear of the peers' 1 to 1000, and is signed like them, so the filter has
  // no cause to report an error for it.
  nm.SelfNode = json::NewView(signed_node(kPeers + 1));
  for (int i = 1; i <= kPeers; ++i) nm.Peers.push_back(json::NewView(signed_node(i)));

  for (auto _ : state) {
    // The filter works on nm in place and the map is not rebuilt between passes. A peer dropped
    // once would be missing from later passes too, so the size check ends the run rather than time
    // a smaller map.
    platform::Error locked_out = ipnlocal::vkaFilterNetmap(st, nm, logger::DiscardLogf());
    if (locked_out || nm.Peers.size() != kPeers) {
      state.SkipWithError("a signed peer was filtered");
      break;
    }
    benchmark::DoNotOptimize(nm.Peers.data());
  }
}
BENCHMARK(BM_VKAFilterNetmap1kSignedPeers)->Unit(benchmark::kMillisecond);

void BM_VKASyncEqualHeads(benchmark::State& state) {
  benchipnlocal::BenchNode node;
  if (std::string err = node.MakeBackend(false); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  ipnlocal::LocalBackendPeer peer(*node.b);
  // The ID is copied into a string of its own inside the callback; it then labels the state as the
  // current profile's.
  const std::string id =
      peer.WithProfiles([](ipnlocal::profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  const ipn::PrefsView prefs = peer.WithProfiles([](ipnlocal::profileManager& pm) { return pm.CurrentPrefs(); });

  vka::testing::Chain chain(1);
  auto storage = std::make_shared<vka::Mem>();
  vka::AUM genesis;
  auto authority = vka::Authority::Create(*storage, chain.StateOf({0}), vka::KeySigner(chain.Priv(0)), &genesis);
  if (!authority.ok()) {
    state.SkipWithError(authority.error().Message().c_str());
    return;
  }
  // The head must be read here, because the next statement moves the authority away.
  const vka::AUMHash head = authority->Head();
  peer.SetVKA(std::make_shared<ipnlocal::vkaState>(
      ipnlocal::vkaState{.profile = id, .authority = std::move(*authority), .storage = storage}));
  netmap::NetworkMap nm;
  nm.VKAEnabled = true;
  // The same head goes into the map, so each pass finds the two sides equal.
  nm.VKAHead = head.bytes();

  for (auto _ : state) {
    if (platform::Error err = peer.VKASync(nm, prefs)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_VKASyncEqualHeads)->Unit(benchmark::kMicrosecond);

}  // namespace
