/*
 * Converts machine keys between raw bytes, prefixed hex text and log output, and derives a public
 * key from its private one. Reading and writing a key type share one prefix constant and the same
 * hex helpers, so a written text parses back. Raw bytes enter a MachinePublic through
 * MachinePublicFromRaw32, which both Public and the untyped parser end in.
 */
#include "types/key/machine.h"

#include <cstring>

#include "platform/crypto/x25519.h"
#include "types/key/util.h"

namespace vd::key {
namespace {

constexpr std::string_view kMachinePublicPrefix = "mkey:";
constexpr std::string_view kMachinePrivatePrefix = "privkey:";

}  // namespace

std::string MachinePublic::ShortString() const {
  // Zero bytes would otherwise encode as "[AAAAA]" and look like a real key.
  if (IsZero()) return {};
  return internal::ShortBase64(k_);
}

std::string MachinePublic::MarshalText() const { return internal::HexText(kMachinePublicPrefix, k_); }
void MachinePublic::AppendText(std::string& out) const { internal::AppendHex(out, kMachinePublicPrefix, k_); }
platform::Error MachinePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kMachinePublicPrefix);
}

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw) {
  internal::CheckRaw32(raw);
  MachinePublic k;
  std::memcpy(k.k_.data(), raw.data(), MachinePublic::kSize);
  return k;
}

platform::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text) {
  std::array<uint8_t, MachinePublic::kSize> raw;
  if (platform::Error err = internal::ParseHex(raw, text, "")) return err;
  return MachinePublicFromRaw32(raw);
}

bool MachinePrivate::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool MachinePrivate::Equal(const MachinePrivate& o) const { return internal::EqualConstantTime(k_, o.k_); }

MachinePublic MachinePrivate::Public() const {
  // X25519 clamps its scalar, so a zero private key would still yield a plausible public key
  // instead of an error.
  if (IsZero()) platform::Fatal("can't take the public key of a zero MachinePrivate");
  return MachinePublicFromRaw32(platform::crypto::X25519Public(k_));
}

std::string MachinePrivate::MarshalText() const { return internal::HexText(kMachinePrivatePrefix, k_); }
void MachinePrivate::AppendText(std::string& out) const { internal::AppendHex(out, kMachinePrivatePrefix, k_); }
platform::Error MachinePrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kMachinePrivatePrefix);
}

MachinePrivate NewMachine() {
  MachinePrivate k;
  k.k_ = platform::crypto::NewX25519Private();
  return k;
}

void VdFormat(platform::Formatter& f, const MachinePublic& k, const platform::FormatSpec& fspec) {
  // A zero key prints as nothing under %v, but as "mkey:" and 64 zeros under %s.
  f.FormatString(fspec.verb == 'v' ? k.ShortString() : k.String(), fspec);
}

void VdFormat(platform::Formatter& f, const MachinePrivate&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}

}  // namespace vd::key

// Hashes just the first 16 bytes while operator== compares all 32, so keys with an equal first
// half share a hash yet stay distinct in a table.
size_t std::hash<vd::key::MachinePublic>::operator()(const vd::key::MachinePublic& k) const noexcept {
  return vd::key::internal::HashBytes(k.UntypedBytes());
}
