/*
 * Gives node keys their text, binary and log forms, and encrypts messages between two nodes. Hex,
 * base64 and box work is left to the internal helpers; the code here adds the prefixes and stops
 * the process on zero keys before any key agreement. A message goes from the sender's SealTo to
 * the receiver's OpenFrom, each called with the other side's public key.
 */
#include "types/key/node.h"

#include <cstring>

#include "platform/crypto/x25519.h"
#include "types/key/util.h"

namespace vd::key {
namespace {

constexpr std::string_view kNodePublicPrefix = "nodekey:";
// MachinePrivate uses this prefix and key length too, so the text alone does not tell the two
// kinds of private key apart.
constexpr std::string_view kNodePrivatePrefix = "privkey:";
constexpr std::string_view kBinaryPrefix = "np";

}  // namespace

int NodePublic::Compare(const NodePublic& o) const {
  return internal::CompareBytes(k_, o.k_);
}

std::string NodePublic::ShortString() const {
  if (IsZero()) return {};
  return internal::ShortBase64(k_);
}

std::string NodePublic::WireGuardPeerString() const {
  // The 44 characters end in one "=" at index 43, so indexes 39 to 42 are the last four that carry
  // key bits.
  const std::array<char, 44> b64 = internal::Base64Of32(k_);
  std::string s = "peer(";
  s.append(b64.data(), 4);
  s.append("\u2026");
  s.append(b64.data() + 39, 4);
  s.push_back(')');
  return s;
}

std::string NodePublic::MarshalText() const { return internal::HexText(kNodePublicPrefix, k_); }
void NodePublic::AppendText(std::string& out) const { internal::AppendHex(out, kNodePublicPrefix, k_); }
platform::Error NodePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kNodePublicPrefix);
}
std::string NodePublic::UntypedHexString() const { return internal::HexText("", k_); }

std::vector<uint8_t> NodePublic::MarshalBinary() const {
  // Sized once and filled in place (appending to the 2-byte prefix makes
  // g++ 12 warn about its own reallocation code).
  std::vector<uint8_t> out(kBinaryPrefix.size() + kSize);
  std::copy(kBinaryPrefix.begin(), kBinaryPrefix.end(), out.begin());
  std::copy(k_.begin(), k_.end(), out.begin() + kBinaryPrefix.size());
  return out;
}

platform::Error NodePublic::UnmarshalBinary(std::span<const uint8_t> b) {
  // The size test comes first so that b[0] and b[1] exist; an empty or 1-byte input gets the
  // prefix error, not the length error.
  if (b.size() < 2 || b[0] != kBinaryPrefix[0] || b[1] != kBinaryPrefix[1]) {
    return platform::Errorf("missing/incorrect type prefix %s", kBinaryPrefix);
  }
  // 2 + 32 = 34 bytes. k_ is written only after both checks, so a failed call leaves the key as it
  // was.
  const size_t want = kBinaryPrefix.size() + kSize;
  if (b.size() != want) return platform::Errorf("incorrect len for NodePublic (%d != %d)", b.size(), want);
  std::memcpy(k_.data(), b.data() + 2, kSize);
  return {};
}

NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw) {
  internal::CheckRaw32(raw);
  NodePublic k;
  std::memcpy(k.k_.data(), raw.data(), NodePublic::kSize);
  return k;
}

platform::Result<NodePublic> ParseNodePublicUntyped(std::string_view text) {
  std::array<uint8_t, NodePublic::kSize> raw;
  if (platform::Error err = internal::ParseHex(raw, text, "")) return err;
  return NodePublicFromRaw32(raw);
}

NodePublic NodePublicWithBadOldPrefix(NodePublic k) {
  // Six bytes are 48 bits, exactly eight base64 characters, so the visible start does not depend
  // on the rest of the key. Bytes 6 to 31 stay k's own, which keeps replaced keys distinct unless
  // they differed only in the first six.
  std::array<uint8_t, NodePublic::kSize> raw = k.Raw32();
  static constexpr uint8_t kBad[6] = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};
  std::memcpy(raw.data(), kBad, sizeof kBad);
  return NodePublicFromRaw32(raw);
}

bool NodePrivate::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool NodePrivate::Equal(const NodePrivate& o) const { return internal::EqualConstantTime(k_, o.k_); }

NodePublic NodePrivate::Public() const {
  if (IsZero()) platform::Fatal("can't take the public key of a zero NodePrivate");
  return NodePublicFromRaw32(platform::crypto::X25519Public(k_));
}

std::string NodePrivate::MarshalText() const { return internal::HexText(kNodePrivatePrefix, k_); }
void NodePrivate::AppendText(std::string& out) const { internal::AppendHex(out, kNodePrivatePrefix, k_); }
platform::Error NodePrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kNodePrivatePrefix);
}

std::vector<uint8_t> NodePrivate::SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const {
  // A zero peer key is itself a small-order point and would otherwise get an unopenable message
  // without notice.
  if (IsZero() || peer.IsZero()) platform::Fatal("can't seal with zero keys");
  return internal::BoxSeal(peer.Raw32(), k_, cleartext);
}

std::optional<std::vector<uint8_t>> NodePrivate::OpenFrom(const NodePublic& peer,
                                                          std::span<const uint8_t> sealed) const {
  // Here peer is the sender: both sides derive the same shared key, each from its own private key
  // and the other's public key.
  if (IsZero() || peer.IsZero()) platform::Fatal("can't open with zero keys");
  return internal::BoxOpen(peer.Raw32(), k_, sealed);
}

NodePrivate NewNode() {
  NodePrivate k;
  k.k_ = platform::crypto::NewX25519Private();
  return k;
}

void VdFormat(platform::Formatter& f, const NodePublic& k, const platform::FormatSpec& fspec) {
  f.FormatString(fspec.verb == 'v' ? k.ShortString() : k.String(), fspec);
}

void VdFormat(platform::Formatter& f, const NodePrivate&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}

}  // namespace vd::key

size_t std::hash<vd::key::NodePublic>::operator()(const vd::key::NodePublic& k) const noexcept {
  return vd::key::internal::HashBytes(k.Raw32());
}
