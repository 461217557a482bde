/*
 * Writes and checks the two MACs that end a handshake message, and seals and opens the cookie that
 * keys the second. The checker recomputes a cookie from its secret and the sender's address
 * whenever it needs one, so it stores nothing per sender; the generator keeps the cookie it
 * opened. A reply is bound to the MAC1 of the message it answers, so AddMacs must run before
 * ConsumeReply, and a later AddMacs replaces the MAC1 that a reply has to match. Both sides need
 * Init with the same public key first.
 */
#include "wireguard/device/cookie.h"

#include <algorithm>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/rand.h"

namespace vd::device {

namespace crypto = platform::crypto;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

namespace {

constexpr char kLabelMAC1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

std::array<uint8_t, 32> DeriveKey(const char* label, const NoisePublicKey& pk) {
  crypto::Blake2s h;
  // Exactly 8 bytes are hashed, which leaves out the literal's terminating zero; a label must have
  // that length.
  h.Update(crypto::ByteView(reinterpret_cast<const uint8_t*>(label), 8));
  h.Update(pk);
  return h.Final();
}

std::array<uint8_t, 16> Mac(crypto::ByteView key, crypto::ByteView data) {
  std::array<uint8_t, 16> out;
  crypto::Blake2sKeyed::Sum(out, key, data);
  return out;
}

// The MAC fields of a handshake message: MAC1 16 bytes at 32 from the end,
// MAC2 the last 16 bytes.
constexpr size_t kMacTail = 32;

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
  WriterMutexLock lock(mu_);
  mac1_key_ = DeriveKey(kLabelMAC1, pk);
  encryption_key_ = DeriveKey(kLabelCookie, pk);
  secret_set_ = platform::Time();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < kMacTail) return false;
  // In a 148-byte message start is 116: MAC1 covers bytes 0 to 115 and sits at 116 to 131, with
  // MAC2 behind it.
  size_t start = msg.size() - kMacTail;
  std::array<uint8_t, 16> want;
  {
    ReaderMutexLock lock(mu_);
    want = Mac(mac1_key_, msg.first(start));
  }
  // Constant time, so the duration does not tell how many leading bytes were right.
  return crypto::ConstantTimeCompare(want, msg.subspan(start, 16));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < kMacTail) return false;
  ReaderMutexLock lock(mu_);
  // An age of exactly 120 s still counts as fresh, the same boundary CreateReply uses.
  if (clock.Since(secret_set_) > CookieRefreshTime) return false;
  std::array<uint8_t, 16> cookie = Mac(secret_, src);
  std::array<uint8_t, 16> want = Mac(cookie, msg.first(msg.size() - 16));
  return crypto::ConstantTimeCompare(want, msg.last(16));
}

platform::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                                std::span<const uint8_t> src) {
  if (msg.size() < kMacTail) return ErrMessageLengthMismatch;
  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = recv;
  crypto::RandomBytes(reply.Nonce);
  {
    ReaderMutexLock lock(mu_);
    if (clock.Since(secret_set_) <= CookieRefreshTime) {
      sealReplyLocked(reply, msg, src);
      return reply;
    }
  }
  WriterMutexLock lock(mu_);
  // Workers that found the secret expired together renew it once: a second
  // renewal would void the cookies the first one's replies handed out.
  if (clock.Since(secret_set_) > CookieRefreshTime) {
    crypto::RandomBytes(secret_);
    secret_set_ = clock.Now();
  }
  sealReplyLocked(reply, msg, src);
  return reply;
}

void CookieChecker::sealReplyLocked(MessageCookieReply& reply, std::span<const uint8_t> msg,
                                    std::span<const uint8_t> src) const {
  // The 32-byte field holds the cookie, encrypted in place, in its first half and the tag in its
  // second.
  std::array<uint8_t, 16> cookie = Mac(secret_, src);
  std::copy(cookie.begin(), cookie.end(), reply.Cookie.begin());
  crypto::Tag16 tag;
  crypto::XChaCha20Poly1305(encryption_key_)
      .Seal(reply.Nonce, crypto::MutableByteView(reply.Cookie.data(), 16), tag,
            msg.subspan(msg.size() - kMacTail, 16));
  std::copy(tag.begin(), tag.end(), reply.Cookie.begin() + 16);
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  WriterMutexLock lock(mu_);
  mac1_key_ = DeriveKey(kLabelMAC1, pk);
  encryption_key_ = DeriveKey(kLabelCookie, pk);
  cookie_set_ = platform::Time();
  // Replies to messages sent before this Init are refused from here on.
  has_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < kMacTail) return;
  size_t mac1_at = msg.size() - kMacTail;
  WriterMutexLock lock(mu_);
  last_mac1_ = Mac(mac1_key_, msg.first(mac1_at));
  std::copy(last_mac1_.begin(), last_mac1_.end(), msg.begin() + static_cast<ptrdiff_t>(mac1_at));
  has_last_mac1_ = true;
  if (clock.Since(cookie_set_) > CookieRefreshTime) return;
  // MAC2 also covers MAC1, so MAC1 must already be in the buffer.
  std::array<uint8_t, 16> mac2 = Mac(cookie_, msg.first(msg.size() - 16));
  std::copy(mac2.begin(), mac2.end(), msg.end() - 16);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  WriterMutexLock lock(mu_);
  if (!has_last_mac1_) return false;
  // Opening works on a local copy, so a reply that fails leaves the stored cookie and its age
  // untouched.
  std::array<uint8_t, 16> cookie;
  std::copy(reply.Cookie.begin(), reply.Cookie.begin() + 16, cookie.begin());
  crypto::Tag16 tag;
  std::copy(reply.Cookie.begin() + 16, reply.Cookie.end(), tag.begin());
  if (!crypto::XChaCha20Poly1305(encryption_key_).Open(reply.Nonce, cookie, tag, last_mac1_)) return false;
  cookie_ = cookie;
  cookie_set_ = clock.Now();
  return true;
}

}  // namespace vd::device
