// The node-key challenge that the control server sends at the start of an
// encrypted session: a Curve25519 public key, written "chalpub:" + 64 hex.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::key {

class ChallengePublic {
 public:
  static constexpr size_t kSize = 32;

  constexpr ChallengePublic() = default;

  bool IsZero() const { return *this == ChallengePublic(); }
  bool Equal(const ChallengePublic& o) const { return *this == o; }

  // "chalpub:" + hex.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, kSize>& Raw32() const { return k_; }

  friend bool operator==(const ChallengePublic&, const ChallengePublic&) = default;
  friend auto operator<=>(const ChallengePublic&, const ChallengePublic&) = default;

 private:
  std::array<uint8_t, kSize> k_{};
};

}  // namespace vd::key
