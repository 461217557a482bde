// ML-KEM-768 (FIPS 203): the module-lattice key-encapsulation mechanism at
// security category 3, as the hybrid handshake uses it.
//
//   MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::Generate();
//   auto ek = MLKEM768EncapsulationKey::FromBytes(dk.EncapsulationKey().Bytes());  // the peer's side
//   auto [shared, ciphertext] = ek->Encapsulate();
//   Result<MLKEM768SharedKey> same = dk.Decapsulate(ciphertext);
//
// Keys are made from a 64-byte seed d ‖ z (Generate draws one), or parsed
// from their byte forms with the input checks of FIPS 203: an encapsulation
// key must have the right length and every coefficient below q (the modulus
// check); a 2,400-byte decapsulation key must carry the right hash of its
// encapsulation key; a ciphertext must have the right length. A ciphertext
// of the right length that was tampered with is not an error: decapsulation
// then answers the implicit-rejection key J(z ‖ c), as the standard says.
//
// No branch or memory index depends on a secret; secret key material is
// zeroed when a key is destroyed. Keys are immutable values and may be used
// from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

inline constexpr size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;
inline constexpr size_t kMLKEMSharedKeySize = 32;
inline constexpr size_t kMLKEMSeedSize = 64;

using MLKEM768SharedKey = std::array<uint8_t, kMLKEMSharedKeySize>;
using MLKEM768Ciphertext = std::array<uint8_t, kMLKEM768CiphertextSize>;
using MLKEMSeed = std::array<uint8_t, kMLKEMSeedSize>;

namespace mlkem_internal {
inline constexpr int kN = 256;
inline constexpr int kK = 3;
// One polynomial, coefficients in [0, q).
using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;
// Compress_d of FIPS 203 for d = 1, 4 and 10 (exposed for its exhaustive test).
uint16_t Compress(uint16_t x, int d);
}  // namespace mlkem_internal

class MLKEM768EncapsulationKey {
 public:
  // Checks the length and that every coefficient is below q.
  static Result<MLKEM768EncapsulationKey> FromBytes(ByteView ek);

  const std::array<uint8_t, kMLKEM768EncapsulationKeySize>& Bytes() const { return bytes_; }

  // Encapsulates to this key with a fresh random message.
  std::pair<MLKEM768SharedKey, MLKEM768Ciphertext> Encapsulate() const;
  // The same with the 32-byte message m given (the derandomised form of the
  // standard, for known-answer tests; m must be random and secret otherwise).
  std::pair<MLKEM768SharedKey, MLKEM768Ciphertext> EncapsulateWithMessage(const std::array<uint8_t, 32>& m) const;

 private:
  friend class MLKEM768DecapsulationKey;
  MLKEM768EncapsulationKey() = default;
  // Fills the parsed forms from bytes_ (coefficients already checked).
  void Expand();
  void Encrypt(const std::array<uint8_t, 32>& m, const std::array<uint8_t, 32>& r, MLKEM768Ciphertext& c) const;

  std::array<uint8_t, kMLKEM768EncapsulationKeySize> bytes_{};
  std::array<uint8_t, 32> h_{};  // H(ek)
  mlkem_internal::Vec t_{};       // t̂
  // Â, sampled from ρ once, stored transposed-ready: a_[i][j] = Â[i][j].
  std::array<mlkem_internal::Vec, mlkem_internal::kK> a_{};
};

class MLKEM768DecapsulationKey {
 public:
  // A key from a fresh random seed.
  static MLKEM768DecapsulationKey Generate();
  // The key of seed d ‖ z (ML-KEM.KeyGen_internal).
  static MLKEM768DecapsulationKey FromSeed(const MLKEMSeed& seed);
  // Parses the 2,400-byte form; refuses a wrong length or a wrong hash of the
  // embedded encapsulation key.
  static Result<MLKEM768DecapsulationKey> FromBytes(ByteView dk);

  ~MLKEM768DecapsulationKey();
  MLKEM768DecapsulationKey(const MLKEM768DecapsulationKey&) = default;
  MLKEM768DecapsulationKey& operator=(const MLKEM768DecapsulationKey&) = default;

  const MLKEM768EncapsulationKey& EncapsulationKey() const { return ek_; }
  // The 2,400-byte form dk_PKE ‖ ek ‖ H(ek) ‖ z.
  std::array<uint8_t, kMLKEM768DecapsulationKeySize> Bytes() const;

  // The shared key of ciphertext; an error only for a wrong length.
  Result<MLKEM768SharedKey> Decapsulate(ByteView ciphertext) const;

 private:
  MLKEM768DecapsulationKey() = default;

  mlkem_internal::Vec s_{};  // ŝ
  std::array<uint8_t, 32> z_{};
  MLKEM768EncapsulationKey ek_;
};

}  // namespace vd::platform::crypto
