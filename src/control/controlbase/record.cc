/*
 * Seals and opens single records in the caller's buffer. Neither function advances the nonce
 * counter; the caller must do so after each record, because a nonce may not repeat under one key.
 */
#include "control/controlbase/record.h"

#include <cstring>

#include "platform/error/error.h"

namespace vd::controlbase {

using platform::crypto::Tag16;

size_t SealRecord(const platform::crypto::ChaCha20Poly1305& aead, const NonceCounter& nonce, ByteView plaintext,
                  MutableByteView out) {
  const size_t n = plaintext.size();
  if (n > kMaxPlaintextSize || out.size() < kHeaderLen + n + kTagLen) {
    platform::Fatal("controlbase: record does not fit its buffer");
  }
  const size_t body = n + kTagLen;
  out[0] = kMsgTypeRecord;
  // For 19 bytes of plaintext the body is 35, written as 0 and 35. The largest body, 4093, gives
  // 0x0f and 0xfd.
  out[1] = static_cast<uint8_t>(body >> 8);
  out[2] = static_cast<uint8_t>(body);
  // The plaintext may overlap its destination, hence memmove.
  if (plaintext.data() != out.data() + kHeaderLen) std::memmove(out.data() + kHeaderLen, plaintext.data(), n);
  Tag16 tag;
  aead.Seal(nonce.Bytes(), out.subspan(kHeaderLen, n), tag);
  std::memcpy(out.data() + kHeaderLen + n, tag.data(), tag.size());
  return kHeaderLen + body;
}

bool OpenRecord(const platform::crypto::ChaCha20Poly1305& aead, const NonceCounter& nonce, MutableByteView body) {
  // Without this check the subtraction below would wrap around.
  if (body.size() < kTagLen) return false;
  const size_t n = body.size() - kTagLen;
  Tag16 tag;
  std::memcpy(tag.data(), body.data() + n, tag.size());
  return aead.Open(nonce.Bytes(), body.first(n), tag);
}

}  // namespace vd::controlbase
