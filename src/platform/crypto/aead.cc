#include "platform/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <atomic>

#include "platform/crypto/sodium_init.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {
namespace {

// OpenSSL's ChaCha20-Poly1305 is about twice as fast as libsodium's on
// 1,420-byte packets (AVX-512 and AVX2 assembly; see bench/crypto), provided
// the context is reused: fetching the cipher and allocating a context per
// packet would cost more than the encryption. Re-initialising only the nonce
// (and the key when it changed) allocates nothing.
class ThreadCipher {
 public:
  ThreadCipher() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr) Fatal("crypto: ChaCha20-Poly1305 is not available");
  }
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // Prepares the context for one operation under key (identified by id).
  // The key stays set across a change of direction.
  EVP_CIPHER_CTX* Begin(uint64_t id, const Key32& key, const Nonce12& nonce, int enc) {
    int ok;
    if (id != key_id_) {
      // The first use (and the first after a failure) also selects the cipher.
      ok = EVP_CipherInit_ex2(ctx_, key_id_ == 0 ? cipher_ : nullptr, key.data(), nonce.data(), enc, nullptr);
      key_id_ = id;
    } else {
      ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), enc, nullptr);
    }
    if (ok != 1) Fatal("crypto: ChaCha20-Poly1305 initialisation failed");
    return ctx_;
  }
  // Forgets the key after a failure so the next call starts clean.
  void Invalidate() { key_id_ = 0; }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint64_t key_id_ = 0;
};

ThreadCipher& LocalCipher() {
  thread_local ThreadCipher cipher;
  return cipher;
}

std::atomic<uint64_t> next_key_id{1};

// One call of the cipher on in (AAD when out is null). EVP_Cipher is the
// provider's one-shot entry: it skips the buffering layer of
// EVP_CipherUpdate, about 8% of a 1,420-byte seal. Lengths are int, so longer
// inputs go in pieces.
bool Cipher(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  constexpr size_t kChunk = size_t{1} << 30;
  do {
    size_t n = len < kChunk ? len : kChunk;
    if (EVP_Cipher(ctx, out, in, static_cast<unsigned int>(n)) < 0) return false;
    if (out != nullptr) out += n;
    if (in != nullptr) in += n;
    len -= n;
  } while (len > 0);
  return true;
}

// The final step computes the tag (sealing) or checks it (opening). The
// one-shot entry treats an empty call as a no-op, so this goes through
// EVP_CipherFinal_ex, which writes no bytes for a stream cipher.
bool Final(EVP_CIPHER_CTX* ctx) {
  uint8_t none[16];
  int outl = 0;
  return EVP_CipherFinal_ex(ctx, none, &outl) == 1;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(const Key32& key) : key_(key), id_(next_key_id.fetch_add(1)) {}

void ChaCha20Poly1305::Seal(const Nonce12& nonce, MutableByteView data, Tag16& tag, ByteView ad) const {
  ThreadCipher& tc = LocalCipher();
  EVP_CIPHER_CTX* ctx = tc.Begin(id_, key_, nonce, 1);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                         OSSL_PARAM_construct_end()};
  bool ok = (ad.empty() || Cipher(ctx, nullptr, ad.data(), ad.size())) &&
            (data.empty() || Cipher(ctx, data.data(), data.data(), data.size())) && Final(ctx) &&
            EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  if (!ok) Fatal("crypto: ChaCha20-Poly1305 seal failed");
}

bool ChaCha20Poly1305::Open(const Nonce12& nonce, MutableByteView data, const Tag16& tag, ByteView ad) const {
  ThreadCipher& tc = LocalCipher();
  EVP_CIPHER_CTX* ctx = tc.Begin(id_, key_, nonce, 0);
  // The expected tag is set before the final step, which compares it in
  // constant time.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           const_cast<uint8_t*>(tag.data()), tag.size()),
                         OSSL_PARAM_construct_end()};
  bool ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1 &&
            (ad.empty() || Cipher(ctx, nullptr, ad.data(), ad.size())) &&
            (data.empty() || Cipher(ctx, data.data(), data.data(), data.size())) && Final(ctx);
  if (!ok) {
    ERR_clear_error();
    tc.Invalidate();
  }
  return ok;
}

void XChaCha20Poly1305::Seal(const Nonce24& nonce, MutableByteView data, Tag16& tag, ByteView ad) const {
  EnsureSodium();
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(NonNull(data.data()), tag.data(), &tag_len, NonNull(data.data()),
                                                      data.size(), NonNull(ad.data()), ad.size(), nullptr,
                                                      nonce.data(), key_.data());
}

bool XChaCha20Poly1305::Open(const Nonce24& nonce, MutableByteView data, const Tag16& tag, ByteView ad) const {
  EnsureSodium();
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(NonNull(data.data()), nullptr, NonNull(data.data()),
                                                             data.size(), tag.data(), NonNull(ad.data()), ad.size(),
                                                             nonce.data(), key_.data()) == 0;
}

}  // namespace vd::platform::crypto
