// Disco keys: the Curve25519 keys of the path-discovery protocol, the shared
// key two of them give, and the order-independent pair that names a relay
// allocation.
//
// A DiscoPublic is written "discokey:" + 64 hex digits; %v prints its short
// form "d:" + the hex of its first 8 bytes. DiscoPrivate and DiscoShared have
// no text form and print as "[redacted]".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::key {

class DiscoPrivate;

class DiscoPublic {
 public:
  static constexpr size_t kSize = 32;

  constexpr DiscoPublic() = default;

  bool IsZero() const { return *this == DiscoPublic(); }
  bool Equal(const DiscoPublic& o) const { return *this == o; }
  // -1, 0 or +1 in byte order.
  int Compare(const DiscoPublic& o) const;

  // "d:" + the hex of the first 8 bytes; empty for the zero key.
  std::string ShortString() const;

  // "discokey:" + hex.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  // Appends the 32 raw bytes.
  void AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }
  const std::array<uint8_t, kSize>& Raw32() const { return k_; }

  friend bool operator==(const DiscoPublic&, const DiscoPublic&) = default;
  friend auto operator<=>(const DiscoPublic&, const DiscoPublic&) = default;

 private:
  friend class DiscoPrivate;
  friend DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, kSize> k_{};
};

// A key from exactly 32 raw bytes; any other length stops the process.
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);

// The precomputed NaCl box key of one disco private key and one peer disco
// public key: either side derives the same value. Every discovery message is
// sealed and opened with it, so the key agreement runs once per peer.
class DiscoShared {
 public:
  DiscoShared() = default;

  bool IsZero() const;                       // constant time
  bool Equal(const DiscoShared& o) const;  // constant time

  // A NaCl secretbox under this key: fresh random 24-byte nonce, then the box
  // (tag and encrypted bytes), 40 bytes longer than cleartext. Stops the
  // process for the zero key.
  std::vector<uint8_t> Seal(std::span<const uint8_t> cleartext) const;
  // nullopt for a message shorter than a nonce or one that does not
  // authenticate. Stops the process for the zero key.
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed) const;
  // Seal that appends to out, allocating nothing when out has the room.
  // cleartext must not lie inside out.
  void AppendSeal(std::vector<uint8_t>& out, std::span<const uint8_t> cleartext) const;
  // Open into out, which must be exactly 40 bytes shorter than sealed (a
  // wrong length stops the process); false when sealed is shorter than 40
  // bytes or does not authenticate.
  [[nodiscard]] bool OpenInto(std::span<uint8_t> out, std::span<const uint8_t> sealed) const;

  friend bool operator==(const DiscoShared&, const DiscoShared&) = delete;

 private:
  friend class DiscoPrivate;
  std::array<uint8_t, 32> k_{};
};

class DiscoPrivate {
 public:
  static constexpr size_t kSize = 32;

  DiscoPrivate() = default;

  bool IsZero() const;                        // constant time
  bool Equal(const DiscoPrivate& o) const;  // constant time

  // The X25519 public key. Stops the process for the zero key.
  DiscoPublic Public() const;

  // The shared key with peer. Stops the process when either key is zero. A
  // peer key of small order (which no real peer has) gives a random key that
  // nobody else holds, so nothing sealed with it can be read.
  DiscoShared Shared(const DiscoPublic& peer) const;

  friend bool operator==(const DiscoPrivate&, const DiscoPrivate&) = delete;

 private:
  friend DiscoPrivate NewDisco();
  std::array<uint8_t, kSize> k_{};
};

// A new random disco private key (clamped for Curve25519).
DiscoPrivate NewDisco();

// Two disco public keys, the smaller first in byte order, so (a, b) and
// (b, a) give the same pair.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;

  const std::array<DiscoPublic, 2>& Get() const { return k_; }
  bool Equal(const SortedPairOfDiscoPublic& o) const { return *this == o; }
  // "%s <=> %s" with the short form of each key.
  std::string String() const;

  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;
  friend auto operator<=>(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;

 private:
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);
  std::array<DiscoPublic, 2> k_{};
};

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

void VdFormat(platform::Formatter& f, const DiscoPublic& k, const platform::FormatSpec& fspec);
void VdFormat(platform::Formatter& f, const DiscoPrivate& k, const platform::FormatSpec& fspec);
void VdFormat(platform::Formatter& f, const DiscoShared& k, const platform::FormatSpec& fspec);

}  // namespace vd::key

template <>
struct std::hash<vd::key::DiscoPublic> {
  size_t operator()(const vd::key::DiscoPublic& k) const noexcept;
};
template <>
struct std::hash<vd::key::SortedPairOfDiscoPublic> {
  size_t operator()(const vd::key::SortedPairOfDiscoPublic& p) const noexcept;
};
