// The device's key types: plain 32-byte values. A peer's NoisePublicKey
// holds the same bytes as its node key.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vd::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

namespace internal {
// Whether all bytes are zero, without an early exit.
inline bool IsZero(const std::array<uint8_t, 32>& b) {
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}
}  // namespace internal

struct NoisePublicKey : std::array<uint8_t, NoisePublicKeySize> {
  bool IsZero() const { return internal::IsZero(*this); }
};
struct NoisePrivateKey : std::array<uint8_t, NoisePrivateKeySize> {
  bool IsZero() const { return internal::IsZero(*this); }
};
struct NoisePresharedKey : std::array<uint8_t, NoisePresharedKeySize> {};

}  // namespace vd::device

template <>
struct std::hash<vd::device::NoisePublicKey> {
  size_t operator()(const vd::device::NoisePublicKey& k) const noexcept {
    // Public keys are uniformly random: any 8 of their bytes hash well.
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};
