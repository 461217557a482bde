// Hardware attestation keys: a platform's hardware-backed signing key, of
// which the control client reports the public half.
//
// HardwareAttestationPublic holds an uncompressed P-256 point (0x04, X, Y),
// written "hwattestpub:" + 130 hex digits; the zero key writes as empty text.
// No platform in this system supplies hardware keys, so the constructors
// fail with ErrUnsupportedAttestationKeyType.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/document.h"
#include "platform/json/writer.h"

namespace vd::key {

// "key type not supported on this platform".
extern const platform::Error ErrUnsupportedAttestationKeyType;

// The public half of a platform key, as the platform reports it.
struct PlatformPublicKey {
  bool ecdsa = false;               // an ECDSA key (the only kind attestation takes)
  std::vector<uint8_t> uncompressed;  // for ECDSA: the point in uncompressed form
};

// A platform's hardware-backed signing key, held by the persisted login state.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;
  virtual std::shared_ptr<HardwareAttestationKey> Clone() const = 0;
  // Releases the platform handle.
  virtual platform::Error Close() = 0;
  virtual bool IsZero() const = 0;
  // The key's persisted JSON form.
  virtual void MarshalJSON(platform::json::Writer& w) const = 0;
  virtual PlatformPublicKey Public() const = 0;
  // Signs a digest with the operating system's random source.
  virtual platform::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest) = 0;
  // Restores the key from its persisted JSON form.
  virtual platform::Error UnmarshalJSON(const platform::json::Node& n) = 0;
};

// Both fail with ErrUnsupportedAttestationKeyType: no platform constructor
// is installed in this system.
platform::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey();
platform::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey();

class HardwareAttestationPublic {
 public:
  static constexpr size_t kSize = 65;

  HardwareAttestationPublic() = default;

  bool IsZero() const { return *this == HardwareAttestationPublic(); }
  bool Equal(const HardwareAttestationPublic& o) const;  // every byte examined

  // "hwattestpub:" + hex; empty for the zero key.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  // Appends prefix and hex, the zero key too.
  void AppendText(std::string& out) const;
  // Empty text gives the zero key. Otherwise "hwattestpub:" + 130 hex digits
  // that must be an uncompressed point on P-256; on any failure the key keeps
  // its former value.
  platform::Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, kSize>& Bytes() const { return k_; }

  friend bool operator==(const HardwareAttestationPublic&, const HardwareAttestationPublic&) = default;

 private:
  friend HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);
  std::array<uint8_t, kSize> k_{};
};

// The public half of k (the zero value for null). Stops the process when the
// key is not ECDSA ("hardware attestation key is not ECDSA") or its point is
// not 65 bytes ("hardware attestation key is not uncompressed ECDSA P-256").
HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);

}  // namespace vd::key
