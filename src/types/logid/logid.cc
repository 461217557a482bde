/*
 * Converts 32-byte identifiers to and from hex, orders and hashes them, and derives a public
 * identifier from a private one. Parsing for both types ends in ParseHex, whose name argument
 * starts its error texts. UnmarshalText parses straight into the object, while ParsePrivateID
 * fills a local array and builds an identifier only on success.
 */
#include "types/logid/logid.h"

#include <cstring>

#include "platform/crypto/sha.h"
#include "platform/crypto/x25519.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"

namespace vd::logid {
namespace {

// Gives 0 to 15, or -1 for a non-digit, which ParseHex tests before combining; 'b' gives 98 - 97 +
// 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The contents of out count only when no error comes back: pairs ahead of a bad digit have been
// stored by then.
platform::Error ParseHex(std::string_view name, std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return platform::Errorf("%s: invalid hex length: %d", name, text.size());
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0) return platform::Errorf("%s: invalid hex character: %c", name, text[2 * i]);
    if (lo < 0) return platform::Errorf("%s: invalid hex character: %c", name, text[2 * i + 1]);
    // Both halves are known to be 0 to 15 here, so "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {};
}

int CompareBytes(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  // memcmp promises only the sign of its result, hence the reduction to -1, 0 or 1 below. It
  // compares unsigned bytes from the front, the same order as Less.
  const int c = std::memcmp(a.data(), b.data(), 32);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

size_t Hash(const std::array<uint8_t, 32>& b) {
  uint64_t h;
  // The first eight bytes serve as the hash; memcpy avoids an unaligned read. The value depends on
  // the machine's byte order, so it suits in-memory tables, not storage.
  std::memcpy(&h, b.data(), sizeof h);
  return static_cast<size_t>(h);
}

constexpr std::string_view kPrivateName = "logid.PrivateID";
constexpr std::string_view kPublicName = "logid.ParsePublicID";

}  // namespace

PublicID PrivateID::Public() const { return PublicID(platform::crypto::Sha256::Sum(b_)); }
int PrivateID::Compare(const PrivateID& o) const { return CompareBytes(b_, o.b_); }
std::string PrivateID::MarshalText() const {
  return platform::strings::Hex(b_);
}
void PrivateID::AppendText(std::string& out) const { platform::strings::AppendHex(out, b_); }
platform::Error PrivateID::UnmarshalText(std::string_view text) { return ParseHex(kPrivateName, text, b_); }

int PublicID::Compare(const PublicID& o) const { return CompareBytes(b_, o.b_); }
std::string PublicID::MarshalText() const {
  return platform::strings::Hex(b_);
}
void PublicID::AppendText(std::string& out) const { platform::strings::AppendHex(out, b_); }
platform::Error PublicID::UnmarshalText(std::string_view text) { return ParseHex(kPublicName, text, b_); }

platform::Result<PrivateID> NewPrivateID() { return PrivateID(platform::crypto::NewX25519Private()); }

platform::Result<PrivateID> ParsePrivateID(std::string_view text) {
  std::array<uint8_t, 32> b;
  // Callers see the kPublicName texts here, whereas PrivateID::UnmarshalText reports the same
  // faults under kPrivateName.
  if (platform::Error err = ParseHex(kPublicName, text, b)) return err;
  return PrivateID(b);
}

}  // namespace vd::logid

size_t std::hash<vd::logid::PrivateID>::operator()(const vd::logid::PrivateID& id) const noexcept {
  return vd::logid::Hash(id.Bytes());
}
size_t std::hash<vd::logid::PublicID>::operator()(const vd::logid::PublicID& id) const noexcept {
  return vd::logid::Hash(id.Bytes());
}
