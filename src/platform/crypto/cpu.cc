#include "platform/crypto/cpu.h"

namespace vd::platform::crypto::internal {

// The runtime's feature bits count AVX and AVX-512 only where the operating
// system saves the wider registers. The explicit initialisation makes this
// safe from static constructors too.
bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  }();
  return have;
}

bool HaveAvx512() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return have;
}

}  // namespace vd::platform::crypto::internal
