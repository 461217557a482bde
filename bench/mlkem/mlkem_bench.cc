// ML-KEM-768 key generation, encapsulation and decapsulation, as one hybrid
// handshake runs each of them once (targets: 60, 70 and 80 µs).
#include <benchmark/benchmark.h>

#include "platform/crypto/mlkem768.h"

namespace vd::platform::crypto {
namespace {

void BM_MLKEM768KeyGen(benchmark::State& state) {
  MLKEMSeed seed{};
  for (auto _ : state) {
    seed[0]++;
    MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(seed);
    benchmark::DoNotOptimize(dk.EncapsulationKey().Bytes().data());
  }
}
BENCHMARK(BM_MLKEM768KeyGen);

// Parsing the peer's key is part of every encapsulation the responder makes.
void BM_MLKEM768Encapsulate(benchmark::State& state) {
  auto ek_bytes = MLKEM768DecapsulationKey::Generate().EncapsulationKey().Bytes();
  for (auto _ : state) {
    Result<MLKEM768EncapsulationKey> ek = MLKEM768EncapsulationKey::FromBytes(ek_bytes);
    auto out = ek->Encapsulate();
    benchmark::DoNotOptimize(out.first.data());
  }
}
BENCHMARK(BM_MLKEM768Encapsulate);

void BM_MLKEM768Decapsulate(benchmark::State& state) {
  MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::Generate();
  MLKEM768Ciphertext ct = dk.EncapsulationKey().Encapsulate().second;
  for (auto _ : state) {
    Result<MLKEM768SharedKey> k = dk.Decapsulate(ct);
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_MLKEM768Decapsulate);

}  // namespace
}  // namespace vd::platform::crypto
