// Machine keys: the Curve25519 key pair of the machine, used for the
// encrypted transport to the control plane. MachinePublic is also the type
// of the control server's key.
//
// Text forms: "mkey:" + 64 hex digits (public), "privkey:" + 64 hex digits
// (private, persisted in the state file). %v prints the public key's short
// form "[" + 5 base64 characters + "]"; a private key prints as "[redacted]".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::key {

class MachinePrivate;

class MachinePublic {
 public:
  static constexpr size_t kSize = 32;

  constexpr MachinePublic() = default;

  bool IsZero() const { return *this == MachinePublic(); }
  bool Equal(const MachinePublic& o) const { return *this == o; }

  // "[" + the first 5 characters of the standard base64 + "]"; empty for the
  // zero key.
  std::string ShortString() const;

  // "mkey:" + hex.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  // The 32 raw bytes (for the Noise handshake).
  const std::array<uint8_t, kSize>& UntypedBytes() const { return k_; }

  friend bool operator==(const MachinePublic&, const MachinePublic&) = default;
  friend auto operator<=>(const MachinePublic&, const MachinePublic&) = default;

 private:
  friend class MachinePrivate;
  friend MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, kSize> k_{};
};

// A key from exactly 32 raw bytes; any other length stops the process.
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
// Parses 64 hex digits without prefix.
platform::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text);

class MachinePrivate {
 public:
  static constexpr size_t kSize = 32;

  MachinePrivate() = default;

  bool IsZero() const;                          // constant time
  bool Equal(const MachinePrivate& o) const;  // constant time

  // The X25519 public key. Stops the process for the zero key.
  MachinePublic Public() const;

  // "privkey:" + hex.
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  // The 32 raw bytes (for the Noise handshake).
  const std::array<uint8_t, kSize>& UntypedBytes() const { return k_; }

  friend bool operator==(const MachinePrivate&, const MachinePrivate&) = delete;

 private:
  friend MachinePrivate NewMachine();
  std::array<uint8_t, kSize> k_{};
};

// A new random machine private key (clamped for Curve25519).
MachinePrivate NewMachine();

void VdFormat(platform::Formatter& f, const MachinePublic& k, const platform::FormatSpec& fspec);
void VdFormat(platform::Formatter& f, const MachinePrivate& k, const platform::FormatSpec& fspec);

}  // namespace vd::key

template <>
struct std::hash<vd::key::MachinePublic> {
  size_t operator()(const vd::key::MachinePublic& k) const noexcept;
};
