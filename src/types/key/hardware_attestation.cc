/*
 * Converts the public half of a hardware-backed key between its 65 bytes and its text form, and
 * copies it out of a platform key. Text input is checked for prefix, size, digits and curve
 * membership, while a platform key is checked for kind and length, and a mismatch there stops the
 * process. Both key constructors return the same error value, which callers can match with
 * platform::Is.
 */
#include "types/key/hardware_attestation.h"

#include <algorithm>

#include "platform/crypto/p256.h"
#include "types/key/util.h"

namespace vd::key {
namespace {
constexpr std::string_view kHardwareAttestationPublicPrefix = "hwattestpub:";
}  // namespace

const platform::Error ErrUnsupportedAttestationKeyType = platform::NewError("key type not supported on this platform");

platform::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey() {
  return ErrUnsupportedAttestationKeyType;
}

platform::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey() {
  return ErrUnsupportedAttestationKeyType;
}

bool HardwareAttestationPublic::Equal(const HardwareAttestationPublic& o) const {
  return internal::EqualConstantTime(k_, o.k_);
}

std::string HardwareAttestationPublic::MarshalText() const {
  if (IsZero()) return {};
  return internal::HexText(kHardwareAttestationPublicPrefix, k_);
}

void HardwareAttestationPublic::AppendText(std::string& out) const {
  internal::AppendHex(out, kHardwareAttestationPublicPrefix, k_);
}

platform::Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    k_ = {};
    return {};
  }
  // Decoding goes into a local array, and k_ is assigned after both checks pass, so a failed parse
  // can't leave a half-written key.
  std::array<uint8_t, kSize> point;
  if (platform::Error err = internal::ParseHex(point, text, kHardwareAttestationPublicPrefix)) return err;
  if (!platform::crypto::P256IsOnCurve(point)) return platform::NewError("P-256: invalid uncompressed point");
  k_ = point;
  return {};
}

HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k) {
  HardwareAttestationPublic out;
  if (k == nullptr) return out;
  PlatformPublicKey pub = k->Public();
  if (!pub.ecdsa) platform::Fatal("hardware attestation key is not ECDSA");
  // The length must match before the copy below, since std::copy would otherwise write past k_ or
  // fill just part of it.
  if (pub.uncompressed.size() != HardwareAttestationPublic::kSize) {
    platform::Fatal("hardware attestation key is not uncompressed ECDSA P-256");
  }
  std::copy(pub.uncompressed.begin(), pub.uncompressed.end(), out.k_.begin());
  return out;
}

}  // namespace vd::key
