// Throughput of the data-path AEAD on packet-sized messages, and the cost of
// the handshake primitives. compare_openssl.sh prints the AEAD figures beside
// `openssl speed -aead -evp chacha20-poly1305` on the same machine.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/sha.h"
#include "platform/crypto/x25519.h"

namespace vd::platform::crypto {
namespace {

using Impl = ChaCha20Poly1305::Impl;

// The second argument of the AEAD benchmarks: the path, as the number of its
// Impl value. The label names it; a path the processor lacks is skipped.
constexpr int kAvx512 = static_cast<int>(Impl::kAvx512), kAvx2 = static_cast<int>(Impl::kAvx2),
              kLibrary = static_cast<int>(Impl::kLibrary);

bool PathOffered(benchmark::State& state) {
  auto impl = static_cast<Impl>(state.range(1));
  state.SetLabel(impl == Impl::kAvx512 ? "avx512" : impl == Impl::kAvx2 ? "avx2" : "library");
  if (ChaCha20Poly1305::Supported(impl)) return true;
  state.SkipWithError("the processor lacks this path");
  return false;
}

// Arguments: packet size and path.
void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  if (!PathOffered(state)) return;
  ChaCha20Poly1305 aead(RandomArray<32>(), static_cast<Impl>(state.range(1)));
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  Tag16 tag;
  uint64_t counter = 0;
  for (auto _ : state) {
    aead.Seal(CounterNonce(counter++), packet, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->ArgsProduct({{64, 256, 1420, 8192}, {kAvx512, kAvx2}})->Args({1420, kLibrary});

// Opening decrypts in place, so each open gets a fresh copy of one sealed
// packet. The copy is timed with the open: a few cycles per cache line, a
// few percent of an open of 64 bytes and less above, where pausing the
// timer to restore a ring of packets costs about a microsecond each time,
// and a ring that makes the pauses rare no longer fits the core's
// first-level cache (the packet of the seal benchmark, and of openssl's,
// stays in it).
void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  if (!PathOffered(state)) return;
  ChaCha20Poly1305 aead(RandomArray<32>(), static_cast<Impl>(state.range(1)));
  const auto size = static_cast<size_t>(state.range(0));
  // Both in one allocation, the copy 320 bytes past a multiple of 4 KiB from
  // the original: at a multiple, the copy's loads of one packet would wait
  // on the open's stores to the other (their addresses alias in the store
  // buffer), which slows the 8 KiB open by half.
  std::vector<uint8_t> buf(2 * size + 320, 0x42);
  MutableByteView sealed(buf.data(), size), work(buf.data() + size + 320, size);
  Tag16 tag;
  aead.Seal(CounterNonce(7), sealed, tag);
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), size);
    if (!aead.Open(CounterNonce(7), work, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Open)->ArgsProduct({{64, 256, 1420, 8192}, {kAvx512, kAvx2}})->Args({1420, kLibrary});

// The data path's form: a batch of 64 packets of 1,420 bytes under one key,
// each with its tag appended.
void BM_ChaCha20Poly1305Batch(benchmark::State& state) {
  constexpr size_t kPackets = 64, kSize = 1420;
  ChaCha20Poly1305 aead(RandomArray<32>());
  std::vector<std::vector<uint8_t>> bufs(kPackets, std::vector<uint8_t>(kSize + kAeadTagSize, 0x42));
  std::vector<AeadPacket> batch;
  for (size_t i = 0; i < kPackets; i++) batch.push_back({i, bufs[i]});
  bool open = state.range(0) != 0;
  std::vector<std::vector<uint8_t>> sealed;
  if (open) {
    aead.SealBatch(batch);
    sealed = bufs;
  }
  bool ok[kPackets];
  for (auto _ : state) {
    if (open) {
      if (aead.OpenBatch(batch, ok) != kPackets) state.SkipWithError("open failed");
      state.PauseTiming();
      for (size_t i = 0; i < kPackets; i++) std::memcpy(bufs[i].data(), sealed[i].data(), bufs[i].size());
      state.ResumeTiming();
    } else {
      aead.SealBatch(batch);
      for (AeadPacket& p : batch) p.counter += kPackets;
    }
  }
  state.SetLabel(open ? "open" : "seal");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kSize));
}
BENCHMARK(BM_ChaCha20Poly1305Batch)->Arg(0)->Arg(1);

// Two keys used alternately on one thread (a worker serving several peers).
void BM_ChaCha20Poly1305SealTwoKeys(benchmark::State& state) {
  ChaCha20Poly1305 a(RandomArray<32>()), b(RandomArray<32>());
  std::vector<uint8_t> packet(1420, 0x42);
  Tag16 tag;
  uint64_t counter = 0;
  for (auto _ : state) {
    (counter & 1 ? a : b).Seal(CounterNonce(counter), packet, tag);
    counter++;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_ChaCha20Poly1305SealTwoKeys);

// The alternative that was measured against OpenSSL's: libsodium's IETF
// ChaCha20-Poly1305.
void BM_SodiumChaCha20Poly1305Seal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  Key32 key = RandomArray<32>();
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  Tag16 tag;
  uint64_t counter = 0;
  for (auto _ : state) {
    Nonce12 nonce = CounterNonce(counter++);
    unsigned long long tag_len;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(packet.data(), tag.data(), &tag_len, packet.data(),
                                                       packet.size(), nullptr, 0, nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SodiumChaCha20Poly1305Seal)->Arg(1420);

void BM_XChaCha20Poly1305Seal(benchmark::State& state) {
  XChaCha20Poly1305 aead(RandomArray<32>());
  std::vector<uint8_t> packet(1420, 0x42);
  Nonce24 nonce = RandomArray<24>();
  Tag16 tag;
  for (auto _ : state) {
    nonce[0]++;
    aead.Seal(nonce, packet, tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_XChaCha20Poly1305Seal);

void BM_X25519(benchmark::State& state) {
  Key32 priv = NewX25519Private(), peer = X25519Public(NewX25519Private());
  for (auto _ : state) benchmark::DoNotOptimize(X25519(priv, peer));
}
BENCHMARK(BM_X25519);

void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519Private key = NewEd25519Private();
  std::vector<uint8_t> msg(64, 1);
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Sign(key, msg));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519Private key = NewEd25519Private();
  std::vector<uint8_t> msg(64, 1);
  Ed25519Signature sig = Ed25519Sign(key, msg);
  Ed25519Public pub = Ed25519PublicOf(key);
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Verify(pub, msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(Sha256::Sum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(8192);

// mac1 of a 148-byte handshake initiation: keyed BLAKE2s, 16-byte output.
void BM_Blake2sKeyedMac1(benchmark::State& state) {
  Key32 key = RandomArray<32>();
  std::vector<uint8_t> msg(116, 9);
  std::array<uint8_t, 16> mac;
  for (auto _ : state) {
    Blake2sKeyed::Sum(mac, key, msg);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_Blake2sKeyedMac1);

void BM_Blake2s(benchmark::State& state) {
  std::vector<uint8_t> msg(64, 9);
  for (auto _ : state) benchmark::DoNotOptimize(Blake2s::Sum(msg));
}
BENCHMARK(BM_Blake2s);

void BM_HmacBlake2s(benchmark::State& state) {
  Key32 key = RandomArray<32>();
  std::vector<uint8_t> msg(32, 9);
  for (auto _ : state) benchmark::DoNotOptimize(HmacBlake2s::Sum(key, msg));
}
BENCHMARK(BM_HmacBlake2s);

}  // namespace
}  // namespace vd::platform::crypto
