// The processor's vector extensions that the ChaCha20 paths need, read once.
// The one place that decides which path this processor can run. Package-
// internal.
#pragma once

namespace vd::platform::crypto::internal {

// Both count an extension only where the operating system saves its
// registers too. Safe from static constructors.
bool HaveAvx2();    // AVX2 and BMI2 (its multiply without flags, for Poly1305)
bool HaveAvx512();  // AVX-512F and VL

}  // namespace vd::platform::crypto::internal
