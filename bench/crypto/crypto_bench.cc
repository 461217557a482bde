// Throughput of the data-path AEAD on packet-sized messages, and the cost of
// the handshake primitives. compare_openssl.sh prints the AEAD figures beside
// `openssl speed -aead -evp chacha20-poly1305` on the same machine.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <iterator>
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

// The third argument of the AEAD benchmarks: the additional data's length.
// None is the data path's form; 13 bytes is what `openssl speed -aead` feeds
// with each message (a TLS record header), so compare_openssl.sh holds that
// form against it.
constexpr int64_t kAdSizes[] = {0, 13};

// Arguments: packet size, path and additional data size.
void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  if (!PathOffered(state)) return;
  ChaCha20Poly1305 aead(RandomArray<32>(), static_cast<Impl>(state.range(1)));
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  const std::vector<uint8_t> ad(static_cast<size_t>(state.range(2)), 0xcc);
  Tag16 tag;
  uint64_t counter = 0;
  for (auto _ : state) {
    aead.Seal(CounterNonce(counter++), packet, tag, ad);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)
    ->ArgsProduct({{64, 256, 1420, 8192}, {kAvx512, kAvx2}, {std::begin(kAdSizes), std::end(kAdSizes)}})
    ->Args({1420, kLibrary, 0});

// Opening decrypts in place, and opening the plaintext under the same nonce
// puts the ciphertext back: the keystream is XORed in again. So with the tag
// of each (sealing a buffer twice gives both), one buffer goes back and
// forth, every open authentic and nothing copied between them, as openssl
// speed opens one buffer over and over.
void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  if (!PathOffered(state)) return;
  ChaCha20Poly1305 aead(RandomArray<32>(), static_cast<Impl>(state.range(1)));
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x42);
  const std::vector<uint8_t> ad(static_cast<size_t>(state.range(2)), 0xcc);
  const Nonce12 nonce = CounterNonce(7);
  Tag16 tags[2];  // tags[i]: the tag of the buffer as the i-th open finds it
  aead.Seal(nonce, packet, tags[1], ad);
  aead.Seal(nonce, packet, tags[0], ad);
  size_t i = 0;
  for (auto _ : state) {
    if (!aead.Open(nonce, packet, tags[i], ad)) state.SkipWithError("open failed");
    i ^= 1;
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Open)
    ->ArgsProduct({{64, 256, 1420, 8192}, {kAvx512, kAvx2}, {std::begin(kAdSizes), std::end(kAdSizes)}})
    ->Args({1420, kLibrary, 0});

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
