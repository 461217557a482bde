/*
 * Holds the shared machinery of the key types: hex and base64 text, comparisons, table hashing and
 * authenticated encryption. Parsing checks prefix and length before it decodes into the caller's
 * buffer. Both kinds of encryption produce one layout, a random 24-byte nonce followed by tag and
 * encrypted bytes, and the open functions take it apart by the same constants. Bad input comes
 * back as an error or nullopt, except that a raw key of the wrong size ends the process.
 */
#include "types/key/util.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/nacl.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/shorthash.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"

namespace vd::key::internal {
namespace {

// The value of each hex digit; 0xff for every other byte.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> t{};
  // Without this fill the untouched entries would be 0 and read as the digit 0.
  t.fill(0xff);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}();

}  // namespace

void AppendHex(std::string& out, std::string_view prefix, ByteView bytes) {
  // Grows the string at most once: "nodekey:" and a 32-byte key add 8 + 64 = 72 characters.
  out.reserve(out.size() + prefix.size() + 2 * bytes.size());
  out += prefix;
  platform::strings::AppendHex(out, bytes);
}

std::string HexText(std::string_view prefix, ByteView bytes) {
  std::string s;
  AppendHex(s, prefix, bytes);
  return s;
}

platform::Error ParseHex(MutableByteView out, std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return platform::Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  text.remove_prefix(prefix.size());
  // An exact match also rejects odd lengths and keeps the index 2 * i + 1 below inside the text.
  if (text.size() != 2 * out.size()) {
    return platform::Errorf("key hex has the wrong size, got %d want %d", text.size(), 2 * out.size());
  }
  // Decode everything, then test once: bad digits set the high bits.
  uint8_t bad = 0;
  // Unsigned, so that bytes from 0x80 up index the table at 128 to 255 and not below zero.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHexValues[in[2 * i]], lo = kHexValues[in[2 * i + 1]];
    // "4f" gives hi = 4 and lo = 15, stored as 0x4f. A "g" gives 0xff, which stays in bad through
    // the rest of the loop.
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  // Valid digits are at most 15 and leave the high bits clear. By now out has been overwritten, so
  // after this error its contents are not a key; the two errors above leave it untouched.
  if (bad & 0xf0) return platform::NewError("invalid hex character in key");
  return {};
}

bool IsZeroConstantTime(ByteView b) {
  // volatile makes each read and write of acc happen, so the compiler cannot end the loop at the
  // first nonzero byte.
  volatile uint8_t acc = 0;
  for (uint8_t x : b) acc = acc | x;
  return acc == 0;
}

bool EqualConstantTime(ByteView a, ByteView b) { return platform::crypto::ConstantTimeCompare(a, b); }

std::array<char, 44> Base64Of32(const std::array<uint8_t, 32>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 44> out;
  size_t o = 0;
  size_t i = 0;
  // Ten rounds turn 30 bytes into 40 characters and leave i at 30 for the tail.
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // 32 = 30 + 2: two bytes left, one padding character.
  const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
  // The last two bytes sit in the top 16 of 24 bits: two characters take 6 bits each, and the
  // third takes the remaining 4 bits and two zeros.
  out[o++] = kAlphabet[v >> 18 & 63];
  out[o++] = kAlphabet[v >> 12 & 63];
  out[o++] = kAlphabet[v >> 6 & 63];
  out[o++] = '=';
  return out;
}

std::string ShortBase64(const std::array<uint8_t, 32>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Five characters need 30 bits, so four bytes suffice and the lowest two bits are dropped. Bytes
  // 00 00 00 04 give v = 4 and v >> 2 = 1, hence "[AAAAB]"; a last byte of 03 would still give
  // "[AAAAA]".
  const uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return {'[', kAlphabet[v >> 26], kAlphabet[v >> 20 & 63], kAlphabet[v >> 14 & 63], kAlphabet[v >> 8 & 63],
          kAlphabet[v >> 2 & 63], ']'};
}

