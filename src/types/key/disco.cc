/*
 * Implements the path-discovery keys: text forms for public keys, key agreement, and sealing of
 * messages. A private key and a peer's public key go through Shared to give a DiscoShared, whose
 * methods then seal and open messages laid out as nonce followed by box. Zero keys stop the
 * process before any cryptography runs. Public keys can also be put in a sorted pair, which hashes
 * and compares the same whichever key came first.
 */
#include "types/key/disco.h"

#include <cstring>

#include "platform/crypto/nacl.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/x25519.h"
#include "types/key/util.h"

namespace vd::key {
namespace {

constexpr std::string_view kDiscoPublicPrefix = "discokey:";
constexpr size_t kSealNonceSize = 24;
// 24 nonce bytes and a 16-byte tag make the 40 bytes by which a sealed message exceeds its
// cleartext.
constexpr size_t kSealOverhead = kSealNonceSize + platform::crypto::kBoxOverhead;

}  // namespace

int DiscoPublic::Compare(const DiscoPublic& o) const {
  return internal::CompareBytes(k_, o.k_);
}

std::string DiscoPublic::ShortString() const {
  if (IsZero()) return {};
  // Eight bytes give 16 hex digits after "d:", so the result can't be parsed back into a key.
  return internal::HexText("d:", std::span(k_.data(), 8));
}

std::string DiscoPublic::MarshalText() const { return internal::HexText(kDiscoPublicPrefix, k_); }
void DiscoPublic::AppendText(std::string& out) const { internal::AppendHex(out, kDiscoPublicPrefix, k_); }
platform::Error DiscoPublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kDiscoPublicPrefix);
}

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw) {
  // The length check has to come before the copy, which reads 32 bytes from raw whatever its size.
  internal::CheckRaw32(raw);
  DiscoPublic k;
  std::memcpy(k.k_.data(), raw.data(), DiscoPublic::kSize);
  return k;
}

bool DiscoShared::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool DiscoShared::Equal(const DiscoShared& o) const { return internal::EqualConstantTime(k_, o.k_); }

std::vector<uint8_t> DiscoShared::Seal(std::span<const uint8_t> cleartext) const {
  if (IsZero()) platform::Fatal("can't seal with zero key");
  return internal::SecretboxSeal(k_, cleartext);
}

std::optional<std::vector<uint8_t>> DiscoShared::Open(std::span<const uint8_t> sealed) const {
  if (IsZero()) platform::Fatal("can't open with zero key");
  return internal::SecretboxOpen(k_, sealed);
}

void DiscoShared::AppendSeal(std::vector<uint8_t>& out, std::span<const uint8_t> cleartext) const {
  if (IsZero()) platform::Fatal("can't seal with zero key");
  // The old size marks where the message starts, so bytes already in out are kept. With 10 bytes
  // there and 5 of cleartext, out grows to 55: the nonce fills 10 to 33 and the box 34 to 54.
  // Pointers into out are taken after the resize, which may move the buffer.
  const size_t start = out.size();
  out.resize(start + kSealOverhead + cleartext.size());
  const platform::crypto::Nonce24 nonce = platform::crypto::RandomArray<kSealNonceSize>();
  std::memcpy(out.data() + start, nonce.data(), nonce.size());
  platform::crypto::SecretboxSeal(
      platform::crypto::MutableByteView(out.data() + start + kSealNonceSize, out.size() - start - kSealNonceSize),
      cleartext, nonce, k_);
}

bool DiscoShared::OpenInto(std::span<uint8_t> out, std::span<const uint8_t> sealed) const {
  if (IsZero()) platform::Fatal("can't open with zero key");
  // This must come before the subtraction below, which would wrap around for a shorter message.
  // Short input is an ordinary failure, but a wrong out size is a caller's mistake and fatal: 45
  // sealed bytes need exactly 5 in out.
  if (sealed.size() < kSealOverhead) return false;
  if (out.size() != sealed.size() - kSealOverhead) platform::Fatal("DiscoShared::OpenInto: wrong output length");
  platform::crypto::Nonce24 nonce;
  std::memcpy(nonce.data(), sealed.data(), nonce.size());
  return platform::crypto::SecretboxOpen(out, sealed.subspan(kSealNonceSize), nonce, k_);
}

bool DiscoPrivate::IsZero() const { return internal::IsZeroConstantTime(k_); }
bool DiscoPrivate::Equal(const DiscoPrivate& o) const { return internal::EqualConstantTime(k_, o.k_); }

DiscoPublic DiscoPrivate::Public() const {
  if (IsZero()) platform::Fatal("can't take the public key of a zero DiscoPrivate");
  return DiscoPublicFromRaw32(platform::crypto::X25519Public(k_));
}

DiscoShared DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero() || peer.IsZero()) platform::Fatal("can't compute shared secret with zero keys");
  DiscoShared s;
  platform::Result<platform::crypto::Key32> k = platform::crypto::BoxBeforeNM(peer.Raw32(), k_);
  // A failed key agreement is not reported to the caller. The random key keeps the result from
  // being zero, which would make later Seal and Open calls stop the process.
  s.k_ = k.ok() ? *k : platform::crypto::RandomArray<32>();
  return s;
}

DiscoPrivate NewDisco() {
  DiscoPrivate k;
  k.k_ = platform::crypto::NewX25519Private();
  return k;
}

std::string SortedPairOfDiscoPublic::String() const {
  // A zero key has an empty short form, so a default pair prints as just the separator with its
  // spaces.
  return platform::Sprintf("%s <=> %s", k_[0].ShortString(), k_[1].ShortString());
}

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys take the else branch, where the order makes no difference.
  if (a.Compare(b) < 0) {
    p.k_ = {a, b};
  } else {
    p.k_ = {b, a};
  }
  return p;
}

void VdFormat(platform::Formatter& f, const DiscoPublic& k, const platform::FormatSpec& fspec) {
  // The verb v gives the short form and any other verb the full text, so logs meant to be parsed
  // back need another verb such as s.
  f.FormatString(fspec.verb == 'v' ? k.ShortString() : k.String(), fspec);
}
void VdFormat(platform::Formatter& f, const DiscoPrivate&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}
void VdFormat(platform::Formatter& f, const DiscoShared&, const platform::FormatSpec& fspec) {
  f.Pad("[redacted]", fspec);
}

}  // namespace vd::key

size_t std::hash<vd::key::DiscoPublic>::operator()(const vd::key::DiscoPublic& k) const noexcept {
  return vd::key::internal::HashBytes(k.Raw32());
}
size_t std::hash<vd::key::SortedPairOfDiscoPublic>::operator()(const vd::key::SortedPairOfDiscoPublic& p) const
    noexcept {
  // The factor 31 makes position count in the hash. Pairs from NewSortedPairOfDiscoPublic are
  // already ordered, so (a, b) and (b, a) still hash alike, in step with ==.
  return vd::key::internal::HashBytes(p.Get()[0].Raw32()) * 31 + vd::key::internal::HashBytes(p.Get()[1].Raw32());
}
