// Node keys: the Curve25519 key pair that is a node's WireGuard key and its
// identity in the network.
//
// Text forms: "nodekey:" + 64 hex digits (public), "privkey:" + 64 hex digits
// (private, the same prefix as a machine's private key). In log lines a node
// is named by its short form "[" + 5 base64 characters + "]": that is what %v
// prints; %s and %q print the full text form. A private key has no String and
// prints as "[redacted]" whatever the verb, so no log line can carry it.
//
// Keys are plain values, safe to copy and use from any thread.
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

class NodePrivate;

class NodePublic {
 public:
  static constexpr size_t kSize = 32;

  constexpr NodePublic() = default;

  bool IsZero() const { return *this == NodePublic(); }
  // Plain byte comparison (public keys are not secret).
  bool Equal(const NodePublic& o) const { return *this == o; }
  bool Less(const NodePublic& o) const { return k_ < o.k_; }
  // -1, 0 or +1 in byte order.
  int Compare(const NodePublic& o) const;

  // "[" + the first 5 characters of the standard base64 + "]"; empty for the
  // zero key.
  std::string ShortString() const;
  // "peer(" + base64 characters 0-3 + "…" + characters 39-42 + ")", the form
  // the WireGuard device uses in its log lines.
  std::string WireGuardPeerString() const;

  // "nodekey:" + hex.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);
  // The 64 hex digits without prefix.
  std::string UntypedHexString() const;

  // "np" + the 32 key bytes: how authority signatures carry a node key.
  std::vector<uint8_t> MarshalBinary() const;
  platform::Error UnmarshalBinary(std::span<const uint8_t> b);

  // Appends the 32 raw bytes.
  void AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }
  const std::array<uint8_t, kSize>& Raw32() const { return k_; }

  friend bool operator==(const NodePublic&, const NodePublic&) = default;
  friend auto operator<=>(const NodePublic&, const NodePublic&) = default;

 private:
  friend class NodePrivate;
  friend NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, kSize> k_{};
};

// A key from exactly 32 raw bytes; any other length stops the process.
NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
// Parses 64 hex digits without prefix.
platform::Result<NodePublic> ParseNodePublicUntyped(std::string_view text);
// A copy of k whose first 6 bytes are 6d a7 74 d5 d7 74, so that its base64
// form begins "bad01dd0": the key put in place of an expired peer's.
NodePublic NodePublicWithBadOldPrefix(NodePublic k);

class NodePrivate {
 public:
  static constexpr size_t kSize = 32;

  NodePrivate() = default;

  // Constant time: every byte is examined.
  bool IsZero() const;
  bool Equal(const NodePrivate& o) const;

  // The X25519 public key. Stops the process for the zero key.
  NodePublic Public() const;

  // "privkey:" + hex.
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  // A NaCl box from this key to peer: a fresh random 24-byte nonce followed
  // by the box (16-byte tag, then the encrypted bytes), 40 bytes longer than
  // cleartext. Stops the process when either key is zero. A peer key of small
  // order (which no real peer has) seals under a throwaway random key, so the
  // result has the same shape and nobody can open it.
  std::vector<uint8_t> SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const;
  // Opens a message that SealTo made from peer's private key to this key;
  // nullopt when it is shorter than a nonce or does not authenticate. Stops
  // the process when either key is zero.
  std::optional<std::vector<uint8_t>> OpenFrom(const NodePublic& peer, std::span<const uint8_t> sealed) const;

  // Secret keys compare only through Equal.
  friend bool operator==(const NodePrivate&, const NodePrivate&) = delete;

 private:
  friend NodePrivate NewNode();
  std::array<uint8_t, kSize> k_{};
};

// A new random node private key (clamped for Curve25519).
NodePrivate NewNode();

void VdFormat(platform::Formatter& f, const NodePublic& k, const platform::FormatSpec& fspec);
void VdFormat(platform::Formatter& f, const NodePrivate& k, const platform::FormatSpec& fspec);

}  // namespace vd::key

template <>
struct std::hash<vd::key::NodePublic> {
  size_t operator()(const vd::key::NodePublic& k) const noexcept;
};