int CompareBytes(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  const int c = std::memcmp(a.data(), b.data(), a.size());
  // memcmp promises only the sign of its result, while callers are told -1, 0 or +1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void CheckRaw32(ByteView raw) {
  if (raw.size() != 32) platform::Fatal("input has wrong size");
}

}  // namespace vd::key::internal

namespace vd::key::internal {

size_t HashBytes(ByteView b) {
  // Keyed under the process's secret over the first 16 bytes: peers choose
  // their keys, so an unkeyed hash would let them pick keys that share a
  // bucket of a table on purpose; under a secret key a prefix of a key spreads
  // as well as the whole.
  return static_cast<size_t>(
      platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(), b.subspan(0, std::min<size_t>(b.size(), 16))));
}

namespace {
constexpr size_t kNonceSize = 24;
constexpr size_t kOverhead = kNonceSize + platform::crypto::kBoxOverhead;
}  // namespace

std::vector<uint8_t> BoxSeal(const std::array<uint8_t, 32>& peer_public, const std::array<uint8_t, 32>& private_key,
                             ByteView cleartext) {
  std::vector<uint8_t> out(kOverhead + cleartext.size());
  platform::crypto::Nonce24 nonce = platform::crypto::RandomArray<kNonceSize>();
  std::copy(nonce.begin(), nonce.end(), out.begin());
  // The part after the nonce: 16 bytes longer than cleartext, to hold the tag.
  MutableByteView body(out.data() + kNonceSize, out.size() - kNonceSize);
  platform::Result<platform::crypto::Key32> shared = platform::crypto::BoxBeforeNM(peer_public, private_key);
  if (shared.ok()) {
    platform::crypto::BoxSealAfterNM(body, cleartext, nonce, *shared);
  } else {
    // No shared key could be agreed with this peer. A random key that is dropped at once keeps the
    // length and form of the result the same, and the caller sees no error.
    platform::crypto::SecretboxSeal(body, cleartext, nonce, platform::crypto::RandomArray<32>());
  }
  return out;
}

std::optional<std::vector<uint8_t>> BoxOpen(const std::array<uint8_t, 32>& peer_public,
                                            const std::array<uint8_t, 32>& private_key, ByteView sealed) {
  // This also keeps the subtraction below from wrapping around. Exactly 40 bytes is allowed and
  // stands for an empty cleartext.
  if (sealed.size() < kOverhead) return std::nullopt;  // shorter than nonce and tag
  platform::crypto::Nonce24 nonce;
  std::copy(sealed.begin(), sealed.begin() + kNonceSize, nonce.begin());
  std::vector<uint8_t> out(sealed.size() - kOverhead);
  // out is returned only if the tag matches; on failure it is dropped here, so no unauthenticated
  // bytes reach the caller.
  if (!platform::crypto::BoxOpen(out, sealed.subspan(kNonceSize), nonce, peer_public, private_key)) {
    return std::nullopt;
  }
  return out;
}

// Same layout as BoxSeal, but the caller already holds the symmetric key, so there is no key
// agreement that could fail.
std::vector<uint8_t> SecretboxSeal(const std::array<uint8_t, 32>& key, ByteView cleartext) {
  std::vector<uint8_t> out(kOverhead + cleartext.size());
  platform::crypto::Nonce24 nonce = platform::crypto::RandomArray<kNonceSize>();
  std::copy(nonce.begin(), nonce.end(), out.begin());
  platform::crypto::SecretboxSeal(MutableByteView(out.data() + kNonceSize, out.size() - kNonceSize), cleartext,
                                  nonce, key);
  return out;
}

std::optional<std::vector<uint8_t>> SecretboxOpen(const std::array<uint8_t, 32>& key, ByteView sealed) {
  if (sealed.size() < kOverhead) return std::nullopt;
  platform::crypto::Nonce24 nonce;
  // The nonce travels in the clear at the front; a changed nonce makes authentication fail.
  std::copy(sealed.begin(), sealed.begin() + kNonceSize, nonce.begin());
  std::vector<uint8_t> out(sealed.size() - kOverhead);
  if (!platform::crypto::SecretboxOpen(out, sealed.subspan(kNonceSize), nonce, key)) return std::nullopt;
  return out;
}

}  // namespace vd::key::internal
