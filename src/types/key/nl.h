// Network-lock keys: the Ed25519 keys of the network key authority.
//
// VLPublic (32 bytes) is written "nlpub:" + 64 hex digits; reading also
// accepts "vlpub:", which CLIString writes. VLPrivate (64 bytes: the seed,
// then the public key) is written "nlpriv:" + 128 hex digits and prints as
// "[redacted]". VLPrivate signs authority updates and node-key signatures.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::key {

// The 32-byte hash of an authority update that its signatures sign, and that
// of a node-key signature.
using AUMSigHash = std::array<uint8_t, 32>;
using NKSSigHash = std::array<uint8_t, 32>;

// One signature of an authority update: the signer's Ed25519 public key and
// the 64-byte Ed25519 signature (CBOR keys 1 and 2 in the authority's log).
struct AUMSignature {
  std::vector<uint8_t> KeyID;
  std::vector<uint8_t> Signature;
  friend bool operator==(const AUMSignature&, const AUMSignature&) = default;
};

class VLPublic {
 public:
  static constexpr size_t kSize = 32;

  constexpr VLPublic() = default;

  bool IsZero() const;                    // constant time
  bool Equal(const VLPublic& o) const;  // constant time

  // "nlpub:" + hex.
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Accepts "nlpub:" or "vlpub:" + 64 hex digits.
  platform::Error UnmarshalText(std::string_view text);
  // "vlpub:" + hex, the form the command line shows.
  std::string CLIString() const;

  friend bool operator==(const VLPublic&, const VLPublic&) = default;
  friend auto operator<=>(const VLPublic&, const VLPublic&) = default;

 private:
  friend class VLPrivate;
  friend VLPublic VLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);
  std::array<uint8_t, kSize> k_{};
};

// Copies a 32-byte Ed25519 public key; any other length stops the process.
VLPublic VLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);

class VLPrivate {
 public:
  static constexpr size_t kSize = 64;

  VLPrivate() = default;

  bool IsZero() const;                     // constant time
  bool Equal(const VLPrivate& o) const;  // constant time

  // Bytes 32 to 63.
  VLPublic Public() const;
  // The same 32 bytes: the key ID in authority signatures.
  std::vector<uint8_t> KeyID() const;

  // "nlpriv:" + 128 hex digits.
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  platform::Error UnmarshalText(std::string_view text);

  // Exactly one signature of the hash, by this key. Never fails.
  std::vector<AUMSignature> SignAUM(const AUMSigHash& sig_hash) const;
  // The Ed25519 signature of the hash.
  std::array<uint8_t, 64> SignNKS(const NKSSigHash& sig_hash) const;

  friend bool operator==(const VLPrivate&, const VLPrivate&) = delete;

 private:
  friend VLPrivate NewVLPrivate();
  std::array<uint8_t, kSize> k_{};
};

// A new random Ed25519 key pair.
VLPrivate NewVLPrivate();

void VdFormat(platform::Formatter& f, const VLPrivate& k, const platform::FormatSpec& fspec);

}  // namespace vd::key
