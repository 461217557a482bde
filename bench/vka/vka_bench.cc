// The key authority's hot paths: encoding and hashing one update, the
// node-key check every peer of a locked network passes, ZIP 215
// verification on its own, opening and compacting an on-disk store of 2,000
// updates, and one disablement derivation.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/zip215.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vka/authority.h"
#include "vka/chain_fixture.h"
#include "vka/fs.h"
#include "vka/mem.h"

namespace vd::vka {
namespace {

using testing::Chain;

void BM_AUMSerializeAndHash(benchmark::State& state) {
  Chain chain(2);
  const AUM g = chain.Genesis();
  const AUM add = chain.AddKey(g, 1);
  for (auto _ : state) {
    MarshaledAUM bytes = add.Serialize();
    benchmark::DoNotOptimize(bytes);
    AUMHash h = add.Hash();
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_AUMSerializeAndHash);

key::NodePublic NodeKey(uint8_t b) {
  std::array<uint8_t, 32> raw;
  raw.fill(b);
  return key::NodePublicFromRaw32(raw);
}

// A direct signature, as most peers carry, and a rotation over one.
void NodeKeyCheck(benchmark::State& state, bool rotation) {
  Chain chain(1);
  Mem store;
  const Authority a = *Authority::Bootstrap(store, chain.Genesis({0}));
  NodeKeySignature s;
  s.SigKind = SigKind::SigDirect;
  const std::vector<uint8_t> nk = NodeKey(1).MarshalBinary();
  s.Pubkey = json::Bytes(nk.begin(), nk.end());
  s.KeyID = chain.ID(0);
  s.WrappingPubkey = chain.ID(0);
  auto sign = [&](NodeKeySignature& x) {
    const auto sig = chain.Priv(0).SignNKS(x.SigHash());
    x.Signature = json::Bytes(sig.begin(), sig.end());
  };
  sign(s);
  key::NodePublic want = NodeKey(1);
  if (rotation) {
    NodeKeySignature r;
    r.SigKind = SigKind::SigRotation;
    const std::vector<uint8_t> nk2 = NodeKey(2).MarshalBinary();
    r.Pubkey = json::Bytes(nk2.begin(), nk2.end());
    r.Nested = std::make_shared<NodeKeySignature>(s);
    sign(r);
    s = r;
    want = NodeKey(2);
  }
  const std::vector<uint8_t> bytes = s.Serialize();
  for (auto _ : state) {
    platform::Error err = a.NodeKeyAuthorized(want, bytes);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(err);
  }
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_NodeKeyAuthorizedDirect(benchmark::State& state) { NodeKeyCheck(state, false); }
void BM_NodeKeyAuthorizedRotation(benchmark::State& state) { NodeKeyCheck(state, true); }
BENCHMARK(BM_NodeKeyAuthorizedDirect);
BENCHMARK(BM_NodeKeyAuthorizedRotation);

void BM_Ed25519VerifyZIP215(benchmark::State& state) {
  const platform::crypto::Ed25519Private priv = platform::crypto::NewEd25519Private();
  const std::array<uint8_t, 32> msg{1, 2, 3};
  const auto sig = platform::crypto::Ed25519Sign(priv, msg);
  const auto pub = platform::crypto::Ed25519PublicOf(priv);
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::Ed25519VerifyZIP215(pub, msg, sig));
}
BENCHMARK(BM_Ed25519VerifyZIP215);

void BM_Ed25519VerifyStrict(benchmark::State& state) {
  const platform::crypto::Ed25519Private priv = platform::crypto::NewEd25519Private();
  const std::array<uint8_t, 32> msg{1, 2, 3};
  const auto sig = platform::crypto::Ed25519Sign(priv, msg);
  const auto pub = platform::crypto::Ed25519PublicOf(priv);
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::Ed25519Verify(pub, msg, sig));
}
BENCHMARK(BM_Ed25519VerifyStrict);

// A store directory of a genesis and 1,999 updates with a checkpoint every
// 50, written once per process through the store's own record encoding (the
// fixture skips the per-file sync that a real commit does).
struct Template {
  vdtest::TempDir dir{"vka-bench"};
  std::vector<AUM> chain;
  Template() {
    Chain c(2);
    chain.push_back(c.Genesis());
    for (int i = 1; i < 2000; i++) {
      chain.push_back(i % 50 == 0 ? c.Checkpoint(chain.back(), {0, 1}) : c.NoOp(chain.back()));
    }
    // Thirty days old, so that compaction may purge them.
    const int64_t created = platform::Time::Now().Unix() - 30 * 24 * 3600;
    for (const AUM& a : chain) {
      fsHashInfo info;
      info.AUM = a;
      info.CreatedUnix = created;
      const std::string t = a.Hash().String();
      std::filesystem::create_directories(dir.Path("t/" + t.substr(0, 2)));
      const std::vector<uint8_t> bytes = info.Encode();
      std::ofstream(dir.Path("t/" + t.substr(0, 2) + "/" + t), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const AUMHash g = chain[0].Hash();
    std::ofstream(dir.Path("t/last_active_ancestor"), std::ios::binary)
        .write(reinterpret_cast<const char*>(g.bytes().data()), 32);
  }
  // A fresh copy of the directory.
  std::string Copy(int n) const {
    const std::string to = dir.Path("c" + std::to_string(n));
    std::filesystem::remove_all(to);
    std::filesystem::copy(dir.Path("t"), to, std::filesystem::copy_options::recursive);
    // On disk before the clock runs, as a store that has been there a while.
    ::sync();
    return to;
  }
};

const Template& T() {
  static const Template t;
  return t;
}

// A new store value over the directory each time, so that the index is built
// from the files as at start-up.
void BM_OpenFS2000(benchmark::State& state) {
  const Template& t = T();
  for (auto _ : state) {
    std::unique_ptr<FS> fs = std::move(*FS::ChonkDir(t.dir.Path("t")));
    platform::Result<Authority> a = Authority::Open(*fs);
    if (!a.ok()) state.SkipWithError(a.error().Message().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_OpenFS2000)->Unit(benchmark::kMillisecond);

// MinChain 24 from the head: the target is the checkpoint at position 49,
// and 1,950 older updates are purged (each purge an atomic, synced write).
void BM_CompactFS2000(benchmark::State& state) {
  const Template& t = T();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<FS> fs = std::move(*FS::ChonkDir(t.Copy(n++)));
    state.ResumeTiming();
    auto [ancestor, err] = Compact(*fs, t.chain.back().Hash(), CompactionOptions{24, 14 * 24 * platform::Hour});
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(ancestor);
  }
}
BENCHMARK(BM_CompactFS2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Compacting again right after: the passes alone, nothing left to purge.
void BM_CompactFS2000Again(benchmark::State& state) {
  const Template& t = T();
  std::unique_ptr<FS> fs = std::move(*FS::ChonkDir(t.Copy(1000)));
  const CompactionOptions opts{24, 14 * 24 * platform::Hour};
  if (platform::Error err = Compact(*fs, t.chain.back().Hash(), opts).second) state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    auto [ancestor, err] = Compact(*fs, t.chain.back().Hash(), opts);
    benchmark::DoNotOptimize(ancestor);
  }
}
BENCHMARK(BM_CompactFS2000Again)->Unit(benchmark::kMillisecond);

void BM_DisablementKDF(benchmark::State& state) {
  const std::vector<uint8_t> secret(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(DisablementKDF(secret));
}
BENCHMARK(BM_DisablementKDF)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd::vka
