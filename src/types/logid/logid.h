// Log identifiers: the secret PrivateID a node uploads its logs under, and
// the PublicID (its SHA-256) that names the same log. Both are written as 64
// lowercase hex digits, in JSON as strings.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::logid {

class PublicID;

class PrivateID {
 public:
  static constexpr size_t kSize = 32;

  constexpr PrivateID() = default;
  constexpr explicit PrivateID(const std::array<uint8_t, kSize>& b) : b_(b) {}

  // The SHA-256 of the 32 bytes.
  PublicID Public() const;

  bool IsZero() const { return *this == PrivateID(); }
  bool Less(const PrivateID& o) const { return b_ < o.b_; }
  int Compare(const PrivateID& o) const;

  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // 64 hex digits in either case; errors name "logid.PrivateID".
  platform::Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, kSize>& Bytes() const { return b_; }

  friend bool operator==(const PrivateID&, const PrivateID&) = default;
  friend auto operator<=>(const PrivateID&, const PrivateID&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

class PublicID {
 public:
  static constexpr size_t kSize = 32;

  constexpr PublicID() = default;
  constexpr explicit PublicID(const std::array<uint8_t, kSize>& b) : b_(b) {}

  bool IsZero() const { return *this == PublicID(); }
  bool Less(const PublicID& o) const { return b_ < o.b_; }
  int Compare(const PublicID& o) const;

  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // 64 hex digits in either case; errors name "logid.ParsePublicID".
  platform::Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, kSize>& Bytes() const { return b_; }

  friend bool operator==(const PublicID&, const PublicID&) = default;
  friend auto operator<=>(const PublicID&, const PublicID&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

// 32 random bytes clamped like a Curve25519 private key (byte 0 &= 248,
// byte 31 = (byte 31 & 127) | 64). The operating system's random source
// does not fail here; the Result is for callers that handle it as one.
platform::Result<PrivateID> NewPrivateID();

// Parses 64 hex digits. Errors: "logid.ParsePublicID: invalid hex length:
// %d", "logid.ParsePublicID: invalid hex character: %c".
platform::Result<PrivateID> ParsePrivateID(std::string_view text);

}  // namespace vd::logid

template <>
struct std::hash<vd::logid::PrivateID> {
  size_t operator()(const vd::logid::PrivateID& id) const noexcept;
};
template <>
struct std::hash<vd::logid::PublicID> {
  size_t operator()(const vd::logid::PublicID& id) const noexcept;
};
