/*
 * Writes, parses and signs with network-lock keys. A VLPrivate holds seed and public key together,
 * so Public and KeyID copy the second half instead of computing on the curve. SignAUM pairs the
 * signature from SignNKS with that key ID, which gives a verifier the public key to check against.
 */
#include "types/key/nl.h"

#include <cstring>

#include "platform/crypto/ed25519.h"
#include "types/key/util.h"

namespace vd::key {
namespace {

constexpr std::string_view kVLPublicPrefix = "nlpub:";
constexpr std::string_view kVLPublicCLIPrefix = "vlpub:";
constexpr std::string_view kVLPrivatePrefix = "nlpriv:";

}  // namespace

bool VLPublic::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool VLPublic::Equal(const VLPublic& o) const { return internal::EqualConstantTime(k_, o.k_); }

std::string VLPublic::MarshalText() const { return internal::HexText(kVLPublicPrefix, k_); }
void VLPublic::AppendText(std::string& out) const { internal::AppendHex(out, kVLPublicPrefix, k_); }
std::string VLPublic::CLIString() const { return internal::HexText(kVLPublicCLIPrefix, k_); }

platform::Error VLPublic::UnmarshalText(std::string_view text) {
  // Text that starts with neither prefix is parsed against "vlpub:", so the error then names that
  // one.
  return internal::ParseHex(k_, text, text.starts_with(kVLPublicPrefix) ? kVLPublicPrefix : kVLPublicCLIPrefix);
}

VLPublic VLPublicFromEd25519Unsafe(std::span<const uint8_t> pub) {
  // The copy below reads 32 bytes whatever the span's length, so the length must be checked first.
  internal::CheckRaw32(pub);
  VLPublic k;
  std::memcpy(k.k_.data(), pub.data(), VLPublic::kSize);
  return k;
}

bool VLPrivate::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool VLPrivate::Equal(const VLPrivate& o) const { return internal::EqualConstantTime(k_, o.k_); }

// A zero private key gives a zero public key here; unlike with the X25519 keys, nothing stops the
// process.
VLPublic VLPrivate::Public() const { return VLPublicFromEd25519Unsafe(std::span(k_).subspan(32)); }

std::vector<uint8_t> VLPrivate::KeyID() const { return std::vector<uint8_t>(k_.begin() + 32, k_.end()); }

std::string VLPrivate::MarshalText() const { return internal::HexText(kVLPrivatePrefix, k_); }
void VLPrivate::AppendText(std::string& out) const { internal::AppendHex(out, kVLPrivatePrefix, k_); }
platform::Error VLPrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kVLPrivatePrefix);
}

std::vector<AUMSignature> VLPrivate::SignAUM(const AUMSigHash& sig_hash) const {
  // Both hash types are the same 32-byte array type, so SignNKS accepts an AUM hash as it is.
  const std::array<uint8_t, 64> sig = SignNKS(sig_hash);
  return {AUMSignature{KeyID(), std::vector<uint8_t>(sig.begin(), sig.end())}};
}

std::array<uint8_t, 64> VLPrivate::SignNKS(const NKSSigHash& sig_hash) const {
  return platform::crypto::Ed25519Sign(k_, sig_hash);
}

VLPrivate NewVLPrivate() {
  VLPrivate k;
  k.k_ = platform::crypto::NewEd25519Private();
  return k;
}

void VdFormat(platform::Formatter& f, const VLPrivate&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}

}  // namespace vd::key
